/*
 * Tests the sliding-window ASR configuration: its presets, the values that custom and applying
 * derive, and which windows validate refuses. It also checks how frame indices shift by a sample
 * offset and the exact texts of the sliding-window errors.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace vocalith;

namespace {

// Returns the text of the invalidConfiguration error that validate throws, or an empty string when
// the configuration passes.
std::string refusal(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
        return error.what();
    }
    return {};
}

}  // namespace

TEST(SlidingWindowAsrConfigTest, PresetsAndDerivedValues) {
    const auto standard = SlidingWindowAsrConfig::defaultConfig();
    // 15 s at 16 kHz, the model's whole input window.
    EXPECT_EQ(standard.windowSamples(), 240000);
    EXPECT_EQ(refusal(standard), "");
    EXPECT_EQ(standard.confirmationThreshold, 0.85);
    EXPECT_EQ(standard.hypothesisChunkSeconds, 2.0);
    // The default preset's ASR settings equal a default-constructed ASRConfig.
    EXPECT_EQ(standard.asrConfig(), ASRConfig());

    const auto streaming = SlidingWindowAsrConfig::streaming();
    EXPECT_EQ(streaming.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(streaming.confirmationThreshold, 0.80);

    TdtConfig limits;
    limits.maxSymbolsPerStep = 3;
    limits.blankId = 1024;
    // applying keeps every timing field of streaming and only puts the TDT limits into the ASR
    // settings; 2 + 11 + 2 seconds still fill 15 s.
    const auto applied = streaming.applying(limits);
    EXPECT_EQ(applied.chunkSeconds, 11.0);
    EXPECT_EQ(applied.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(applied.leftContextSeconds, 2.0);
    EXPECT_EQ(applied.rightContextSeconds, 2.0);
    EXPECT_EQ(applied.minContextForConfirmation, 10.0);
    EXPECT_EQ(applied.confirmationThreshold, 0.80);
    EXPECT_EQ(applied.asrConfig().tdtConfig(), limits);

    // A 1.5 s chunk gives a 0.75 s hypothesis chunk, half of it, while a 4 s chunk gives 1.0.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.9).hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4, 0.9).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4, 0.9).confirmationThreshold, 0.9);
}

TEST(SlidingWindowAsrConfigTest, RefusesWindowsTheModelCannotTake) {
    // 2 + 11.5 + 2 = 15.5 s, or 248,000 samples, which exceeds the 240,000-sample limit; the
    // message gives both the durations and the sample counts.
    EXPECT_EQ(refusal(SlidingWindowAsrConfig::custom(11.5, 0.85)),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) "
              "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    auto twelve = SlidingWindowAsrConfig::defaultConfig();
    twelve.chunkSeconds = 12;
    // A 12 s chunk with the default 2 s on each side needs 16 s, or 256,000 samples.
    EXPECT_NE(refusal(twelve).find("= 16.0s (256000 samples)"), std::string::npos);

    // Durations the window cutting cannot work with are refused too.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative, NaN and huge chunk lengths, and a negative left context, must all be
    // refused.
    for (auto [chunk, left] : std::vector<std::pair<double, double>>{{0, 2}, {-1, 2}, {nan, 2}, {1e300, 2}, {4, -1}}) {
        auto config = SlidingWindowAsrConfig::defaultConfig();
        config.chunkSeconds = chunk;
        config.leftContextSeconds = left;
        SCOPED_TRACE(std::to_string(chunk) + " " + std::to_string(left));
        EXPECT_NE(refusal(config), "");
    }
}

TEST(SlidingWindowAsrConfigTest, GlobalFrameOffsetAndErrorTexts) {
    // A shift of 176,000 samples adds 137 frames to each index.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5, 9}, 176000), (std::vector<int>{137, 142, 146}));
    // An offset of less than one frame, in either direction, leaves the indices unchanged.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5, 9}, 1279), (std::vector<int>{0, 5, 9}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5, 9}, -1279), (std::vector<int>{0, 5, 9}));
    // A shift of 144,000 samples adds 112 frames, so 1 becomes 113.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({1}, 144000), (std::vector<int>{113}));
    EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 320000).empty());

    EXPECT_TRUE(SlidingWindowTranscriptionUpdate{}.tokens().empty());
    EXPECT_EQ(std::string(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what()),
              "A stream already exists for source: system");
    // plainText gives the case name with its argument, unlike the readable text from what().
    EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).plainText(), "streamAlreadyExists(system)");
    const std::runtime_error underlying("disk gone");
    EXPECT_EQ(std::string(SlidingWindowAsrError::modelProcessingFailed(underlying).what()),
              "Model processing failed: disk gone");
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(underlying).plainText(), "modelProcessingFailed(disk gone)");
    EXPECT_EQ(std::string(SlidingWindowAsrError::audioBufferProcessingFailed(underlying).what()),
              "Audio buffer processing failed: disk gone");
    EXPECT_EQ(std::string(SlidingWindowAsrError::audioConversionFailed(underlying).what()),
              "Audio conversion failed: disk gone");
    EXPECT_EQ(std::string(SlidingWindowAsrError::modelsNotLoaded().what()), "ASR models have not been loaded");
    EXPECT_EQ(std::string(SlidingWindowAsrError::bufferOverflow().what()), "Audio buffer overflow occurred");
    // shortestDecimal keeps one decimal place for whole numbers, as in "15.0s" in the refusal
    // message.
    EXPECT_EQ(shortestDecimal(16), "16.0");
    EXPECT_EQ(shortestDecimal(0.85), "0.85");
}
