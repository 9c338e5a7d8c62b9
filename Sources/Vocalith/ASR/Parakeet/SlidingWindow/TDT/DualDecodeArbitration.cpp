/*
 * Picks one of three chunk grids for long audio and decodes the whole file on it. Chunk 0 is
 * decoded once on grid A. Chunks 1 to 3 are then decoded on every grid, and each grid's tokens
 * collect in a Candidate. measure turns the candidates into token ratios against A, mean
 * confidences and A-to-C timestamp agreement. choose applies fixed thresholds to these, and the
 * chosen grid's probe results are kept while its remaining chunks are decoded one after another.
 * Every decode runs on a single AsrManager, in order, and assembleResult joins the chunks.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/DualDecodeArbitration.hpp"

#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace vocalith {

namespace {

// Thresholds of the grid choice, held and compared in single precision.
constexpr float regularMinimumRatio = 1.15f;
constexpr float regularMinimumAgreement = 0.75f;
constexpr float regularConfidenceBand = 0.03f;
// B is rejected outright when it yields under 60% of A's tokens, and accepted only up to 90%.
constexpr float warmupTooFewRatio = 0.6f;
constexpr float warmupMaximumRatio = 0.9f;
constexpr float warmupConfidenceGain = 0.001f;

// Every chunk of this way is 187 frames long; a warm-up prefix takes at most 7 frames of it.
constexpr int64_t arbitrationChunkSamples = 239360;
// warmupFor also caps the prefix at the chunk's start, so no read goes before sample 0: start 5000
// gives a 5000-sample prefix.
constexpr int64_t warmupCapSamples = 8960;
constexpr size_t probeChunks = 3;
constexpr int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// Shortest text that reads back as the same float, with ".0" after whole numbers.
std::string floatText(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Exponent and infinity or NaN text already contain one of these characters; a whole number
    // such as 2.0f prints "2" and becomes "2.0".
    if (text.find_first_of(".eijnf") == std::string::npos) text += ".0";
    return text;
}

// There is no zero check; measure calls this only after confirming the denominator is at least 1.
float ratio(int64_t numerator, int64_t denominator) {
    return static_cast<float>(numerator) / static_cast<float>(denominator);
}

void report(const ChunkProcessor::ProgressHandler& progressHandler, size_t done, size_t total) {
    if (progressHandler) progressHandler(std::min(static_cast<double>(done) / static_cast<double>(total), 1.0));
}

int64_t warmupFor(const ChunkProcessor::ChunkStartDecision& decision) {
    return decision.useWarmupPrefix ? std::min(decision.start, warmupCapSamples) : 0;
}

}  // namespace

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& manager, const std::vector<std::shared_ptr<AsrManager>>& workers, int decoderLayers,
    int64_t maxModelSamples, std::optional<AsrModelVersion>, Clock::time_point startTime,
    const ProgressHandler& progressHandler, std::optional<Language> language, const std::stop_token& stop) const {
    using Grid = DualDecodeArbitration::Grid;
    // All three grids share one stride. Progress totals come from A's chunk count, even when
    // another grid is chosen.
    const int64_t stride = strideSamples(arbitrationChunkSamples);
    const auto gridA = silenceAlignedChunkStarts(arbitrationChunkSamples, stride, false);
    const auto gridB = silenceAlignedChunkStarts(arbitrationChunkSamples, stride, true);
    const auto gridC = regularChunkStarts(stride);
    AsrManager& decoder = workers.empty() ? manager : *workers.front();
    const auto decode = [&](int64_t start, int64_t warmup) {
        return decodeArbitrationChunk(decoder, start, warmup, decoderLayers, maxModelSamples, language, stop);
    };
    const size_t chunkCount = gridA.size();

    // Chunk 0 is the same on every grid, so it is decoded once, without a probe; gridA must not be
    // empty.
    std::vector<ChunkTokens> chunks{decode(gridA.front().start, 0)};
    report(progressHandler, 1, chunkCount);

    // The probe: chunks 1 to 3 on every grid; a grid whose start equals A's (without a warm-up
    // prefix) reuses A's decode.
    const size_t lastProbe = std::min<size_t>(chunkCount - 1, probeChunks);
    DualDecodeArbitration::Candidate a;
    DualDecodeArbitration::Candidate b;
    DualDecodeArbitration::Candidate c;
    for (size_t i = 1; i <= lastProbe; ++i) {
        CancellationError::check(stop);
        ChunkTokens fromA = decode(gridA[i].start, 0);
        const int64_t warmupB = warmupFor(gridB[i]);
        // fromB and fromC copy fromA before the moves below; moving first would copy an emptied
        // list.
        ChunkTokens fromB = warmupB == 0 && gridB[i].start == gridA[i].start ? fromA : decode(gridB[i].start, warmupB);
        ChunkTokens fromC = gridC[i].start != gridA[i].start ? decode(gridC[i].start, 0) : fromA;
        a.add(std::move(fromA));
        b.add(std::move(fromB));
        c.add(std::move(fromC));
    }
    const auto measures = DualDecodeArbitration::measure(
        a, b, c, DualDecodeArbitration::agreementToleranceFrames(overlapSeconds_));
    const Grid choice = DualDecodeArbitration::choose(measures);
    logger_.debug(DualDecodeArbitration::probeLogLine(measures, choice));

    const DualDecodeArbitration::Candidate& chosen = choice == Grid::A ? a : choice == Grid::B ? b : c;
    // The chosen grid's probe chunks are appended as already decoded, so the main loop resumes
    // after them.
    chunks.insert(chunks.end(), chosen.probeResults.begin(), chosen.probeResults.end());
    if (lastProbe >= 1) report(progressHandler, lastProbe + 1, chunkCount);

    const auto& grid = choice == Grid::A ? gridA : choice == Grid::B ? gridB : gridC;
    for (size_t i = lastProbe + 1; i < grid.size(); ++i) {
        CancellationError::check(stop);
        // Only grid B ever gets a warm-up prefix; A and C chunks are read from their own start.
        chunks.push_back(decode(grid[i].start, choice == Grid::B ? warmupFor(grid[i]) : 0));
        report(progressHandler, i + 1, chunkCount);
    }
    return assembleResult(manager, chunks, startTime);
}

ChunkTokens ChunkProcessor::decodeArbitrationChunk(AsrManager& decoder, int64_t start, int64_t warmupSamples,
                                                   int decoderLayers, int64_t maxModelSamples,
                                                   const std::optional<Language>& language,
                                                   const std::stop_token& stop) const {
    // The warm-up eats into the chunk so that prefix plus chunk stay within
    // arbitrationChunkSamples, with at least one frame of the chunk's own audio. A full prefix
    // leaves 239360 − 8960 = 230400 own samples.
    const int64_t unclampedEnd = start + std::max(arbitrationChunkSamples - warmupSamples, frameSamples);
    const int64_t end = std::min(unclampedEnd, totalSamples_);
    // A start at or past the end of the audio yields no tokens.
    if (start >= end) return {};
    const int64_t readStart = start - warmupSamples;
    std::vector<float> samples;
    samples.reserve(static_cast<size_t>(std::max(maxModelSamples, end - readStart)));
    samples.resize(static_cast<size_t>(end - readStart));
    readSamples(samples, readStart);

    const auto count = static_cast<int64_t>(samples.size());
    AsrManager::WindowRequest request;
    request.originalLength = static_cast<int>(count);
    // Ceiling division, so a partial trailing frame still counts as one frame.
    request.actualAudioFrames = static_cast<int>((count + frameSamples - 1) / frameSamples);
    request.contextFrameAdjustment = 0;
    // The unclamped end is compared, so any chunk whose full span reaches the end of the audio is
    // treated as the last.
    request.isLastChunk = unclampedEnd >= totalSamples_;
    // The offset counts from readStart, so the window's frame 0 is the prefix's first frame.
    request.globalFrameOffset = static_cast<int>(readStart / frameSamples);
    request.language = language;
    if (warmupSamples > 0) {
        // The prefix only primes the decoder: nothing before the chunk's own start is emitted.
        request.emitTokensAfterGlobalFrame = static_cast<int>(start / frameSamples);
        // Decoding starts at the window's first frame, the prefix's first frame.
        request.initialTimeIndexOverride = 0;
    }
    return decodeWindow(decoder, std::move(samples), request, decoderLayers, maxModelSamples, stop);
}

void DualDecodeArbitration::Candidate::add(ChunkTokens result) {
    tokenCount += static_cast<int64_t>(result.size());
    for (const ChunkToken& token : result) confidenceSum += token.confidence;
    probeResults.push_back(std::move(result));
}

float DualDecodeArbitration::Candidate::confidence() const {
    // Negative infinity keeps a grid with no tokens from passing C's confidence band or beating
    // A's confidence for B.
    if (tokenCount < 1) return -std::numeric_limits<float>::infinity();
    return confidenceSum / static_cast<float>(tokenCount);
}

int64_t DualDecodeArbitration::agreementToleranceFrames(double overlapSeconds) {
    // The overlap is first truncated to whole frames and then halved. An overlap of 25 frames
    // gives a tolerance of 12.
    return static_cast<int64_t>(overlapSeconds / ASRConstants::secondsPerEncoderFrame) / 2;
}

int64_t DualDecodeArbitration::agreementMatches(const std::vector<ChunkTokens>& a, const std::vector<ChunkTokens>& c,
                                                int64_t toleranceFrames) {
    // Tokens are compared only within the same probe index. The break makes each A token count at
    // most once, so matches never exceed A's token count.
    int64_t matches = 0;
    for (size_t index = 0; index < a.size() && index < c.size(); ++index) {
        for (const ChunkToken& token : a[index]) {
            for (const ChunkToken& other : c[index]) {
                if (other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= toleranceFrames) {
                    ++matches;
                    break;
                }
            }
        }
    }
    return matches;
}

DualDecodeArbitration::Measures DualDecodeArbitration::measure(const Candidate& a, const Candidate& b,
                                                               const Candidate& c, int64_t toleranceFrames) {
    Measures measures;
    measures.countA = a.tokenCount;
    measures.countB = b.tokenCount;
    measures.countC = c.tokenCount;
    measures.confidenceA = a.confidence();
    measures.confidenceB = b.confidence();
    measures.confidenceC = c.confidence();
    // Without A tokens, the ratios and agreement keep their default of 1, which avoids dividing by
    // zero.
    if (a.tokenCount >= 1) {
        measures.ratioBA = ratio(b.tokenCount, a.tokenCount);
        measures.ratioCA = ratio(c.tokenCount, a.tokenCount);
        measures.agreement = ratio(agreementMatches(a.probeResults, c.probeResults, toleranceFrames), a.tokenCount);
    }
    return measures;
}

// C wins only with enough extra tokens, enough agreement and a confidence close to A's. Example: A
// has 100 tokens at 0.90 and C has 120 tokens (ratio 1.2), 80 of them matched (agreement 0.8), at
// 0.88, so C wins. Otherwise B needs 60–90% of A's tokens and a confidence more than 0.001 above
// A's: 85 tokens at 0.905 picks B, while 50 tokens picks A.
DualDecodeArbitration::Grid DualDecodeArbitration::choose(const Measures& m) {
    const float low = m.confidenceA - regularConfidenceBand;
    const float high = m.confidenceA + regularConfidenceBand;
    if (m.ratioCA >= regularMinimumRatio && m.agreement >= regularMinimumAgreement && m.confidenceC >= low &&
        m.confidenceC <= high) {
        return Grid::C;
    }
    if (m.ratioBA < warmupTooFewRatio) return Grid::A;
    if (m.ratioBA <= warmupMaximumRatio && m.confidenceB > m.confidenceA + warmupConfidenceGain) return Grid::B;
    return Grid::A;
}

std::string DualDecodeArbitration::probeLogLine(const Measures& m, Grid choice) {
    return "[dual-decode probe] A=(n=" + std::to_string(m.countA) + ", conf=" + floatText(m.confidenceA) +
           ") B=(n=" + std::to_string(m.countB) + ", conf=" + floatText(m.confidenceB) + ") C=(n=" +
           std::to_string(m.countC) + ", conf=" + floatText(m.confidenceC) + ") B/A=" + floatText(m.ratioBA) +
           " C/A=" + floatText(m.ratioCA) + " C-agree=" + floatText(m.agreement) + " -> " + letter(choice);
}

char DualDecodeArbitration::letter(Grid grid) {
    switch (grid) {
        case Grid::A: return 'A';
        case Grid::B: return 'B';
        case Grid::C: return 'C';
    }
    // Reached only for a value outside the three enumerators, which is reported as A.
    return 'A';
}

}  // namespace vocalith
