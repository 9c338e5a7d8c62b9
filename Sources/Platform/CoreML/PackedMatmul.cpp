#include "Platform/CoreML/PackedMatmul.hpp"

#include "Platform/CoreML/OneDnn.hpp"

#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// The row count weights are packed for; other counts reuse the layout when oneDNN allows.
constexpr int64_t kPackingRows = 256;
// Row counts whose primitives are kept (sequence lengths vary with flexible input shapes).
constexpr std::size_t kMostPlans = 16;
// Output columns per slice: a slice's packed weights (at most 1 MB, 256 columns at K = 1024,
// 64 at K = 4096) stay in a core's cache while its tile runs; wider slices of a long K were
// read from the shared cache again for every block of rows. A transposed source is read whole
// (oneDNN reads a block of its rows only with its reference kernel), so there the team's tiles
// come from narrower slices, down to the 64 columns oneDNN's kernels work in.
constexpr int64_t kSliceBytes = int64_t{1} << 20;
constexpr int64_t kSliceWidth = 256, kLeastSliceWidth = 64;

int64_t sliceWidth(int64_t n, int64_t k, bool sourceTransposed) {
    const int64_t cached = std::clamp(kSliceBytes / (std::max<int64_t>(k, 1) * static_cast<int64_t>(sizeof(float))) / kLeastSliceWidth * kLeastSliceWidth, kLeastSliceWidth, kSliceWidth);
    if (!sourceTransposed) return cached;
    const int64_t width = (blockRowsFor(n, 1) + kLeastSliceWidth - 1) / kLeastSliceWidth * kLeastSliceWidth;
    return std::min(width, cached);
}

// Columns [first, first + width) of a plain [K,N] matrix, stored row-major or as [N,K] rows.
dnnl::memory::desc columnsDesc(int64_t k, int64_t n, int64_t width, bool byRows) {
    return dnnl::memory::desc({k, width}, dt::f32, byRows ? dnnl::memory::dims{1, k} : dnnl::memory::dims{n, 1});
}
int64_t columnsOffset(int64_t k, int64_t first, bool byRows) { return byRows ? first * k : first; }

