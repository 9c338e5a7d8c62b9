#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// The LS-EEND model's own description of its dimensions, read from the model's "config"
// metadata entry (JSON, snake_case keys). Every buffer size and tensor shape derives from it.
struct LSEENDMetadata {
    int64_t chunkSize = 0;
    float frameDurationSeconds = 0;
    int64_t maxSpeakers = 0;
    int64_t sampleRate = 0;
    int64_t maxNspks = 0;
    int64_t hopLength = 0;
    int64_t winLength = 0;
    int64_t nMels = 0;
    int64_t contextSize = 0;
    int64_t subsampling = 0;
    int64_t convDelay = 0;
    int64_t nUnits = 0;
    int64_t nHeads = 0;
    int64_t encNLayers = 0;
    int64_t decNLayers = 0;
    int64_t convKernelSize = 0;

    // JSON with the sixteen keys in snake_case (or as the field names); unknown keys are
    // ignored, a missing or mistyped key is nlohmann's error.
    static LSEENDMetadata fromJSON(const std::string& text);

    // Shapes of the six recurrent state tensors, in the order of LSEENDState's fields.
    std::array<std::vector<int64_t>, 6> stateShapes() const;
    std::string toJSON() const;

    // Mel frames of one model input.
    int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two not below the window; 0 for no window.
    int64_t nFFT() const;
    int64_t headDim() const { return nUnits / nHeads; }

    // Refuses, with LSEENDError.initializationFailed naming the field, a description whose
    // dimensions cannot give valid buffers and tensors.
    void validate() const;
};

}  // namespace vocalith
