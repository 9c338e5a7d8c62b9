/*
 * Implements CPU kernels for the indexing ops (the gather and scatter families, topk, argsort,
 * cumsum, band_part and one_hot) and registers them by op name. Each gather, scatter and
 * scatter_nd variant reads its indices through an IndexCheck built from the same op context, which
 * wraps negative values and reports anything out of range through that context. For gather and
 * topk, a prepare function may swap in a PreparedKernel: an fp16 copy of a constant table, or a
 * single-best search over a window that can also report the softmax probability. The three scatter
 * ops share scatterInto, which copies `data` to the output and hands each op's visitor a callback
 * that combines one update into one target offset. Gather, gather_nd and scatter copy elements as
 * raw 4-byte words, so they rely on 4-byte element types.
 */
#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/Kernels.hpp"
#include "Platform/CoreML/SoftmaxBest.hpp"
#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace coreml {

namespace {

// Reads indices into dimensions: a negative one counts from the end unless validate_indices
// (from iOS17) asks for it to be rejected; out of range is always an error.
class IndexCheck {
public:
    // validate_ is read once here; its default of false lets negative indices wrap.
    explicit IndexCheck(const OpContext& c) : c_(c), validate_(c.boolean("validate_indices", false)) {}

    // Element k of `indices`, whatever its element type: a float that is no index (NaN, beyond
    // any dimension) is refused before it is converted.
    int64_t operator()(const Tensor& indices, int64_t k, int64_t size) const {
        const double index = indices.number(k);
        // The negated comparison also refuses NaN, because every comparison with NaN is false. The
        // bounds stay below the int64 limit of about 9.22e18, so the cast that follows stays
        // defined.
        if (!(index > -9.0e18 && index < 9.0e18)) c_.fail("index " + std::to_string(index) + " out of range for dimension " + std::to_string(size));
        // The cast truncates toward zero: 3.7 becomes 3 and -0.5 becomes 0.
        return (*this)(static_cast<int64_t>(index), size);
    }

    int64_t operator()(int64_t index, int64_t size) const {
        if (validate_ && index < 0) c_.fail("negative index " + std::to_string(index));
        // With size 5, index -1 wraps to 4, while -6 wraps to -1 and is then reported as out of
        // range.
        const int64_t i = index < 0 ? index + size : index;
        if (i < 0 || i >= size) c_.fail("index " + std::to_string(index) + " out of range for dimension " + std::to_string(size));
        return i;
    }

private:
    // Held by reference, so an IndexCheck must not outlive the context it was built from.
    const OpContext& c_;
    bool validate_;
};

void gatherOp(OpContext& c) {
    const IndexCheck checked(c);
    const Tensor& x = c.in("x");
    const Tensor& indices = c.in("indices");
    const int64_t axis = c.axis(c.integer("axis", 0), x.rank());
    const int64_t batchDims = c.integer("batch_dims", 0);
    // Batch dimensions must come before the gathered axis in x and must also exist in indices.
    if (batchDims < 0 || batchDims > axis || batchDims > indices.rank()) c.fail("invalid batch_dims");
    for (int64_t d = 0; d < batchDims; ++d)
        if (x.shape[static_cast<std::size_t>(d)] != indices.shape[static_cast<std::size_t>(d)]) c.fail("batch dimensions differ");
    // The output shape is x's dims before the axis, then indices' non-batch dims, then x's dims
    // after the axis. For example, x [2,5,3] with axis 1 and indices [4] gives [2,4,3].
    Shape shape(x.shape.begin(), x.shape.begin() + axis);
    shape.insert(shape.end(), indices.shape.begin() + batchDims, indices.shape.end());
    shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
    Tensor& out = c.out(0, x.dtype, shape);
    // x is viewed as [batch, pre, dim, inner], so element (b, p, i, e) sits at
    // ((b*pre+p)*dim+i)*inner+e.
    const int64_t batch = product(x.shape, 0, batchDims);
    const int64_t pre = product(x.shape, batchDims, axis);
    const int64_t dim = x.shape[static_cast<std::size_t>(axis)];
    const int64_t inner = product(x.shape, axis + 1, x.rank());
    const int64_t perBatch = product(indices.shape, batchDims, indices.rank());
    // Elements are moved as 4-byte words whatever the dtype, so float and int32 share this path.
    const auto* src = static_cast<const uint32_t*>(x.data);
    auto* dst = static_cast<uint32_t*>(out.data);
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t p = 0; p < pre; ++p)
            for (int64_t j = 0; j < perBatch; ++j) {
                // Indices are read flat as b*perBatch+j, so every p in a batch reuses the same
                // block of indices. dst advances sequentially because the b, p, j loop order
                // matches the output layout. With x [2,5,3], axis 1 and indices [4], an index of 2
                // at j copies 3 words from src + (p*5+2)*3.
                const int64_t i = checked(indices, b * perBatch + j, dim);
                std::memcpy(dst, src + ((b * pre + p) * dim + i) * inner, static_cast<std::size_t>(inner) * 4);
                dst += inner;
            }
}

