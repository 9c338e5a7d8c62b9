#include "engine/PercentGate.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

std::optional<int> PercentGate::advance(double fraction) {
    if (std::isnan(fraction)) return std::nullopt;
    // Clamped as a double first: out-of-range values must not reach the integer conversion.
    const int percent = static_cast<int>(std::clamp(std::trunc(fraction * 100.0), 0.0, 100.0));
    std::lock_guard guard(lock_);
    if (percent <= lastPercent_) return std::nullopt;
    lastPercent_ = percent;
    return percent;
}

}  // namespace engine
