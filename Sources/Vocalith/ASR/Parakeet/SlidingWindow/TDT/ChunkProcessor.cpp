/*
 * Plans where each chunk of a long recording begins. The layout (chunk length, stride, mel
 * context, warm-up prefix) comes from the model's window constants and the configured overlap.
 * Starts are then either a fixed grid or silence-aligned. The silence-aligned planner walks the
 * nominal grid and, near each grid point, looks for the quietest frame boundary that the previous
 * start and the minimum overlap still allow: first a wide strict search, then a narrow looser one.
 * Each start depends on the one chosen before it, so starts are planned strictly in order, sharing
 * one scratch buffer for every audio read.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/Shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith {

namespace {

// All positions below are sample indices; chunk starts, strides and lengths are snapped down to
// multiples of this frame size.
constexpr int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr int64_t windowSamples = ASRConstants::maxModelSamples;
constexpr int64_t melHopSamples = ASRConstants::melHopSize;
// Used only to turn the overlap given in seconds into samples.
constexpr double samplesPerSecond = 16000.0;

// Silence-aligned planner: how far from the nominal start to look, how long a window the
// energy of a boundary is taken over, and how much a chunk must overlap the previous one.
constexpr int64_t primaryRadiusFrames = 50;
// The fallback search is narrower (±6 frames) but accepts a minimum up to 35% of the median,
// against 5% for the ±50-frame primary search.
constexpr int64_t fallbackRadiusFrames = 6;
constexpr int64_t energyHalfWindow = 1280;
// At 16 kHz this is 0.48 s; a start is never placed so late that the previous chunk overlaps it by
// less.
constexpr int64_t minimumOverlapSamples = 7680;
constexpr float primaryAcceptance = 0.05f;
constexpr float fallbackAcceptance = 0.35f;
// Share of the primary median above which both the grid point and the probe point count as loud.
constexpr float boundaryCheckShare = 0.8f;

// Warm-up test: ten 20 ms windows after a start must all be quieter than this RMS.
constexpr int64_t quietWindowSamples = 320;
// Ten 320-sample windows make up this 3,200-sample span.
constexpr int64_t quietSpanSamples = 3200;
constexpr int64_t quietBudgetSamples = 8000;
constexpr float quietRms = 0.003f;

// Truncating division, e.g. 3,000 samples become 2 frames, 2,560 samples.
int64_t floorToFrame(int64_t samples) { return samples / frameSamples * frameSamples; }

// Accumulates in float; the callers divide by the length to get mean power.
float sumOfSquares(const std::vector<float>& samples) {
    float sum = 0;
    for (const float sample : samples) sum += sample * sample;
    return sum;
}

// The element at count / 2 of the energies in ascending order (the upper median). NaN energies
// sort last, so a damaged recording cannot break the ordering.
float upperMedian(std::vector<float> energies) {
    // For four energies this is index 2, the larger of the two middle values.
    const auto middle = energies.begin() + static_cast<std::ptrdiff_t>(energies.size() / 2);
    // NaN compares greater than every number, which keeps the comparator a strict weak ordering
    // while pushing NaNs to the end.
    std::nth_element(energies.begin(), middle, energies.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    return *middle;
}

// With a median of 0.02 and share 0.05 the minimum must be at most 0.001; a zero or NaN median
// accepts only a minimum of zero or less.
bool isQuietEnough(float minimum, float median, float share) {
    return median > 0 ? minimum <= share * median : minimum <= 0;
}

}  // namespace

// The quietest candidate start, its energy, and the energy of every candidate examined, which the
// median is taken from.
struct ChunkProcessor::QuietestBoundary {
    int64_t best = 0;
    // Starts at the largest float so the first finite energy wins; a NaN energy is never below it
    // and so is never picked.
    float minimum = std::numeric_limits<float>::max();
    std::vector<float> energies;
};

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples,
                               AppLogger logger, double overlapSeconds, int64_t melContextSamples,
                               int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {
    if (!sampleSource_) throw std::invalid_argument("ChunkProcessor needs a sample source");
    // The upper bound keeps overlap × 16,000 within int64 when strideSamples converts it.
    if (!std::isfinite(overlapSeconds) || overlapSeconds < 0 || overlapSeconds * samplesPerSecond > 1e15) {
        throw std::invalid_argument("ChunkProcessor overlap must be a finite number of seconds, not below 0");
    }
    if (totalSamples < 0 || melContextSamples < 0 || noMelWarmupPrefixFrames < 0) {
        throw std::invalid_argument("ChunkProcessor sample counts must not be negative");
    }
}

// The overlap is capped at half a chunk and floored to a frame, and the stride is at least one
// frame. Example: a 100,000-sample chunk with 2 s overlap gives an overlap of 32,000 and a stride
// of 68,000 floored to 67,840.
int64_t ChunkProcessor::strideSamples(int64_t chunkSamples) const {
    const auto wantedOverlap = static_cast<int64_t>(overlapSeconds_ * samplesPerSecond);
    const int64_t overlap = floorToFrame(std::min(chunkSamples / 2, wantedOverlap));
    return floorToFrame(std::max(chunkSamples - overlap, frameSamples));
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    const bool isV3Model = modelVersion && *modelVersion == AsrModelVersion::v3;
    const int64_t context = melChunkContext ? melContextSamples_ : 0;
    // One mel hop and any left context are taken off the model window so that context plus chunk
    // still fits it.
    const int64_t chunk = floorToFrame(std::max(windowSamples - melHopSamples - context, frameSamples));
    // A warm-up prefix exists only for v3 models decoded without mel context.
    const int64_t warmup = !melChunkContext && isV3Model ? noMelWarmupPrefixFrames_ * frameSamples : 0;
    return {chunk, strideSamples(chunk), context, warmup};
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t stride) const {
    if (stride < frameSamples) throw std::invalid_argument("chunk stride must be at least one frame");
    // Sample 0 is always the first start, even for empty audio; regular starts never use a warm-up
    // prefix.
    std::vector<ChunkStartDecision> starts{{0, false}};
    for (int64_t start = stride; start < totalSamples_; start += stride) starts.push_back({start, false});
    return starts;
}

void ChunkProcessor::readSamples(std::vector<float>& buffer, int64_t offset) const {
    // Zeroed first so any part the source does not fill stays silent.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    sampleSource_->copySamples(buffer.data(), offset, static_cast<int64_t>(buffer.size()));
}

// Mean power over [centre − half, centre + half) clipped to the audio, e.g. centre 640 with half
// 1,280 averages samples 0 to 1,919; an empty span scores 0.
float ChunkProcessor::boundaryEnergyScore(int64_t centre, int64_t halfWindow, std::vector<float>& scratch) const {
    const int64_t begin = std::max<int64_t>(centre - halfWindow, 0);
    const int64_t end = std::min(centre + halfWindow, totalSamples_);
    if (end <= begin) return 0;
    scratch.resize(static_cast<size_t>(end - begin));
    readSamples(scratch, begin);
    return sumOfSquares(scratch) / static_cast<float>(end - begin);
}

// Returns false only when all ten 20 ms windows after `start` are below quietRms; any loud window,
// or reaching the end of the audio, asks for a warm-up prefix.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t start, std::vector<float>& scratch) const {
    for (int64_t offset = 0; offset < quietSpanSamples;) {
        const int64_t position = start + offset;
        if (position >= totalSamples_) return true;
        const int64_t remaining = totalSamples_ - position;
        const int64_t length =
            remaining >= quietWindowSamples ? quietWindowSamples : std::min(remaining, quietBudgetSamples - offset);
        scratch.resize(static_cast<size_t>(length));
        readSamples(scratch, position);
        const float rms = std::sqrt(sumOfSquares(scratch) / static_cast<float>(length));
        // Written as a negation so that a NaN RMS counts as loud.
        if (!(rms < quietRms)) return true;
        offset += length;
    }
    return false;
}

ChunkProcessor::QuietestBoundary ChunkProcessor::searchQuietestBoundary(int64_t previousStart, int64_t latest,
                                                                        int64_t nominalFrame, int64_t radiusFrames,
                                                                        int64_t fallback,
                                                                        std::vector<float>& scratch) const {
    // Index of the last frame whose start lies inside the audio, e.g. 5,000 samples give frame 3
    // at 3,840.
    const int64_t lastFrame = (totalSamples_ - 1) / frameSamples;
    QuietestBoundary result;
    result.best = fallback;
    // Frame 0 is never a candidate, and the range is clipped to the audio's frames.
    for (int64_t frame = std::max<int64_t>(1, nominalFrame - radiusFrames);
         frame <= std::min(nominalFrame + radiusFrames, lastFrame); ++frame) {
        const int64_t candidate = frame * frameSamples;
        // Candidates must lie strictly after the previous start and no later than `latest`.
        if (candidate <= previousStart || candidate > latest) continue;
        const float energy = boundaryEnergyScore(candidate, energyHalfWindow, scratch);
        // On equal energies the strict comparison keeps the earlier frame.
        result.energies.push_back(energy);
        if (energy < result.minimum) {
            result.minimum = energy;
            result.best = candidate;
        }
    }
    return result;
}

ChunkProcessor::ChunkStartDecision ChunkProcessor::nextSilenceAlignedStart(int64_t previousStart,
                                                                           int64_t nominalStart, int64_t chunkSamples,
                                                                           int64_t stride, bool canUseWarmupPrefix,
                                                                           std::vector<float>& scratch) const {
    // `latest` keeps minimumOverlapSamples shared with the previous chunk; `minStart` moves
    // forward by at least one frame.
    const int64_t latest = previousStart + chunkSamples - minimumOverlapSamples;
    const int64_t minStart = previousStart + frameSamples;
    const int64_t nominalFrame = nominalStart / frameSamples;
    // The grid frame clamped into [minStart, latest], with `latest` winning when the two cross.
    // Example: previous 0, chunk 100,000 and nominal 67,840 give latest 92,320 and fallback
    // 67,840.
    const int64_t fallback = std::min(latest, std::max(minStart, nominalFrame * frameSamples));

    int64_t candidate = fallback;
    bool warm = false;
    const QuietestBoundary primary =
        searchQuietestBoundary(previousStart, latest, nominalFrame, primaryRadiusFrames, fallback, scratch);
    const float primaryMedian = primary.energies.empty() ? 0 : upperMedian(primary.energies);
    // An accepted primary search moves the start to its quietest frame.
    if (!primary.energies.empty() && isQuietEnough(primary.minimum, primaryMedian, primaryAcceptance)) {
        candidate = primary.best;
        warm = canUseWarmupPrefix && shouldUseWarmupPrefix(primary.best, scratch);
        // Where the following chunk's latest start would fall if this chunk began at primary.best.
        const int64_t probe = primary.best + chunkSamples - minimumOverlapSamples;
        // A start that needs a warm-up prefix is kept only when the nominal boundary and the next
        // overlap are not both loud: then starting at the grid point costs nothing.
        if (primaryMedian > 0 && warm && primary.best < fallback && probe < totalSamples_) {
            const float atFallback = boundaryEnergyScore(fallback, energyHalfWindow, scratch);
            const float atProbe = boundaryEnergyScore(probe, energyHalfWindow, scratch);
            if (atFallback > boundaryCheckShare * primaryMedian && atProbe > boundaryCheckShare * primaryMedian) {
                candidate = fallback;
                warm = false;
            }
        }
    } else {
        // Starts found by the narrow search never get a warm-up prefix.
        const QuietestBoundary near =
            searchQuietestBoundary(previousStart, latest, nominalFrame, fallbackRadiusFrames, fallback, scratch);
        if (!near.energies.empty() && isQuietEnough(near.minimum, upperMedian(near.energies), fallbackAcceptance)) {
            candidate = near.best;
        }
    }
    // If no start lies past the previous one, for example when `latest` does not exceed it, the
    // start advances by one stride, capped at the end of the audio.
    if (candidate > previousStart) return {candidate, warm};
    return {std::min(totalSamples_, previousStart + stride), warm};
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(int64_t chunkSamples,
                                                                                          int64_t stride,
                                                                                          bool canUseWarmupPrefix) const {
    if (stride < frameSamples || chunkSamples < frameSamples) {
        throw std::invalid_argument("chunk length and stride must be at least one frame");
    }
    std::vector<ChunkStartDecision> starts{{0, false}};
    std::vector<float> scratch;
    int64_t previousStart = 0;
    // Nominal points stay on the fixed stride grid whatever start was chosen, so shifts do not
    // build up. Each chosen start bounds the search for the next one.
    for (int64_t nominal = stride; nominal < totalSamples_; nominal += stride) {
        const ChunkStartDecision next =
            nextSilenceAlignedStart(previousStart, nominal, chunkSamples, stride, canUseWarmupPrefix, scratch);
        starts.push_back(next);
        previousStart = next.start;
    }
    return starts;
}

}  // namespace vocalith
