/*
 * Builds PCM buffers whose samples live in one byte vector cut into equal planes, and averages
 * float channels into one. make sizes each plane from the frame capacity and format, refuses sizes
 * past the cap and turns an allocation failure into null. The constructor then stores one typed
 * pointer per plane into that vector, so the vector must never be resized afterwards.
 */
#include "Platform/Audio/PCMBuffer.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace audio {

namespace {
// A single buffer larger than this is refused, as the platform does, rather than attempted.
constexpr size_t maximumBufferBytes = size_t{1} << 34;
}  // namespace

PCMBufferPtr PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    // Interleaved data keeps all channels in one plane. For example, 1024 stereo float frames give
    // 2048 samples and 8192 bytes in one plane, while the planar form gives 1024 samples and 4096
    // bytes in each of two planes.
    const size_t samplesPerPlane =
        size_t{frameCapacity} * (format.isInterleaved() ? format.channelCount() : 1);
    const size_t planeBytes = samplesPerPlane * format.bytesPerSample();
    const size_t planes = format.isInterleaved() ? 1 : format.channelCount();
    // The cap is divided by the plane count rather than planeBytes being multiplied by it, so the
    // comparison itself cannot overflow.
    if (planeBytes > maximumBufferBytes / planes) return nullptr;
    try {
        return PCMBufferPtr(new PCMBuffer(format, frameCapacity, planeBytes));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity, size_t planeByteSize)
    : format_(format), frameCapacity_(frameCapacity), planeByteSize_(planeByteSize),
      storage_(std::max<size_t>(planeByteSize * planeCount(), 1)) {
    for (uint32_t plane = 0; plane < planeCount(); ++plane) {
        // Any format that is not 32-bit float is treated as 16-bit, so exactly one of the two
        // pointer lists is filled.
        if (format.commonFormat() == CommonFormat::pcmFormatFloat32) {
            floatPlanes_.push_back(reinterpret_cast<float*>(planeBytes(plane)));
        } else {
            int16Planes_.push_back(reinterpret_cast<int16_t*>(planeBytes(plane)));
        }
    }
}

const float* const* PCMBuffer::floatChannelData() const {
    return floatPlanes_.empty() ? nullptr : floatPlanes_.data();
}

void PCMBuffer::setFrameLength(uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

void PCMBuffer::mixToMono(float* destination) const {
    const uint32_t channels = format_.channelCount();
    const float* const* planes = floatChannelData();
    // Nothing is written when the samples are not floats or there are no valid frames.
    if (planes == nullptr || frameLength_ == 0) return;
    const float scale = 1.0f / static_cast<float>(channels);
    if (format_.isInterleaved()) {
        const float* frames = planes[0];
        for (uint32_t i = 0; i < frameLength_; ++i) {
            float sum = 0;
            // Channel c of frame i sits at i * channels + c in the single interleaved plane.
            for (uint32_t c = 0; c < channels; ++c) sum += frames[size_t{i} * channels + c];
            destination[i] = scale * sum;
        }
        return;
    }
    // The planar path seeds the output with channel 0, adds the other channels in order and scales
    // last, so both paths sum in channel order before scaling. For example, three channels holding
    // 1, 2 and 6 give 9 * (1/3) = 3.
    std::copy_n(planes[0], frameLength_, destination);
    for (uint32_t c = 1; c < channels; ++c) {
        const float* channel = planes[c];
        for (uint32_t i = 0; i < frameLength_; ++i) destination[i] += channel[i];
    }
    for (uint32_t i = 0; i < frameLength_; ++i) destination[i] *= scale;
}

}  // namespace audio
