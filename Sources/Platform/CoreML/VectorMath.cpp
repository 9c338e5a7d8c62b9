#include "Platform/CoreML/VectorMath.hpp"

#include "Platform/CoreML/Half.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <string_view>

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

// tanh(x): an odd polynomial near zero, where 1 - 2/(e^2x + 1) would lose the leading digits,
// and that form beyond (e^2x overflows to infinity and the result to exactly 1).
inline float tanhOne(float x) {
    const float magnitude = x < 0 ? -x : x;
    const float z = x * x;
    float p = -5.70498872745e-3f;
    p = p * z + 2.06390887954e-2f;
    p = p * z - 5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z - 3.33332819422e-1f;
    const float small = x * (1.0f + p * z);  // keeps the sign of -0
    const float large = 1.0f - 2.0f / (expOne(2.0f * magnitude) + 1.0f);
    const float value = magnitude < 0.625f ? small : (x < 0 ? -large : large);
    return x != x ? x : value;
}

__attribute__((target("avx2"))) float sumLanes(__m256 lanes) {
    __m128 quad = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
    quad = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    quad = _mm_add_ss(quad, _mm_movehdup_ps(quad));
    return _mm_cvtss_f32(quad);
}

// The masked extractions keep GCC 12 from warning about the undefined vector the plain ones
// (and _mm512_reduce_add_ps) start from.
__attribute__((target("avx512f"))) float sumLanes(__m512 lanes) {
    const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(lanes), 0));
    const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(lanes), 1));
    return sumLanes(_mm256_add_ps(low, high));
}

// Sixteen (AVX-512) or eight (AVX2) weights widened to fp32, from fp32 or fp16 rows. The
// masked conversion keeps GCC 12 from warning about the undefined vector the plain one starts
// from.
__attribute__((target("avx512f"))) __m512 widen16(const float* w) { return _mm512_loadu_ps(w); }
__attribute__((target("avx512f"))) __m512 widen16(const uint16_t* w) {
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
__attribute__((target("avx2"))) __m256 widen8(const float* w) { return _mm256_loadu_ps(w); }
__attribute__((target("avx2,f16c"))) __m256 widen8(const uint16_t* w) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
inline float widen(float w) { return w; }
inline float widen(uint16_t w) { return halfToFloat(w); }

// Up to four weight rows against one vector, each row with its own accumulator, so a row's
// result never depends on the rows beside it. The rows that follow are prefetched: the
// decoding loop streams a whole matrix this way, and several rows in flight at once keep the
// memory system busier than a single row's dependent sums. The row loops are unrolled so the
// sums stay in registers. A row's last partial vector is read from a zero-padded copy.
template <int Rows, typename Weight>
__attribute__((target("avx512f"))) void dotRowsAvx512(const Weight* rows, int64_t count, const float* x, float* out) {
    __m512 sums[Rows];
    #pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) sums[r] = _mm512_setzero_ps();
    const Weight* next = rows + Rows * count;
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        #pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(next + r * count + i), _MM_HINT_T0);
            sums[r] = _mm512_fmadd_ps(widen16(rows + r * count + i), v, sums[r]);
        }
    }
    if (i < count) {
        const __m512 v = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (count - i)) - 1), x + i);
        #pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            Weight padded[16] = {};
            std::copy(rows + r * count + i, rows + (r + 1) * count, padded);
            sums[r] = _mm512_fmadd_ps(widen16(padded), v, sums[r]);
        }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) out[r] = sumLanes(sums[r]);
}

template <int Rows, typename Weight>
__attribute__((target("avx2,f16c,fma"))) void dotRowsAvx2(const Weight* rows, int64_t count, const float* x, float* out) {
    __m256 sums[Rows];
    #pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) sums[r] = _mm256_setzero_ps();
    const Weight* next = rows + Rows * count;
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        #pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(next + r * count + i), _MM_HINT_T0);
            sums[r] = _mm256_fmadd_ps(widen8(rows + r * count + i), v, sums[r]);
        }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) {
        out[r] = sumLanes(sums[r]);
        for (int64_t j = i; j < count; ++j) out[r] += widen(rows[r * count + j]) * x[j];
    }
}