bool activationAlgorithm(const FusedOp& op, dnnl::algorithm& algorithm, float& alpha) {
    alpha = 0.0f;
    if (op.type == "relu") algorithm = dnnl::algorithm::eltwise_relu;
    else if (op.type == "sigmoid") algorithm = dnnl::algorithm::eltwise_logistic;
    else if (op.type == "tanh") algorithm = dnnl::algorithm::eltwise_tanh;
    // oneDNN's leaky relu gives zero the sign of slope × zero: a negative slope flips it.
    else if (op.type == "leaky_relu" && op.scale >= 0) algorithm = dnnl::algorithm::eltwise_relu, alpha = op.scale;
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
    else if (op.type == "relu") VectorMath::relu(values, values, count);
    else if (op.type == "leaky_relu") VectorMath::leakyRelu(values, values, count, op.scale);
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

// What the tiles of one run read and write.
struct PackedMatmul::Tile {
    const float* x;
    float* const* outs;  // one per part
    const float* residual;
    const PartLayout* layouts;  // one per part, when written in parts
};

PackedMatmul::PackedMatmul(const float* weight, int64_t n, int64_t k, bool weightTransposed, const float* bias,
                           std::vector<FusedOp> fused, Source source, const PackedWeights::Slot& shared,
                           const std::vector<int64_t>& parts)
    : n_(n), k_(k), source_(source), fused_(std::move(fused)), plans_(kMostPlans) {
    hasResidual_ = std::any_of(fused_.begin(), fused_.end(), [](const FusedOp& op) { return op.type == "add"; });
    if (bias != nullptr) biasValues_.assign(bias, bias + n);
    for (const int64_t width : parts.empty() ? std::vector<int64_t>{n} : parts) {
        if (width <= 0 || parts.size() > kMostParts || (hasResidual_ && !parts.empty())) throw std::invalid_argument("a product in parts needs parts of some columns and no fused add");
        parts_.push_back(Part{parts_.empty() ? 0 : parts_.back().first + parts_.back().width, width});
        plainLayouts_.push_back(PartLayout{{}, width, width, 0, 1});
    }
    if (parts_.back().first + parts_.back().width != n) throw std::invalid_argument("a product's parts must add up to its columns");
    // Each part is cut into slices as a product of its own would be, so it gives that product's bits.
    const int64_t width = sliceWidth(n, k, source == Source::columns);
    for (std::size_t part = 0; part < parts_.size(); ++part)
        for (int64_t first = parts_[part].first, end = first + parts_[part].width; first < end; first += width)
            addSlice(first, std::min(width, end - first), static_cast<int64_t>(part));
    const auto add = slices_.size() == 1 ? fused_.end() : std::find_if(fused_.begin(), fused_.end(), [](const FusedOp& op) { return op.type == "add"; });
    inTile_.assign(fused_.begin(), add);
    afterTile_.assign(add, fused_.end());
    PackedWeights::Layout layout;
    {
        // The layout a one-thread product prefers: oneDNN's choice may differ with the thread count.
        const ThreadBudget::OneThread alone;
        for (const Slice& slice : slices_)
            layout.push_back(describe(kPackingRows, kPackingRows, slice.width, dnnl::memory::desc({k, slice.width}, dt::f32, tag::any)).weights_desc());
    }
    packedSlices_ = shared.get(layout, weightTransposed ? 1 : 0, [&] {
        std::vector<dnnl::memory> plain;
        for (const Slice& slice : slices_)
            plain.push_back(OneDnn::wrap(columnsDesc(k, n, slice.width, weightTransposed), weight + columnsOffset(k, slice.first, weightTransposed)));
        auto packed = std::make_shared<const WeightBlock>(layout);
        OneDnn::reorderEach(plain, packed->slices(), k * slices_.front().width * 4);
        return packed;
    });
}

dnnl::memory PackedMatmul::unpacked(bool byRows) const {
    dnnl::memory plain(dnnl::memory::desc({k_, n_}, dt::f32, byRows ? tag::ba : tag::ab), OneDnn::engine());
    auto* values = static_cast<float*>(plain.get_data_handle());
    std::vector<dnnl::memory> columns;
    for (const Slice& slice : slices_) columns.push_back(OneDnn::wrap(columnsDesc(k_, n_, slice.width, byRows), values + columnsOffset(k_, slice.first, byRows)));
    OneDnn::reorderEach(packedSlices_->slices(), columns, k_ * slices_.front().width * 4);
    return plain;
}

void PackedMatmul::makeFewRows() const {
    const dnnl::memory rows = unpacked(true);
    fewRows_ = std::make_unique<const RowProduct>(static_cast<const float*>(rows.get_data_handle()), n_, k_, biasValues_, fused_);
}

dnnl::matmul::primitive_desc PackedMatmul::describe(int64_t m, int64_t rows, int64_t width, const dnnl::memory::desc& weights) const {
    // A block of rows of x, read in place: x is [M,K], or [K,M] when the source is transposed (then read whole).
    const dnnl::memory::desc src({rows, k_}, dt::f32, source_ == Source::columns ? dnnl::memory::dims{1, m} : dnnl::memory::dims{k_, 1});
    const dnnl::memory::desc dst({rows, width}, dt::f32, tag::ab);
    const auto attributes = OneDnn::attributes(postOpsFor(inTile_, dst));
    if (!biasValues_.empty()) return {dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, width}, dt::f32, tag::ab), dst), attributes, OneDnn::engine()};
    return {dnnl::matmul::desc(src, weights, dst), attributes, OneDnn::engine()};
}

void PackedMatmul::addSlice(int64_t first, int64_t width, int64_t part) {
    const auto shape = static_cast<std::size_t>(std::find_if(shapes_.begin(), shapes_.end(), [&](std::size_t at) { return slices_[at].width == width; }) - shapes_.begin());
    if (shape == shapes_.size()) shapes_.push_back(slices_.size());
    slices_.push_back(Slice{first, width, part, shape});
}

