#include "Platform/CoreML/VectorMath.hpp"

#include "Platform/CoreML/Half.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <string_view>

namespace coreml {

// An array function's body built for AVX-512, AVX2 (with FMA) and the baseline; VectorMath's
// entry point picks one by vectorLevel() when first called.
#define AT_EACH_LEVEL(Result, name, Parameters, Arguments)                                                              \
    __attribute__((target("avx512f,avx2,fma,f16c"))) Result name##Avx512 Parameters { return name##Body Arguments; } \
    __attribute__((target("avx2,fma,f16c"))) Result name##Avx2 Parameters { return name##Body Arguments; }            \
    Result name##Baseline Parameters { return name##Body Arguments; }

namespace {

// exp(x) = 2^n · exp(r), r = x - n·ln2 in [-ln2/2, ln2/2], exp(r) by a degree-6 polynomial.
inline float expOne(float x) {
    constexpr float kHigh = 88.7228394f, kLow = -87.3365479f;
    // Comparisons rather than fmin/fmax, which GCC calls out of line and so never vectorises.
    // NaN is clamped too (to kLow), so that n below is a number and its int conversion defined;
    // the NaN is given back at the end.
    const float clamped = x >= kLow ? (x > kHigh ? kHigh : x) : kLow;
    // Rounded to the nearest integer by adding and removing 1.5 * 2^23 (the ulp there is 1):
    // std::nearbyint needs SSE4.1's rounding instruction, so the baseline build would call the
    // library for every value.
    constexpr float kRounder = 12582912.0f;
    const float n = (clamped * 1.44269504088896341f + kRounder) - kRounder;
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

// Sixteen (AVX-512) or eight (AVX2) fp16 weights widened to fp32. The masked conversion keeps
// GCC 12 from warning about the undefined vector the plain one starts from.
__attribute__((target("avx512f"))) __m512 widen16(const uint16_t* w) {
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
__attribute__((target("avx2,f16c"))) __m256 widen8(const uint16_t* w) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
inline float widen(float w) { return w; }
inline float widen(uint16_t w) { return halfToFloat(w); }

// The first `count` (0 to 8) of eight values, zeros after: a row's last partial slice, whose
// padded weights are zero, never reads past x.
__attribute__((target("avx2"))) __m256 firstOf8(const float* x, int64_t count) {
    const __m256i wanted = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_ps(x, wanted);
}

constexpr int kRows = static_cast<int>(VectorMath::kPanelRows);

// One slice of the panel's rows against the matching x values, each row into its own
// accumulator (so its result never depends on the rows beside it); unrolled so the sums stay
// in registers.
__attribute__((target("avx2,fma"))) inline void accumulateSlice(const float* slice, __m256 v, __m256* sums) {
    #pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) sums[r] = _mm256_fmadd_ps(_mm256_loadu_ps(slice + r * VectorMath::kPanelSlice), v, sums[r]);
}

__attribute__((target("avx512f"))) inline void accumulateSlice(const uint16_t* slice, __m512 v, __m512* sums) {
    #pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) sums[r] = _mm512_fmadd_ps(widen16(slice + r * VectorMath::kPanelHalfSlice), v, sums[r]);
}

// A 16-weight slice as two halves of eight.
__attribute__((target("avx2,f16c,fma"))) inline void accumulateSlice(const uint16_t* slice, __m256 low, __m256 high, __m256* sums) {
    #pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
        sums[r] = _mm256_fmadd_ps(widen8(slice + r * VectorMath::kPanelHalfSlice), low, sums[r]);
        sums[r] = _mm256_fmadd_ps(widen8(slice + r * VectorMath::kPanelHalfSlice + 8), high, sums[r]);
    }
}

__attribute__((target("avx2,fma"))) void dotPanelAvx2(const float* panel, int64_t count, const float* x, float* out) {
    constexpr int64_t slice = VectorMath::kPanelSlice;
    __m256 sums[kRows] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int64_t i = 0;
    for (; i + slice <= count; i += slice, panel += kRows * slice) accumulateSlice(panel, _mm256_loadu_ps(x + i), sums);
    if (i < count) accumulateSlice(panel, firstOf8(x + i, count - i), sums);
    #pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) out[r] = sumLanes(sums[r]);
}

__attribute__((target("avx512f"))) void dotPanelHalfAvx512(const uint16_t* panel, int64_t count, const float* x, float* out) {
    constexpr int64_t slice = VectorMath::kPanelHalfSlice;
    __m512 sums[kRows] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    int64_t i = 0;
    for (; i + slice <= count; i += slice, panel += kRows * slice) accumulateSlice(panel, _mm512_loadu_ps(x + i), sums);
    if (i < count) accumulateSlice(panel, _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (count - i)) - 1), x + i), sums);
    #pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) out[r] = sumLanes(sums[r]);
}

