/*
 * Builds the four-word generator state from one seed by hashing the seed at four offsets, then
 * steps that state in next. nextBelow maps the low 32 bits of each draw into a bound and redraws
 * the few values that would bias the result. freshSeed joins two 32-bit system draws into one
 * 64-bit seed.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <bit>
#include <random>

namespace vocalith {

namespace {

uint64_t splitMix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

SeededRNG::SeededRNG(uint64_t seed) {
    for (uint64_t i = 0; i < 4; ++i) state_[i] = splitMix(seed + (i + 1) * 0x9E3779B97F4A7C15ULL);
}

uint64_t SeededRNG::next() {
    auto& s = state_;
    const uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

uint32_t SeededRNG::nextBelow(uint32_t bound) {
    // (2^32 − bound) mod bound equals 2^32 mod bound. For bound 3 it is 1, so only a product whose
    // low half is 0 is redrawn.
    const uint32_t threshold = static_cast<uint32_t>((uint64_t{1} << 32) - bound) % bound;
    while (true) {
        const uint64_t m = uint64_t{static_cast<uint32_t>(next())} * bound;
        if (static_cast<uint32_t>(m) >= threshold) return static_cast<uint32_t>(m >> 32);
    }
}

uint64_t SeededRNG::freshSeed() {
    std::random_device device;
    return (uint64_t{device()} << 32) | device();
}

}  // namespace vocalith
