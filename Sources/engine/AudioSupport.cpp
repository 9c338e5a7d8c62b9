/*
 * Builds the 16 kHz mono float buffers the recognizer takes, and copies platform audio buffers
 * frame for frame.
 */
#include "engine/AudioSupport.hpp"

#include "engine/EngineError.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace engine {

namespace {

constexpr double recognizerSampleRate = 16000;

}  // namespace

audio::PCMBufferPtr AudioSupport::makePCMBuffer(std::span<const float> samples) {
    // A frame count that does not fit the buffer's counter must fail, not wrap around.
    const auto format = audio::AudioFormat::standard(recognizerSampleRate, 1);
    audio::PCMBufferPtr buffer;
    // An unavailable format and a count above the 32-bit frame capacity both leave the buffer null
    // and reach the single throw below.
    if (format && samples.size() <= std::numeric_limits<uint32_t>::max()) {
        buffer = audio::PCMBuffer::make(*format, static_cast<uint32_t>(samples.size()));
    }
    if (!buffer) throw EngineError::internalError("could not allocate PCM buffer");
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    // Only channel 0 is written; the format is mono.
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return buffer;
}

audio::PCMBufferPtr AudioSupport::copy(const audio::PCMBuffer& source) {
    audio::PCMBufferPtr buffer = audio::PCMBuffer::make(source.format(), source.frameLength());
    if (!buffer) return nullptr;
    buffer->setFrameLength(source.frameLength());
    // The smaller plane size bounds the copy, so neither buffer is overrun; zero bytes, as for an
    // empty source, skips memcpy.
    const size_t bytes = std::min(source.planeByteSize(), buffer->planeByteSize());
    for (uint32_t plane = 0; plane < source.planeCount(); ++plane) {
        if (bytes > 0) std::memcpy(buffer->planeBytes(plane), source.planeBytes(plane), bytes);
    }
    return buffer;
}

}  // namespace engine
