#include "Platform/CoreML/PackedConvolution.hpp"

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PackedMatmul.hpp"

#include <algorithm>

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;
using dims = dnnl::memory::dims;

// Geometries whose primitives are kept (input lengths vary with flexible shapes).
constexpr std::size_t kMostPlans = 16;

dims weightDims(const ConvolutionShape& s) {
    if (s.groups == 1) return {s.outChannels, s.inChannels, s.kH, s.kW};
    return {s.groups, s.outChannels / s.groups, s.inChannels / s.groups, s.kH, s.kW};
}

dnnl::memory::desc plainSource(const ConvolutionShape& s) { return {{s.batch, s.inChannels, s.inH, s.inW}, dt::f32, tag::nchw}; }
dnnl::memory::desc plainDestination(const ConvolutionShape& s) { return {{s.batch, s.outChannels, s.outH, s.outW}, dt::f32, tag::nchw}; }

// Per-thread buffers for activations in the primitive's layout.
float* layoutScratch(int slot, std::size_t bytes) {
    thread_local std::vector<float> buffers[2];
    auto& buffer = buffers[slot];
    if (buffer.size() * sizeof(float) < bytes) buffer.resize(bytes / sizeof(float) + 16);
    return buffer.data();
}

}  // namespace

bool PackedConvolution::canFuse(const FusedOp& op) { return op.type != "add" && PackedMatmul::canFuse(op); }

PackedConvolution::PackedConvolution(const float* weight, const float* bias, const ConvolutionShape& shape, std::vector<FusedOp> fused)
    : plainWeightsDesc_(weightDims(shape), dt::f32, shape.groups == 1 ? tag::oihw : tag::goihw),
      plainWeights_(weight, weight + shape.outChannels * (shape.inChannels / shape.groups) * shape.kH * shape.kW),
      fused_(std::move(fused)), plans_(kMostPlans) {
    if (bias != nullptr) bias_.assign(bias, bias + shape.outChannels);
    plan(shape);
}

std::shared_ptr<const PackedConvolution::Plan> PackedConvolution::plan(const ConvolutionShape& s) const {
    const Key key{s.batch, s.inH, s.inW, s.kH, s.kW, s.padTop, s.padLeft, s.padBottom, s.padRight, s.outW};
    return plans_.get(key, [&] { return makePlan(s); });
}

std::shared_ptr<const PackedConvolution::Plan> PackedConvolution::makePlan(const ConvolutionShape& s) const {
    auto made = std::make_shared<Plan>();
    const dnnl::memory::desc any(dims{s.batch, s.inChannels, s.inH, s.inW}, dt::f32, tag::any);
    const dnnl::memory::desc anyOut(dims{s.batch, s.outChannels, s.outH, s.outW}, dt::f32, tag::any);
    const dnnl::memory::desc anyWeights(weightDims(s), dt::f32, tag::any);
    const dnnl::memory::desc biasDesc(dims{s.outChannels}, dt::f32, tag::a);
    const dims strides{s.sH, s.sW}, dilations{s.dH - 1, s.dW - 1}, padL{s.padTop, s.padLeft}, padR{s.padBottom, s.padRight};
    const auto desc = bias_.empty()
                          ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, any,
                                                            anyWeights, anyOut, strides, dilations, padL, padR)
                          : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, any,
                                                            anyWeights, biasDesc, anyOut, strides, dilations, padL, padR);
    made->desc = dnnl::convolution_forward::primitive_desc(desc, OneDnn::attributes(postOpsFor(fused_, {})), OneDnn::engine());
    made->primitive = dnnl::convolution_forward(made->desc);
    // Plans of one node almost always agree on the weights' layout; share it when they do.
    if (!packedWeights_ || packedWeights_.get_desc() != made->desc.weights_desc()) {
        packedWeights_ = dnnl::memory(made->desc.weights_desc(), OneDnn::engine());
        dnnl::memory plain = OneDnn::wrap(plainWeightsDesc_, plainWeights_.data());
        dnnl::stream stream(OneDnn::engine());
        dnnl::reorder(plain, packedWeights_).execute(stream, plain, packedWeights_);
        stream.wait();
    }
    made->weights = packedWeights_;
    if (made->desc.src_desc() != plainSource(s)) {
        made->toSourceDesc = {OneDnn::engine(), plainSource(s), OneDnn::engine(), made->desc.src_desc(), OneDnn::attributes()};
        made->toSource = dnnl::reorder(made->toSourceDesc);
    }
    if (made->desc.dst_desc() != plainDestination(s)) {
        made->fromDestinationDesc = {OneDnn::engine(), made->desc.dst_desc(), OneDnn::engine(), plainDestination(s), OneDnn::attributes()};
        made->fromDestination = dnnl::reorder(made->fromDestinationDesc);
    }
    return made;
}

void PackedConvolution::run(const ConvolutionShape& s, const float* x, float* out) const {
    const auto planned = plan(s);
    const Plan& p = *planned;
    dnnl::memory source = OneDnn::wrap(plainSource(s), x);
    dnnl::memory destination = OneDnn::wrap(plainDestination(s), out);
    if (p.toSource) {
        dnnl::memory blocked = OneDnn::wrap(p.desc.src_desc(), layoutScratch(0, p.desc.src_desc().get_size()));
        std::unordered_map<int, dnnl::memory> arguments{{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, blocked}};
        OneDnn::execute(p.toSource, p.toSourceDesc, arguments);
        source = blocked;
    }
    dnnl::memory produced = p.fromDestination ? OneDnn::wrap(p.desc.dst_desc(), layoutScratch(1, p.desc.dst_desc().get_size())) : destination;
    std::unordered_map<int, dnnl::memory> arguments{{DNNL_ARG_SRC, source}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, produced}};
    if (!bias_.empty()) arguments[DNNL_ARG_BIAS] = OneDnn::wrap(p.desc.bias_desc(), bias_.data());
    OneDnn::execute(p.primitive, p.desc, arguments);
    if (p.fromDestination) {
        std::unordered_map<int, dnnl::memory> back{{DNNL_ARG_FROM, produced}, {DNNL_ARG_TO, destination}};
        OneDnn::execute(p.fromDestination, p.fromDestinationDesc, back);
    }
}

}  // namespace coreml
