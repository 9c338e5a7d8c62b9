#include "Vocalith/Diarizer/DiarizerAudioGuard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using vocalith::DiarizerAudioGuard;

// Audio that needs neither silencing nor conversion is handed back as it is: a long recording is
// not copied on its way to the model.
TEST(DiarizerAudioGuardTest, AudioThatNeedsNoChangeIsNotCopied) {
    const DiarizerAudioGuard guard("DiarizerAudioGuardTest");
    const std::vector<float> samples{0.1f, -0.5f, 1e6f, -1e6f, 0.0f};
    for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(16000.0)}) {
        std::vector<float> storage;
        const auto audio = guard.atRate(samples, rate, 16000.0, storage);
        EXPECT_EQ(audio.data(), samples.data());
        EXPECT_EQ(audio.size(), samples.size());
        EXPECT_TRUE(storage.empty());
    }
}

// Samples that are no audio are silenced in a copy; the caller's buffer keeps them.
TEST(DiarizerAudioGuardTest, NonAudioIsSilencedInACopy) {
    const DiarizerAudioGuard guard("DiarizerAudioGuardTest");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {nan, inf, -inf, 1.5e6f}) {
        const std::vector<float> samples{0.25f, bad, -0.25f};
        std::vector<float> storage;
        const auto audio = guard.atRate(samples, 16000.0, 16000.0, storage);
        ASSERT_EQ(audio.size(), 3u);
        EXPECT_EQ(audio.data(), storage.data());
        EXPECT_EQ(std::vector<float>(audio.begin(), audio.end()), (std::vector<float>{0.25f, 0.0f, -0.25f}));
        EXPECT_FALSE(samples[1] == 0.0f);
    }
}

// Another rate is converted, from the silenced samples when some are no audio.
TEST(DiarizerAudioGuardTest, OtherRatesAreConverted) {
    const DiarizerAudioGuard guard("DiarizerAudioGuardTest");
    std::vector<float> samples(4800);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (const bool withNaN : {false, true}) {
        if (withNaN) samples[100] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> storage;
        const auto audio = guard.atRate(samples, 48000.0, 16000.0, storage);
        EXPECT_EQ(audio.data(), storage.data());
        EXPECT_NEAR(static_cast<double>(audio.size()), 1600.0, 2.0);
        for (const float sample : audio) EXPECT_TRUE(std::isfinite(sample));
    }
}

}  // namespace
