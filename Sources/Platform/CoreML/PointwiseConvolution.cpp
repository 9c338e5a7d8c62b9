#include "Platform/CoreML/PointwiseConvolution.hpp"

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PackedMatmul.hpp"

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

}  // namespace

PointwiseConvolution::PointwiseConvolution(const float* weight, const float* bias, int64_t outChannels, int64_t inChannels,
                                           std::vector<FusedOp> fused)
    : outChannels_(outChannels), inChannels_(inChannels), weight_(weight, weight + outChannels * inChannels), fused_(std::move(fused)) {
    if (bias != nullptr) bias_.assign(bias, bias + outChannels);
}

const PointwiseConvolution::Plan& PointwiseConvolution::plan(int64_t length) const {
    std::lock_guard lock(mutex_);
    auto& slot = plans_[length];
    if (slot) return *slot;
    auto made = std::make_unique<Plan>();
    // One image per product: oneDNN 2.6 runs a batch broadcast of the left operand only on its
    // slow reference kernel.
    const dnnl::memory::desc src({outChannels_, inChannels_}, dt::f32, tag::ab);
    const dnnl::memory::desc weights({inChannels_, length}, dt::f32, tag::ab);
    const dnnl::memory::desc dst({outChannels_, length}, dt::f32, tag::ab);
    const auto attributes = OneDnn::attributes(postOpsFor(fused_, dst));
    made->desc = bias_.empty() ? dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), attributes, OneDnn::engine())
                               : dnnl::matmul::primitive_desc(
                                     dnnl::matmul::desc(src, weights, dnnl::memory::desc({outChannels_, 1}, dt::f32, tag::ab), dst),
                                     attributes, OneDnn::engine());
    made->primitive = dnnl::matmul(made->desc);
    slot = std::move(made);
    return *slot;
}

void PointwiseConvolution::run(int64_t batch, int64_t length, const float* x, float* out) const {
    const Plan& p = plan(length);
    for (int64_t n = 0; n < batch; ++n) {
        std::unordered_map<int, dnnl::memory> arguments{
            {DNNL_ARG_SRC, OneDnn::wrap(p.desc.src_desc(), weight_.data())},
            {DNNL_ARG_WEIGHTS, OneDnn::wrap(p.desc.weights_desc(), x + n * inChannels_ * length)},
            {DNNL_ARG_DST, OneDnn::wrap(p.desc.dst_desc(), out + n * outChannels_ * length)},
        };
        if (!bias_.empty()) arguments[DNNL_ARG_BIAS] = OneDnn::wrap(p.desc.bias_desc(), bias_.data());
        OneDnn::execute(p.primitive, p.desc, arguments);
    }
}

}  // namespace coreml
