#include "Platform/CoreML/PointwiseConvolution.hpp"

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/TensorOps.hpp"

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// Lengths whose primitives are kept (they vary with flexible input shapes).
constexpr std::size_t kMostPlans = 16;

}  // namespace

PointwiseConvolution::PointwiseConvolution(const float* weight, const float* bias, int64_t outChannels, int64_t inChannels,
                                           std::vector<FusedOp> fused, bool channelsLastInput)
    : outChannels_(outChannels), inChannels_(inChannels), channelsLastInput_(channelsLastInput), weight_(weight, weight + outChannels * inChannels), fused_(std::move(fused)), plans_(kMostPlans) {
    if (bias != nullptr) bias_.assign(bias, bias + outChannels);
}

std::shared_ptr<const PointwiseConvolution::Plan> PointwiseConvolution::plan(int64_t length) const {
    return plans_.get(length, [&] {
        auto made = std::make_shared<Plan>();
        // One image per product: oneDNN 2.6 runs a batch broadcast of the left operand only on its
        // slow reference kernel.
        const dnnl::memory::desc src({outChannels_, inChannels_}, dt::f32, tag::ab);
        const dnnl::memory::desc weights({inChannels_, length}, dt::f32, channelsLastInput_ ? tag::ba : tag::ab);
        const dnnl::memory::desc dst({outChannels_, length}, dt::f32, tag::ab);
        // Without bias or post-ops: oneDNN 2.6 has only its reference kernel for a per-row bias.
        made->desc = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), OneDnn::attributes(), OneDnn::engine());
        made->primitive = dnnl::matmul(made->desc);
        return made;
    });
}

void PointwiseConvolution::run(int64_t batch, int64_t length, const float* x, float* out) const {
    const auto planned = plan(length);
    const Plan& p = *planned;
    for (int64_t n = 0; n < batch; ++n) {
        std::unordered_map<int, dnnl::memory> arguments{
            {DNNL_ARG_SRC, OneDnn::wrap(p.desc.src_desc(), weight_.data())},
            {DNNL_ARG_WEIGHTS, OneDnn::wrap(p.desc.weights_desc(), x + n * inChannels_ * length)},
            {DNNL_ARG_DST, OneDnn::wrap(p.desc.dst_desc(), out + n * outChannels_ * length)},
        };
        OneDnn::execute(p.primitive, p.desc, arguments);
    }
    if (bias_.empty() && fused_.empty()) return;
    parallelRange(batch * outChannels_, length * 4, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) finishRow(row % outChannels_, out + row * length, length);
    });
}

void PointwiseConvolution::finishRow(int64_t channel, float* row, int64_t length) const {
    if (!bias_.empty()) {
        const float b = bias_[static_cast<std::size_t>(channel)];
        for (int64_t i = 0; i < length; ++i) row[i] += b;
    }
    for (const FusedOp& op : fused_) applyActivation(op, row, length);
}

}  // namespace coreml
