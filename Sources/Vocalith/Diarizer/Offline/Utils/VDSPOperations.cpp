/*
 * Plain loops for L2 normalisation and a numerically stable log-sum-exp over float spans.
 */
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> x) {
    std::vector<float> result(x.begin(), x.end());
    if (result.empty()) return result;
    float sum = 0.0f;
    for (const float value : x) sum += value * value;
    float norm = std::sqrt(sum);
    // A NaN norm is kept, so that it shows in every element.
    if (norm <= 1e-12f) norm = 1e-12f;
    const float scale = 1.0f / norm;
    for (float& value : result) value *= scale;
    return result;
}

float VDSPOperations::logSumExp(std::span<const float> x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float maximum = x[0];
    for (const float value : x.subspan(1))
        if (value > maximum) maximum = value;
    float sum = 0.0f;
    // Each term is at most 1 and the maximum's is exactly 1, so the log stays finite; {1000, 1000}
    // gives 1000 + log 2, where exp(1000) alone would overflow.
    for (const float value : x) sum += std::exp(value - maximum);
    return maximum + std::log(sum);
}

}  // namespace vocalith