__attribute__((target("avx2,f16c,fma"))) void dotPanelHalfAvx2(const uint16_t* panel, int64_t count, const float* x, float* out) {
    constexpr int64_t slice = VectorMath::kPanelHalfSlice;
    __m256 sums[kRows] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int64_t i = 0;
    for (; i + slice <= count; i += slice, panel += kRows * slice)
        accumulateSlice(panel, _mm256_loadu_ps(x + i), _mm256_loadu_ps(x + i + 8), sums);
    if (const int64_t left = count - i; left > 0)
        accumulateSlice(panel, firstOf8(x + i, std::min<int64_t>(left, 8)), left > 8 ? firstOf8(x + i + 8, left - 8) : _mm256_setzero_ps(), sums);
    #pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) out[r] = sumLanes(sums[r]);
}

template <typename Weight, int64_t Slice>
void dotPanelBaseline(const Weight* panel, int64_t count, const float* x, float* out) {
    std::fill(out, out + kRows, 0.0f);
    for (int64_t i = 0; i < count; i += Slice, panel += kRows * Slice)
        for (int r = 0; r < kRows; ++r)
            for (int64_t c = 0; c < Slice && i + c < count; ++c) out[r] += widen(panel[r * Slice + c]) * x[i + c];
}

void transposeBaseline(const float* in, int64_t inStride, int64_t rows, int64_t columns, float* out, int64_t outStride) {
    for (int64_t c = 0; c < columns; ++c)
        for (int64_t r = 0; r < rows; ++r) out[c * outStride + r] = in[r * inStride + c];
}