// A lookup of rows in a constant table of fp16 values (an embedding), kept as fp16: half the
// memory, and half the bytes a decoding step reads for its row.
class HalfTableGather final : public PreparedKernel {
public:
    // rowLength_ is the product of all dims after the first; a [32000,512] table has rows of 512.
    explicit HalfTableGather(const Tensor& table) : shape_(table.shape), rowLength_(product(table.shape, 1, table.rank())) {
        halves_.resize(static_cast<std::size_t>(table.count()));
        // The conversion happens once, at preparation. prepareGather builds this kernel only after
        // allHalfValues accepts the table.
        floatToHalf(table.f(), halves_.data(), halves_.size());
    }

    void run(OpContext& c) const override {
        const IndexCheck checked(c);
        const Tensor& indices = c.in("indices");
        Shape shape = indices.shape;
        // The output shape is the indices shape followed by the table's dims after the first.
        shape.insert(shape.end(), shape_.begin() + 1, shape_.end());
        Tensor& out = c.out(0, DType::float32, shape);
        for (int64_t j = 0; j < indices.count(); ++j) {
            const int64_t row = checked(indices, j, shape_.front());
            // Row `row` is widened back to float32 into output slot j; rows are rowLength_ apart
            // in both buffers.
            halfToFloat(halves_.data() + row * rowLength_, out.f() + j * rowLength_, static_cast<std::size_t>(rowLength_));
        }
    }

    // Reports x as held by this kernel, which keeps its own fp16 copy of the table.
    std::vector<std::string_view> ownedArguments() const override { return {"x"}; }

private:
    Shape shape_;
    int64_t rowLength_;
    std::vector<uint16_t> halves_;
};

std::unique_ptr<PreparedKernel> prepareGather(OpContext& c) {
    const Tensor* table = c.known("x");
    // This specializes only when x is a known float table of rank ≥ 1 and indices vary at run
    // time. Returning nullptr leaves the generic gatherOp in place.
    if (table == nullptr || !table->isFloat() || table->rank() < 1 || c.known("indices") != nullptr) return nullptr;
    // An axis or batch_dims that is present but unknown at preparation cannot be checked, so the
    // generic path is kept.
    for (const char* name : {"axis", "batch_dims"})
        if (c.has(name) && c.known(name) == nullptr) return nullptr;
    // Only a plain row lookup qualifies: the axis, after c.axis, must be 0 and there must be no
    // batch dims.
    if (c.axis(c.integer("axis", 0), table->rank()) != 0 || c.integer("batch_dims", 0) != 0) return nullptr;
    if (!allHalfValues(table->f(), static_cast<std::size_t>(table->count()))) return nullptr;
    return std::make_unique<HalfTableGather>(*table);
}

