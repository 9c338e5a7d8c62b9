#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vocalith {

// The Gaussian noise latent that flow matching starts from, with its mask: one row of
// `latentDim` × `chunkCompress` channels per duration, as many frames as the longest duration
// fills, and nothing but zeros past each duration's own frames.
struct Supertonic3LatentSampler {
    Supertonic3LatentSampler() = delete;

    // A uniform draw from [0, 1).
    using RandomSource = std::function<float()>;

    struct Dims {
        int64_t bsz = 0;
        int64_t channels = 0;
        int64_t length = 0;
    };
    struct Sample {
        std::vector<float> noisyLatent;  // item, channel, frame
        std::vector<float> latentMask;   // item, frame
        Dims dims;
    };

    // Without `rng`, draws come from an unseeded generator of this thread. Durations are in
    // seconds, finite and below 2^31 samples (the synthesizer checks them).
    static Sample sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize, int chunkCompress,
                                    int latentDim, const RandomSource& rng = {});
    // Latent frames of a duration: ceil(whole samples / chunk size).
    static int64_t latentLength(float duration, int sampleRate, int64_t chunkSize);
    // `lengths.size()` rows of `maxLen` values: min(length, maxLen) ones, then zeros.
    static std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen);
    // One standard normal value by Box-Muller in single precision (the cosine branch).
    static float gaussian(const RandomSource& rng);
};

}  // namespace vocalith
