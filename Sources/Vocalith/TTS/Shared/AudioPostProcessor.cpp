/*
 * Filters a float sample buffer in place. A one-pole high-pass removes rumble, a high-shelf biquad
 * with negative gain lowers sibilant highs, and a one-pole low-pass smooths the top.
 * applyTtsPostProcessing always runs the high-pass at 80 Hz, then the shelf at 6 kHz and the
 * low-pass at 10 kHz, each only when asked.
 */
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace vocalith::AudioPostProcessor {

namespace {

// The filters' 2π, one float step below the nearest float to 2π.
constexpr float twoPi = 6.283185f;

// This is the RC of a one-pole filter: 80 Hz gives about 0.00199 s.
float timeConstant(float cutoffHz) { return 1.0f / (cutoffHz * twoPi); }

}  // namespace

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    // A buffer with fewer than two samples is left unchanged.
    if (samples.size() < 2) return;
    const float rc = timeConstant(cutoffHz);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz and 80 Hz, alpha = 0.00199 / (0.0000417 + 0.00199), about 0.979.
    const float alpha = rc / (dt + rc);
    // The first sample stays unchanged and only seeds the filter's state.
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (size_t i = 1; i < samples.size(); ++i) {
        const float input = samples[i];
        const float output = alpha * ((previousOutput + input) - previousInput);
        previousInput = input;
        previousOutput = output;
        samples[i] = output;
    }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = timeConstant(cutoffHz);
    const float dt = 1.0f / sampleRate;
    // The low-pass uses the complementary weight, so a higher cutoff makes alpha larger.
    const float alpha = dt / (dt + rc);
    float running = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) {
        running = (1.0f - alpha) * running + alpha * samples[i];
        samples[i] = running;
    }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // Amplitude from decibels over 40. A negative reduction gives a value below 1, which cuts the
    // highs.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float omega = cutoffHz * twoPi / sampleRate;
    const float cosOmega = std::cos(omega);
    // The 1.414 divisor gives the shelf a Q of about 0.707.
    const float alpha = std::sin(omega) / 1.414f;
    const float k = 2.0f * std::sqrt(a) * alpha;
    const float a0 = (a + 1.0f) - (a - 1.0f) * cosOmega + k;
    const float b0 = a * ((a + 1.0f) + (a - 1.0f) * cosOmega + k) / a0;
    const float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cosOmega) / a0;
    const float b2 = a * ((a + 1.0f) + (a - 1.0f) * cosOmega - k) / a0;
    const float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cosOmega) / a0;
    const float a2 = ((a + 1.0f) - (a - 1.0f) * cosOmega - k) / a0;
    float s1 = 0.0f;
    float s2 = 0.0f;
    // This is transposed direct form II. Its two state values start at zero.
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + s1;
        s1 = s2 + (b1 * x - a1 * y);
        s2 = b2 * x - a2 * y;
        sample = y;
    }
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    // Only a negative amount applies the shelf; zero or a positive amount skips it.
    if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace vocalith::AudioPostProcessor