// Calls f(outIndex, sourceOffset-with-axis-removed, axisCoordinate) for each element of `shape`.
template <typename F>
void forEachAlongAxis(const Shape& shape, const Shape& source, int64_t axis, F f) {
    // The strides come from `source`, not `shape`. The index shape may be smaller than x off the
    // axis, so coordinates decoded from `shape` are placed into source's layout.
    const auto strides = contiguousStrides(source);
    const int64_t n = shapeCount(shape);
    for (int64_t k = 0; k < n; ++k) {
        int64_t rest = k, offset = 0, coordinate = 0;
        // Decodes k row-major, from the last dim to the first. With shape [2,3], source [4,5],
        // axis 1 and k=4: at d=1, i=1 becomes the coordinate; at d=0, i=1 adds 5. The call is f(4,
        // 5, 1).
        for (std::size_t d = shape.size(); d-- > 0;) {
            const int64_t i = rest % shape[d];
            rest /= shape[d];
            if (static_cast<int64_t>(d) == axis) coordinate = i;
            else offset += i * strides[d];
        }
        f(k, offset, coordinate);
    }
}

void gatherAlongAxisOp(OpContext& c) {
    const IndexCheck checked(c);
    const Tensor& x = c.in("x");
    const Tensor& indices = c.in("indices");
    const int64_t axis = c.axis(c.integer("axis", 0), x.rank());
    // Off the axis, indices may only be smaller than x, so each decoded offset stays inside x.
    if (indices.rank() != x.rank()) c.fail("indices must have the rank of x");
    for (int64_t d = 0; d < x.rank(); ++d)
        if (d != axis && indices.shape[static_cast<std::size_t>(d)] > x.shape[static_cast<std::size_t>(d)]) c.fail("indices larger than x off the axis");
    Tensor& out = c.out(0, x.dtype, indices.shape);
    const int64_t dim = x.shape[static_cast<std::size_t>(axis)];
    // The distance in x between neighbours along the axis.
    const int64_t stride = contiguousStrides(x.shape)[static_cast<std::size_t>(axis)];
    const auto* src = static_cast<const uint32_t*>(x.data);
    auto* dst = static_cast<uint32_t*>(out.data);
    forEachAlongAxis(indices.shape, x.shape, axis, [&](int64_t k, int64_t offset, int64_t) {
        // The output has the indices' contiguous shape, so it is written at k, and the source is
        // the axis-free offset plus the checked index times the axis stride.
        dst[k] = src[offset + checked(indices, k, dim) * stride];
    });
}

// TF gather_nd: the last dimension of `indices` addresses a slice of x; the first batch_dims
// dimensions (from iOS16) pair each block of indices with its own block of x.
void gatherNdOp(OpContext& c) {
    const IndexCheck checked(c);
    const Tensor& x = c.in("x");
    const Tensor& indices = c.in("indices");
    const int64_t batchDims = c.integer("batch_dims", 0);
    // Indices are then read directly through i(), so float index tensors are refused here.
    if (indices.rank() < 1 || indices.isFloat()) c.fail("indices must be an integer tensor of rank >= 1");
    const int64_t depth = indices.shape.back();
    // batchDims < rank leaves the last dim free as the index depth, and the batch and depth dims
    // together must fit in x.
    if (batchDims < 0 || batchDims >= indices.rank() || batchDims + depth > x.rank())
        c.fail("batch_dims " + std::to_string(batchDims) + " and index depth " + std::to_string(depth) + " do not fit x " + shapeText(x.shape));
    for (int64_t d = 0; d < batchDims; ++d)
        if (x.shape[static_cast<std::size_t>(d)] != indices.shape[static_cast<std::size_t>(d)]) c.fail("batch dimensions differ");
    // With x [4,5,6], indices [3,2] and no batch dims, depth is 2 and the output is [3,6].
    Shape shape(indices.shape.begin(), indices.shape.end() - 1);
    shape.insert(shape.end(), x.shape.begin() + batchDims + depth, x.shape.end());
    Tensor& out = c.out(0, x.dtype, shape);
    const auto strides = contiguousStrides(x.shape);
    const int64_t inner = product(x.shape, batchDims + depth, x.rank());
    // The number of elements in one batch block of x, used to jump to the block of row r.
    const int64_t batchStride = product(x.shape, batchDims, x.rank());
    // The number of index tuples. The max only guards against dividing by zero; with depth 0 the
    // count is already 0.
    const int64_t rows = indices.count() / std::max<int64_t>(depth, 1);
    const int64_t rowsPerBatch = product(indices.shape, batchDims, indices.rank() - 1);
    for (int64_t r = 0; r < rows; ++r) {
        // Row r belongs to batch r / rowsPerBatch; with indices [2,3,1] and batch_dims 1, rows
        // 3..5 fall in batch 1.
        int64_t offset = r / std::max<int64_t>(rowsPerBatch, 1) * batchStride;
        for (int64_t d = 0; d < depth; ++d) {
            const auto axis = static_cast<std::size_t>(batchDims + d);
            // Each component is checked against the x dimension it addresses, then scaled by that
            // dimension's stride.
            offset += checked(indices.i()[r * depth + d], x.shape[axis]) * strides[axis];
        }
        // Copies the `inner` contiguous trailing elements of the addressed slice as 4-byte words.
        std::memcpy(static_cast<uint32_t*>(out.data) + r * inner, static_cast<const uint32_t*>(x.data) + offset, static_cast<std::size_t>(inner) * 4);
    }
}

