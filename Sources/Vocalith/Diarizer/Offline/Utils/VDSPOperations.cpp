#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cblas.h>

#include <cmath>
#include <limits>

namespace vocalith {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> x) {
    std::vector<float> result(x.begin(), x.end());
    if (result.empty()) return result;
    const int n = static_cast<int>(result.size());
    float norm = std::sqrt(cblas_sdot(n, result.data(), 1, result.data(), 1));
    if (norm <= 1e-12f) norm = 1e-12f;
    cblas_sscal(n, 1.0f / norm, result.data(), 1);
    return result;
}

float VDSPOperations::logSumExp(std::span<const float> x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float maximum = x[0];
    for (const float value : x.subspan(1))
        if (value > maximum) maximum = value;
    float sum = 0.0f;
    for (const float value : x) sum += std::exp(value - maximum);
    return maximum + std::log(sum);
}

}  // namespace vocalith