PackedMatmul::Product PackedMatmul::product(int64_t m, int64_t rows, const Slice& slice, bool packed) const {
    const std::size_t index = static_cast<std::size_t>(&slice - slices_.data());
    Product made;
    made.desc = describe(m, rows, slice.width, packed ? packedSlices_->slices()[index].get_desc() : columnsDesc(k_, n_, slice.width, false));
    made.primitive = dnnl::matmul(made.desc);
    return made;
}

std::shared_ptr<const PackedMatmul::Plan> PackedMatmul::plan(int64_t m) const {
    return plans_.get(m, [&] {
        auto made = std::make_shared<Plan>();
        made->blockRows = source_ == Source::columns ? m : roundedBlockRowsFor(m, static_cast<int64_t>(slices_.size()));
        made->blocks = (m + made->blockRows - 1) / made->blockRows;
        const int64_t lastRows = m - (made->blocks - 1) * made->blockRows;
        auto makeAll = [&](bool packed) {
            const ThreadBudget::OneThread alone;
            for (int lastBlock = 0; lastBlock < 2; ++lastBlock) {
                made->products[lastBlock].clear();
                for (const std::size_t first : shapes_) made->products[lastBlock].push_back(product(m, lastBlock ? lastRows : made->blockRows, slices_[first], packed));
            }
        };
        try {
            makeAll(true);
        } catch (const dnnl::error&) {
            made->packed = false;
        }
        // A packed layout oneDNN serves only on its reference kernel is slower than the plain one.
        const auto reference = [](const Product& p) { return std::string(p.desc.impl_info_str()).find("ref") != std::string::npos; };
        if (made->packed && std::any_of(made->products, made->products + 2, [&](const auto& each) { return std::any_of(each.begin(), each.end(), reference); }))
            made->packed = false;
        if (!made->packed) {
            if (!plainWeights_) plainWeights_ = unpacked(false);
            makeAll(false);
        }
        return made;
    });
}

void PackedMatmul::runTile(const Plan& plan, const Tile& tile, int64_t index) const {
    const auto slices = static_cast<int64_t>(slices_.size());
    const int64_t block = index / slices;
    const auto sliceIndex = static_cast<std::size_t>(index % slices);
    const Slice& slice = slices_[sliceIndex];
    const Product& p = plan.products[block == plan.blocks - 1][slice.shape];
    const int64_t firstRow = block * plan.blockRows, rows = p.desc.dst_desc().dims()[0];
    const Part& part = parts_[static_cast<std::size_t>(slice.part)];
    const int64_t at = firstRow * part.width + slice.first - part.first;
    // A tile of every column of a plain output writes its rows in place.
    const bool inPlace = slices == 1 && tile.layouts == nullptr;
    float* dst = inPlace ? tile.outs[0] + at : scratch(4, static_cast<std::size_t>(rows * slice.width));
    const float* plain = plan.packed ? nullptr : static_cast<const float*>(plainWeights_.get_data_handle()) + slice.first;
    OneDnnArguments arguments;
    arguments.add(DNNL_ARG_SRC, OneDnn::wrap(p.desc.src_desc(), tile.x + (source_ == Source::columns ? firstRow : firstRow * k_)));
    arguments.add(DNNL_ARG_WEIGHTS, plan.packed ? packedSlices_->slices()[sliceIndex] : OneDnn::wrap(p.desc.weights_desc(), plain));
    arguments.add(DNNL_ARG_DST, OneDnn::wrap(p.desc.dst_desc(), dst));
    if (!biasValues_.empty()) arguments.add(DNNL_ARG_BIAS, OneDnn::wrap(p.desc.bias_desc(), biasValues_.data() + slice.first));
    if (hasResidual_ && afterTile_.empty()) {
        const auto add = std::find_if(inTile_.begin(), inTile_.end(), [](const FusedOp& op) { return op.type == "add"; }) - inTile_.begin();
        arguments.add(DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(add)) | DNNL_ARG_SRC_1, OneDnn::wrap(p.desc.dst_desc(), tile.residual + at));
    }
    p.execute(arguments);
    if (inPlace) return;
    if (tile.layouts == nullptr) return finishTile(dst, rows, slice, tile, at);
    writePart(dst, slice.width, rows, slice.width, firstRow, slice.first - part.first, tile.layouts[slice.part], tile.outs[slice.part]);
}

