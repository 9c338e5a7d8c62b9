#include "Vocalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace vocalith {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples,
                                                                                        bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    // The first window carries its look-ahead as well.
    const int64_t wantedEnd =
        consumedSamples + config.chunkSamples() + (consumedSamples == 0 ? config.rightSamples() : 0);
    int64_t end = wantedEnd;
    if (totalSamples < wantedEnd) {
        if (!isFinal) return std::nullopt;
        // Finishing: the rest of the audio, or a flush of the right context withheld last time.
        if (consumedSamples > totalSamples || totalSamples == 0) return std::nullopt;
        end = totalSamples;
    }
    const bool finalFlush = isFinal && end >= totalSamples;
    if (finalFlush) finalFlushEmitted = true;
    const int64_t frame = config.frameSamples;
    const int64_t start = (std::max<int64_t>(end - config.windowSamples(), 0) + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, finalFlush ? 0 : config.rightFrames};
}

void UnifiedStreamingWindower::reset() {
    consumedSamples = 0;
    decodedFrames = 0;
    finalFlushEmitted = false;
}

}  // namespace vocalith
