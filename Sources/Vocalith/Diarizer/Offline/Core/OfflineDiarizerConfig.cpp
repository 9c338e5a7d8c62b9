/*
 * Implements the configuration's derived sample counts, its copy helpers for speaker counts, the
 * flat builder and validation. validate() runs a fixed sequence of checks and throws
 * OfflineDiarizationError at the first failure. Batch-size failures use invalidBatchSize, and
 * every other failure uses invalidConfiguration. validateSampleRate() reuses the same two rate
 * checks, so a rate can be refused before any audio is decoded. Seconds-times-rate products pass
 * through a saturating truncation, so no cast from double to int64 can overflow.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

namespace {

// Truncation toward zero, saturated at the 64-bit bounds (a NaN product gives 0).
int64_t truncatedCount(double value) {
    if (std::isnan(value)) return 0;
    // The comparison must be >= rather than >. A double equal to the rounded limit is 2^63, which
    // is already outside the int64 range.
    constexpr double limit = 9223372036854775807.0;  // rounds to 2^63
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    // -2^63 is exactly int64 min, so mapping it to min loses nothing.
    if (value <= -limit) return std::numeric_limits<int64_t>::min();
    // The cast truncates toward zero: 160000.9 becomes 160000 and -2.7 becomes -2.
    return static_cast<int64_t>(value);
}

void require(bool condition, const std::string& message) {
    // Every check except the two batch-size checks goes through here, so they all share the
    // invalidConfiguration case.
    if (!condition) throw OfflineDiarizationError::invalidConfiguration(message);
}

void requirePositiveRate(int64_t sampleRate) { require(sampleRate >= 1, "sampleRate must be positive"); }

// Audio is decoded at this rate and every window is held in memory, a batch of them at once.
void requireRateInBound(int64_t sampleRate) {
    // This check assumes requirePositiveRate has already run in both callers, so a rate of 0 is
    // reported as not positive. The message includes the rate that was received.
    require(sampleRate <= OfflineDiarizerConfig::maxSampleRate,
            "sampleRate must be at most " + std::to_string(OfflineDiarizerConfig::maxSampleRate) + ", got " + std::to_string(sampleRate));
}

}  // namespace

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // Setting a range clears the exact count, so these helpers never leave both set.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    // Setting an exact count clears both range bounds.
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::flat(double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
                                                  double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                                  EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                                  double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                                                  float speechOffsetThreshold, double segmentationMinDurationOn,
                                                  double segmentationMinDurationOff, int64_t maxVBxIterations, double convergenceTolerance,
                                                  std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig config;
    // The braces follow each nested struct's member order, not the parameter order. For example,
    // segmentationStepRatio goes fifth in Segmentation, after the two minimum durations.
    config.segmentation = {windowDuration,        sampleRate, segmentationMinDurationOn, segmentationMinDurationOff, segmentationStepRatio,
                           speechOnsetThreshold, speechOffsetThreshold};
    config.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy};
    // The three speaker-count optionals start empty, and exposeChunkEmbeddings keeps its default
    // of false.
    config.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt};
    config.vbx = {maxVBxIterations, convergenceTolerance};
    config.postProcessing = {minGapDuration, exclusiveSegments};
    config.exportSettings = {std::move(embeddingExportPath)};
    return config;
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // Example: 10.0 s × 16000 Hz gives 160000 samples. A NaN duration gives 0.
    return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const int64_t step = truncatedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    // Example: a 3-sample window with ratio 0.2 gives 0.6, which truncates to 0 and is raised to
    // 1, so the step always advances.
    return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validateSampleRate() const {
    // Checks positivity before the upper bound, the same order validate() uses, so both report the
    // same first error.
    requirePositiveRate(segmentation.sampleRate);
    requireRateInBound(segmentation.sampleRate);
}

void OfflineDiarizerConfig::validate() const {
    using S = StringUtils;
    const double threshold = clustering.threshold;
    // Both comparisons are false for NaN, so a NaN threshold is refused.
    require(threshold > 0 && threshold <= 1.4142135623730951,
            "clustering.threshold must be within (0, sqrt(2)], got " + S::shortestDecimal(threshold));
    require(clustering.warmStartFa > 0 && clustering.warmStartFb > 0,
            "clustering warm-start Fa/Fb must be positive (Fa=" + S::shortestDecimal(clustering.warmStartFa) +
                ", Fb=" + S::shortestDecimal(clustering.warmStartFb) + ")");
    require(segmentation.windowDurationSeconds > 0, "segmentation.windowDurationSeconds must be positive, got " +
                                                        S::shortestDecimal(segmentation.windowDurationSeconds));
    requirePositiveRate(segmentation.sampleRate);
    require(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1,
            "segmentation.stepRatio must be within (0, 1], got " + S::shortestDecimal(segmentation.stepRatio));
    // The batch size gets its own error case instead of invalidConfiguration.
    if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (embedding.batchSize > 32) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    require(vbx.maxIterations >= 1, "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    require(vbx.convergenceTolerance > 0, "convergenceTolerance must be positive");
    require(embedding.minSegmentDurationSeconds >= 0, "embedding.minSegmentDuration must be >= 0");
    require(postProcessing.minGapDurationSeconds >= 0, "minGapDuration must be >= 0");
    require(segmentation.minDurationOn >= 0, "segmentation.minDurationOn must be >= 0");
    require(segmentation.minDurationOff >= 0, "segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    require(onset >= 0 && onset <= 1, "speechOnsetThreshold must be within [0, 1], got " + S::shortestDecimal(onset));
    // The offset may not exceed the onset: with an onset of 0.5, an offset of 0.5 passes and 0.6
    // is refused.
    require(offset >= 0 && offset <= onset,
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + S::shortestDecimal(offset));
    // Durations become frame counts: an infinite one has no count.
    for (const auto& [duration, name] : {std::pair{segmentation.windowDurationSeconds, "segmentation.windowDurationSeconds"},
                                         {embedding.minSegmentDurationSeconds, "embedding.minSegmentDuration"},
                                         {postProcessing.minGapDurationSeconds, "minGapDuration"},
                                         {segmentation.minDurationOn, "segmentation.minDurationOn"},
                                         {segmentation.minDurationOff, "segmentation.minDurationOff"}}) {
        // The earlier >= 0 and > 0 checks let positive infinity through, and this loop catches it.
        require(std::isfinite(duration), std::string(name) + " must be finite, got " + S::shortestDecimal(duration));
    }
    // Once this bound and the finiteness checks have passed, the product below is finite.
    requireRateInBound(segmentation.sampleRate);
    const double windowSamples = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    // Example: at 16000 Hz the 2^24 = 16,777,216-sample limit allows windows up to 1048.576 s, so
    // an 1100 s window is refused.
    require(windowSamples <= static_cast<double>(maxSamplesPerWindow),
            "segmentation.windowDurationSeconds must hold at most " + std::to_string(maxSamplesPerWindow) +
                " samples at sampleRate, got " + S::shortestDecimal(windowSamples));
    // Together with the earlier lower bound, this keeps the iteration count within [1, 10000].
    require(vbx.maxIterations <= maxVBxIterationCap,
            "maxVBxIterations must be at most " + std::to_string(maxVBxIterationCap) + ", got " + std::to_string(vbx.maxIterations));
}

}  // namespace vocalith
