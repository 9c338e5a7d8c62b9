/*
 * Turns segmentation windows into one speaker embedding, plus its PLDA projection, for each usable
 * local speaker. A Run receives windows from a channel, copies each window's audio into a
 * filter-bank input, and runs the filter-bank model once modelBatchLimit_ windows are queued. For
 * each window of a returned batch it builds a weight mask per local speaker, removing overlapped
 * frames when configured, and resamples the mask to the embedding model's frame count. It then
 * runs the embedding model, or reuses a recent embedding for a similar mask. Embeddings wait in a
 * second queue of the same limit for the PLDA transform, and finish drains both queues in that
 * order and logs counts and timings.
 */
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Utils/ProfilingLog.hpp"
#include "Vocalith/Diarizer/Offline/Utils/WeightInterpolation.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;

// A weight above this marks a speaker as active in a frame; it counts toward overlap and bounds
// the embedding's first and last frame.
constexpr float activity = 0.001f;
// A speaker whose mask, with overlap removed, sums to less than this share of the window's frames
// gets no embedding: with 100 frames the clean sum must reach 20.
constexpr double minimumCoverage = 0.2;

double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// A window waiting for its filter-bank output; its weights are a copy, so the chunk they came from
// need not outlive the batch.
struct ChunkBatchInfo {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameMatrix speakerWeights;
};

// The mask and embedding last computed for one local speaker index, held until the filter-bank
// batch ends.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Milliseconds per stage and counts, used only for the closing log lines.
struct Statistics {
    double fbank = 0, maskPrep = 0, resample = 0, embedding = 0, plda = 0;
    int64_t windows = 0, evaluated = 0, valid = 0, fallbackMasks = 0, emptyMasks = 0, skipped = 0, fbankBatches = 0, pldaBatches = 0;
    double activeFrames = 0;
};

// Compares the cosine similarity of two masks with the threshold. Masks of different lengths, or a
// mask with no energy, count as similar only when the threshold is at most 0, and an empty mask
// never matches an equally empty cached one.
bool reusable(const std::vector<float>& mask, const std::vector<float>& cached, float threshold) {
    if (mask.empty() || mask.size() != cached.size()) return mask.size() != cached.size() && threshold <= 0;
    float dot = 0, a = 0, b = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        dot += mask[i] * cached[i];
        a += mask[i] * mask[i];
        b += cached[i] * cached[i];
    }
    const float denominator = std::sqrt(a) * std::sqrt(b);
    return denominator > 0 ? dot / denominator >= threshold : threshold <= 0;
}

// Mean per item with three decimals, or 0 when nothing was counted.
std::string perItem(double total, int64_t count) { return StringUtils::fixedDecimal(count > 0 ? total / static_cast<double>(count) : 0.0, 3); }

}  // namespace

// The working state of one extraction.
class OfflineEmbeddingExtractor::Run {
public:
    // Holds references to the extractor, its config, the source and the stop token, so a Run must
    // not outlive any of them. The window buffer is allocated once, at the window length.
    Run(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source, const std::stop_token& stop)
        : x_(extractor), config_(extractor.config_), source_(source), stop_(stop), total_(source.sampleCount()),
          windowBuffer_(static_cast<size_t>(std::max<int64_t>(config_.samplesPerWindow(), 0))) {}

    void addWindow(const SegmentationChunk& chunk);
    std::vector<TimedEmbedding> finish();

private:
    void flushFbank();
    void flushPlda();
    void processChunk(const ChunkBatchInfo& info, const coreml::MLMultiArrayPtr& fbankFeatures);
    void processSpeaker(const ChunkBatchInfo& info, const coreml::MLMultiArrayPtr& fbankFeatures, int64_t k, float minFrames);
    const WeightInterpolation::InterpolationCoefficients& coefficients(int64_t frames);

