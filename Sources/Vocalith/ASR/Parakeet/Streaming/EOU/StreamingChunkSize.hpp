#pragma once

#include <cstdint>
#include <string_view>

namespace vocalith {

// The chunk sizes of the end-of-utterance streaming models, each with its own model set.
// ms320 is not a 320 ms chunk: it spans 630 ms of audio and advances by 320 ms.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkSizeInfo {
    int64_t chunkSamples;    // samples fed to the model per chunk (16 kHz)
    int64_t shiftSamples;    // samples the stream advances per chunk
    int64_t durationMs;      // chunkSamples / 16
    int64_t melFrames;       // 1 + chunkSamples / 160
    int64_t validOutputLen;  // encoder frames of a chunk that are decoded
    int64_t preCacheSize;    // time length of the encoder's pre-encode cache
    std::string_view modelSubdirectory;
};

constexpr StreamingChunkSizeInfo info(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return {2560, 1280, 160, 17, 2, 16, "160ms"};
        case StreamingChunkSize::ms320: return {10080, 5120, 630, 64, 4, 9, "320ms"};
        case StreamingChunkSize::ms1280: break;
    }
    return {20480, 20480, 1280, 129, 16, 16, "1280ms"};
}

}  // namespace vocalith
