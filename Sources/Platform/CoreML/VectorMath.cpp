#include "Platform/CoreML/VectorMath.hpp"

#include "Platform/CoreML/Half.hpp"

#include <bit>
#include <cmath>
#include <immintrin.h>
#include <limits>

namespace coreml {

#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

namespace {

// exp(x) = 2^n · exp(r), r = x - n·ln2 in [-ln2/2, ln2/2], exp(r) by a degree-6 polynomial.
inline float expOne(float x) {
    constexpr float kHigh = 88.7228394f, kLow = -87.3365479f;
    // Comparisons rather than fmin/fmax, which GCC calls out of line and so never vectorises.
    const float clamped = x < kLow ? kLow : (x > kHigh ? kHigh : x);
    const float n = std::nearbyint(clamped * 1.44269504088896341f);
    const float r = (clamped - n * 0.693359375f) + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^n in two factors, so that n = 128 and n = -126 stay normal numbers.
    const auto whole = static_cast<int32_t>(n);
    const int32_t half = whole >> 1;
    const float scaled = p * std::bit_cast<float>((half + 127) << 23) * std::bit_cast<float>((whole - half + 127) << 23);
    const float big = x > kHigh ? std::numeric_limits<float>::infinity() : scaled;
    const float value = x < kLow ? 0.0f : big;
    return x != x ? x : value;
}

// The masked forms of the conversion and a stored reduction keep GCC 12 from warning about
// the undefined vectors its plain intrinsics start from.
__attribute__((target("avx512f"))) float dotHalfAvx512(const uint16_t* a, const float* b, int64_t count) {
    __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16));
        even = _mm512_fmadd_ps(_mm512_maskz_cvtph_ps(0xFFFF, low), _mm512_loadu_ps(b + i), even);
        odd = _mm512_fmadd_ps(_mm512_maskz_cvtph_ps(0xFFFF, high), _mm512_loadu_ps(b + i + 16), odd);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(even, odd));
    float sum = 0;
    for (float lane : lanes) sum += lane;
    for (; i < count; ++i) sum += halfToFloat(a[i]) * b[i];
    return sum;
}

__attribute__((target("avx2,f16c,fma"))) float dotHalfAvx2(const uint16_t* a, const float* b, int64_t count) {
    __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        even = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i))), _mm256_loadu_ps(b + i), even);
        odd = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8))), _mm256_loadu_ps(b + i + 8), odd);
    }
    const __m256 both = _mm256_add_ps(even, odd);
    __m128 quad = _mm_add_ps(_mm256_castps256_ps128(both), _mm256_extractf128_ps(both, 1));
    quad = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    quad = _mm_add_ss(quad, _mm_movehdup_ps(quad));
    float sum = _mm_cvtss_f32(quad);
    for (; i < count; ++i) sum += halfToFloat(a[i]) * b[i];
    return sum;
}

float dotHalfBaseline(const uint16_t* a, const float* b, int64_t count) {
    float sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += halfToFloat(a[i]) * b[i];
    return sum;
}

using DotHalf = float (*)(const uint16_t*, const float*, int64_t);

DotHalf chooseDotHalf() {
    if (__builtin_cpu_supports("avx512f")) return dotHalfAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma")) return dotHalfAvx2;
    return dotHalfBaseline;
}

}  // namespace

float VectorMath::dotHalf(const uint16_t* a, const float* b, int64_t count) {
    static const DotHalf chosen = chooseDotHalf();
    return chosen(a, b, count);
}

VECTOR_CLONES void VectorMath::exp(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = expOne(in[i]);
}

VECTOR_CLONES void VectorMath::sigmoid(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + expOne(-in[i]));
}

VECTOR_CLONES void VectorMath::silu(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = in[i] / (1.0f + expOne(-in[i]));
}

VECTOR_CLONES float VectorMath::dot(const float* a, const float* b, int64_t count) {
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

VECTOR_CLONES int64_t VectorMath::argmax(const float* values, int64_t count) {
    if (values[0] != values[0]) return 0;
    float maximum = values[0];
#pragma omp simd reduction(max : maximum)
    for (int64_t i = 1; i < count; ++i) maximum = values[i] > maximum ? values[i] : maximum;
    for (int64_t i = 0; i < count; ++i)
        if (values[i] == maximum) return i;
    return 0;
}

VECTOR_CLONES void VectorMath::softmax(const float* in, float* out, int64_t count) {
    float maximum = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : maximum)
    for (int64_t i = 0; i < count; ++i) maximum = in[i] > maximum ? in[i] : maximum;
    if (maximum == -std::numeric_limits<float>::infinity()) {
        for (int64_t i = 0; i < count; ++i) out[i] = 0.0f;
        return;
    }
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = 0; i < count; ++i) {
        out[i] = expOne(in[i] - maximum);
        sum += out[i];
    }
    const float scale = 1.0f / sum;
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] *= scale;
}

VECTOR_CLONES void VectorMath::normalize(const float* in, float* out, int64_t count, float eps, const float* gamma, const float* beta) {
    if (count == 0) return;
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = 0; i < count; ++i) sum += in[i];
    const float mean = sum / static_cast<float>(count);
    float squares = 0;
#pragma omp simd reduction(+ : squares)
    for (int64_t i = 0; i < count; ++i) squares += (in[i] - mean) * (in[i] - mean);
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(count) + eps);
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) {
        const float v = (in[i] - mean) * scale;
        out[i] = (gamma ? v * gamma[i] : v) + (beta ? beta[i] : 0.0f);
    }
}

}  // namespace coreml
