#pragma once

#include <cstdint>

namespace coreml {

// Array math for the hot elementwise kernels, compiled for AVX-512, AVX2 and the baseline
// and chosen at load by the processor. exp is a range-reduced polynomial within 2 ulp of
// std::exp over fp32's range (0 below it, infinity above, NaN kept), so results stay
// within fp32 rounding of the scalar kernels.
class VectorMath {
public:
    static void exp(const float* in, float* out, int64_t count);
    static void sigmoid(const float* in, float* out, int64_t count);
    // Within a few ulp of std::tanh; NaN kept.
    static void tanh(const float* in, float* out, int64_t count);
    static void silu(const float* in, float* out, int64_t count);
    // max(v, 0) as v > 0 ? v : 0 (a negative zero gives zero), and v >= 0 ? v : slope · v.
    static void relu(const float* in, float* out, int64_t count);
    static void leakyRelu(const float* in, float* out, int64_t count, float slope);
    // Matrix-vector kernels over row panels (see RowPanels): kPanelRows weight rows
    // interleaved one 32-byte slice at a time, kPanelSlice fp32 or kPanelHalfSlice fp16
    // (IEEE binary16 bits) weights per row per slice, each row zero-padded to whole slices.
    // out[r] = row r · x over `count` columns, summed in fp32.
    static constexpr int64_t kPanelRows = 4;
    static constexpr int64_t kPanelSlice = 8;
    static constexpr int64_t kPanelHalfSlice = 16;
    static void dotPanel(const float* panel, int64_t count, const float* x, float* out);
    static void dotPanelHalf(const uint16_t* panel, int64_t count, const float* x, float* out);
    // The index of the first largest of `count` (>= 1) values, as a scan that keeps the first
    // value and replaces it only by a larger one finds it (so a leading NaN wins, others never).
    static int64_t argmax(const float* values, int64_t count);
    // For each block of kSoftmaxBlock values from `values` on (the last may be shorter):
    // maxima[b], the block's largest value (NaN never counts), and sums[b], the sum of
    // exp(v - maxima[b]) over the block; a block with nothing above -infinity gets 0, or NaN
    // when it holds a NaN.
    static constexpr int64_t kSoftmaxBlock = 16;
    static void softmaxBlocks(const float* values, int64_t count, float* maxima, float* sums);
    // The sum of weights[i] * exp(values[i] - shift) over `count` values.
    static float weightedExpSum(const float* values, const float* weights, int64_t count, float shift);
    // Softmax of one contiguous row (all -infinity gives zeros).
    static void softmax(const float* in, float* out, int64_t count);
    // (x - mean) / sqrt(variance + eps) of one contiguous row, variance biased; then
    // ·gamma + beta when given (per element).
    static void normalize(const float* in, float* out, int64_t count, float eps, const float* gamma, const float* beta);
    // out[c * outStride + r] = in[r * inStride + c] for `rows` rows of `columns` values: a block
    // of a matrix written transposed, 8 by 8 values at a time.
    static void transpose(const float* in, int64_t inStride, int64_t rows, int64_t columns, float* out, int64_t outStride);
};

}  // namespace coreml