// Rows 8 by 8 in registers: unpacks pair rows' values, shuffles pair those pairs, and the
// lane permutes join the halves, so that register i ends up holding column i.
__attribute__((target("avx2"))) void transpose8x8(const float* in, int64_t inStride, float* out, int64_t outStride) {
    __m256 row[8], pair[8], quad[8];
    for (int i = 0; i < 8; ++i) row[i] = _mm256_loadu_ps(in + i * inStride);
    for (int i = 0; i < 8; i += 2) {
        pair[i] = _mm256_unpacklo_ps(row[i], row[i + 1]);
        pair[i + 1] = _mm256_unpackhi_ps(row[i], row[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        quad[i] = _mm256_shuffle_ps(pair[i], pair[i + 2], 0x44);
        quad[i + 1] = _mm256_shuffle_ps(pair[i], pair[i + 2], 0xEE);
        quad[i + 2] = _mm256_shuffle_ps(pair[i + 1], pair[i + 3], 0x44);
        quad[i + 3] = _mm256_shuffle_ps(pair[i + 1], pair[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_ps(out + i * outStride, _mm256_permute2f128_ps(quad[i], quad[i + 4], 0x20));
        _mm256_storeu_ps(out + (i + 4) * outStride, _mm256_permute2f128_ps(quad[i], quad[i + 4], 0x31));
    }
}

__attribute__((target("avx2"))) void transposeAvx2(const float* in, int64_t inStride, int64_t rows, int64_t columns, float* out, int64_t outStride) {
    const int64_t wholeRows = rows / 8 * 8, wholeColumns = columns / 8 * 8;
    // Blocks down the rows before across the columns: each output row is then written whole
    // before the next, rather than in 32-byte pieces the cache may have dropped in between.
    for (int64_t c = 0; c < wholeColumns; c += 8)
        for (int64_t r = 0; r < wholeRows; r += 8) transpose8x8(in + r * inStride + c, inStride, out + c * outStride + r, outStride);
    // The edges: columns past the last whole block of 8, then rows past it.
    transposeBaseline(in + wholeColumns, inStride, wholeRows, columns - wholeColumns, out + wholeColumns * outStride, outStride);
    transposeBaseline(in + wholeRows * inStride, inStride, rows - wholeRows, columns, out + wholeRows, outStride);
}

enum class VectorLevel { baseline, avx2, avx512 };

// The widest instruction set this processor has, or a lower one named by VOCALITH_VECTOR_LEVEL
// ("avx2" or "baseline"): the tests run the kernels of machines without AVX-512 this way.
VectorLevel vectorLevel() {
    VectorLevel level = VectorLevel::baseline;
    if (__builtin_cpu_supports("avx2") && hasF16c() && __builtin_cpu_supports("fma")) level = VectorLevel::avx2;
    // The AVX-512 builds use AVX2, FMA and F16C too: a virtual machine may hide one of those.
    if (level == VectorLevel::avx2 && __builtin_cpu_supports("avx512f")) level = VectorLevel::avx512;
    const char* chosen = std::getenv("VOCALITH_VECTOR_LEVEL");
    const std::string_view cap = chosen == nullptr ? "" : chosen;
    if (cap == "baseline") return VectorLevel::baseline;
    if (cap == "avx2") return std::min(level, VectorLevel::avx2);
    return level;
}

// One of a kernel's builds, by the processor's level.
template <typename Kernel>
Kernel atLevel(Kernel avx512, Kernel avx2, Kernel baseline) {
    switch (vectorLevel()) {
        case VectorLevel::avx512: return avx512;
        case VectorLevel::avx2: return avx2;
        case VectorLevel::baseline: break;
    }
    return baseline;
}

template <typename Weight>
using PanelKernel = void (*)(const Weight*, int64_t, const float*, float*);

// fp32 slices load 32 bytes at a time on AVX-512 machines too: 64-byte loads streamed the
// weights from the shared cache at two thirds of the rate.
PanelKernel<float> choosePanelKernel() {
    return atLevel<PanelKernel<float>>(dotPanelAvx2, dotPanelAvx2, dotPanelBaseline<float, VectorMath::kPanelSlice>);
}

PanelKernel<uint16_t> choosePanelHalfKernel() {
    return atLevel<PanelKernel<uint16_t>>(dotPanelHalfAvx512, dotPanelHalfAvx2, dotPanelBaseline<uint16_t, VectorMath::kPanelHalfSlice>);
}

inline __attribute__((always_inline)) void expBody(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = expOne(in[i]);
}

AT_EACH_LEVEL(void, exp, (const float* in, float* out, int64_t count), (in, out, count))

inline __attribute__((always_inline)) void sigmoidBody(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + expOne(-in[i]));
}

AT_EACH_LEVEL(void, sigmoid, (const float* in, float* out, int64_t count), (in, out, count))

inline __attribute__((always_inline)) void tanhBody(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = tanhOne(in[i]);
}

AT_EACH_LEVEL(void, tanh, (const float* in, float* out, int64_t count), (in, out, count))

inline __attribute__((always_inline)) void siluBody(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = in[i] / (1.0f + expOne(-in[i]));
}

AT_EACH_LEVEL(void, silu, (const float* in, float* out, int64_t count), (in, out, count))

inline __attribute__((always_inline)) void reluBody(const float* in, float* out, int64_t count) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = in[i] > 0 ? in[i] : 0.0f;
}

AT_EACH_LEVEL(void, relu, (const float* in, float* out, int64_t count), (in, out, count))

inline __attribute__((always_inline)) void leakyReluBody(const float* in, float* out, int64_t count, float slope) {
#pragma omp simd
    for (int64_t i = 0; i < count; ++i) out[i] = in[i] >= 0 ? in[i] : slope * in[i];
}

AT_EACH_LEVEL(void, leakyRelu, (const float* in, float* out, int64_t count, float slope), (in, out, count, slope))

// The largest value block by block (vectorised), remembering the first block that raised it;
// only that block is then searched for the value's first place.
inline __attribute__((always_inline)) int64_t argmaxBody(const float* values, int64_t count) {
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

AT_EACH_LEVEL(int64_t, argmax, (const float* values, int64_t count), (values, count))

// A whole block's largest value and sum, one vector (AVX-512) or two (AVX2) each, with NaN
// lanes made -infinity first so that NaN never counts; partial blocks and the baseline build
// take the scalar loops.
constexpr int64_t kSoftmaxBlock = VectorMath::kSoftmaxBlock;

__attribute__((target("avx2"))) float largestLane(__m256 lanes) {
    __m128 quad = _mm_max_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
    quad = _mm_max_ps(quad, _mm_movehl_ps(quad, quad));
    quad = _mm_max_ss(quad, _mm_movehdup_ps(quad));
    return _mm_cvtss_f32(quad);
}

__attribute__((target("avx512f"))) float largestOf16Avx512(const float* v) {
    const __m512 lanes = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(v), _mm512_set1_ps(-std::numeric_limits<float>::infinity()));
    const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(lanes), 0));
    const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(lanes), 1));
    return largestLane(_mm256_max_ps(low, high));
}
__attribute__((target("avx512f"))) float sumOf16Avx512(const float* v) { return sumLanes(_mm512_loadu_ps(v)); }

