#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith::AudioWAV {

// A complete 16-bit mono PCM WAV file image (44-byte header, little-endian samples). With
// `normalize`, samples are first divided by their peak magnitude. Values are clipped to
// [-1, 1] and scaled by 32767; NaN becomes 32767.
std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

}  // namespace vocalith::AudioWAV
