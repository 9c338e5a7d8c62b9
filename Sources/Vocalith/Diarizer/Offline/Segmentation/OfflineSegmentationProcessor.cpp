/*
 * Runs the segmentation model over the whole audio in overlapping windows, up to maxBatchWindows
 * per prediction, and decodes each frame's powerset scores into log probabilities and 0/1
 * per-speaker weights. process first checks the configured window against any length the model is
 * bound to, then runs a warm-up to learn the frame count and raises the step to at least one frame
 * before cutting windows. WindowReader supplies each window and reuses the overlap with the
 * previous one. Each decoded window goes to the optional chunk handler, is appended to the
 * returned SegmentationOutput and is counted into DecodeStatistics, which are logged with timings
 * at the end.
 */
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Utils/ProfilingLog.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Diarizer/Segmentation/PowersetClasses.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;

// Thresholds for the spread of winning-class probabilities on speech frames; atLeast[i] counts
// frames at or above confidenceLevels[i].
constexpr std::array<double, 9> confidenceLevels = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Formats a shape or count list as [a, b, c] for log and error messages.
std::string bracketed(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// The statistics a run logs at its end.
struct DecodeStatistics {
    // Frames won by each of the first eight classes. Frames won by class 8 or above are left out
    // of this and of countedFrames.
    std::array<int64_t, 8> winners{};
    int64_t countedFrames = 0;
    // Sum of empty-class (class 0) probabilities over counted frames, averaged when logged.
    double nonSpeechProbability = 0;
    // Frames whose speech probability, 1 − p(empty), reaches the onset threshold, whatever class
    // won.
    int64_t maskSpeechFrames = 0;
    // Frames whose winning class includes at least one speaker. The winning* fields, atLeast and
    // emptyOnSpeech cover only these frames.
    int64_t speechFrames = 0;
    // Min starts at 1 and max at 0, so the first speech frame sets both.
    double winningSum = 0, winningMin = 1.0, winningMax = 0.0;
    std::array<int64_t, 9> atLeast{};
    double emptyOnSpeech = 0;
};

// The window buffer of a run: a window that starts inside the previous one shifts the overlap
// instead of reading it again.
class WindowReader {
public:
    WindowReader(const AudioSampleSource& source, int64_t chunkSize)
        : source_(source), total_(source.sampleCount()), chunkSize_(chunkSize), buffer_(static_cast<size_t>(chunkSize)) {}

    const float* read(int64_t start) {
        // The step is the distance from the previous start. The first read has no previous start,
        // so it fills the whole window.
        const int64_t step = previous_ ? start - *previous_ : 0;
        // Example: chunkSize 100, previous start 0, new start 30. Samples 30..99 slide to the
        // front (kept = 70), and only 30 new samples, from offset 100, go into positions 70..99. A
        // backward, zero or whole-window jump reads the full window.
        if (step > 0 && step < chunkSize_) {
            const int64_t kept = chunkSize_ - step;
            std::copy(buffer_.begin() + step, buffer_.end(), buffer_.begin());
            fill(start + kept, kept, step);
        } else {
            fill(start, 0, chunkSize_);
        }
        previous_ = start;
        return buffer_.data();
    }

private:
    // `count` samples from `offset` into the buffer from `at`, zeros past the audio's end.
    void fill(int64_t offset, int64_t at, int64_t count) {
        // Zeros are written first, so any part beyond the audio's end stays silent. The copy count
        // is cut to the samples that remain.
        std::fill_n(buffer_.begin() + at, count, 0.0f);
        source_.copySamples(buffer_.data() + at, offset, std::min(count, total_ - offset));
    }

    const AudioSampleSource& source_;
    int64_t total_;
    int64_t chunkSize_;
    std::vector<float> buffer_;
    std::optional<int64_t> previous_;
};

// The step raised to the samples of one model frame, rounded up: windows never start closer
// together than one frame, which is all the model can tell apart, so a tiny step ratio cannot
// multiply the windows without bound.
int64_t stepOfAtLeastAFrame(int64_t stepSize, int64_t chunkSize, int64_t frames) {
    // Example: chunkSize 1000 and 7 frames give (1000 + 6) / 7 = 143, so a configured step of 50
    // becomes 143.
    return std::max({stepSize, int64_t{1}, (chunkSize + frames - 1) / frames});
}

// Windows `stepSize` apart from `start` on: one for every start below `total`.
int64_t windowsFrom(int64_t start, int64_t total, int64_t stepSize) { return start < total ? (total - start - 1) / stepSize + 1 : 0; }

// The window length the model's "audio" input is bound to: the last dimension when every shape
// the input takes shares it.
std::optional<int64_t> fixedWindow(const coreml::MLModel& model) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto audio = inputs.find("audio");
    // With no `audio` input or no declared shape, the length is unknown and nothing is enforced.
    if (audio == inputs.end() || audio->second.multiArrayShape.empty()) return std::nullopt;
    const auto& description = audio->second;
    const auto& constraint = description.shapeConstraint;
    using Type = coreml::MLMultiArrayShapeConstraint::Type;
    const int64_t window = description.multiArrayShape.back();
    // A fixed shape binds the window to the declared last dimension. Enumerated shapes bind it
    // only if every one ends in that same length. A range binds it only when the last range has
    // equal bounds, and then the declared shape is not used.
    switch (constraint.type) {
    case Type::fixed: return window;
    case Type::enumerated:
        for (const auto& shape : constraint.enumeratedShapes) {
            if (shape.empty() || shape.back() != window) return std::nullopt;
        }
        return window;
    case Type::range:
        if (constraint.sizeRanges.empty()) return std::nullopt;
        if (const auto& last = constraint.sizeRanges.back(); last.lowerBound == last.upperBound) return last.lowerBound;
        return std::nullopt;
    }
    return std::nullopt;
}

