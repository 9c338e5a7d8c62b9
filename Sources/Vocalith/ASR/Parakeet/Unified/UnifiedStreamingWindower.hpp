#pragma once

#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <optional>

namespace vocalith {

// Plans the windows of a unified stream from the number of samples received so far. Each
// steady-state window ends one chunk after the previous one, keeps the left context before it
// and withholds its last right-context frames from decoding until the stream ends. Sample and
// frame indices are global: they count from the start of the stream.
struct UnifiedStreamingWindower {
    struct WindowPlan {
        int64_t startSample = 0;  // always on the frame grid
        int64_t endSample = 0;    // one past the last sample
        int64_t startFrame = 0;
        int64_t rightContextFrames = 0;  // frames at the end not to decode yet; 0 for the final window

        bool operator==(const WindowPlan&) const = default;
    };

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}

    // The next window, or absent when more audio is needed (or, once finishing, when the final
    // window was planned). `isFinal` is set only while the stream is being finished.
    std::optional<WindowPlan> nextWindow(int64_t totalSamples, bool isFinal);

    // Back to the start of a stream; the geometry stays.
    void reset();

    UnifiedConfig config;
    int64_t consumedSamples = 0;  // one past the last sample handed out to a window
    int64_t decodedFrames = 0;    // advanced by the recognizer, never by the windower
    bool finalFlushEmitted = false;
};

}  // namespace vocalith
