#pragma once

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Base/Json.hpp"

#include <vector>

namespace engine {

// The token-timing payload of "timings" and "final" events.
class Timings {
public:
    // value rounded to `decimals` places, halves away from zero (1.2345 to 3 places is 1.235).
    static double roundTo(double value, int decimals);

    // One object per token, in order, with "token", "startSec", "endSec" and "confidence"
    // (numbers rounded to 3 decimals); the token id is not carried.
    static vocalith::Json payload(const std::vector<vocalith::TokenTiming>& timings);
};

}  // namespace engine
