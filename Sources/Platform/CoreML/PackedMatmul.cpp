#include "Platform/CoreML/PackedMatmul.hpp"

#include "Platform/CoreML/OneDnn.hpp"

#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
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

// The columns packed weights keep together (0 where the layout is not one of blocks).
int64_t columnBlock(const dnnl::memory::desc& packed) {
    const dnnl_memory_desc_t& data = packed.data;
    if (data.format_kind != dnnl_blocked || data.ndims != 2 || data.extra.flags != 0) return 0;
    int64_t block = 1;
    for (int i = 0; i < data.format_desc.blocking.inner_nblks; ++i)
        if (data.format_desc.blocking.inner_idxs[i] == 1) block *= data.format_desc.blocking.inner_blks[i];
    return block;
}

// `width` columns of packed weights from `column` on, as a layout of their own, and where they
// start in floats: where the packing keeps blocks of columns apart and `column` starts one, a
// run of a slice's columns is read where it lies.
struct PackedColumns {
    int64_t offset;
    dnnl::memory::desc desc;
};
std::optional<PackedColumns> packedColumns(const dnnl::memory::desc& packed, int64_t column, int64_t width) {
    const int64_t block = columnBlock(packed);
    if (block == 0 || column % block != 0) return std::nullopt;
    dnnl_memory_desc_t data = packed.data;
    data.dims[1] = width;
    data.padded_dims[1] = (width + block - 1) / block * block;
    return PackedColumns{column / block * data.format_desc.blocking.strides[1], dnnl::memory::desc(data)};
}

// The time of a product's tiles on a team, in multiply-adds per element of K: rounds of the team
// over tiles of `rows` by `width`. A tile also reads its weights, most from memory (fp32 streams
// at about 10 GB/s a core while all eight read, as slow as multiplying each weight by 32 rows at
// 170 GFLOPS), and its rows of x from the shared cache (each as slow as about 11 columns).
constexpr int64_t kWeightReadRows = 32, kRowReadColumns = 11;
// Today's cut stays unless another is at least a twentieth faster.
constexpr int64_t kLeastGain = 20;
int64_t tilesTime(int64_t tiles, int64_t threads, int64_t rows, int64_t width) {
    return (tiles + threads - 1) / threads * (rows * width + kWeightReadRows * width + kRowReadColumns * rows);
}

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

int64_t PackedMatmul::pieceWidthFor(int64_t rows, int64_t blockRows, const std::vector<int64_t>& sliceWidths, int64_t columnBlock, int64_t threads) {
    const int64_t widest = *std::max_element(sliceWidths.begin(), sliceWidths.end());
    const auto slices = static_cast<int64_t>(sliceWidths.size());
    const int64_t today = tilesTime((rows + blockRows - 1) / blockRows * slices, threads, blockRows, widest);
    int64_t best = 0, bestTime = today - today / kLeastGain;
    // The widest pieces first: of cuts alike, the one of fewer tiles.
    for (int64_t width = columnBlock > 0 ? widest / columnBlock * columnBlock : 0; width > 0; width -= columnBlock) {
        int64_t pieces = 0;
        for (const int64_t each : sliceWidths) pieces += (each + width - 1) / width;
        const int64_t time = tilesTime(pieces, threads, rows, width);
        if (time < bestTime) best = width, bestTime = time;
    }
    return best;
}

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

void PackedMatmul::addSlice(int64_t first, int64_t width, int64_t part) { slices_.push_back(Slice{first, width, part}); }

PackedMatmul::Product PackedMatmul::product(int64_t m, int64_t rows, const Piece& piece, bool packed) const {
    const Slice& slice = slices_[piece.slice];
    Product made;
    made.desc = describe(m, rows, piece.width,
                         packed ? packedColumns(packedSlices_->slices()[piece.slice].get_desc(), piece.first - slice.first, piece.width)->desc
                                : columnsDesc(k_, n_, piece.width, false));
    made.primitive = dnnl::matmul(made.desc);
    return made;
}

