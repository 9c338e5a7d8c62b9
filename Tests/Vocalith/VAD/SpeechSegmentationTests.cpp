/*
 * Checks VadManager::segmentSpeech on probabilities given directly, with no model loaded. It
 * covers the shared case table, empty and non-positive lengths, the detector threshold acting as
 * the speech threshold, ranges clamped to the audio, and settings refused at use. resultsOf wraps
 * each probability in a VadResult, and segmentsOf turns sample ranges into seconds, so
 * expectations stay in samples.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include "SegmentationCases.hpp"

#include <gtest/gtest.h>

using namespace vocalith;

namespace {

std::vector<VadResult> resultsOf(const std::vector<double>& probabilities) {
    std::vector<VadResult> results;
    // Only the probability comes from the input; the remaining fields are fixed, with the initial
    // state.
    for (const double p : probabilities) results.push_back({static_cast<float>(p), false, 0, VadState::initial()});
    return results;
}

std::vector<VadSegment> segmentsOf(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    std::vector<VadSegment> segments;
    // Seconds at 16,000 samples per second, so 6,592 becomes 0.412.
    for (const auto& [start, end] : ranges) segments.push_back({start / 16000.0, end / 16000.0});
    return segments;
}

}  // namespace

// Segmentation of given results needs no model.
TEST(SpeechSegmentationTest, RangesOfHandMadeProbabilities) {
    VadManager detector(true, VadConfig::defaultConfig());
    for (const auto& c : vadtest::segmentationCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detector.segmentSpeech(resultsOf(c.probabilities), c.audioLength, c.config), segmentsOf(c.ranges));
    }
}

TEST(SpeechSegmentationTest, NothingToSegment) {
    VadManager detector(true, VadConfig::defaultConfig());
    EXPECT_TRUE(detector.segmentSpeech(std::vector<VadResult>{}, 4096).empty());
    // With an audio length of zero or below, even speech results give no segments.
    EXPECT_TRUE(detector.segmentSpeech(resultsOf({0.9, 0.9}), 0).empty());
    EXPECT_TRUE(detector.segmentSpeech(resultsOf({0.9, 0.9}), -5).empty());
}

TEST(SpeechSegmentationTest, DetectorThresholdIsTheSpeechThreshold) {
    VadConfig config;
    config.defaultThreshold = 0.5f;  // stop threshold 0.35
    VadManager detector(true, config);
    // 0.4 is under the 0.5 threshold, so chunk 0 is not speech; 0.3 is under the 0.35 stop
    // threshold, so silence starts at chunk 3.
    const auto probabilities = vadtest::sequence({{1, 0.4}, {2, 0.6}, {4, 0.3}});
    EXPECT_EQ(detector.segmentSpeech(resultsOf(probabilities), 7 * 4096),
              segmentsOf({{2496, 13888}}));  // speech 4,096 to 12,288, padded
}

TEST(SpeechSegmentationTest, RangesNeverLeaveTheAudio) {
    VadManager detector(true, VadConfig::defaultConfig());
    // More results than audio: speech found past the end is dropped, speech over it is cut.
    const auto probabilities = vadtest::sequence({{2, vadtest::speech}, {6, vadtest::silence}, {4, vadtest::speech}});
    // The first speech, 0 to 8,192 plus 1,600 of padding, is cut to 5,000; the later one starts at
    // 8 × 4,096 = 32,768, past the end.
    EXPECT_EQ(detector.segmentSpeech(resultsOf(probabilities), 5000), segmentsOf({{0, 5000}}));
}

TEST(SpeechSegmentationTest, SettingsAssignedOutOfRangeAreRefusedWhenUsed) {
    VadManager detector(true, VadConfig::defaultConfig());
    VadSegmentationConfig config;
    config.minSilenceDuration = std::nan("");
    // A NaN duration is accepted when assigned and only thrown on when segmentation reads it.
    EXPECT_THROW(detector.segmentSpeech(resultsOf({0.9}), 4096, config), VadSegmentationConfig::InvalidSetting);
}
