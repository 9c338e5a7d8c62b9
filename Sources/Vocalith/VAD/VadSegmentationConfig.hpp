#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

// Settings of speech segmentation and of streaming speech events (durations in seconds).
// The validating constructor refuses values outside their ranges; later assignments to the
// fields are not checked, so the sample counts below check what they use.
struct VadSegmentationConfig {
    // A value refused by the constructor, or one assigned later that no sample count can be
    // made of (not a number, or negative).
    class InvalidSetting : public Error {
    public:
        explicit InvalidSetting(std::string field);
        const std::string& field() const noexcept { return field_; }
        std::string plainText() const override;

    private:
        std::string field_;
    };

    static constexpr int64_t sampleRate = 16000;

    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    // Infinity means no limit.
    double maxSpeechDuration = 14.0;
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    VadSegmentationConfig() = default;
    // Throws InvalidSetting naming the first value outside its accepted range.
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);

    static VadSegmentationConfig defaultConfig() { return {}; }

    // The threshold below which speech counts as stopped: the negative threshold when given,
    // else `baseThreshold` − offset, raised to 0.01 when at or below it.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // The threshold at or above which a chunk is speech: the detector's threshold, or with a
    // negative threshold that plus the offset, lowered to 1.
    float speechThreshold(float detectorThreshold) const;

    // Durations as sample counts at 16 kHz, truncated toward zero. A duration too long for a
    // 64-bit count (infinity included) saturates at the largest count, which no position of a
    // recording reaches.
    int64_t minSpeechSamples() const;
    int64_t minSilenceSamples() const;
    int64_t paddingSamples() const;
    int64_t minSplitSilenceSamples() const;
    // The longest speech before a split, less one chunk and the padding on both sides (not
    // below 0); nothing when the maximum is infinite.
    std::optional<int64_t> maxSpeechSamples() const;
};

}  // namespace vocalith