    const OfflineEmbeddingExtractor& x_;
    const OfflineDiarizerConfig& config_;
    const AudioSampleSource& source_;
    const std::stop_token& stop_;
    int64_t total_;
    std::vector<float> windowBuffer_;
    // Filter-bank inputs and the windows they belong to, index for index with fbankInfos_.
    std::vector<coreml::MLMultiArrayPtr> fbankInputs_;
    std::vector<ChunkBatchInfo> fbankInfos_;
    // Embeddings awaiting the PLDA transform, index for index with pldaPending_.
    std::vector<std::vector<float>> pldaEmbeddings_;
    std::vector<TimedEmbedding> pldaPending_;  // everything but the embedding and its rho
    std::vector<TimedEmbedding> results_;
    // Keyed by local speaker index; filled only under the maskSimilarity skip strategy.
    std::map<int64_t, CachedSpeakerEmbedding> cache_;
    // Interpolation coefficients for windows of coefficientFrames_ frames, rebuilt when a window
    // has another frame count.
    std::optional<WeightInterpolation::InterpolationCoefficients> coefficients_;
    int64_t coefficientFrames_ = 0;
    // Scratch reused from window to window: overlap flags, speaker-major weights, one mask.
    std::vector<char> overlapped_;
    std::vector<float> transposed_;
    std::vector<float> clean_;
    std::vector<float> resampled_;
    Statistics stats_;
};

void OfflineEmbeddingExtractor::Run::addWindow(const SegmentationChunk& chunk) {
    CancellationError::check(stop_);
    const FrameMatrix& weights = chunk.speakerWeights;
    // A window without frames yields nothing and queues no filter-bank input.
    if (weights.rows == 0) return;
    const double window = config_.segmentation.windowDurationSeconds;
    const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    // Without a frame duration, the window length is spread evenly over its frames.
    const double frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration : window / static_cast<double>(weights.rows);
    // Without an offset a window is placed by the step, the distance between window starts.
    const double start = std::isfinite(chunk.chunkOffsetSeconds)
                             ? chunk.chunkOffsetSeconds
                             : static_cast<double>(chunk.chunkIndex) * static_cast<double>(config_.samplesPerStep()) / sampleRate;
    const double startPosition = start * sampleRate;
    // The bound keeps llround inside the int64 range; a non-finite or huge position drops the
    // window.
    if (!std::isfinite(startPosition) || std::abs(startPosition) > 9.0e18) return;
    // s and e clamp the window to the recording, leaving e - s real samples. E.g. a 10 s buffer
    // starting 3 s before the end at 16 kHz holds 48000.
    const int64_t s = std::clamp<int64_t>(std::llround(startPosition), 0, total_);
    const auto W = static_cast<int64_t>(windowBuffer_.size());
    const int64_t e = std::min(s + W, total_);
    if (e <= s) return;
    // The buffer is cleared for every window before the copy.
    std::fill(windowBuffer_.begin(), windowBuffer_.end(), 0.0f);
    source_.copySamples(windowBuffer_.data(), s, W);
    // The input is built while the buffer still holds this window, together with the real sample
    // count e - s.
    fbankInputs_.push_back(x_.prepareFbankInput(windowBuffer_.data(), e - s));
    fbankInfos_.push_back({chunk.chunkIndex, start, frameDuration, chunk.speakerWeights});
    ++stats_.windows;
    // A full batch is processed at once, which keeps at most modelBatchLimit_ inputs queued.
    if (static_cast<int64_t>(fbankInputs_.size()) >= x_.modelBatchLimit_) flushFbank();
}

void OfflineEmbeddingExtractor::Run::flushFbank() {
    const auto start = Clock::now();
    const auto outputs = x_.runFbankBatch(fbankInputs_);
    stats_.fbank += millisecondsSince(start);
    ++stats_.fbankBatches;
    // Outputs pair with windows by position, so a count mismatch fails the run.
    if (outputs.size() != fbankInfos_.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" + std::to_string(outputs.size()) +
                                                        " vs " + std::to_string(fbankInfos_.size()) + ")");
    }
    for (size_t i = 0; i < outputs.size(); ++i) processChunk(fbankInfos_[i], outputs[i]);
    // Clearing the cache after each batch limits embedding reuse to windows of the same
    // filter-bank batch.
    cache_.clear();
    fbankInputs_.clear();
    fbankInfos_.clear();
}

