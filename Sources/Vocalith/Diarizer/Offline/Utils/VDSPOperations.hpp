#pragma once

#include <span>
#include <vector>

namespace vocalith {

// Vector helpers of the diarizers over 32-bit floats.
struct VDSPOperations {
    VDSPOperations() = delete;

    // x / max(‖x‖, 1e-12); an empty list stays empty and a NaN norm makes every element NaN.
    static std::vector<float> l2Normalize(std::span<const float> x);
    // log Σ exp(xᵢ), computed around the maximum so that large values do not overflow; −∞ for
    // an empty list.
    static float logSumExp(std::span<const float> x);
};

}  // namespace vocalith
