/*
 * Checks the audio post-processing filters against reference loops written straight from the
 * first-order RC and high-shelf biquad formulas, within 1e-5 per sample, and checks edge behaviour
 * on short and constant input. Judging by the reference compositions, the chain applies an 80 Hz
 * high-pass, then a 6 kHz shelf only when its gain is negative, then an optional 10 kHz low-pass.
 */
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace vocalith {
namespace {

namespace Post = AudioPostProcessor;

// A mix of a 50 Hz hum, a 1 kHz tone and a 9 kHz hiss at 24 kHz.
std::vector<float> speechLike(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        // The amplitudes add up to at most 0.9, and 9 kHz is below the 12 kHz Nyquist limit at
        // this rate.
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 50 * t) + 0.4 * std::sin(2 * M_PI * 1000 * t) + 0.2 * std::sin(2 * M_PI * 9000 * t));
    }
    return samples;
}

// The filters written out as plain loops over the textbook formulas, in single precision.
std::vector<float> plainHighPass(std::vector<float> x, float rate, float cutoff) {
    // For 80 Hz at 24 kHz, rc ≈ 0.001989 and dt ≈ 0.0000417, so a ≈ 0.9795.
    const float rc = 1.0f / (cutoff * 6.283185f), dt = 1.0f / rate, a = rc / (dt + rc);
    std::vector<float> y = x;
    float out = 0.0f;
    // y[0] keeps x[0], and the state starts at 0, so y[1] = a·(x[1] − x[0]).
    for (size_t i = 1; i < x.size(); ++i) y[i] = out = a * ((out + x[i]) - x[i - 1]);
    return y;
}

std::vector<float> plainLowPass(std::vector<float> x, float rate, float cutoff) {
    // For 10 kHz at 24 kHz, rc ≈ 0.0000159 and dt ≈ 0.0000417, so a ≈ 0.724. The loop runs in
    // place, so x[i − 1] is already the filtered previous output.
    const float rc = 1.0f / (cutoff * 6.283185f), dt = 1.0f / rate, a = dt / (dt + rc);
    for (size_t i = 1; i < x.size(); ++i) x[i] = (1.0f - a) * x[i - 1] + a * x[i];
    return x;
}

std::vector<float> plainShelf(const std::vector<float>& x, float rate, float cutoff, float gainDb) {
    // A = 10^(gain/40), and alpha divides sin(w) by 1.414, which gives a Q near 0.707. Every
    // coefficient is divided by a0, so a[0] is 1. At 0 dB A is 1, b equals a, and the shelf passes
    // input through.
    const float A = std::pow(10.0f, gainDb / 40.0f), w = cutoff * 6.283185f / rate, c = std::cos(w);
    const float al = std::sin(w) / 1.414f, k = 2.0f * std::sqrt(A) * al;
    const float a0 = (A + 1) - (A - 1) * c + k;
    const float b[3] = {A * ((A + 1) + (A - 1) * c + k) / a0, -2 * A * ((A - 1) + (A + 1) * c) / a0, A * ((A + 1) + (A - 1) * c - k) / a0};
    const float a[3] = {1, 2 * ((A - 1) - (A + 1) * c) / a0, ((A + 1) - (A - 1) * c - k) / a0};
    // Direct form I of the same coefficients.
    std::vector<float> y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        float v = b[0] * x[n];
        if (n >= 1) v += b[1] * x[n - 1] - a[1] * y[n - 1];
        if (n >= 2) v += b[2] * x[n - 2] - a[2] * y[n - 2];
        y[n] = v;
    }
    return y;
}

// ASSERT_NEAR stops at the first mismatch, so one bad filter reports one sample, not thousands.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
}

struct FilterCase {
    std::string name;
    std::function<void(std::vector<float>&)> filter;
    std::function<std::vector<float>(const std::vector<float>&)> reference;
};