using Combine = float (*)(float, float);

// The captureless lambdas convert to plain function pointers, so Combine needs no allocation.
Combine combineFor(const OpContext& c) {
    const std::string mode = c.string("mode", "add");
    if (mode == "update") return [](float, float u) { return u; };
    if (mode == "add") return [](float a, float u) { return a + u; };
    if (mode == "sub") return [](float a, float u) { return a - u; };
    if (mode == "mul") return [](float a, float u) { return a * u; };
    if (mode == "div") return [](float a, float u) { return a / u; };
    if (mode == "max") return [](float a, float u) { return std::max(a, u); };
    if (mode == "min") return [](float a, float u) { return std::min(a, u); };
    c.fail("unknown scatter mode '" + mode + "'");
}

// Scatter into a float or integer copy of `data`.
template <typename F>
void scatterInto(OpContext& c, F visit) {
    const Tensor& data = c.in("data");
    const Tensor& updates = c.in("updates");
    // The mode is resolved before the output is allocated, so an unknown mode fails before
    // anything is written.
    const Combine combine = combineFor(c);
    Tensor& out = c.out(0, data.dtype, data.shape);
    // The output starts as a copy of data; targets that are never visited keep their original
    // values.
    std::memcpy(out.data, data.data, static_cast<std::size_t>(data.count()) * 4);
    visit(data, updates, [&](int64_t target, int64_t source) {
        // Updates apply in visitor order, so duplicate targets compound: "add" sums them and
        // "update" keeps the last one. Integer outputs are combined in float and saturated back
        // into int32.
        if (out.isFloat()) out.f()[target] = combine(out.f()[target], static_cast<float>(updates.number(source)));
        else out.i()[target] = saturateToInt32(combine(static_cast<float>(out.i()[target]), static_cast<float>(updates.number(source))));
    });
}

void scatterOp(OpContext& c) {
    const IndexCheck checked(c);
    scatterInto(c, [&](const Tensor& data, const Tensor& updates, auto apply) {
        const Tensor& indices = c.in("indices");
        const int64_t axis = c.axis(c.integer("axis", 0), data.rank());
        const int64_t outer = product(data.shape, 0, axis);
        const int64_t dim = data.shape[static_cast<std::size_t>(axis)];
        const int64_t inner = product(data.shape, axis + 1, data.rank());
        const int64_t count = indices.count();
        // updates must hold [outer, indices.count(), inner] elements; indices are read flat,
        // whatever their shape.
        if (updates.count() != outer * count * inner) c.fail("updates shape does not match data and indices");
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t j = 0; j < count; ++j) {
                const int64_t i = checked(indices, j, dim);
                // With data [2,4], axis 1 and indices [3,0], update (o, j) lands on column
                // indices[j] of row o.
                for (int64_t k = 0; k < inner; ++k) apply((o * dim + i) * inner + k, (o * count + j) * inner + k);
            }
    });
}

