#pragma once

#include <vector>

namespace vocalith {

// The model's recurrent state carried from one chunk to the next, with the audio context that
// precedes the next chunk. Lengths are not checked: the detector reads at most 128, 128 and 64
// values and zero-fills what is missing.
struct VadState {
    static constexpr int contextLength = 64;
    static constexpr int stateSize = 128;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    // The last 64 samples of the previous chunk.
    std::vector<float> context;

    static VadState initial() {
        return {std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }

    bool operator==(const VadState&) const = default;
};

// The detector's verdict on one chunk.
struct VadResult {
    float probability = 0;
    // probability at or above the detector's threshold.
    bool isVoiceActive = false;
    // Wall-clock seconds spent on the chunk.
    double processingTime = 0;
    VadState outputState;
};

}  // namespace vocalith