bool PackedMatmul::makeProducts(Plan& plan, int64_t m, int64_t pieceWidth, bool packed) const {
    plan.pieces.clear();
    plan.shapes.clear();
    // Pieces share a product where their weights share a layout: in a plain packing the same
    // width lies at another row stride in a slice of another width.
    std::vector<dnnl::memory::desc> shapeWeights;
    for (std::size_t index = 0; index < slices_.size(); ++index) {
        const Slice& slice = slices_[index];
        const int64_t width = pieceWidth > 0 ? std::min(pieceWidth, slice.width) : slice.width;
        for (int64_t column = 0; column < slice.width; column += width) {
            Piece piece{index, slice.first + column, std::min(width, slice.width - column), 0, 0};
            dnnl::memory::desc weights = columnsDesc(k_, n_, piece.width, false);
            if (packed) {
                const auto columns = packedColumns(packedSlices_->slices()[index].get_desc(), column, piece.width);
                if (!columns) return false;
                piece.offset = columns->offset;
                weights = columns->desc;
            }
            piece.shape = static_cast<std::size_t>(std::find(shapeWeights.begin(), shapeWeights.end(), weights) - shapeWeights.begin());
            if (piece.shape == plan.shapes.size()) {
                plan.shapes.push_back(plan.pieces.size());
                shapeWeights.push_back(weights);
            }
            plan.pieces.push_back(piece);
        }
    }
    const int64_t lastRows = m - (plan.blocks - 1) * plan.blockRows;
    const ThreadBudget::OneThread alone;
    try {
        for (int lastBlock = 0; lastBlock < 2; ++lastBlock) {
            plan.products[lastBlock].clear();
            for (const std::size_t first : plan.shapes) plan.products[lastBlock].push_back(product(m, lastBlock ? lastRows : plan.blockRows, plan.pieces[first], packed));
        }
    } catch (const dnnl::error&) {
        if (packed) return false;
        throw;
    }
    plan.packed = packed;
    // A packed layout oneDNN serves only on its reference kernel is slower than the plain one.
    const auto reference = [](const Product& p) { return std::string(p.desc.impl_info_str()).find("ref") != std::string::npos; };
    return !packed || std::none_of(plan.products, plan.products + 2, [&](const auto& each) { return std::any_of(each.begin(), each.end(), reference); });
}

std::shared_ptr<const PackedMatmul::Plan> PackedMatmul::plan(int64_t m) const {
    const int64_t threads = loopThreads();
    return plans_.get({m, threads}, [&] {
        auto made = std::make_shared<Plan>();
        const int64_t blockRows = source_ == Source::columns ? m : roundedBlockRowsFor(m, static_cast<int64_t>(slices_.size()));
        const auto cut = [&](int64_t rows) {
            made->blockRows = rows;
            made->blocks = (m + rows - 1) / rows;
        };
        // Pieces of slices write blocks of their own: not where oneDNN adds the residual in place.
        int64_t pieceWidth = 0;
        if (source_ != Source::columns && !(hasResidual_ && afterTile_.empty())) {
            std::vector<int64_t> widths;
            for (const Slice& slice : slices_) widths.push_back(slice.width);
            pieceWidth = pieceWidthFor(m, blockRows, widths, columnBlock(packedSlices_->slices().front().get_desc()), threads);
        }
        // Few rows by many weights: one block of rows, so that each weight is read once.
        if (pieceWidth > 0) {
            cut(m);
            if (makeProducts(*made, m, pieceWidth, true)) return made;
        }
        cut(blockRows);
        if (makeProducts(*made, m, 0, true)) return made;
        if (!plainWeights_) plainWeights_ = unpacked(false);
        makeProducts(*made, m, 0, false);
        return made;
    });
}

