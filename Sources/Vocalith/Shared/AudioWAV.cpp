/*
 * Serializes float samples into an in-memory 16-bit mono PCM WAV. The header is written field by
 * field in little-endian order, then each sample is optionally divided by the peak and converted
 * by toInt16.
 */
#include "Vocalith/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vocalith::AudioWAV {

namespace {

void putText(std::vector<uint8_t>& out, const char (&text)[5]) { out.insert(out.end(), text, text + 4); }

template <typename T>
void putLittleEndian(std::vector<uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

int16_t toInt16(float x) {
    // NaN fails `x < 1` and so is written as full scale, as is anything at or above 1.
    const float y = x < 1 ? std::max(x, -1.0f) * 32767 : 32767;
    return static_cast<int16_t>(y);
}

}  // namespace

std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    float peak = 0;
    // std::max keeps the running peak when x is NaN, so NaN never becomes the peak.
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    // An empty or all-zero input skips normalizing, which avoids a division by zero.
    const bool scale = normalize && peak > 0;
    const auto dataSize = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> out;
    out.reserve(44 + size_t{dataSize});
    putText(out, "RIFF");
    // The RIFF size counts everything after its own 8 bytes: for 16000 samples, 32000 + 36 =
    // 32036.
    putLittleEndian<uint32_t>(out, dataSize + 36);
    putText(out, "WAVE");
    putText(out, "fmt ");
    putLittleEndian<uint32_t>(out, 16);
    putLittleEndian<uint16_t>(out, 1);
    putLittleEndian<uint16_t>(out, 1);
    putLittleEndian<uint32_t>(out, static_cast<uint32_t>(sampleRate));
    putLittleEndian<uint32_t>(out, static_cast<uint32_t>(sampleRate * 2));
    putLittleEndian<uint16_t>(out, 2);
    putLittleEndian<uint16_t>(out, 16);
    putText(out, "data");
    putLittleEndian<uint32_t>(out, dataSize);
    for (float x : samples) {
        putLittleEndian<uint16_t>(out, static_cast<uint16_t>(toInt16(scale ? x / peak : x)));
    }
    return out;
}

}  // namespace vocalith::AudioWAV
