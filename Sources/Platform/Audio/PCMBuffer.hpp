#pragma once

#include "Platform/Audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace audio {

class PCMBuffer;
using PCMBufferPtr = std::shared_ptr<PCMBuffer>;

// A block of PCM audio in one format: room for `frameCapacity` frames, of which the first
// `frameLength` are valid. Non-interleaved formats keep one plane per channel; interleaved
// formats keep one plane of frames. Shared by reference, like the capture and conversion code
// that hands it around.
class PCMBuffer {
public:
    // Null when the buffer cannot be made (its size overflows or memory runs out).
    static PCMBufferPtr make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Values above the capacity are limited to it.
    void setFrameLength(uint32_t frames);

    // Planes of float samples (one per channel, or one for interleaved data); null when the
    // format's samples are not 32-bit floats.
    float* const* floatChannelData() { return floatPlanes_.empty() ? nullptr : floatPlanes_.data(); }
    const float* const* floatChannelData() const;
    // Planes of 16-bit samples; null unless the format holds them.
    int16_t* const* int16ChannelData() { return int16Planes_.empty() ? nullptr : int16Planes_.data(); }
    // Samples between consecutive frames of one channel within a plane.
    uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }
    // Raw planes whatever the sample type, for format-agnostic copies.
    uint32_t planeCount() const { return format_.isInterleaved() ? 1 : format_.channelCount(); }
    std::byte* planeBytes(uint32_t plane) { return storage_.data() + plane * planeByteSize_; }
    const std::byte* planeBytes(uint32_t plane) const { return storage_.data() + plane * planeByteSize_; }
    size_t planeByteSize() const { return planeByteSize_; }

    // Writes the mean of the channels of the first `frameLength` frames to `destination`
    // (1/c times the sum in channel order). Requires float samples.
    void mixToMono(float* destination) const;

private:
    PCMBuffer(const AudioFormat& format, uint32_t frameCapacity, size_t planeByteSize);

    AudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    size_t planeByteSize_;
    std::vector<std::byte> storage_;
    std::vector<float*> floatPlanes_;
    std::vector<int16_t*> int16Planes_;
};

}  // namespace audio
