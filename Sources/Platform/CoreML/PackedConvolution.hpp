#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PlanCache.hpp"

#include <dnnl.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

// The geometry of one 2-D convolution (1-D runs with height 1).
struct ConvolutionShape {
    int64_t batch = 1, inChannels = 0, inH = 1, inW = 1, outChannels = 0, outH = 1, outW = 1;
    int64_t kH = 1, kW = 1, sH = 1, sW = 1, dH = 1, dW = 1, padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
    int64_t groups = 1;
};

// conv on oneDNN's convolution primitive, weights reordered once into the primitive's layout;
// activations are moved into and out of the primitive's preferred layout around it. A
// primitive is made per input geometry on first use and kept (the last few geometries').
class PackedConvolution {
public:
    // `weight` [outChannels, inChannels / groups, kH, kW] and `bias` (may be null) are copied.
    PackedConvolution(const float* weight, const float* bias, const ConvolutionShape& shape, std::vector<FusedOp> fused);

    void run(const ConvolutionShape& shape, const float* x, float* out) const;

    // The fused ops applied as post-ops (activations; a residual add stays a separate node).
    static bool canFuse(const FusedOp& op);

private:
    struct Plan {
        dnnl::convolution_forward::primitive_desc desc;
        dnnl::convolution_forward primitive;
        dnnl::memory weights;
        // Empty when the plain layout is used directly.
        dnnl::reorder::primitive_desc toSourceDesc, fromDestinationDesc;
        dnnl::reorder toSource, fromDestination;
    };
    using Key = std::array<int64_t, 10>;
    std::shared_ptr<const Plan> plan(const ConvolutionShape& shape) const;
    std::shared_ptr<const Plan> makePlan(const ConvolutionShape& shape) const;

    dnnl::memory::desc plainWeightsDesc_;
    std::vector<float> plainWeights_;
    std::vector<float> bias_;
    std::vector<FusedOp> fused_;
    // The weights in the layout of the latest plan (made under plans_'s lock).
    mutable dnnl::memory packedWeights_;
    mutable PlanCache<Key, Plan> plans_;
};

}  // namespace coreml