void scatterAlongAxisOp(OpContext& c) {
    const IndexCheck checked(c);
    scatterInto(c, [&](const Tensor& data, const Tensor& updates, auto apply) {
        const Tensor& indices = c.in("indices");
        const int64_t axis = c.axis(c.integer("axis", 0), data.rank());
        // Because the shapes are equal, position k addresses both the index and its update.
        if (indices.shape != updates.shape || indices.rank() != data.rank()) c.fail("indices and updates must share a shape of the data's rank");
        const int64_t dim = data.shape[static_cast<std::size_t>(axis)];
        const int64_t stride = contiguousStrides(data.shape)[static_cast<std::size_t>(axis)];
        forEachAlongAxis(indices.shape, data.shape, axis, [&](int64_t k, int64_t offset, int64_t) {
            apply(offset + checked(indices, k, dim) * stride, k);
        });
    });
}

// Updates whole slices of `data` addressed by the last dimension of `indices`.
void scatterNdOp(OpContext& c) {
    const IndexCheck checked(c);
    scatterInto(c, [&](const Tensor& data, const Tensor& updates, auto apply) {
        const Tensor& indices = c.in("indices");
        if (indices.rank() < 1 || indices.isFloat()) c.fail("indices must be an integer tensor of rank >= 1");
        const int64_t depth = indices.shape.back();
        // A depth of at least 1 also keeps the row count below from dividing by zero.
        if (depth < 1 || depth > data.rank()) c.fail("index depth " + std::to_string(depth) + " does not fit the data's rank");
        Shape expected(indices.shape.begin(), indices.shape.end() - 1);
        expected.insert(expected.end(), data.shape.begin() + depth, data.shape.end());
        // With data [4,5,6] and indices [3,2], updates must be [3,6]: one slice of 6 per index
        // tuple.
        if (updates.shape != expected) c.fail("updates must have shape " + shapeText(expected) + ", not " + shapeText(updates.shape));
        const auto strides = contiguousStrides(data.shape);
        const int64_t inner = product(data.shape, depth, data.rank());
        const int64_t rows = indices.count() / depth;
        for (int64_t r = 0; r < rows; ++r) {
            int64_t offset = 0;
            for (int64_t d = 0; d < depth; ++d)
                offset += checked(indices.i()[r * depth + d], data.shape[static_cast<std::size_t>(d)]) * strides[static_cast<std::size_t>(d)];
            for (int64_t k = 0; k < inner; ++k) apply(offset + k, r * inner + k);
        }
    });
}

// Visits each line along `axis`: f(base, stride, length).
template <typename F>
void forEachLine(const Shape& shape, int64_t axis, F f) {
    // The shape is viewed as [outer, length, inner]. For shape [2,3,4] and axis 1 there are 8
    // lines; o=1, i=2 starts at base 14 and steps by 4.
    const int64_t outer = product(shape, 0, axis);
    const int64_t length = shape[static_cast<std::size_t>(axis)];
    const int64_t inner = product(shape, axis + 1, static_cast<int64_t>(shape.size()));
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) f(o * length * inner + i, inner, length);
}

// The index of the largest (or, `ascending`, smallest) of `count` values, the first on ties.
int32_t bestIndex(const float* values, int64_t stride, int64_t count, bool ascending) {
    if (stride == 1 && !ascending) return static_cast<int32_t>(VectorMath::argmax(values, count));
    int32_t best = 0;
    // count must be at least 1, because values[0] is read before the loop. The strict comparison
    // keeps the earliest index on ties.
    float bestValue = values[0];
    for (int64_t i = 1; i < count; ++i) {
        const float v = values[i * stride];
        if (ascending ? v < bestValue : v > bestValue) best = static_cast<int32_t>(i), bestValue = v;
    }
    return best;
}