// Rebuilt only when the frame count changes, so windows of equal length share one set.
const WeightInterpolation::InterpolationCoefficients& OfflineEmbeddingExtractor::Run::coefficients(int64_t frames) {
    if (!coefficients_ || coefficientFrames_ != frames) {
        coefficients_.emplace(frames, x_.weightFrameCount_);
        coefficientFrames_ = frames;
    }
    return *coefficients_;
}

void OfflineEmbeddingExtractor::Run::processChunk(const ChunkBatchInfo& info, const coreml::MLMultiArrayPtr& fbankFeatures) {
    const FrameMatrix& weights = info.speakerWeights;
    const int64_t F = weights.rows, S = weights.columns;
    if (F == 0 || S == 0) return;
    // minFrames is the configured minimum segment length in frames, at least 1: 0.5 s at 0.02 s
    // per frame gives 25, and with no frame duration it is 1.
    const double fd = info.frameDuration;
    // Counted in floating point: a minimum longer than any recording stays out of reach instead
    // of overflowing a whole-number conversion.
    const float minFrames = fd > 0 ? static_cast<float>(std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / fd))) : 1.0f;

    // Transposing to speaker-major lets each speaker's mask be read as one contiguous span. A
    // frame is flagged as overlapped when overlap exclusion is on and at least two speakers exceed
    // the activity threshold.
    overlapped_.assign(static_cast<size_t>(F), 0);
    transposed_.resize(static_cast<size_t>(F * S));
    for (int64_t f = 0; f < F; ++f) {
        int active = 0;
        for (int64_t k = 0; k < S; ++k) {
            const float w = weights.at(f, k);
            transposed_[static_cast<size_t>(k * F + f)] = w;
            active += w > activity ? 1 : 0;
        }
        overlapped_[static_cast<size_t>(f)] = config_.embedding.excludeOverlap && active >= 2;
    }
    // Speakers are processed in column order, so a window's embeddings are queued by local speaker
    // index.
    for (int64_t k = 0; k < S; ++k) processSpeaker(info, fbankFeatures, k, minFrames);
    stats_.evaluated += S;
}