__attribute__((target("avx2"))) float largestOf16Avx2(const float* v) {
    const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    return largestLane(_mm256_max_ps(_mm256_max_ps(_mm256_loadu_ps(v), lowest), _mm256_max_ps(_mm256_loadu_ps(v + 8), lowest)));
}
__attribute__((target("avx2"))) float sumOf16Avx2(const float* v) { return sumLanes(_mm256_add_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(v + 8))); }

inline float largestOf(const float* v, int64_t count) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < count; ++i) maximum = v[i] > maximum ? v[i] : maximum;
    return maximum;
}
inline float sumOf(const float* v, int64_t count) {
    float sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += v[i];
    return sum;
}
float largestOf16Baseline(const float* v) { return largestOf(v, kSoftmaxBlock); }
float sumOf16Baseline(const float* v) { return sumOf(v, kSoftmaxBlock); }

inline bool holdsNaN(const float* v, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (v[i] != v[i]) return true;
    return false;
}

// Blocks, up to 16 of them at a time: each block's largest value, the values less it, their exps
// in one flat (vectorised) pass, and each block's sum. A block with nothing above -infinity gets
// a sum of 0, or NaN when it holds a NaN (as softmax's sum would be).
template <float (*LargestOf16)(const float*), float (*SumOf16)(const float*)>
inline __attribute__((always_inline)) void softmaxBlocksWith(const float* values, int64_t count, float* maxima, float* sums) {
    constexpr int64_t kAtOnce = 16 * kSoftmaxBlock;
    constexpr float kLowest = -std::numeric_limits<float>::infinity();
    float shifted[kAtOnce];
    for (int64_t first = 0; first < count; first += kAtOnce, maxima += 16, sums += 16) {
        const float* v = values + first;
        const int64_t n = count - first < kAtOnce ? count - first : kAtOnce;
        const int64_t blocks = (n + kSoftmaxBlock - 1) / kSoftmaxBlock;
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t start = b * kSoftmaxBlock, length = n - start < kSoftmaxBlock ? n - start : kSoftmaxBlock;
            maxima[b] = length == kSoftmaxBlock ? LargestOf16(v + start) : largestOf(v + start, length);
            // A block of -infinity and NaN is left out of the exps (its sum is settled below).
            const float shift = maxima[b] == kLowest ? 0.0f : maxima[b];
            for (int64_t i = start; i < start + length; ++i) shifted[i] = v[i] - shift;
        }
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) shifted[i] = expOne(shifted[i]);
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t start = b * kSoftmaxBlock, length = n - start < kSoftmaxBlock ? n - start : kSoftmaxBlock;
            sums[b] = length == kSoftmaxBlock ? SumOf16(shifted + start) : sumOf(shifted + start, length);
            if (maxima[b] == kLowest) sums[b] = holdsNaN(v + start, length) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
        }
    }
}

__attribute__((target("avx512f,avx2,fma,f16c"))) void softmaxBlocksAvx512(const float* values, int64_t count, float* maxima, float* sums) {
    softmaxBlocksWith<largestOf16Avx512, sumOf16Avx512>(values, count, maxima, sums);
}
__attribute__((target("avx2,fma,f16c"))) void softmaxBlocksAvx2(const float* values, int64_t count, float* maxima, float* sums) {
    softmaxBlocksWith<largestOf16Avx2, sumOf16Avx2>(values, count, maxima, sums);
}
void softmaxBlocksBaseline(const float* values, int64_t count, float* maxima, float* sums) {
    softmaxBlocksWith<largestOf16Baseline, sumOf16Baseline>(values, count, maxima, sums);
}

