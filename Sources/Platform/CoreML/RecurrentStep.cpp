/*
 * Computes one recurrent step's product h·Wᵀ plus an addend with a oneDNN matmul whose sum is
 * fused into the kernel. The constructor reorders W once into the weight layout oneDNN picks for
 * 8-row blocks. forRows fetches from the cache, or builds, a primitive for each block height, and
 * every height reads that one packed buffer. Planned::run then binds h, the packed weights, out
 * and the addend for that height.
 */
#include "Platform/CoreML/RecurrentStep.hpp"

#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// The block height the weights are packed for; other heights read the same layout.
constexpr int64_t kPackingRows = 8;
// Block heights whose primitives are kept: a batch's blocks have at most two, and a flexible
// batch brings a few more.
constexpr std::size_t kMostHeights = 16;

// src and dst are plain row-major f32 matrices of `rows` rows; the fused "add" post-op takes its
// second operand through the multiple-post-op argument that run binds.
dnnl::matmul::primitive_desc describe(int64_t rows, int64_t n, int64_t k, const dnnl::memory::desc& weights) {
    const dnnl::memory::desc src({rows, k}, dt::f32, tag::ab), dst({rows, n}, dt::f32, tag::ab);
    return {dnnl::matmul::desc(src, weights, dst), OneDnn::attributes(postOpsFor({FusedOp{"add", "", 1.0f}}, dst)), OneDnn::engine()};
}

}  // namespace

RecurrentStep::RecurrentStep(const float* rows, int64_t n, int64_t k) : n_(n), k_(k), products_(kMostHeights) {
    const ThreadBudget::OneThread alone;
    // tag::any lets oneDNN choose the weight layout; the one it picks for 8-row blocks becomes
    // packed_'s layout.
    const dnnl::memory::desc layout = describe(kPackingRows, n, k, dnnl::memory::desc({k, n}, dt::f32, tag::any)).weights_desc();
    // W arrives as [N, K] row-major, and those bytes read as a {K, N} matrix with tag::ba are Wᵀ,
    // so no transposing copy is needed.
    const dnnl::memory plain = OneDnn::wrap(dnnl::memory::desc({k, n}, dt::f32, tag::ba), rows);
    packed_ = dnnl::memory(layout, OneDnn::engine());
    // After this copy, packed_ holds the weights, so the caller's `rows` can be freed.
    OneDnn::reorderEach({plain}, {packed_}, 0);
}

RecurrentStep::Planned RecurrentStep::forRows(int64_t rows) const {
    Planned planned;
    planned.owner_ = this;
    planned.product_ = products_.get(rows, [&] {
        const ThreadBudget::OneThread alone;
        auto made = std::make_shared<Product>();
        // The packed descriptor is reused rather than tag::any, so every height's primitive
        // accepts the buffer packed once in the constructor.
        made->desc = describe(rows, n_, k_, packed_.get_desc());
        made->primitive = dnnl::matmul(made->desc);
        return made;
    });
    return planned;
}

void RecurrentStep::Planned::run(const float* h, const float* addend, float* out) const {
    OneDnnArguments arguments;
    const dnnl::memory::desc& dst = product_->desc.dst_desc();
    arguments.add(DNNL_ARG_SRC, OneDnn::wrap(product_->desc.src_desc(), h));
    arguments.add(DNNL_ARG_WEIGHTS, owner_->packed_);
    arguments.add(DNNL_ARG_DST, OneDnn::wrap(dst, out));
    // The addend is described with dst's descriptor, so it must hold rows·n floats laid out like
    // out.
    arguments.add(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, OneDnn::wrap(dst, addend));
    product_->execute(arguments);
}

}  // namespace coreml