// A model bound to one window length refuses any other; found before any audio is cut.
void requireWindowTheModelTakes(const coreml::MLModel& model, const OfflineDiarizerConfig& config, int64_t chunkSize) {
    const auto window = fixedWindow(model);
    // An unbound model accepts any window; a bound one must match exactly, or the configuration
    // fails before any audio is read.
    if (!window || *window == chunkSize) return;
    throw OfflineDiarizationError::invalidConfiguration(
        "windowDuration " + StringUtils::shortestDecimal(config.segmentation.windowDurationSeconds) + " s gives windows of " +
        std::to_string(chunkSize) + " samples, but the segmentation model takes windows of " + std::to_string(*window) + " samples");
}

coreml::MLMultiArrayPtr segmentationOutput(const coreml::MLFeatureProvider& output) {
    // The two known names are tried first. Otherwise the first multiarray output under any name is
    // taken, and the non-array names seen before it are collected for the error message.
    for (const char* name : {"segments", "log_probs"}) {
        if (const auto value = output.featureValue(name); value && value->multiArrayValue()) return value->multiArrayValue();
    }
    std::string available;
    for (const auto& name : output.featureNames()) {
        if (const auto value = output.featureValue(name); value && value->multiArrayValue()) return value->multiArrayValue();
        available += (available.empty() ? "\"" : ", \"") + name + "\"";
    }
    throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: [" + available + "]");
}