void topkOp(OpContext& c) {
    const Tensor& x = c.in("x");
    const int64_t axis = c.axis(c.integer("axis", -1), x.rank());
    const int64_t dim = x.shape[static_cast<std::size_t>(axis)];
    int64_t k = c.integer("k", 1);
    // k = -1 asks for the whole axis, sorted.
    if (k == -1) k = dim;
    if (k < 0 || k > dim) c.fail("k " + std::to_string(k) + " out of range for dimension " + std::to_string(dim));
    const bool ascending = c.boolean("ascending", false);
    Shape shape = x.shape;
    shape[static_cast<std::size_t>(axis)] = k;
    Tensor& values = c.out(0, x.dtype, shape);
    Tensor* indices = c.outputCount() > 1 ? &c.out(1, DType::int32, shape) : nullptr;
    // The decoding loop asks for the single best of thousands of logits: one pass finds it.
    const bool single = k == 1 && x.isFloat();
    // One order buffer is reused for every line; it needs only one slot on the single path.
    std::vector<int32_t> order(static_cast<std::size_t>(single ? 1 : dim));
    // Output strides after the axis equal the input's, since only the axis length changes.
    const int64_t innerOut = product(shape, axis + 1, static_cast<int64_t>(shape.size()));
    // forEachLine visits o-major, then inner, so this counter equals o*innerOut + inner, which is
    // split apart again below.
    int64_t line = 0;
    forEachLine(x.shape, axis, [&](int64_t base, int64_t stride, int64_t) {
        auto value = [&](int32_t i) { return x.number(base + i * stride); };
        auto better = [&](int32_t a, int32_t b) {
            const double va = value(a), vb = value(b);
            // Comparing in double covers both dtypes. Ties fall to the lower index, which keeps
            // partial_sort's unstable result deterministic.
            if (va != vb) return ascending ? va < vb : va > vb;
            return a < b;
        };
        if (single) {
            order[0] = bestIndex(x.f() + base, stride, dim, ascending);
        } else {
            std::iota(order.begin(), order.end(), 0);
            std::partial_sort(order.begin(), order.begin() + k, order.end(), better);
        }
        const int64_t outer = line / innerOut;
        const int64_t inner = line % innerOut;
        for (int64_t j = 0; j < k; ++j) {
            // The output has k along the axis, so the j-th best of line (outer, inner) goes to
            // (outer*k + j)*innerOut + inner.
            const int64_t at = (outer * k + j) * innerOut + inner;
            const int32_t i = order[static_cast<std::size_t>(j)];
            if (values.isFloat()) values.f()[at] = x.f()[base + i * stride];
            else values.i()[at] = x.i()[base + i * stride];
            if (indices) indices->i()[at] = i;
        }
        ++line;
    });
}

// topk with k = 1 along the last axis after the rewrite stage folded the ops before it in:
// `softmax` (the best value's index and its probability 1 / sum(exp(x - best)), with no
// probabilities written) and `slice` (a window [begin, end) of the last axis, the other axes
// whole, read in place). Indices count from the window's start.
class TopOne final : public PreparedKernel {
public:
    TopOne(bool softmax, int64_t begin, int64_t end) : softmax_(softmax), begin_(begin), end_(end) {}

