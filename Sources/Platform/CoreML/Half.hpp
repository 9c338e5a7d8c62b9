#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace coreml {

// IEEE binary16 <-> binary32 from the bits, round to nearest even, as the compiler's _Float16
// converts: for compilers without one on x86 (clang before 15, which the fuzz build uses).
inline float halfBitsToFloat(uint16_t bits) {
    const uint32_t sign = uint32_t{bits & 0x8000u} << 16;
    const uint32_t exponent = (bits >> 10) & 0x1fu;
    const uint32_t mantissa = bits & 0x3ffu;
    if (exponent == 0) {  // zero or subnormal: mantissa * 2^-24
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return sign ? -magnitude : magnitude;
    }
    const uint32_t wide = sign | (exponent == 0x1f ? 0x7f800000u : (exponent + 112) << 23) | (mantissa << 13);
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

inline uint16_t floatToHalfBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    bits &= 0x7fffffffu;
    if (bits >= 0x47800000u) {  // 65536 and beyond, infinity or NaN (kept quiet)
        return sign | (bits > 0x7f800000u ? 0x7e00u | ((bits >> 13) & 0x3ffu) : 0x7c00u);
    }
    if (bits < 0x38800000u) {  // below the smallest normal half: adding 0.5 rounds into place
        float shifted;
        std::memcpy(&shifted, &bits, sizeof shifted);
        shifted += 0.5f;
        std::memcpy(&bits, &shifted, sizeof bits);
        return sign | static_cast<uint16_t>(bits - 0x3f000000u);
    }
    const uint32_t odd = (bits >> 13) & 1u;
    bits += 0xc8000fffu + odd;  // rebias the exponent (15 - 127) and round to nearest even
    return sign | static_cast<uint16_t>(bits >> 13);
}

// IEEE binary16 <-> binary32, round to nearest even; the compiler's _Float16 does the work where
// it has one.
inline float halfToFloat(uint16_t bits) {
#ifdef __FLT16_MAX__
    _Float16 h;
    std::memcpy(&h, &bits, sizeof bits);
    return static_cast<float>(h);
#else
    return halfBitsToFloat(bits);
#endif
}

inline uint16_t floatToHalf(float value) {
#ifdef __FLT16_MAX__
    const _Float16 h = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
#else
    return floatToHalfBits(value);
#endif
}

// Whether the processor converts halves itself (F16C, with the AVX state the OS keeps).
bool hasF16c();

void halfToFloat(const uint16_t* in, float* out, std::size_t count);
// True when every value is an fp16 value, so that storing them as fp16 loses nothing.
bool allHalfValues(const float* values, std::size_t count);
void floatToHalf(const float* in, uint16_t* out, std::size_t count);
// Converts like floatToHalf and says whether every value came back bit for bit (each an fp16
// value); when not, `out` holds rounded values the caller should not use.
bool floatToHalfExactly(const float* in, uint16_t* out, std::size_t count);

}  // namespace coreml
