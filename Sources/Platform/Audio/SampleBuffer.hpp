#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

// A block of captured audio as the capture layer delivers it: the stream's format description
// (absent when the source did not say), the number of frames and the PCM bytes, interleaved
// frames or one plane after another as the format says.
class SampleBuffer {
public:
    // Status returned when the requested frames are not in the buffer or the layouts differ.
    static constexpr int32_t invalidRangeStatus = -12731;

    SampleBuffer(std::optional<AudioFormat> formatDescription, int64_t numSamples,
                 std::vector<std::byte> data);

    const std::optional<AudioFormat>& formatDescription() const { return formatDescription_; }
    int64_t numSamples() const { return numSamples_; }
    const std::vector<std::byte>& data() const { return data_; }

    // Copies `frameCount` frames from `frameOffset` into `destination`, whose format must have
    // the same layout; 0 on success, otherwise a non-zero status and nothing copied.
    int32_t copyPCMData(int64_t frameOffset, int64_t frameCount, PCMBuffer& destination) const;

private:
    std::optional<AudioFormat> formatDescription_;
    int64_t numSamples_;
    std::vector<std::byte> data_;
};

}  // namespace audio