void PackedMatmul::runTile(const Plan& plan, const Tile& tile, int64_t index) const {
    const auto pieces = static_cast<int64_t>(plan.pieces.size());
    const int64_t block = index / pieces;
    const Piece& piece = plan.pieces[static_cast<std::size_t>(index % pieces)];
    const Slice& slice = slices_[piece.slice];
    const Product& p = plan.products[block == plan.blocks - 1][piece.shape];
    const int64_t firstRow = block * plan.blockRows, rows = p.desc.dst_desc().dims()[0];
    const Part& part = parts_[static_cast<std::size_t>(slice.part)];
    const int64_t at = firstRow * part.width + piece.first - part.first;
    // A tile of every column of a plain output writes its rows in place.
    const bool inPlace = pieces == 1 && tile.layouts == nullptr;
    float* dst = inPlace ? tile.outs[0] + at : scratch(4, static_cast<std::size_t>(rows * piece.width));
    const dnnl::memory& packed = packedSlices_->slices()[piece.slice];
    OneDnnArguments arguments;
    arguments.add(DNNL_ARG_SRC, OneDnn::wrap(p.desc.src_desc(), tile.x + (source_ == Source::columns ? firstRow : firstRow * k_)));
    if (!plan.packed) arguments.add(DNNL_ARG_WEIGHTS, OneDnn::wrap(p.desc.weights_desc(), static_cast<const float*>(plainWeights_.get_data_handle()) + piece.first));
    else if (piece.width == slice.width) arguments.add(DNNL_ARG_WEIGHTS, packed);
    else arguments.add(DNNL_ARG_WEIGHTS, OneDnn::wrap(p.desc.weights_desc(), static_cast<const float*>(packed.get_data_handle()) + piece.offset));
    arguments.add(DNNL_ARG_DST, OneDnn::wrap(p.desc.dst_desc(), dst));
    if (!biasValues_.empty()) arguments.add(DNNL_ARG_BIAS, OneDnn::wrap(p.desc.bias_desc(), biasValues_.data() + piece.first));
    if (hasResidual_ && afterTile_.empty()) {
        const auto add = std::find_if(inTile_.begin(), inTile_.end(), [](const FusedOp& op) { return op.type == "add"; }) - inTile_.begin();
        arguments.add(DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(add)) | DNNL_ARG_SRC_1, OneDnn::wrap(p.desc.dst_desc(), tile.residual + at));
    }
    p.execute(arguments);
    if (inPlace) return;
    if (tile.layouts == nullptr) return finishTile(dst, rows, piece, tile, at);
    writePart(dst, piece.width, rows, piece.width, firstRow, piece.first - part.first, tile.layouts[slice.part], tile.outs[slice.part]);
}

void PackedMatmul::writePart(const float* block, int64_t stride, int64_t rows, int64_t width, int64_t firstRow, int64_t first, const PartLayout& layout,
                             float* out) {
    // Runs of columns within one group, copied row by row, or transposed when the layout puts
    // a column's rows side by side (8 by 8 values at a time where they follow one another).
    for (int64_t c = 0; c < width;) {
        const int64_t column = first + c, within = column % layout.groupWidth, run = std::min(width - c, layout.groupWidth - within);
        float* to = out + firstRow * layout.rowStride + column / layout.groupWidth * layout.groupStride + within * layout.elementStride;
        if (layout.elementStride == 1) {
            for (int64_t r = 0; r < rows; ++r) std::copy_n(block + r * stride + c, run, to + r * layout.rowStride);
        } else if (layout.rowStride == 1) {
            VectorMath::transpose(block + c, stride, rows, run, to, layout.elementStride);
        } else {
            for (int64_t i = 0; i < run; ++i)
                for (int64_t r = 0; r < rows; ++r) to[i * layout.elementStride + r * layout.rowStride] = block[r * stride + c + i];
        }
        c += run;
    }
}

void PackedMatmul::finishTile(const float* block, int64_t rows, const Piece& piece, const Tile& tile, int64_t at) const {
    const bool adds = !afterTile_.empty();  // the ops after the tile start with the residual add
    const auto part = static_cast<std::size_t>(slices_[piece.slice].part);
    const int64_t stride = parts_[part].width;
    for (int64_t r = 0; r < rows; ++r) {
        const float* from = block + r * piece.width;
        float* to = tile.outs[part] + at + r * stride;
        if (adds) {
            const float* residual = tile.residual + at + r * stride;
#pragma omp simd
            for (int64_t c = 0; c < piece.width; ++c) to[c] = from[c] + residual[c];
        } else {
            std::copy(from, from + piece.width, to);
        }
        for (std::size_t op = 1; op < afterTile_.size(); ++op) applyActivation(afterTile_[op], to, piece.width);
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

int64_t PackedMatmul::tilesFor(int64_t m) const { return plan(m)->tiles(); }

void PackedMatmul::runTiles(const Tile& tile, int64_t m) const {
    const auto planned = plan(m);
    parallelRange(planned->tiles(), planned->blockRows * planned->pieces.front().width * k_, [&](int64_t first, int64_t last) {
        for (int64_t index = first; index < last; ++index) runTile(*planned, tile, index);
    });
}

}  // namespace coreml
