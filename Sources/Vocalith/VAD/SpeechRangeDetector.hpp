#pragma once

#include "Vocalith/VAD/VadSegmentationConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// Turns chunk probabilities into speech ranges in samples, in one pass: a speech threshold to
// start, a lower stop threshold to measure silence, minimum speech and silence, a maximum
// speech length split at the best silence seen, then padding, every boundary clamped to the
// audio. Frame i covers the samples from i × 4,096 on.
class SpeechRangeDetector {
public:
    struct Range {
        int64_t start = 0;
        int64_t end = 0;
        bool operator==(const Range&) const = default;
    };

    static constexpr int64_t frameSamples = 4096;

    // Throws VadSegmentationConfig::InvalidSetting when a duration assigned after construction
    // makes no sample count.
    static std::vector<Range> detect(std::span<const float> probabilities, int64_t audioLengthSamples, float threshold,
                                     const VadSegmentationConfig& config);

private:
    // A silence inside the current speech that may serve as a split point.
    struct CandidateSilence {
        int64_t start = 0;
        int64_t duration = 0;
        float minProbability = 0;
    };

    SpeechRangeDetector(int64_t audioLength, float threshold, const VadSegmentationConfig& config);

    void frame(int64_t position, float probability);
    // Returns true when the frame is done after the split.
    bool splitAtMaxSpeech(int64_t position);
    std::optional<CandidateSilence> splitPoint() const;
    void closeSpeech(int64_t end);
    void endSpeech();
    void finish();
    void pad();
    std::vector<Range> clamped() const;

    const int64_t audioLength_;
    const float speechThreshold_;
    const float stopThreshold_;
    const float splitThreshold_;
    const bool useLongestSilence_;
    const int64_t minSpeech_;
    const int64_t minSilence_;
    const int64_t padding_;
    const int64_t minSplitSilence_;
    const std::optional<int64_t> maxSpeech_;

    bool triggered_ = false;
    int64_t speechStart_ = 0;
    std::optional<int64_t> tempEnd_;
    std::optional<float> lowestProbability_;
    std::vector<CandidateSilence> candidates_;
    std::vector<Range> ranges_;
};

}  // namespace vocalith