// A speaker is rejected when it has no positive weight, a clean mask under the coverage share, or
// a resampled mask with no weight. A clean mask below minFrames falls back to the raw mask. E.g.
// with 100 frames, raw sum 40 and clean sum 22: 22 passes the coverage of 20 but misses 25 frames,
// so the raw mask with sum 40 is used.
void OfflineEmbeddingExtractor::Run::processSpeaker(const ChunkBatchInfo& info, const coreml::MLMultiArrayPtr& fbankFeatures, int64_t k,
                                                    float minFrames) {
    const int64_t F = info.speakerWeights.rows;
    const std::span<const float> mask(transposed_.data() + k * F, static_cast<size_t>(F));
    const auto maskStart = Clock::now();
    const float rawSum = std::accumulate(mask.begin(), mask.end(), 0.0f);
    // The negated test also rejects a NaN sum.
    if (!(rawSum > 0)) {
        stats_.maskPrep += millisecondsSince(maskStart);
        ++stats_.emptyMasks;
        return;
    }
    clean_.assign(mask.begin(), mask.end());
    for (int64_t f = 0; f < F; ++f) {
        if (overlapped_[static_cast<size_t>(f)]) clean_[static_cast<size_t>(f)] = 0.0f;
    }
    const float cleanSum = std::accumulate(clean_.begin(), clean_.end(), 0.0f);
    // Coverage is judged on the clean mask even when the raw mask is used afterwards.
    if (cleanSum < static_cast<float>(minimumCoverage * static_cast<double>(F))) {
        stats_.maskPrep += millisecondsSince(maskStart);
        ++stats_.emptyMasks;
        return;
    }
    float usedSum = cleanSum;
    if (!(cleanSum >= minFrames)) {
        ++stats_.fallbackMasks;
        clean_.assign(mask.begin(), mask.end());
        usedSum = rawSum;
    }
    const std::vector<float>& used = clean_;
    stats_.maskPrep += millisecondsSince(maskStart);

    const auto resampleStart = Clock::now();
    // When the model's weight frame count equals the window's, the mask goes in as it is;
    // otherwise it is interpolated into resampled_.
    const bool direct = x_.weightFrameCount_ == F;
    if (!direct) coefficients(F).interpolate(used, resampled_);
    const std::vector<float>& frameWeights = direct ? used : resampled_;
    const float weightSum = std::accumulate(frameWeights.begin(), frameWeights.end(), 0.0f);
    stats_.resample += millisecondsSince(resampleStart);
    if (frameWeights.empty() || !(weightSum > 0)) {
        ++stats_.emptyMasks;
        return;
    }

    std::vector<float> embedding;
    const auto& strategy = config_.embedding.skipStrategy;
    const bool skipping = strategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
    const auto cached = skipping ? cache_.find(k) : cache_.end();
    // Reuse depends only on the mask, not on this window's features. A speaker index met for the
    // first time in the batch always runs the model.
    if (cached != cache_.end() && reusable(used, cached->second.mask, strategy.threshold)) {
        embedding = cached->second.embedding;
        ++stats_.skipped;
    } else {
        const auto embeddingStart = Clock::now();
        embedding = x_.runEmbeddingModel(fbankFeatures, x_.prepareWeightsInput(frameWeights));
        stats_.embedding += millisecondsSince(embeddingStart);
        // A reused embedding does not replace the cache entry, so similarity is always measured
        // against the mask that actually produced the cached embedding.
        if (skipping) cache_[k] = {used, embedding};
    }

    // Finds the first and last frame where the used mask exceeds the activity threshold; if there
    // is none, both become 0.
    int64_t first = -1, last = -1;
    for (int64_t f = 0; f < F; ++f) {
        if (used[static_cast<size_t>(f)] > activity) {
            if (first < 0) first = f;
            last = f;
        }
    }
    const int64_t startFrame = std::max<int64_t>(first, 0);
    const int64_t endFrame = last < 0 ? startFrame : last;
    ++stats_.valid;
    stats_.activeFrames += usedSum;
    pldaEmbeddings_.push_back(std::move(embedding));
    // Times come from the window offset and frame duration, with an exclusive end: offset 10 s, fd
    // 0.02 and frames 5 to 54 give 10.1 s to 11.1 s. frameWeights keeps the mask at window
    // resolution, not the resampled one.
    pldaPending_.push_back({info.chunkIndex, k, startFrame, endFrame, used, info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame),
                            info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1), {}, {}});
    // A PLDA flush can run here while a filter-bank batch is still being processed.
    if (static_cast<int64_t>(pldaEmbeddings_.size()) >= x_.modelBatchLimit_) flushPlda();
}

void OfflineEmbeddingExtractor::Run::flushPlda() {
    const auto start = Clock::now();
    auto rho = x_.pldaTransform_.transform(pldaEmbeddings_, stop_);
    stats_.plda += millisecondsSince(start);
    ++stats_.pldaBatches;
    // Projections pair with pending entries by position, so a count mismatch fails the run.
    if (rho.size() != pldaEmbeddings_.size()) {
        throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " + std::to_string(pldaEmbeddings_.size()) +
                                                        ", got " + std::to_string(rho.size()) + ")");
    }
    // Results keep the order in which speakers were queued.
    for (size_t i = 0; i < rho.size(); ++i) {
        TimedEmbedding& embedding = pldaPending_[i];
        embedding.embedding256 = std::move(pldaEmbeddings_[i]);
        embedding.rho128 = std::move(rho[i]);
        results_.push_back(std::move(embedding));
    }
    pldaEmbeddings_.clear();
    pldaPending_.clear();
}

