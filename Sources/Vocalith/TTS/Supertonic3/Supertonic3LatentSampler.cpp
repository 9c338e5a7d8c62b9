/*
 * Builds the starting latent for flow matching. Each duration becomes a frame count by rounding
 * its whole samples up to full chunks, and the longest count sets the frame axis. Every slot is
 * filled with Box-Muller noise, then the frames past each item's own count are zeroed to agree
 * with the mask.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3LatentSampler.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace vocalith {

namespace {

// thread_local gives each thread its own generator, seeded from random_device on first use, so
// concurrent callers share no generator state.
float systemDraw() {
    thread_local std::mt19937 generator{std::random_device{}()};
    thread_local std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    return uniform(generator);
}

}  // namespace

float Supertonic3LatentSampler::gaussian(const RandomSource& rng) {
    const float u1 = rng();
    const float u2 = rng();
    // u1 is floored at 0.0001 so the log stays finite; this caps the radius at sqrt(-2 ln 0.0001)
    // ≈ 4.29.
    return std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(6.283185f * u2);
}

int64_t Supertonic3LatentSampler::latentLength(float duration, int sampleRate, int64_t chunkSize) {
    const auto samples = static_cast<int64_t>(duration * static_cast<float>(sampleRate));
    // E.g. 1.0 s at 44100 Hz with chunk 512 × 6 = 3072 gives 44100 samples, and (44100 + 3071) /
    // 3072 = 15 frames. Fractional samples are truncated first, and zero or negative durations
    // give 0.
    return samples <= 0 ? 0 : (samples + chunkSize - 1) / chunkSize;
}

std::vector<float> Supertonic3LatentSampler::mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
    const int64_t width = std::max<int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<size_t>(width), 0.0f);
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(width)), std::clamp<int64_t>(lengths[i], 0, width), 1.0f);
    }
    return values;
}

Supertonic3LatentSampler::Sample Supertonic3LatentSampler::sampleNoisyLatent(const std::vector<float>& durations, int sampleRate,
                                                                             int baseChunkSize, int chunkCompress, int latentDim,
                                                                             const RandomSource& rng) {
    // An empty rng falls back to this thread's systemDraw.
    const RandomSource& draw = rng ? rng : RandomSource(systemDraw);
    const int64_t chunkSize = static_cast<int64_t>(baseChunkSize) * chunkCompress;
    const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
    Sample sample;
    sample.dims = {static_cast<int64_t>(durations.size()), static_cast<int64_t>(latentDim) * chunkCompress,
                   latentLength(longest, sampleRate, chunkSize)};
    const auto [items, channels, length] = sample.dims;
    sample.noisyLatent.resize(static_cast<size_t>(items * channels * length));
    // Every slot is drawn, including those zeroed below, so a caller's rng is called 2 × items ×
    // channels × length times whatever the durations.
    for (float& value : sample.noisyLatent) value = gaussian(draw);
    std::vector<int64_t> lengths;
    for (const float duration : durations) lengths.push_back(latentLength(duration, sampleRate, chunkSize));
    sample.latentMask = mask(lengths, length);
    for (int64_t item = 0; item < items; ++item) {
        for (int64_t channel = 0; channel < channels; ++channel) {
            float* row = sample.noisyLatent.data() + (item * channels + channel) * length;
            // Zeroing each channel row from the item's own frame count onward keeps the latent in
            // agreement with latentMask.
            std::fill(row + std::min(lengths[static_cast<size_t>(item)], length), row + length, 0.0f);
        }
    }
    return sample;
}

}  // namespace vocalith
