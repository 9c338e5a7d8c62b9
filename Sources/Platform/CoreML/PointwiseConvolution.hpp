#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PlanCache.hpp"

#include <dnnl.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

// A 1×1 convolution with stride 1 and no padding on channel-first data is the product
// out[n] = W[Cout,Cin] · x[n][Cin,L] + bias: run as one oneDNN matmul over the batch with the
// constant weight on the left, so the activations need no reordering (one product per image;
// bias and fused activations follow row by row). With `channelsLastInput` x[n] is [L,Cin],
// read through transposed strides.
class PointwiseConvolution {
public:
    // `weight` [outChannels, inChannels] and `bias` (may be null) are copied.
    PointwiseConvolution(const float* weight, const float* bias, int64_t outChannels, int64_t inChannels, std::vector<FusedOp> fused,
                         bool channelsLastInput);

    void run(int64_t batch, int64_t length, const float* x, float* out) const;

private:
    struct Plan {
        dnnl::matmul::primitive_desc desc;
        dnnl::matmul primitive;
    };
    std::shared_ptr<const Plan> plan(int64_t length) const;
    // Adds the bias and applies the fused activations to one output row.
    void finishRow(int64_t channel, float* row, int64_t length) const;

    int64_t outChannels_, inChannels_;
    bool channelsLastInput_;
    std::vector<float> weight_;
    std::vector<float> bias_;
    std::vector<FusedOp> fused_;
    mutable PlanCache<int64_t, Plan> plans_;
};

}  // namespace coreml
