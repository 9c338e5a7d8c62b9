#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// The seeded Gaussian noise of the diffusion sampler: SplitMix64 steps turned into standard
// normal values by Box-Muller (cosine branch), computed in double precision and rounded once.
// Copies continue independently.
struct StyleTTS2NoiseSource {
    static constexpr uint64_t defaultSeed = 0xdeadbeefcafebabeULL;

    uint64_t state;

    // A seed of 0 selects `defaultSeed`.
    explicit StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? defaultSeed : seed) {}

    // One value; advances the state by two generator steps.
    float nextGaussian();
    // `count` successive values. std::invalid_argument for a negative count.
    std::vector<float> nextGaussianArray(int64_t count);

private:
    uint64_t next();
    double uniform();
};

}  // namespace vocalith
