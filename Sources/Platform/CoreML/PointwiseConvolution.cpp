/*
 * Computes a pointwise convolution per image as out[channel, position] = W[channel, :] · x[:,
 * position], using oneDNN's matmul with rows of the weight as its source and the image as its
 * weights operand, read as [inChannels, length] or, for channels-last input, transposed. For each
 * (batch, length) a cached plan cuts the written channels into blocks of rows, and run spreads the
 * batch × blocks tiles over parallelRange. A leading glu turns on a gated form: value and gate
 * rows are interleaved at construction so one product yields both, and each tile finishes its own
 * rows. Otherwise bias and fused ops are added in a second pass over the rows.
 */
#include "Platform/CoreML/PointwiseConvolution.hpp"

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PackedConvolution.hpp"
#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <stdexcept>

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
    // A glu counts as gating only as the first fused op. It is removed so that fused_ holds only
    // the ops applied after the gate.
    gated_ = !fused_.empty() && fused_.front().type == "glu";
    if (gated_) fused_.erase(fused_.begin());
    // Each output pairs a value channel from the first half with a gate channel from the second,
    // so the count must split evenly.
    if (gated_ && outChannels % 2 != 0) throw std::invalid_argument("a gated pointwise convolution needs an even number of output channels");
    if (bias != nullptr) bias_.assign(bias, bias + outChannels);
    // The bias is copied first so that interleaveHalves reorders it along with the weight rows.
    if (gated_) interleaveHalves();
}

// Reorders weight rows (and bias) so that channel c's value row (c) and gate row (half + c) become
// rows 2c and 2c+1. For example, with 4 output channels the new rows 0,1,2,3 come from old rows
// 0,2,1,3, so a gated block reads its value/gate pairs as one contiguous run.
void PointwiseConvolution::interleaveHalves() {
    const int64_t half = outChannels_ / 2;
    std::vector<float> weight(weight_.size()), bias(bias_.size());
    for (int64_t channel = 0; channel < half; ++channel)
        for (const int64_t part : {int64_t{0}, int64_t{1}}) {
            const int64_t from = part * half + channel, to = 2 * channel + part;
            std::copy_n(weight_.begin() + from * inChannels_, inChannels_, weight.begin() + to * inChannels_);
            // An empty bias stays empty, since `bias` was sized from bias_.
            if (!bias_.empty()) bias[static_cast<std::size_t>(to)] = bias_[static_cast<std::size_t>(from)];
        }
    weight_ = std::move(weight);
    bias_ = std::move(bias);
}

PointwiseConvolution::Product PointwiseConvolution::product(int64_t rows, int64_t length) const {
    // One image per product: oneDNN 2.6 runs a batch broadcast of the left operand only on its
    // slow reference kernel.
    const dnnl::memory::desc src({rows, inChannels_}, dt::f32, tag::ab);
    // oneDNN's weights operand here is the image: [inChannels, length] as stored, or, with tag ba,
    // a [length, inChannels] channels-last image read transposed.
    const dnnl::memory::desc weights({inChannels_, length}, dt::f32, channelsLastInput_ ? tag::ba : tag::ab);
    const dnnl::memory::desc dst({rows, length}, dt::f32, tag::ab);
    const ThreadBudget::OneThread alone;
    Product made;
    // Without bias or post-ops: oneDNN 2.6 has only its reference kernel for a per-row bias.
    made.desc = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), OneDnn::attributes(), OneDnn::engine());
    made.primitive = dnnl::matmul(made.desc);
    return made;
}

std::shared_ptr<const PointwiseConvolution::Plan> PointwiseConvolution::plan(int64_t batch, int64_t length) const {
    return plans_.get({batch, length}, [&] {
        auto made = std::make_shared<Plan>();
        const int64_t channels = writtenChannels();
        made->blockRows = blockRowsFor(channels, batch);
        // Ceiling division: for example, 10 channels in blocks of 4 give 3 blocks, the last of
        // which holds 2.
        made->blocks = (channels + made->blockRows - 1) / made->blockRows;
        // A gated block computes each channel's value and gate rows, side by side.
        const int64_t rowsPerChannel = gated_ ? 2 : 1;
        made->products[0] = product(rowsPerChannel * made->blockRows, length);
        // The last block's product covers only the leftover channels (2 in the example above,
        // doubled when gated); when blockRows divides the channel count it has the same shape as
        // products[0].
        made->products[1] = product(rowsPerChannel * (channels - (made->blocks - 1) * made->blockRows), length);
        return made;
    });
}

