#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PackedConvolution.hpp"

#include <cstdint>
#include <vector>

namespace coreml {

// Adds one input row's filter `taps` (kW values), slid along time, to output positions
// [first, last) of a 1-D convolution of geometry `shape` (row[t − first] for position t): each
// position adds tap j's product with the input it reads, j in order, where that input lies inside.
void slideFilter(const ConvolutionShape& shape, const float* taps, const float* in, float* row, int64_t first, int64_t last);

// A 1-D depthwise convolution (one filter per channel) on channel-first data, computed where
// the data lies: each channel's short filter slid along time, vectorised over time and
// threaded over channels. oneDNN's kernel for it wants channel-last data, and the two
// reorders around it cost more than the convolution itself. With `channelsLastOutput` it
// writes [batch, length, channels] (for a pointwise product after it that reads rows of
// channels), each block of channels computed as it would be and then put in place.
class DepthwiseConvolution {
public:
    // Whether `shape` is such a convolution: groups = input = output channels, height 1.
    static bool handles(const ConvolutionShape& shape);

    // `weight` [channels, 1, taps] (or [channels, 1, 1, taps]) and `bias` (may be null) are copied.
    DepthwiseConvolution(const float* weight, const float* bias, const ConvolutionShape& shape, std::vector<FusedOp> fused, bool channelsLastOutput = false);

    // `residual` (of the output's shape) is read by a fused add.
    void run(const ConvolutionShape& shape, const float* x, float* out, const float* residual = nullptr) const;

private:
    void runRow(const ConvolutionShape& shape, int64_t channel, const float* in, float* out, const float* residual) const;
    // Channels [first, first + count) of image `n`, written channels last.
    void runChannelsLast(const ConvolutionShape& shape, int64_t n, int64_t first, int64_t count, const float* x, float* out) const;

    int64_t channels_, taps_;
    bool channelsLastOutput_;
    std::vector<float> weight_;
    std::vector<float> bias_;
    std::vector<FusedOp> fused_;
};

}  // namespace coreml
