#pragma once

#include "Vocalith/Shared/Json.hpp"

namespace engine {

// The token-timing payload of "timings" and "final" events.
class Timings {
public:
    // value rounded to `decimals` places, halves away from zero (1.2345 to 3 places is 1.235).
    static double roundTo(double value, int decimals);

    // One object per token, in order, with "token", "startSec", "endSec" and "confidence"
    // (numbers rounded to 3 decimals). Takes any range of recognised-token timings with
    // `token`, `startTime`, `endTime` and `confidence` members.
    template <typename TokenTimings>
    static vocalith::Json payload(const TokenTimings& timings) {
        vocalith::Json tokens = vocalith::Json::array();
        for (const auto& timing : timings) {
            tokens.push_back(entry(timing.token, static_cast<double>(timing.startTime),
                                   static_cast<double>(timing.endTime),
                                   static_cast<double>(timing.confidence)));
        }
        return tokens;
    }

private:
    static vocalith::Json entry(const std::string& token, double startTime, double endTime,
                                double confidence);
};

}  // namespace engine
