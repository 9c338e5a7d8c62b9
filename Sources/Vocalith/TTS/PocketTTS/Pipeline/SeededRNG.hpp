#pragma once

#include <array>
#include <cstdint>

namespace vocalith {

// The one random generator of PocketTTS noise: xoshiro256** seeded through SplitMix64, so a
// seed gives the same noise on every machine.
class SeededRNG {
public:
    explicit SeededRNG(uint64_t seed);

    uint64_t next();
    // Uniform in [0, bound): the multiply-and-shift method with rejection of the biased low range.
    uint32_t nextBelow(uint32_t bound);

    // 64 bits from the system's secure random source.
    static uint64_t freshSeed();

    const std::array<uint64_t, 4>& state() const noexcept { return state_; }

private:
    std::array<uint64_t, 4> state_{};
};

}  // namespace vocalith
