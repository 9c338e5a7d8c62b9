#include "engine/Timings.hpp"

#include <cmath>

namespace engine {

double Timings::roundTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

vocalith::Json Timings::entry(const std::string& token, double startTime, double endTime,
                              double confidence) {
    return {{"token", token},
            {"startSec", roundTo(startTime, 3)},
            {"endSec", roundTo(endTime, 3)},
            {"confidence", roundTo(confidence, 3)}};
}

}  // namespace engine
