#include "Vocalith/VAD/VadConfig.hpp"
#include "Vocalith/VAD/VadError.hpp"
#include "Vocalith/VAD/VadSegment.hpp"
#include "Vocalith/VAD/VadSegmentationConfig.hpp"
#include "Vocalith/VAD/VadState.hpp"
#include "Vocalith/VAD/VadStream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

using namespace vocalith;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(VadTypesTest, DefaultsAndInitialStates) {
    const VadConfig config = VadConfig::defaultConfig();
    EXPECT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

    const auto s = VadSegmentationConfig::defaultConfig();
    EXPECT_EQ(s.minSpeechDuration, 0.15);
    EXPECT_EQ(s.minSilenceDuration, 0.75);
    EXPECT_EQ(s.maxSpeechDuration, 14.0);
    EXPECT_EQ(s.speechPadding, 0.1);
    EXPECT_EQ(s.silenceThresholdForSplit, 0.3f);
    EXPECT_FALSE(s.negativeThreshold);
    EXPECT_EQ(s.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(s.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(s.useMaxPossibleSilenceAtMaxSpeech);
    // The sample counts the segmentation works with.
    EXPECT_EQ(s.minSpeechSamples(), 2400);
    EXPECT_EQ(s.paddingSamples(), 1600);
    EXPECT_EQ(s.minSilenceSamples(), 12000);
    EXPECT_EQ(s.minSplitSilenceSamples(), 1568);
    EXPECT_EQ(s.maxSpeechSamples(), 216704);

    const VadState initial = VadState::initial();
    EXPECT_EQ(VadState::contextLength, 64);
    EXPECT_EQ(initial.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.context, std::vector<float>(64, 0.0f));
    const VadStreamState stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState, initial);
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample);
    EXPECT_EQ(stream.processedSamples, 0);

    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 10, std::nullopt};
    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 20, 0.5};
    EXPECT_TRUE(start.isStart());
    EXPECT_FALSE(start.isEnd());
    EXPECT_TRUE(end.isEnd());
    EXPECT_FALSE(end.isStart());
}

TEST(VadTypesTest, Thresholds) {
    VadSegmentationConfig config;
    EXPECT_EQ(config.effectiveNegativeThreshold(0.85f), 0.85f - 0.15f);
    EXPECT_NEAR(config.effectiveNegativeThreshold(0.85f), 0.7f, 1e-6);
    EXPECT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);
    EXPECT_EQ(config.effectiveNegativeThreshold(0.16f), 0.01f);
    EXPECT_EQ(config.speechThreshold(0.85f), 0.85f);

    config.negativeThreshold = 0.4f;
    EXPECT_EQ(config.effectiveNegativeThreshold(0.85f), 0.4f);
    EXPECT_EQ(config.effectiveNegativeThreshold(0.05f), 0.4f);
    EXPECT_EQ(config.speechThreshold(0.85f), 0.4f + 0.15f);
    config.negativeThreshold = 0.95f;
    EXPECT_EQ(config.speechThreshold(0.85f), 1.0f);  // lowered to 1
}

TEST(VadTypesTest, SegmentSamples) {
    const VadSegment segment{1.5, 2.0};
    EXPECT_EQ(segment.startSample(16000), 24000);
    EXPECT_EQ(segment.endSample(16000), 32000);
    EXPECT_EQ(segment.sampleCount(16000), 8000);
    EXPECT_EQ(segment.duration(), 0.5);
    EXPECT_EQ((VadSegment{0.99999, 1.0}.startSample(16000)), 15999);  // truncated toward zero
    EXPECT_EQ((VadSegment{-0.99999, 0.0}.startSample(16000)), -15999);

    // Outside the 64-bit range, or not a number: refused rather than undefined.
    EXPECT_THROW((VadSegment{inf, inf}.startSample(16000)), std::out_of_range);
    EXPECT_THROW((VadSegment{0, std::nan("")}.endSample(16000)), std::out_of_range);
    EXPECT_THROW((VadSegment{0, 1e300}.endSample(16000)), std::out_of_range);
    EXPECT_THROW((VadSegment{-5e14, 5e14}.sampleCount(16000)), std::out_of_range);
}