// One frame's scores into log probabilities and speaker weights; returns the winning class.
int64_t decodeFrame(std::span<const float> scores, std::span<float> logProbs, std::span<float> weights, float onset,
                    DecodeStatistics& statistics) {
    int64_t winner = 0;
    // The strict comparison below keeps the lowest class index on ties.
    float best = -std::numeric_limits<float>::max();
    for (size_t c = 0; c < scores.size(); ++c) {
        if (scores[c] > best) {
            best = scores[c];
            winner = static_cast<int64_t>(c);
        }
    }
    // Subtracting the log-sum-exp makes exp(logProbs) sum to 1 for each frame, whether the scores
    // were logits or log probabilities.
    const float logSum = VDSPOperations::logSumExp(scores);
    for (size_t c = 0; c < scores.size(); ++c) logProbs[c] = scores[c] - logSum;
    // Winners past index 7 are mapped to table entry 7.
    const auto entry = powersetSpeakers[static_cast<size_t>(std::min<int64_t>(winner, 7))];
    bool speaking = false;
    for (size_t s = 0; s < weights.size(); ++s) {
        // Weights are hard 0/1 values taken from the winning class, not from the probabilities.
        weights[s] = entry[s] ? 1.0f : 0.0f;
        speaking = speaking || entry[s];
    }

    const double empty = std::exp(static_cast<double>(logProbs[0]));
    const double winning = std::exp(static_cast<double>(logProbs[static_cast<size_t>(winner)]));
    if (winner < 8) {
        ++statistics.winners[static_cast<size_t>(winner)];
        ++statistics.countedFrames;
        statistics.nonSpeechProbability += empty;
    }
    // Clamping keeps a rounded 1 − p(empty) inside [0, 1] before it is compared with the onset.
    if (std::clamp(1.0 - empty, 0.0, 1.0) >= onset) ++statistics.maskSpeechFrames;
    if (speaking) {
        ++statistics.speechFrames;
        statistics.winningSum += winning;
        statistics.winningMin = std::min(statistics.winningMin, winning);
        statistics.winningMax = std::max(statistics.winningMax, winning);
        for (size_t i = 0; i < confidenceLevels.size(); ++i) statistics.atLeast[i] += winning >= confidenceLevels[i] ? 1 : 0;
        statistics.emptyOnSpeech += empty;
    }
    return winner;
}