inline __attribute__((always_inline)) float weightedExpSumBody(const float* values, const float* weights, int64_t count, float shift) {
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = 0; i < count; ++i) sum += weights[i] * expOne(values[i] - shift);
    return sum;
}

AT_EACH_LEVEL(float, weightedExpSum, (const float* values, const float* weights, int64_t count, float shift), (values, weights, count, shift))

inline __attribute__((always_inline)) void softmaxBody(const float* in, float* out, int64_t count) {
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

AT_EACH_LEVEL(void, softmax, (const float* in, float* out, int64_t count), (in, out, count))

inline __attribute__((always_inline)) void normalizeBody(const float* in, float* out, int64_t count, float eps, const float* gamma, const float* beta) {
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

AT_EACH_LEVEL(void, normalize, (const float* in, float* out, int64_t count, float eps, const float* gamma, const float* beta), (in, out, count, eps, gamma, beta))

}  // namespace

void VectorMath::dotPanel(const float* panel, int64_t count, const float* x, float* out) {
    static const PanelKernel<float> kernel = choosePanelKernel();
    kernel(panel, count, x, out);
}

void VectorMath::dotPanelHalf(const uint16_t* panel, int64_t count, const float* x, float* out) {
    static const PanelKernel<uint16_t> kernel = choosePanelHalfKernel();
    kernel(panel, count, x, out);
}

void VectorMath::exp(const float* in, float* out, int64_t count) {
    static const auto kernel = atLevel(expAvx512, expAvx2, expBaseline);
    return kernel(in, out, count);
}

void VectorMath::sigmoid(const float* in, float* out, int64_t count) {
    static const auto kernel = atLevel(sigmoidAvx512, sigmoidAvx2, sigmoidBaseline);
    return kernel(in, out, count);
}

void VectorMath::tanh(const float* in, float* out, int64_t count) {
    static const auto kernel = atLevel(tanhAvx512, tanhAvx2, tanhBaseline);
    return kernel(in, out, count);
}

void VectorMath::silu(const float* in, float* out, int64_t count) {
    static const auto kernel = atLevel(siluAvx512, siluAvx2, siluBaseline);
    return kernel(in, out, count);
}

void VectorMath::relu(const float* in, float* out, int64_t count) {
    static const auto kernel = atLevel(reluAvx512, reluAvx2, reluBaseline);
    return kernel(in, out, count);
}

void VectorMath::leakyRelu(const float* in, float* out, int64_t count, float slope) {
    static const auto kernel = atLevel(leakyReluAvx512, leakyReluAvx2, leakyReluBaseline);
    return kernel(in, out, count, slope);
}

int64_t VectorMath::argmax(const float* values, int64_t count) {
    static const auto kernel = atLevel(argmaxAvx512, argmaxAvx2, argmaxBaseline);
    return kernel(values, count);
}

void VectorMath::softmaxBlocks(const float* values, int64_t count, float* maxima, float* sums) {
    static const auto kernel = atLevel(softmaxBlocksAvx512, softmaxBlocksAvx2, softmaxBlocksBaseline);
    return kernel(values, count, maxima, sums);
}

float VectorMath::weightedExpSum(const float* values, const float* weights, int64_t count, float shift) {
    static const auto kernel = atLevel(weightedExpSumAvx512, weightedExpSumAvx2, weightedExpSumBaseline);
    return kernel(values, weights, count, shift);
}

void VectorMath::softmax(const float* in, float* out, int64_t count) {
    static const auto kernel = atLevel(softmaxAvx512, softmaxAvx2, softmaxBaseline);
    return kernel(in, out, count);
}

void VectorMath::normalize(const float* in, float* out, int64_t count, float eps, const float* gamma, const float* beta) {
    static const auto kernel = atLevel(normalizeAvx512, normalizeAvx2, normalizeBaseline);
    return kernel(in, out, count, eps, gamma, beta);
}

void VectorMath::transpose(const float* in, int64_t inStride, int64_t rows, int64_t columns, float* out, int64_t outStride) {
    static const auto kernel = atLevel(transposeAvx2, transposeAvx2, transposeBaseline);
    return kernel(in, inStride, rows, columns, out, outStride);
}

}  // namespace coreml
