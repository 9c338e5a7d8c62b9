#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace coreml {

// IEEE binary16 <-> binary32, round to nearest even; the compiler's _Float16 does the work.
inline float halfToFloat(uint16_t bits) {
    _Float16 h;
    std::memcpy(&h, &bits, sizeof bits);
    return static_cast<float>(h);
}

inline uint16_t floatToHalf(float value) {
    const _Float16 h = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

void halfToFloat(const uint16_t* in, float* out, std::size_t count);
// True when every value is an fp16 value, so that storing them as fp16 loses nothing.
bool allHalfValues(const float* values, std::size_t count);
void floatToHalf(const float* in, uint16_t* out, std::size_t count);

}  // namespace coreml