void logStatistics(const AppLogger& logger, const DecodeStatistics& s, int64_t totalFrames, double frameDuration) {
    using S = StringUtils;
    if (s.countedFrames > 0) {
        // Speech here means counted frames won by any class other than 0.
        const int64_t speech = s.countedFrames - s.winners[0];
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) + " totalFrames=" + std::to_string(s.countedFrames) +
                     " speechRatio=" + S::fixedDecimal(static_cast<double>(speech) / static_cast<double>(s.countedFrames), 3) +
                     " avgNonSpeechProb=" + S::fixedDecimal(s.nonSpeechProbability / static_cast<double>(s.countedFrames), 3));
    }
    // Speech seconds are mask frames times the frame duration; for example, 500 frames of 0.02 s
    // give 10.0 s.
    if (s.maskSpeechFrames > 0 && totalFrames > 0) {
        logger.debug("Segmentation mask speech frames = " + std::to_string(s.maskSpeechFrames) + " / " + std::to_string(totalFrames) +
                     " (ratio=" + S::fixedDecimal(static_cast<double>(s.maskSpeechFrames) / static_cast<double>(totalFrames), 3) +
                     ", speechSeconds\u2248" + S::fixedDecimal(static_cast<double>(s.maskSpeechFrames) * frameDuration, 1) + "s)");
    }
    if (s.speechFrames > 0) {
        const auto count = static_cast<double>(s.speechFrames);
        std::string distribution;
        for (size_t i = 0; i < confidenceLevels.size(); ++i) {
            distribution += (i ? ", \u2265" : "\u2265") + S::fixedDecimal(confidenceLevels[i], 3) + ":" + std::to_string(s.atLeast[i]);
        }
        logger.debug("Winning speaker probability stats: count=" + std::to_string(s.speechFrames) + ", avg=" +
                     S::fixedDecimal(s.winningSum / count, 3) + ", min=" + S::fixedDecimal(s.winningMin, 3) + ", max=" +
                     S::fixedDecimal(s.winningMax, 3));
        logger.debug("Winning probability distribution " + distribution);
        logger.debug("Empty-class probability on speech frames: avg=" + S::fixedDecimal(s.emptyOnSpeech / count, 3));
    }
}

}  // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Runs one zero window through the model and returns the output's second-to-last dimension as the
// frame count. Any failure is logged and yields nullopt, which leaves the frame-based step raise
// to the first real batch.
std::optional<int64_t> OfflineSegmentationProcessor::performWarmup(const coreml::MLModel& model, int64_t chunkSize) const {
    try {
        const auto buffer = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize), {1, 1, chunkSize},
                                                              coreml::MLMultiArrayDataType::float32);
        // For shape [1, 1, chunkSize], strides()[1] spans one row including padding, so the whole
        // window is zeroed.
        std::fill_n(buffer->data<float>(), buffer->strides()[1], 0.0f);
        const auto output = model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::multiArray(buffer)}}));
        const auto& shape = segmentationOutput(*output)->shape();
        if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
    return std::nullopt;
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler,
                                                         const std::stop_token& stop) const {
    const int64_t total = audioSource.sampleCount();
    // Empty audio is reported as no speech rather than as a processing failure.
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const int64_t chunkSize = config.samplesPerWindow();
    int64_t stepSize = config.samplesPerStep();
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" + std::to_string(stepSize) +
                  ", totalSamples=" + std::to_string(total));
    if (chunkSize < 1) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
    requireWindowTheModelTakes(segmentationModel, config, chunkSize);
    // With a known frame count the step is raised before cutting, so windowCount is correct from
    // the first handler call.
    if (const auto frames = performWarmup(segmentationModel, chunkSize)) stepSize = stepOfAtLeastAFrame(stepSize, chunkSize, *frames);
    int64_t windowCount = windowsFrom(0, total, stepSize);

    SegmentationOutput result;
    result.numSpeakers = localSpeakers;
    WindowReader reader(audioSource, chunkSize);
    DecodeStatistics statistics;
    // Once the handler asks to stop, it is not called again; decoding and collection of the result
    // continue.
    bool handing = static_cast<bool>(chunkHandler);
    double prepareMilliseconds = 0, predictionMilliseconds = 0;
    int64_t nextStart = 0;
    std::vector<float> values;
    // Each pass takes up to maxBatchWindows starts. The loop ends on the first pass with none
    // left, and a first pass with none is an error.
    for (bool first = true;; first = false) {
        CancellationError::check(stop);
        std::vector<int64_t> starts;
        // Every start lies below total, so each window begins inside the audio; the reader
        // zero-pads its tail.
        for (; nextStart < total && static_cast<int64_t>(starts.size()) < maxBatchWindows; nextStart += stepSize) starts.push_back(nextStart);
        if (starts.empty()) {
            if (first) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        const auto n = static_cast<int64_t>(starts.size());

        const auto prepareStart = Clock::now();
        // The pooled buffer is keyed by batch size and window, so a shorter final batch gets its
        // own buffer.
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize), {n, 1, chunkSize},
            coreml::MLMultiArrayDataType::float32);
        // Rows at the array's own stride: aligned rows are padded unless the window is a
        // multiple of 16 samples.
        const int64_t rowStride = input->strides()[0];
        for (int64_t i = 0; i < n; ++i) {
            // Windows are read in ascending start order, which lets the reader reuse each overlap.
            const float* window = reader.read(starts[static_cast<size_t>(i)]);
            std::copy_n(window, chunkSize, input->data<float>() + i * rowStride);
        }
        prepareMilliseconds += millisecondsSince(prepareStart);

        CancellationError::check(stop);
        const auto predictionStart = Clock::now();
        const auto output = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::multiArray(input)}}));
        predictionMilliseconds += millisecondsSince(predictionStart);

        const auto scores = segmentationOutput(*output);
        const auto& shape = scores->shape();
        // A 2-D output is read as one window [frames, classes], and a 3-D output as [batch,
        // frames, classes].
        if (shape.size() != 2 && shape.size() != 3) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + bracketed(shape));
        }
        const int64_t batch = shape.size() == 3 ? shape[0] : 1;
        const int64_t frames = shape[shape.size() - 2];
        const int64_t classes = shape.back();
        // The batch dimension must equal the number of windows sent, so a 2-D output is accepted
        // only for a batch of one.
        if (batch != n || frames < 1 || classes < 1) {
            throw OfflineDiarizationError::processingFailed("Segmentation output shape " + bracketed(shape) + " does not hold " +
                                                            std::to_string(n) + " windows");
        }
        // This is only logged; decoding goes on, and decodeFrame maps winners past index 7 to
        // entry 7.
        if (classes > static_cast<int64_t>(powersetSpeakers.size())) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powersetSpeakers.size()) + " powerset entries available");
        }
        values.resize(static_cast<size_t>(scores->count()));
        // Scores are copied in logical order, so the index (b × frames + f) × classes used below
        // does not depend on output strides.
        scores->copyToFloats(values.data());
        // Every batch overwrites numFrames, so the last batch's value is the one kept.
        result.numFrames = frames;
        // Only a warm-up that could not tell the frames leaves the step to raise here, before
        // any window of the batch is handed on: the next window is one raised step on, and
        // the windows are counted anew.
        if (const int64_t raised = stepOfAtLeastAFrame(stepSize, chunkSize, frames); raised != stepSize) {
            // Example: chunkSize 1000, step 50 and 7 reported frames. The step becomes 143, the
            // next start is this batch's last start plus 143, and windowCount is the windows done,
            // plus this batch, plus those left at the new step.
            stepSize = raised;
            nextStart = starts.back() + stepSize;
            windowCount = result.numChunks + n + windowsFrom(nextStart, total, stepSize);
        }
        // Example: 5 s over 250 frames gives 0.02 s per frame.
        result.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);

        for (int64_t b = 0; b < n; ++b) {
            SegmentationChunk chunk;
            chunk.chunkIndex = result.numChunks;
            // Example: start sample 48000 at 16000 Hz gives an offset of 3.0 s.
            chunk.chunkOffsetSeconds = static_cast<double>(starts[static_cast<size_t>(b)]) / sampleRate;
            chunk.frameDuration = result.frameDuration;
            chunk.logProbs = FrameMatrix(frames, classes);
            chunk.speakerWeights = FrameMatrix(frames, localSpeakers);
            for (int64_t f = 0; f < frames; ++f) {
                const std::span<const float> row(values.data() + (b * frames + f) * classes, static_cast<size_t>(classes));
                decodeFrame(row, chunk.logProbs.row(f), chunk.speakerWeights.row(f), config.segmentation.speechOnsetThreshold, statistics);
            }
            // The handler sees each chunk, with the current expected window total, before its
            // matrices are moved into the result.
            if (handing && chunkHandler(chunk, windowCount) == SegmentationChunkContinuation::stop) handing = false;
            // Debug counts for the first window: frames where each local speaker's weight reaches
            // the onset threshold.
            if (chunk.chunkIndex == 0) {
                std::vector<int64_t> counts(localSpeakers, 0);
                for (int64_t f = 0; f < frames; ++f) {
                    for (int64_t s = 0; s < localSpeakers; ++s) counts[static_cast<size_t>(s)] += chunk.speakerWeights.at(f, s) >= config.segmentation.speechOnsetThreshold ? 1 : 0;
                }
                logger_.debug("Chunk 0 speaker frame counts: " + bracketed(counts));
            }
            // Offsets, log probabilities and weights are appended together, so index i of each
            // refers to window i.
            result.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            result.logProbs.push_back(std::move(chunk.logProbs));
            result.speakerWeights.push_back(std::move(chunk.speakerWeights));
            ++result.numChunks;
        }
        CancellationError::check(stop);
    }

    // Total frames is frames per window times windows, so overlapping frames are counted once for
    // each window.
    logStatistics(logger_, statistics, result.numFrames * result.numChunks, result.frameDuration);
    // At least one window exists here, because a first pass with no windows throws, so the
    // per-window averages never divide by 0.
    const auto windows = static_cast<double>(result.numChunks);
    const std::string timings = "Segmentation timings: windows=" + std::to_string(result.numChunks) + " prepareTotal=" +
                                StringUtils::fixedDecimal(prepareMilliseconds, 2) + "ms (perWindow=" +
                                StringUtils::fixedDecimal(prepareMilliseconds / windows, 4) + "ms) predictionTotal=" +
                                StringUtils::fixedDecimal(predictionMilliseconds, 2) + "ms (perWindow=" +
                                StringUtils::fixedDecimal(predictionMilliseconds / windows, 4) + "ms)";
    logger_.debug(timings);
    ProfilingLog::emit("OfflineSegmentation", timings);
    return result;
}

}  // namespace vocalith
