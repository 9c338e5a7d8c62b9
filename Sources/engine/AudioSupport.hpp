#pragma once

#include "Platform/Audio/PCMBuffer.hpp"

#include <span>

namespace engine {

// Audio buffers for the streaming recognizer and the capture paths.
class AudioSupport {
public:
    // A new 16 kHz mono 32-bit float buffer holding a copy of the samples. Throws
    // EngineError::internalError("could not allocate PCM buffer") when none can be made,
    // also for more samples than one buffer can count.
    static audio::PCMBufferPtr makePCMBuffer(std::span<const float> samples);

    // An independent buffer with the source's format and valid frames (its capacity is the
    // source's frame length); null when one cannot be made. Capture buffers are reused once
    // their callback returns, so they are copied before being queued.
    static audio::PCMBufferPtr copy(const audio::PCMBuffer& source);
};

}  // namespace engine
