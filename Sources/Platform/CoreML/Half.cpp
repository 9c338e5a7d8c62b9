#include "Platform/CoreML/Half.hpp"

#include <cpuid.h>
#include <immintrin.h>

namespace coreml {

namespace {

__attribute__((target("f16c,avx"))) void halfToFloatF16c(const uint16_t* in, float* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) out[i] = halfToFloat(in[i]);
}

__attribute__((target("f16c,avx"))) void floatToHalfF16c(const float* in, uint16_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    for (; i < count; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace

bool hasF16c() {
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    }();
    return supported;
}

void halfToFloat(const uint16_t* in, float* out, std::size_t count) {
    if (hasF16c()) return halfToFloatF16c(in, out, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(in[i]);
}

bool allHalfValues(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (halfToFloat(floatToHalf(values[i])) != values[i]) return false;
    return true;
}

void floatToHalf(const float* in, uint16_t* out, std::size_t count) {
    if (hasF16c()) return floatToHalfF16c(in, out, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace coreml
