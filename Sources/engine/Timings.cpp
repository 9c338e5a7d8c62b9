/*
 * Builds the JSON token list of timing events, rounding each time and confidence through roundTo
 * by scaling with a power of ten.
 */
#include "engine/Timings.hpp"

#include <cmath>

namespace engine {

double Timings::roundTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // With decimals 0 the scale is 1, so 2.5 becomes 3 and -2.5 becomes -3.
    return std::round(value * scale) / scale;
}

vocalith::Json Timings::payload(const std::vector<vocalith::TokenTiming>& timings) {
    vocalith::Json tokens = vocalith::Json::array();
    for (const vocalith::TokenTiming& timing : timings) {
        tokens.push_back({{"token", timing.token},
                          {"startSec", roundTo(timing.startTime, 3)},
                          {"endSec", roundTo(timing.endTime, 3)},
                          {"confidence", roundTo(static_cast<double>(timing.confidence), 3)}});
    }
    return tokens;
}

}  // namespace engine
