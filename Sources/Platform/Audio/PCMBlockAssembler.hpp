#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <cstddef>
#include <functional>

namespace audio {

// Gathers interleaved float frames as a sound server hands them over, in whatever sizes it
// chooses, into new buffers of a fixed number of frames in the standard (one plane per
// channel) form. Every buffer handed on is fresh, so the receiver may keep it.
class PCMBlockAssembler {
public:
    using Deliver = std::function<void(PCMBufferPtr)>;

    // `format` must be a standard format.
    PCMBlockAssembler(AudioFormat format, uint32_t blockFrames, Deliver deliver);

    void append(const float* interleaved, size_t frames);
    // Hands on the frames of a partly filled block.
    void flush();

    const AudioFormat& format() const noexcept { return format_; }

private:
    void deliverBlock();

    AudioFormat format_;
    uint32_t blockFrames_;
    Deliver deliver_;
    PCMBufferPtr block_;
};

}  // namespace audio