// Each case filters a copy in place and compares it with its reference run on the same input. The
// NaN case runs the chain twice, so its reference is the high-pass applied twice.
TEST(AudioPostProcessorTest, FiltersMatchPlainLoops) {
    const std::vector<FilterCase> cases = {
        {"high-pass 80 Hz", [](auto& s) { Post::removeRumble(s, 24000, 80); }, [](const auto& x) { return plainHighPass(x, 24000, 80); }},
        {"low-pass 10 kHz", [](auto& s) { Post::smoothHighFrequencies(s, 24000, 10000); }, [](const auto& x) { return plainLowPass(x, 24000, 10000); }},
        {"shelf -6 dB", [](auto& s) { Post::deEss(s, 24000, 6000, -6); }, [](const auto& x) { return plainShelf(x, 24000, 6000, -6); }},
        {"shelf +4 dB", [](auto& s) { Post::deEss(s, 24000, 3000, 4); }, [](const auto& x) { return plainShelf(x, 24000, 3000, 4); }},
        {"chain with de-essing and smoothing", [](auto& s) { Post::applyTtsPostProcessing(s, 24000, -4, true); },
         [](const auto& x) { return plainLowPass(plainShelf(plainHighPass(x, 24000, 80), 24000, 6000, -4), 24000, 10000); }},
        {"chain without de-essing (0 dB) or smoothing", [](auto& s) { Post::applyTtsPostProcessing(s, 24000, 0, false); },
         [](const auto& x) { return plainHighPass(x, 24000, 80); }},
        {"chain skips a positive or NaN de-ess", [](auto& s) { Post::applyTtsPostProcessing(s, 24000, NAN, false); Post::applyTtsPostProcessing(s, 24000, 3, false); },
         [](const auto& x) { return plainHighPass(plainHighPass(x, 24000, 80), 24000, 80); }},
    };
    // 2400 samples are 0.1 s at 24 kHz.
    const std::vector<float> input = speechLike(2400);
    for (const FilterCase& c : cases) {
        std::vector<float> samples = input;
        c.filter(samples);
        expectNear(samples, c.reference(input), 1e-5f, c.name);
    }
}

TEST(AudioPostProcessorTest, ShortInputsPassUnchanged) {
    for (size_t count : {0u, 1u}) {
        std::vector<float> samples(count, 0.5f);
        Post::removeRumble(samples, 24000, 80);
        Post::smoothHighFrequencies(samples, 24000, 1000);
        Post::deEss(samples, 24000, 6000, -6);
        Post::applyTtsPostProcessing(samples, 24000, -6, true);
        EXPECT_EQ(samples, std::vector<float>(count, 0.5f));
    }
    // With two samples the shelf leaves the data unchanged, but the high-pass changes the second
    // sample to about 0.9795 × (−1).
    std::vector<float> two = {0.5f, -0.5f};
    Post::deEss(two, 24000, 6000, -6);
    EXPECT_EQ(two, (std::vector<float>{0.5f, -0.5f}));
    Post::removeRumble(two, 24000, 80);
    EXPECT_FLOAT_EQ(two[0], 0.5f);
    EXPECT_NE(two[1], -0.5f);
}

TEST(AudioPostProcessorTest, ConstantBecomesZeroAfterTheFirstSampleAndFlatShelfIsIdentity) {
    // A constant gives x[i] − x[i−1] = 0, and the state starts at 0, so every output after the
    // first is exactly zero. The first sample passes through.
    std::vector<float> constant(100, 0.7f);
    Post::removeRumble(constant, 24000, 80);
    EXPECT_FLOAT_EQ(constant[0], 0.7f);
    for (size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f) << i;

    const std::vector<float> input = speechLike(500);
    std::vector<float> flat = input;
    Post::deEss(flat, 24000, 6000, 0);
    expectNear(flat, input, 1e-5f, "0 dB shelf");
}

}  // namespace
}  // namespace vocalith
