#pragma once

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace vocalith {

// What the sliding-window recognizer publishes after every decoded window: that window's own
// text (not the accumulated transcript) and its kept tokens, timed on the stream's time line.
struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    std::vector<std::string> tokens() const {
        std::vector<std::string> pieces;
        pieces.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) pieces.push_back(timing.token);
        return pieces;
    }
};

}  // namespace vocalith