    void run(OpContext& c) const override {
        const Tensor& x = c.in("x");
        if ((softmax_ && !x.isFloat()) || x.rank() < 1) c.fail("needs float values with a last axis");
        const int64_t stride = x.shape.back();
        // A negative end_ ignores begin_ as well, so the window is the whole last axis. With begin
        // 10 and end 20, the reported index 3 means element 13.
        const int64_t begin = end_ < 0 ? 0 : begin_, end = end_ < 0 ? stride : end_;
        // Empty windows and windows past the axis end are refused.
        if (end > stride || end <= begin)
            c.fail("the window [" + std::to_string(begin) + ", " + std::to_string(end) + ") does not fit a last axis of " + std::to_string(stride));
        Shape shape = x.shape;
        // The last axis collapses to 1, so values.count() is the number of lines.
        shape.back() = 1;
        Tensor& values = c.out(0, softmax_ ? DType::float32 : x.dtype, shape);
        Tensor* indices = c.outputCount() > 1 ? &c.out(1, DType::int32, shape) : nullptr;
        for (int64_t line = 0; line < values.count(); ++line) {
            const int64_t first = line * stride + begin;
            int64_t index = 0;
            if (softmax_) {
                // SoftmaxBest gets the start of the whole line plus the window bounds, while the
                // other branches start at `first`.
                const SoftmaxBest::Result best = SoftmaxBest(begin, end).find(x.f() + line * stride);
                index = best.index;
                values.f()[line] = best.probability;
            } else if (x.isFloat()) {
                index = bestIndex(x.f() + first, 1, end - begin, false);
                values.f()[line] = x.f()[first + index];
            } else {
                // max_element returns the first maximum, so ties resolve as in bestIndex.
                index = std::max_element(x.i() + first, x.i() + first + (end - begin)) - (x.i() + first);
                values.i()[line] = x.i()[first + index];
            }
            if (indices) indices->i()[line] = static_cast<int32_t>(index);
        }
    }

private:
    bool softmax_;
    int64_t begin_, end_;  // end_ < 0: the whole axis
};

std::unique_ptr<PreparedKernel> prepareTopk(OpContext& c) {
    bool softmax = false;
    const FusedOp* window = nullptr;
    // At most one softmax and one slice may be fused, in either order. Anything else, or a repeat,
    // falls back to the generic kernel.
    for (const FusedOp& op : c.node().fused) {
        if (op.type == "softmax" && !softmax) softmax = true;
        else if (op.type == "slice" && window == nullptr) window = &op;
        else return nullptr;
    }
    if (!softmax && window == nullptr) return nullptr;
    // With softmax alone, the window is the whole axis (end -1).
    if (window == nullptr) return std::make_unique<TopOne>(true, 0, -1);
    return std::make_unique<TopOne>(softmax, window->begin, window->end);
}

void argsortOp(OpContext& c) {
    const Tensor& x = c.in("x");
    const int64_t axis = c.axis(c.integer("axis", -1), x.rank());
    const bool ascending = c.boolean("ascending", false);
    Tensor& out = c.out(0, DType::int32, x.shape);
    // One buffer sized to the axis is reused for every line.
    std::vector<int32_t> order(static_cast<std::size_t>(x.shape[static_cast<std::size_t>(axis)]));
    forEachLine(x.shape, axis, [&](int64_t base, int64_t stride, int64_t length) {
        std::iota(order.begin(), order.end(), 0);
        // stable_sort keeps equal values in ascending index order; values are compared as double.
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
            const double va = x.number(base + a * stride), vb = x.number(base + b * stride);
            return ascending ? va < vb : va > vb;
        });
        // Position j along the axis receives the index of the j-th ranked element, in x's own
        // layout.
        for (int64_t j = 0; j < length; ++j) out.i()[base + j * stride] = order[static_cast<std::size_t>(j)];
    });
}

void cumsumOp(OpContext& c) {
    const Tensor& x = c.in("x");
    const int64_t axis = c.axis(c.integer("axis", 0), x.rank());
    const bool exclusive = c.boolean("exclusive", false);
    const bool reverse = c.boolean("reverse", false);
    Tensor& out = c.out(0, x.dtype, x.shape);
    forEachLine(x.shape, axis, [&](int64_t base, int64_t stride, int64_t length) {
        // Each line accumulates in double, then narrows to float or saturates to int32.
        double sum = 0;
        for (int64_t j = 0; j < length; ++j) {
            // For x [1,2,3] this gives [1,3,6] inclusive and [0,1,3] exclusive; reversed, it gives
            // [6,5,3] and [5,3,0].
            const int64_t at = base + (reverse ? length - 1 - j : j) * stride;
            const double v = x.number(at);
            // Adding before the write makes the sum inclusive; adding after it, at the loop's end,
            // makes it exclusive.
            if (!exclusive) sum += v;
            if (out.isFloat()) out.f()[at] = static_cast<float>(sum);
            else out.i()[at] = saturateToInt32(sum);
            if (exclusive) sum += v;
        }
    });
}

