#pragma once

#include <cstdint>
#include <string>

namespace vocalith {

// Geometry of the unified transducer: its encoder attends to a left context, a chunk and a
// right look-ahead, all counted in 80 ms encoder frames; plus the decoder's limits.
struct UnifiedConfig {
    int64_t leftFrames = 0;
    int64_t chunkFrames = 0;
    int64_t rightFrames = 0;
    int64_t sampleRate = 0;
    int64_t frameSamples = 0;
    int64_t melFeatures = 0;  // carried with the geometry; the recognizers do not read it
    int64_t decoderLayers = 0;
    int64_t decoderHidden = 0;
    int64_t blankIdx = 0;
    int64_t maxSymbolsPerFrame = 0;

    // The geometry the engine and the streaming-variant catalogue run: 70, 13, 13 frames at
    // 16 kHz with 1,280-sample frames, 128 mel bins, a 2 x 640 prediction network, blank 1024
    // and at most 10 symbols per frame.
    static UnifiedConfig standard();

    // 0 for a geometry without a sample rate, which validate() refuses.
    int64_t latencyMs() const {
        return sampleRate > 0 ? (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate : 0;
    }
    int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    int64_t rightSamples() const { return rightFrames * frameSamples; }
    // "70_13_13" for the standard geometry.
    std::string contextSuffix() const;

    // Throws ASRError.processingFailed naming the first field no recognizer can run with: a
    // chunk, frame or sample rate of zero (every window would be empty or the timing divide by
    // zero), negative or absurd counts, or a frame longer than a second.
    void validate() const;

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace vocalith