void PointwiseConvolution::run(int64_t batch, int64_t length, const float* x, float* out, const float* residual) const {
    const auto planned = plan(batch, length);
    const Plan& p = *planned;
    const int64_t channels = writtenChannels();
    const int64_t rowsPerChannel = gated_ ? 2 : 1;
    // There is one task per (image, block) tile, and the second argument gives parallelRange each
    // tile's work as rows × inChannels × length.
    parallelRange(batch * p.blocks, rowsPerChannel * p.blockRows * inChannels_ * length, [&](int64_t first, int64_t last) {
        for (int64_t tile = first; tile < last; ++tile) {
            const int64_t n = tile / p.blocks, block = tile % p.blocks, row = block * p.blockRows;
            // Only the last block of each image uses the product sized for the leftover rows.
            const Product& product = p.products[block == p.blocks - 1];
            const float* image = x + n * inChannels_ * length;
            // out is [batch, channels, length], and this tile's rows start at channel `row` of
            // image n.
            const int64_t offset = (n * channels + row) * length;
            if (gated_) runGatedTile(product, row, image, out + offset, residual != nullptr ? residual + offset : nullptr, length);
            else runProduct(product, row, image, out + offset);
        }
    });
    // Gated tiles have already added bias and fused ops. Ungated products leave both out, so a
    // second pass over every batch × channel row adds them unless there is nothing to add.
    if (gated_ || (bias_.empty() && fused_.empty())) return;
    parallelRange(batch * outChannels_, length * 4, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row)
            finishRow(row % outChannels_, out + row * length, residual != nullptr ? residual + row * length : nullptr, length);
    });
}

void PointwiseConvolution::runProduct(const Product& product, int64_t row, const float* image, float* out) const {
    OneDnnArguments arguments;
    arguments.add(DNNL_ARG_SRC, OneDnn::wrap(product.desc.src_desc(), weight_.data() + row * inChannels_));
    arguments.add(DNNL_ARG_WEIGHTS, OneDnn::wrap(product.desc.weights_desc(), image));
    arguments.add(DNNL_ARG_DST, OneDnn::wrap(product.desc.dst_desc(), out));
    product.execute(arguments);
}

void PointwiseConvolution::runGatedTile(const Product& product, int64_t row, const float* image, float* out, const float* residual, int64_t length) const {
    // The product's rows hold value/gate pairs, so the tile writes half as many channels as the
    // product has rows.
    const int64_t rows = product.desc.dst_desc().dims()[0] / 2;
    float* pairs = scratch(4, static_cast<std::size_t>(2 * rows * length));
    // Channel `row` starts at interleaved weight row 2·row, so `pairs` is filled with alternating
    // value and gate rows of `length` each.
    runProduct(product, 2 * row, image, pairs);
    for (int64_t r = 0; r < rows; ++r) {
        const float* value = pairs + 2 * r * length;
        float* gate = pairs + (2 * r + 1) * length;
        float* to = out + r * length;
        // The bias is interleaved like the weight: the value's bias sits at 2·channel and the
        // gate's at 2·channel + 1.
        const std::size_t pair = static_cast<std::size_t>(2 * (row + r));
        if (!bias_.empty()) {
            const float gateBias = bias_[pair + 1];
#pragma omp simd
            for (int64_t i = 0; i < length; ++i) gate[i] += gateBias;
        }
        // The gate's bias is added before the sigmoid, which is computed in place over the gate
        // row.
        VectorMath::sigmoid(gate, gate, length);
        // The value's bias is added as the value is read; without one the value is taken as it
        // is (adding a zero would turn a negative zero positive).
        if (!bias_.empty()) {
            const float valueBias = bias_[pair];
#pragma omp simd
            for (int64_t i = 0; i < length; ++i) to[i] = (value[i] + valueBias) * gate[i];
        } else {
#pragma omp simd
            for (int64_t i = 0; i < length; ++i) to[i] = value[i] * gate[i];
        }
        // The fused ops that followed the glu apply to the gated row, with the residual offset to
        // line up with the output's rows.
        applyFusedOps(fused_, to, residual != nullptr ? residual + r * length : nullptr, length);
    }
}

// Works in place on one finished channel row: the channel's bias first, then the fused ops, with
// the residual row passed along to applyFusedOps.
void PointwiseConvolution::finishRow(int64_t channel, float* row, const float* residual, int64_t length) const {
    if (!bias_.empty()) {
        const float b = bias_[static_cast<std::size_t>(channel)];
#pragma omp simd
        for (int64_t i = 0; i < length; ++i) row[i] += b;
    }
    applyFusedOps(fused_, row, residual, length);
}

}  // namespace coreml
