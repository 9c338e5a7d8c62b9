#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PackedConvolution.hpp"

#include <cstdint>
#include <vector>

namespace coreml {

// A 1-D convolution of one group whose input or output has a single channel (a vocoder's source
// signal spread over its channels, its last layer down to the waveform), computed where the data
// lies: each output row the sum of its input rows' filters slid along time, vectorised over time
// and shared out over the team in runs of positions. oneDNN runs such a shape as a product with
// an inner or outer size of 1, after moving the activations into its layout. Each output value
// sums its input channels and taps in one fixed order, whatever the team.
class NarrowConvolution {
public:
    // Whether `shape` is such a convolution, and the ops `fused` after it run on its rows.
    static bool handles(const ConvolutionShape& shape, const std::vector<FusedOp>& fused);
    // Whether a weight [outChannels, inChannels, taps] is narrow enough for it. A single input
    // with a long filter (a learned filter bank of hundreds of taps) stays a product of its
    // taps, which oneDNN runs several times faster than sliding each filter.
    static bool takes(int64_t outChannels, int64_t inChannels, int64_t taps);

    // `weight` [outChannels, inChannels, 1, kW] and `bias` (may be null) are copied.
    NarrowConvolution(const float* weight, const float* bias, const ConvolutionShape& shape, std::vector<FusedOp> fused);

    // `residual` (of the output's shape) is read by a fused add.
    void run(const ConvolutionShape& shape, const float* x, float* out, const float* residual = nullptr) const;

private:
    // Output positions [first, last) of one output channel of image `image`.
    void runPiece(const ConvolutionShape& shape, int64_t image, int64_t channel, int64_t first, int64_t last, const float* x, float* out,
                  const float* residual) const;

    int64_t inChannels_, outChannels_, taps_;
    std::vector<float> weight_;
    std::vector<float> bias_;
    std::vector<FusedOp> fused_;
};

}  // namespace coreml
