#pragma once

#include <span>

namespace vocalith::AudioPostProcessor {

// In-place filters for synthesized speech, in single precision.

// First-order RC high-pass; the first sample keeps its value. Fewer than 2 samples: unchanged.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
// First-order RC low-pass; the first sample keeps its value. Fewer than 2 samples: unchanged.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
// High-shelf biquad (audio-EQ cookbook, transposed direct form II) of `reductionDb` gain above
// `cutoffHz`. Fewer than 3 samples: unchanged.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
// High-pass at 80 Hz, then the shelf at 6000 Hz when `deEssAmount` is below 0, then a low-pass at
// 10000 Hz when `smoothing` is on.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

}  // namespace vocalith::AudioPostProcessor
