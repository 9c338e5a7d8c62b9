#include "Platform/CoreML/VectorMath.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace coreml {

#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

namespace {

// exp(x) = 2^n · exp(r), r = x - n·ln2 in [-ln2/2, ln2/2], exp(r) by a degree-6 polynomial.
inline float expOne(float x) {
    constexpr float kHigh = 88.7228394f, kLow = -87.3365479f;
    const float clamped = std::fmin(std::fmax(x, kLow), kHigh);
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

}  // namespace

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

VECTOR_CLONES void VectorMath::softmax(const float* in, float* out, int64_t count) {
    float maximum = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : maximum)
    for (int64_t i = 0; i < count; ++i) maximum = std::fmax(maximum, in[i]);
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