void PackedMatmul::writePart(const float* block, int64_t stride, int64_t rows, int64_t width, int64_t firstRow, int64_t first, const PartLayout& layout,
                             float* out) {
    // Runs of columns within one group, copied row by row, or column by column when the
    // layout puts a column's rows side by side.
    for (int64_t c = 0; c < width;) {
        const int64_t column = first + c, within = column % layout.groupWidth, run = std::min(width - c, layout.groupWidth - within);
        float* to = out + firstRow * layout.rowStride + column / layout.groupWidth * layout.groupStride + within * layout.elementStride;
        if (layout.elementStride == 1) {
            for (int64_t r = 0; r < rows; ++r) std::copy_n(block + r * stride + c, run, to + r * layout.rowStride);
        } else {
            for (int64_t i = 0; i < run; ++i)
                for (int64_t r = 0; r < rows; ++r) to[i * layout.elementStride + r * layout.rowStride] = block[r * stride + c + i];
        }
        c += run;
    }
}

void PackedMatmul::finishTile(const float* block, int64_t rows, const Slice& slice, const Tile& tile, int64_t at) const {
    const bool adds = !afterTile_.empty();  // the ops after the tile start with the residual add
    const int64_t stride = parts_[static_cast<std::size_t>(slice.part)].width;
    for (int64_t r = 0; r < rows; ++r) {
        const float* from = block + r * slice.width;
        float* to = tile.outs[slice.part] + at + r * stride;
        if (adds) {
            const float* residual = tile.residual + at + r * stride;
            for (int64_t c = 0; c < slice.width; ++c) to[c] = from[c] + residual[c];
        } else {
            std::copy(from, from + slice.width, to);
        }
        for (std::size_t op = 1; op < afterTile_.size(); ++op) applyActivation(afterTile_[op], to, slice.width);
    }
}

void PackedMatmul::run(const float* x, int64_t m, float* out, const float* residual, const SoftmaxBest::Gathering* best) const {
    if (m == 0) return;
    if (m <= RowProduct::kMostRows && source_ == Source::rows) {
        std::call_once(fewRowsMade_, [this] { makeFewRows(); });
        return fewRows_->run(x, m, out, residual, best);
    }
    runTiles(Tile{x, &out, residual, nullptr}, m);
    if (best != nullptr)
        parallelRange(m, n_ * 16, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r) best->gather(out + r * n_, r, 0, n_);
        });
}

void PackedMatmul::runParts(const float* x, int64_t m, float* const* outs, const PartLayout* layouts) const {
    if (m == 0) return;
    if (layouts == nullptr) {
        if (parts_.size() == 1) return run(x, m, outs[0], nullptr);
        layouts = plainLayouts_.data();
    }
    if (m <= RowProduct::kMostRows && source_ == Source::rows) {
        float* whole = scratch(4, static_cast<std::size_t>(m * n_));
        run(x, m, whole, nullptr);
        for (std::size_t part = 0; part < parts_.size(); ++part) writePart(whole + parts_[part].first, n_, m, parts_[part].width, 0, 0, layouts[part], outs[part]);
        return;
    }
    runTiles(Tile{x, outs, nullptr, layouts}, m);
}

void PackedMatmul::runTiles(const Tile& tile, int64_t m) const {
    const auto planned = plan(m);
    const int64_t tiles = planned->blocks * static_cast<int64_t>(slices_.size());
    parallelRange(tiles, planned->blockRows * slices_.front().width * k_, [&](int64_t first, int64_t last) {
        for (int64_t index = first; index < last; ++index) runTile(*planned, tile, index);
    });
}

}  // namespace coreml
