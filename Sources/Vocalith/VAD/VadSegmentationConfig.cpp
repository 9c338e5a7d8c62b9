/*
 * Validates segmentation settings and derives the thresholds and 16 kHz sample counts that
 * segmentation and streaming events use. The constructor checks each field once. The sample-count
 * accessors check again the fields they read, because fields can be assigned afterwards, and they
 * saturate durations too long to count.
 */
#include "Vocalith/VAD/VadSegmentationConfig.hpp"

#include "Vocalith/VAD/VadSegment.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

namespace {

constexpr int64_t chunkSamples = 4096;

void require(bool accepted, const char* field) {
    if (!accepted) throw VadSegmentationConfig::InvalidSetting(field);
}

bool isProbability(float value) { return value >= 0.0f && value <= 1.0f; }

int64_t durationSamples(double seconds, const char* field) {
    // A NaN fails this comparison just as a negative does.
    require(seconds >= 0, field);
    return VadSegment::truncatedSamples(seconds, VadSegmentationConfig::sampleRate)
        .value_or(std::numeric_limits<int64_t>::max());
}

}  // namespace

VadSegmentationConfig::InvalidSetting::InvalidSetting(std::string field)
    : Error("Invalid VAD segmentation setting: " + field), field_(std::move(field)) {}

std::string VadSegmentationConfig::InvalidSetting::plainText() const { return caseWithString("invalidSetting", field_); }

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    // Written so that a value that is not a number fails every test.
    require(minSpeechDuration >= 0, "minSpeechDuration");
    require(minSilenceDuration >= 0, "minSilenceDuration");
    // Must be strictly positive; positive infinity passes and means no limit.
    require(maxSpeechDuration > 0, "maxSpeechDuration");
    require(speechPadding >= 0, "speechPadding");
    require(isProbability(silenceThresholdForSplit), "silenceThresholdForSplit");
    // An absent negative threshold is allowed; one that is given must be a probability.
    require(!negativeThreshold || isProbability(*negativeThreshold), "negativeThreshold");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset");
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    const float derived = baseThreshold - negativeThresholdOffset;
    // For a base of 0.5 and the default offset 0.15 this gives 0.35; a base of 0.1 would give
    // −0.05, which is raised to 0.01.
    return derived <= 0.01f ? 0.01f : derived;
}

float VadSegmentationConfig::speechThreshold(float detectorThreshold) const {
    if (!negativeThreshold) return detectorThreshold;
    // With a negative threshold of 0.3 and an offset of 0.15, speech starts at 0.45, so the two
    // thresholds stay the offset apart.
    const float raised = *negativeThreshold + negativeThresholdOffset;
    return raised > 1.0f ? 1.0f : raised;
}

int64_t VadSegmentationConfig::minSpeechSamples() const { return durationSamples(minSpeechDuration, "minSpeechDuration"); }

int64_t VadSegmentationConfig::minSilenceSamples() const {
    return durationSamples(minSilenceDuration, "minSilenceDuration");
}

int64_t VadSegmentationConfig::paddingSamples() const { return durationSamples(speechPadding, "speechPadding"); }

int64_t VadSegmentationConfig::minSplitSilenceSamples() const {
    return durationSamples(minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
}

std::optional<int64_t> VadSegmentationConfig::maxSpeechSamples() const {
    // Only positive infinity means no limit; NaN, zero and negatives fall through to the require
    // below.
    if (std::isinf(maxSpeechDuration) && maxSpeechDuration > 0) return std::nullopt;
    require(maxSpeechDuration > 0, "maxSpeechDuration");
    // The default 14 s is 224,000 samples, and one 4,096-sample chunk less leaves 219,904; a
    // saturated count cannot underflow here.
    const int64_t room = durationSamples(maxSpeechDuration, "maxSpeechDuration") - chunkSamples;
    const int64_t padding = paddingSamples();
    // Returning 0 when padding on both sides would not fit keeps the result from going negative;
    // with 1,600 samples of padding the default gives 219,904 − 3,200 = 216,704.
    if (room <= 0 || padding > room / 2) return 0;
    return room - 2 * padding;
}

}  // namespace vocalith