TEST(VadTypesTest, SegmentationSettingsAreCheckedAtConstruction) {
    struct Case {
        const char* field;
        std::function<VadSegmentationConfig()> make;
    };
    const auto with = [](double minSpeech, double minSilence, double maxSpeech, double padding, float split,
                         std::optional<float> negative, float offset, double minSplit) {
        return [=] { return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, split, negative, offset, minSplit, true); };
    };
    const double nan = std::nan("");
    const std::vector<Case> refused = {
        {"minSpeechDuration", with(-0.1, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098)},
        {"minSpeechDuration", with(nan, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098)},
        {"minSilenceDuration", with(0.15, -1, 14, 0.1, 0.3f, {}, 0.15f, 0.098)},
        {"maxSpeechDuration", with(0.15, 0.75, 0, 0.1, 0.3f, {}, 0.15f, 0.098)},
        {"maxSpeechDuration", with(0.15, 0.75, -inf, 0.1, 0.3f, {}, 0.15f, 0.098)},
        {"maxSpeechDuration", with(0.15, 0.75, nan, 0.1, 0.3f, {}, 0.15f, 0.098)},
        {"speechPadding", with(0.15, 0.75, 14, -0.01, 0.3f, {}, 0.15f, 0.098)},
        {"silenceThresholdForSplit", with(0.15, 0.75, 14, 0.1, notANumber, {}, 0.15f, 0.098)},
        {"silenceThresholdForSplit", with(0.15, 0.75, 14, 0.1, 1.01f, {}, 0.15f, 0.098)},
        {"negativeThreshold", with(0.15, 0.75, 14, 0.1, 0.3f, 1.5f, 0.15f, 0.098)},
        {"negativeThreshold", with(0.15, 0.75, 14, 0.1, 0.3f, -0.5f, 0.15f, 0.098)},
        {"negativeThreshold", with(0.15, 0.75, 14, 0.1, 0.3f, notANumber, 0.15f, 0.098)},
        {"negativeThresholdOffset", with(0.15, 0.75, 14, 0.1, 0.3f, {}, -0.15f, 0.098)},
        {"minSilenceAtMaxSpeech", with(0.15, 0.75, 14, 0.1, 0.3f, {}, 0.15f, -1)},
    };
    for (const Case& c : refused) {
        try {
            c.make();
            ADD_FAILURE() << c.field << " accepted";
        } catch (const VadSegmentationConfig::InvalidSetting& error) {
            EXPECT_EQ(error.field(), c.field);
            EXPECT_EQ(std::string(error.what()), std::string("Invalid VAD segmentation setting: ") + c.field);
            EXPECT_EQ(error.plainText(), std::string("invalidSetting(\"") + c.field + "\")");
        }
    }

    const VadSegmentationConfig unlimited = with(0, 0, inf, 0, 0, 0.0f, 0, 0)();
    EXPECT_FALSE(unlimited.maxSpeechSamples());
    const VadSegmentationConfig edges = with(0.15, 0.75, 14, 0.1, 1.0f, 1.0f, 0.15f, 0.098)();
    EXPECT_EQ(edges.negativeThreshold, 1.0f);
    // Durations the constructor lets through but no sample count holds saturate.
    EXPECT_EQ(with(inf, inf, 1e300, 0.1, 0.3f, {}, 0.15f, 0.098)().minSilenceSamples(), std::numeric_limits<int64_t>::max());
    // A maximum speech shorter than a chunk plus the padding leaves no room.
    EXPECT_EQ(with(0.15, 0.75, 0.2, 0.1, 0.3f, {}, 0.15f, 0.098)().maxSpeechSamples(), 0);
}

TEST(VadTypesTest, LaterAssignmentsAreCheckedWhereUsed) {
    VadSegmentationConfig config;
    config.minSilenceDuration = -1;  // not validated on assignment
    EXPECT_THROW(config.minSilenceSamples(), VadSegmentationConfig::InvalidSetting);
    config.speechPadding = std::nan("");
    EXPECT_THROW(config.paddingSamples(), VadSegmentationConfig::InvalidSetting);
    config.maxSpeechDuration = 0;
    EXPECT_THROW(config.maxSpeechSamples(), VadSegmentationConfig::InvalidSetting);
}

TEST(VadTypesTest, ErrorDescriptions) {
    const VadError failed = VadError::modelProcessingFailed("bad input");
    EXPECT_STREQ(failed.what(), "Model processing failed: bad input");
    EXPECT_EQ(failed.plainText(), "modelProcessingFailed(\"bad input\")");
    EXPECT_EQ(failed.message(), "bad input");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_EQ(VadError::notInitialized().plainText(), "notInitialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    EXPECT_EQ(VadError::modelLoadingFailed().plainText(), "modelLoadingFailed");
}