template <int Rows, typename Weight>
void dotRowsBaseline(const Weight* rows, int64_t count, const float* x, float* out) {
    for (int r = 0; r < Rows; ++r) {
        out[r] = 0;
        for (int64_t j = 0; j < count; ++j) out[r] += widen(rows[r * count + j]) * x[j];
    }
}

// The kernels for one to four rows, chosen once by the processor.
template <typename Weight>
struct DotRowsKernels {
    using Kernel = void (*)(const Weight*, int64_t, const float*, float*);
    std::array<Kernel, VectorMath::kDotRows> byRows;
};

// The four instances of one kernel template, by row count.
#define DOT_ROWS_KERNELS(kernel, Weight) {{kernel<1, Weight>, kernel<2, Weight>, kernel<3, Weight>, kernel<4, Weight>}}

enum class VectorLevel { baseline, avx2, avx512 };

// The widest instruction set this processor has for the row dots, or a lower one named by
// VOCALITH_VECTOR_LEVEL ("avx2" or "baseline"): the tests run the kernels of machines without
// AVX-512 this way.
VectorLevel rowDotLevel() {
    VectorLevel level = VectorLevel::baseline;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma")) level = VectorLevel::avx2;
    if (__builtin_cpu_supports("avx512f")) level = VectorLevel::avx512;
    const char* chosen = std::getenv("VOCALITH_VECTOR_LEVEL");
    const std::string_view cap = chosen == nullptr ? "" : chosen;
    if (cap == "baseline") return VectorLevel::baseline;
    if (cap == "avx2") return std::min(level, VectorLevel::avx2);
    return level;
}

template <typename Weight>
DotRowsKernels<Weight> chooseDotRows() {
    switch (rowDotLevel()) {
        case VectorLevel::avx512: return DOT_ROWS_KERNELS(dotRowsAvx512, Weight);
        case VectorLevel::avx2: return DOT_ROWS_KERNELS(dotRowsAvx2, Weight);
        case VectorLevel::baseline: break;
    }
    return DOT_ROWS_KERNELS(dotRowsBaseline, Weight);
}
#undef DOT_ROWS_KERNELS

}  // namespace

void VectorMath::dotRows(const float* rows, int64_t rowCount, int64_t count, const float* x, float* out) {
    static const DotRowsKernels<float> kernels = chooseDotRows<float>();
    kernels.byRows[static_cast<std::size_t>(rowCount - 1)](rows, count, x, out);
}

void VectorMath::dotRowsHalf(const uint16_t* rows, int64_t rowCount, int64_t count, const float* x, float* out) {
    static const DotRowsKernels<uint16_t> kernels = chooseDotRows<uint16_t>();
    kernels.byRows[static_cast<std::size_t>(rowCount - 1)](rows, count, x, out);
}

VECTOR_CLONES void VectorMath::exp(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = expOne(in[i]);
}

VECTOR_CLONES void VectorMath::sigmoid(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + expOne(-in[i]));
}

VECTOR_CLONES void VectorMath::tanh(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = tanhOne(in[i]);
}

VECTOR_CLONES void VectorMath::silu(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = in[i] / (1.0f + expOne(-in[i]));
}

// The largest value block by block (vectorised), remembering the first block that raised it;
// only that block is then searched for the value's first place.
VECTOR_CLONES int64_t VectorMath::argmax(const float* values, int64_t count) {
    constexpr int64_t kBlock = 256;
    if (values[0] != values[0]) return 0;
    float best = values[0];
    int64_t bestBlock = 0;
    for (int64_t start = 0; start < count; start += kBlock) {
        const int64_t end = start + kBlock < count ? start + kBlock : count;
        // NaN never raises the maximum: it fails every comparison.
        float maximum = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : maximum)
        for (int64_t i = start; i < end; ++i) maximum = values[i] > maximum ? values[i] : maximum;
        if (maximum > best) best = maximum, bestBlock = start;
    }
    for (int64_t i = bestBlock; i < count; ++i)
        if (values[i] == best) return i;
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