void bandPartOp(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.rank() < 2) c.fail("needs rank >= 2");
    const int64_t lower = c.integer("lower", -1);
    const int64_t upper = c.integer("upper", -1);
    Tensor& out = c.out(0, x.dtype, x.shape);
    const int64_t rows = x.shape[x.shape.size() - 2];
    const int64_t cols = x.shape.back();
    const int64_t n = x.count();
    for (int64_t k = 0; k < n; ++k) {
        // k is decoded as row m and column col of the trailing matrix; leading dims repeat the
        // same mask.
        const int64_t m = (k / cols) % rows;
        const int64_t col = k % cols;
        // A negative bound keeps everything on its side. lower=0 and upper=-1 keep col ≥ m, the
        // upper triangle with its diagonal.
        const bool keep = (lower < 0 || m - col <= lower) && (upper < 0 || col - m <= upper);
        if (x.isFloat()) out.f()[k] = keep ? x.f()[k] : 0.0f;
        else out.i()[k] = keep ? x.i()[k] : 0;
    }
}

void oneHotOp(OpContext& c) {
    const Tensor& indices = c.in("indices");
    const int64_t depth = c.integer("one_hot_vector_size", 0);
    if (depth < 0) c.fail("negative one_hot_vector_size");
    // The axis is normalized against rank + 1, because the output gains the one-hot dimension.
    const int64_t axis = c.axis(c.integer("axis", -1), indices.rank() + 1);
    const Tensor* on = c.optional("on_value");
    const Tensor* off = c.optional("off_value");
    // The output is float32 if either fill value is float, and int32 otherwise.
    const bool useFloat = (on && on->isFloat()) || (off && off->isFloat());
    Shape shape = indices.shape;
    shape.insert(shape.begin() + axis, depth);
    Tensor& out = c.out(0, useFloat ? DType::float32 : DType::int32, shape);
    // Only the first element of each fill tensor is used; the defaults are 1 and 0.
    const double onValue = on ? on->number(0) : 1, offValue = off ? off->number(0) : 0;
    const int64_t outer = product(indices.shape, 0, axis);
    const int64_t inner = product(indices.shape, axis, indices.rank());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t d = 0; d < depth; ++d)
            for (int64_t i = 0; i < inner; ++i) {
                const int64_t at = (o * depth + d) * inner + i;
                // Indices bypass IndexCheck and are truncated. A value outside [0, depth) matches
                // no d, so its vector is all off values. Indices [1,0] with depth 3 and axis -1
                // give [[0,1,0],[1,0,0]].
                const double v = static_cast<int64_t>(indices.number(o * inner + i)) == d ? onValue : offValue;
                if (useFloat) out.f()[at] = static_cast<float>(v);
                else out.i()[at] = saturateToInt32(v);
            }
}

}  // namespace

// gather and topk pair their generic kernel with a preparer that may return a specialized kernel;
// the other ops register only the generic one.
void addIndexingKernels(KernelTable& t) {
    t["gather"] = {gatherOp, prepareGather};
    t["gather_along_axis"] = gatherAlongAxisOp;
    t["gather_nd"] = gatherNdOp;
    t["scatter"] = scatterOp;
    t["scatter_along_axis"] = scatterAlongAxisOp;
    t["scatter_nd"] = scatterNdOp;
    t["topk"] = {topkOp, prepareTopk};
    t["argsort"] = argsortOp;
    t["cumsum"] = cumsumOp;
    t["band_part"] = bandPartOp;
    t["one_hot"] = oneHotOp;
}

}  // namespace coreml