// The filter-bank flush comes first because it queues PLDA entries. results_ is moved out, so
// finish is meant to be called once.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::Run::finish() {
    if (!fbankInputs_.empty()) flushFbank();
    if (!pldaEmbeddings_.empty()) flushPlda();
    const AppLogger& logger = x_.logger_;
    if (stats_.valid > 0) {
        logger.debug("Embedding masks generated: " + std::to_string(results_.size()) + " (meanActiveFrames=" +
                     StringUtils::fixedDecimal(stats_.activeFrames / static_cast<double>(stats_.valid), 2) + ", fallbackMasks=" +
                     std::to_string(stats_.fallbackMasks) + ", emptyMasks=" + std::to_string(stats_.emptyMasks) + ")");
    } else {
        logger.debug("Embedding extractor produced no valid speaker masks");
    }
    // Timings are logged only when some work was done.
    if (stats_.windows > 0 || stats_.evaluated > 0 || stats_.pldaBatches > 0) {
        using S = StringUtils;
        std::string line = "Embedding timings: fbankTotal=" + S::fixedDecimal(stats_.fbank, 2) + "ms (perWindow=" +
                           perItem(stats_.fbank, stats_.windows) + "ms), maskPrepTotal=" + S::fixedDecimal(stats_.maskPrep, 2) +
                           "ms (perEval=" + perItem(stats_.maskPrep, stats_.evaluated) + "ms), resampleTotal=" +
                           S::fixedDecimal(stats_.resample, 2) + "ms (perValid=" + perItem(stats_.resample, stats_.valid) +
                           "ms), embeddingTotal=" + S::fixedDecimal(stats_.embedding, 2) + "ms (perValid=" +
                           perItem(stats_.embedding, stats_.valid) + "ms), pldaTotal=" + S::fixedDecimal(stats_.plda, 2) +
                           "ms (perValid=" + perItem(stats_.plda, stats_.valid) + "ms), batches(fbank=" + std::to_string(stats_.fbankBatches) +
                           ", plda=" + std::to_string(stats_.pldaBatches) + ")";
        if (stats_.skipped > 0) line += ", skipped=" + std::to_string(stats_.skipped) + "/" + std::to_string(stats_.valid);
        logger.debug(line);
        ProfilingLog::emit("OfflineEmbedding", line);
    }
    return std::move(results_);
}

// Consumes the channel until receive yields nothing, then checks cancellation, so a stop that ends
// the receiving throws instead of returning a partial result.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         Channel<SegmentationChunk>& segmentationStream,
                                                                         const std::stop_token& stop) const {
    Run run(*this, audioSource, stop);
    try {
        // A warmup failure is only logged, and extraction goes on.
        performEmbeddingWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
    while (auto chunk = segmentationStream.receive(stop)) run.addWindow(*chunk);
    CancellationError::check(stop);
    return run.finish();
}

// The whole segmentation is sent and the channel closed before the first receive, all on the
// calling thread.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) const {
    const ArrayAudioSampleSource source(audio);
    Channel<SegmentationChunk> stream;
    streamChunks(segmentation, stream);
    return extractEmbeddings(source, stream);
}

// Windows without weights or frames are left out, and the rest keep their original index. Closing
// the stream lets the receiving loop end once the chunks are drained.
void OfflineEmbeddingExtractor::streamChunks(const SegmentationOutput& segmentation, Channel<SegmentationChunk>& stream) const {
    requireWholeWindows(segmentation);
    const double sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    for (int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<size_t>(i);
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].rows == 0) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        // Without an offset a window is placed by the step, the distance between window starts.
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : static_cast<double>(i) * static_cast<double>(config_.samplesPerStep()) / sampleRate;
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        stream.send(std::move(chunk));
    }
    stream.close();
}

}  // namespace vocalith
