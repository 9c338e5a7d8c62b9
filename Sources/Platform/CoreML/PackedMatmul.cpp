#include "Platform/CoreML/PackedMatmul.hpp"

#include "Platform/CoreML/OneDnn.hpp"

#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <cmath>

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// The row count weights are packed for; other counts reuse the layout when oneDNN allows.
constexpr int64_t kPackingRows = 256;
// Row counts whose primitives are kept (sequence lengths vary with flexible input shapes).
constexpr std::size_t kMostPlans = 16;

bool activationAlgorithm(const FusedOp& op, dnnl::algorithm& algorithm, float& alpha) {
    alpha = 0.0f;
    if (op.type == "relu") algorithm = dnnl::algorithm::eltwise_relu;
    else if (op.type == "sigmoid") algorithm = dnnl::algorithm::eltwise_logistic;
    else if (op.type == "tanh") algorithm = dnnl::algorithm::eltwise_tanh;
    else if (op.type == "silu") algorithm = dnnl::algorithm::eltwise_swish, alpha = 1.0f;
    else if (op.type == "gelu" && (op.mode.empty() || op.mode == "EXACT")) algorithm = dnnl::algorithm::eltwise_gelu_erf;
    else if (op.type == "gelu" && op.mode == "TANH_APPROXIMATION") algorithm = dnnl::algorithm::eltwise_gelu_tanh;
    else return false;
    return true;
}

}  // namespace

bool PackedMatmul::canFuse(const FusedOp& op) {
    dnnl::algorithm algorithm{};
    float alpha = 0;
    return op.type == "add" || op.type == "mul" || activationAlgorithm(op, algorithm, alpha);
}

void applyActivation(const FusedOp& op, float* values, int64_t count) {
    float* end = values + count;
    if (op.type == "mul") std::transform(values, end, values, [&](float v) { return v * op.scale; });
    else if (op.type == "silu") VectorMath::silu(values, values, count);
    else if (op.type == "sigmoid") VectorMath::sigmoid(values, values, count);
    else if (op.type == "relu") std::transform(values, end, values, [](float v) { return v > 0 ? v : 0.0f; });
    else if (op.type == "tanh") VectorMath::tanh(values, values, count);
    else if (op.type == "gelu" && op.mode == "TANH_APPROXIMATION") std::transform(values, end, values, geluTanh);
    else if (op.type == "gelu") std::transform(values, end, values, geluExact);
}

dnnl::post_ops postOpsFor(const std::vector<FusedOp>& fused, const dnnl::memory::desc& residual) {
    dnnl::post_ops ops;
    for (const FusedOp& op : fused) {
        dnnl::algorithm algorithm{};
        float alpha = 0;
        if (op.type == "add") ops.append_binary(dnnl::algorithm::binary_add, residual);
        else if (op.type == "mul") ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, op.scale, 0.0f);
        else if (activationAlgorithm(op, algorithm, alpha)) ops.append_eltwise(1.0f, algorithm, alpha, 0.0f);
    }
    return ops;
}

PackedMatmul::PackedMatmul(const float* weight, int64_t n, int64_t k, bool weightTransposed, const float* bias,
                           std::vector<FusedOp> fused, bool sourceTransposed, const PackedWeights::Slot& shared)
    : n_(n), k_(k), sourceTransposed_(sourceTransposed), fused_(std::move(fused)), plans_(kMostPlans) {
    hasResidual_ = std::any_of(fused_.begin(), fused_.end(), [](const FusedOp& op) { return op.type == "add"; });
    plainWeightsDesc_ = dnnl::memory::desc({k, n}, dt::f32, weightTransposed ? tag::ba : tag::ab);
    if (bias != nullptr) {
        biasValues_.assign(bias, bias + n);
        bias_ = OneDnn::wrap(dnnl::memory::desc({1, n}, dt::f32, tag::ab), biasValues_.data());
    }
    const auto packing = describe(kPackingRows, dnnl::memory::desc({k, n}, dt::f32, tag::any));
    packedWeights_ = shared.get(packing.weights_desc(), weightTransposed ? 1 : 0, [&] {
        dnnl::memory packed(packing.weights_desc(), OneDnn::engine());
        dnnl::memory plain = OneDnn::wrap(plainWeightsDesc_, weight);
        dnnl::stream stream(OneDnn::engine());
        dnnl::reorder(plain, packed).execute(stream, plain, packed);
        stream.wait();
        return packed;
    });
}

dnnl::memory PackedMatmul::unpacked(const dnnl::memory::desc& desc) const {
    dnnl::memory packed = packedWeights_, plain(desc, OneDnn::engine());
    dnnl::stream stream(OneDnn::engine());
    dnnl::reorder(packed, plain).execute(stream, packed, plain);
    stream.wait();
    return plain;
}

void PackedMatmul::makeFewRows() const {
    const dnnl::memory rows = unpacked(dnnl::memory::desc({k_, n_}, dt::f32, tag::ba));
    fewRows_ = std::make_unique<const RowProduct>(static_cast<const float*>(rows.get_data_handle()), n_, k_, biasValues_, fused_);
}

dnnl::matmul::primitive_desc PackedMatmul::describe(int64_t m, const dnnl::memory::desc& weights) const {
    const dnnl::memory::desc src({m, k_}, dt::f32, sourceTransposed_ ? tag::ba : tag::ab);
    const dnnl::memory::desc dst({m, n_}, dt::f32, tag::ab);
    const auto attributes = OneDnn::attributes(postOpsFor(fused_, dst));
    if (bias_) return {dnnl::matmul::desc(src, weights, bias_.get_desc(), dst), attributes, OneDnn::engine()};
    return {dnnl::matmul::desc(src, weights, dst), attributes, OneDnn::engine()};
}

std::shared_ptr<const PackedMatmul::Plan> PackedMatmul::plan(int64_t m) const {
    return plans_.get(m, [&] {
        auto made = std::make_shared<Plan>();
        try {
            made->desc = describe(m, packedWeights_.get_desc());
        } catch (const dnnl::error&) {
            made->desc = describe(m, plainWeightsDesc_);
            made->packed = false;
            if (!plainWeights_) plainWeights_ = unpacked(plainWeightsDesc_);
        }
        made->primitive = dnnl::matmul(made->desc);
        return made;
    });
}

void PackedMatmul::run(const float* x, int64_t m, float* out, const float* residual, const SoftmaxBest::Gathering* best) const {
    if (m == 0) return;
    if (m <= RowProduct::kMostRows && !sourceTransposed_) {
        std::call_once(fewRowsMade_, [this] { makeFewRows(); });
        return fewRows_->run(x, m, out, residual, best);
    }
    const auto planned = plan(m);
    const Plan& p = *planned;
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, OneDnn::wrap(p.desc.src_desc(), x)},
        {DNNL_ARG_WEIGHTS, p.packed ? packedWeights_ : plainWeights_},
        {DNNL_ARG_DST, OneDnn::wrap(p.desc.dst_desc(), out)},
    };
    if (bias_) arguments[DNNL_ARG_BIAS] = bias_;
    if (hasResidual_) {
        const auto index = std::find_if(fused_.begin(), fused_.end(), [](const FusedOp& op) { return op.type == "add"; }) - fused_.begin();
        arguments[DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(index)) | DNNL_ARG_SRC_1] = OneDnn::wrap(p.desc.dst_desc(), residual);
    }
    OneDnn::execute(p.primitive, p.desc, arguments);
    if (best != nullptr)
        parallelRange(m, n_ * 16, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r) best->gather(out + r * n_, r, 0, n_);
        });
}

}  // namespace coreml
