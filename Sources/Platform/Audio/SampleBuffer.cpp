/*
 * Holds one captured block and copies ranges of frames out of it into PCMBuffers. The byte vector
 * is read as numSamples frames per plane, with the planes laid end to end.
 */
#include "Platform/Audio/SampleBuffer.hpp"

#include <cstring>

namespace audio {

SampleBuffer::SampleBuffer(std::optional<AudioFormat> formatDescription, int64_t numSamples,
                           std::vector<std::byte> data)
    : formatDescription_(std::move(formatDescription)), numSamples_(numSamples), data_(std::move(data)) {}

int32_t SampleBuffer::copyPCMData(int64_t frameOffset, int64_t frameCount, PCMBuffer& destination) const {
    // A missing format description, or one that differs from the destination's format, is refused.
    if (!formatDescription_ || *formatDescription_ != destination.format()) return invalidRangeStatus;
    // Negative values, ranges past the end of the block, and counts larger than the destination's
    // capacity are all refused.
    if (frameOffset < 0 || frameCount < 0 || frameOffset + frameCount > numSamples_ ||
        frameCount > destination.frameCapacity()) {
        return invalidRangeStatus;
    }
    const AudioFormat& format = *formatDescription_;
    const size_t planes = destination.planeCount();
    const size_t frameBytes =
        size_t{format.bytesPerSample()} * (format.isInterleaved() ? format.channelCount() : 1);
    // For example, 1000 planar stereo float frames need 4000 bytes per plane and 8000 in all.
    // Copying 50 frames from offset 100 reads 200 bytes from byte plane * 4000 + 400.
    const size_t sourcePlaneBytes = static_cast<size_t>(numSamples_) * frameBytes;
    // Data that is too short is refused before anything is copied.
    if (data_.size() < sourcePlaneBytes * planes) return invalidRangeStatus;
    for (size_t plane = 0; plane < planes; ++plane) {
        std::memcpy(destination.planeBytes(static_cast<uint32_t>(plane)),
                    data_.data() + plane * sourcePlaneBytes + static_cast<size_t>(frameOffset) * frameBytes,
                    static_cast<size_t>(frameCount) * frameBytes);
    }
    // The destination's frameLength is left unchanged.
    return 0;
}

}  // namespace audio
