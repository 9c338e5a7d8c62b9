/*
 * Kernels for the constexpr_ ops, which rebuild float32 weights, dense or as a mask plus nonzero
 * values, from compressed forms: affine dequantization, casts, lookup tables (one packed palette
 * or one per block), bit masks and blockwise shift-and-scale. Each kernel reads named inputs
 * through OpContext, checks shapes and reports mismatches through c.fail, then allocates outputs
 * with c.out and fills them element by element. The shared helpers packedKey (keys packed into
 * bytes) and blockOffset (which parameter block an element falls in) do the indexing.
 * addConstexprKernels registers every kernel in a KernelTable under its op name.
 */
#include "Platform/CoreML/Kernels.hpp"
#include "Platform/CoreML/TensorOps.hpp"

#include <cmath>

namespace coreml {

namespace {

// Values of a parameter broadcast along `axis` (scalar or one per index of that axis).
float alongAxis(const Tensor& t, int64_t index) { return static_cast<float>(t.number(t.count() == 1 ? 0 : index)); }

// Computes scale[i] * (q - zero[i]), where i is the element's index along `axis`.
void affineDequantizeOp(OpContext& c) {
    const Tensor& q = c.in("quantized_data");
    const Tensor& zero = c.in("zero_point");
    const Tensor& scale = c.in("scale");
    const int64_t axis = c.axis(c.integer("axis", 0), q.rank());
    const int64_t dim = q.shape[static_cast<std::size_t>(axis)];
    for (const Tensor* p : {&zero, &scale})
        if (p->count() != 1 && p->count() != dim) c.fail("zero_point and scale must be scalars or have one value per axis index");
    Tensor& out = c.out(0, DType::float32, q.shape);
    const int64_t inner = product(q.shape, axis + 1, q.rank());
    for (int64_t k = 0; k < q.count(); ++k) {
        // `inner` counts the elements after the axis, so this gives the index along it. For shape
        // [4,3] and axis 0, inner = 3, so k = 7 gives i = (7/3) % 4 = 2.
        const int64_t i = (k / inner) % dim;
        out.f()[k] = alongAxis(scale, i) * (static_cast<float>(q.number(k)) - alongAxis(zero, i));
    }
}

// The output is float32 whatever the source type is.
void castOp(OpContext& c) {
    const Tensor& x = c.in("source_val");
    Tensor& out = c.out(0, DType::float32, x.shape);
    for (int64_t k = 0; k < x.count(); ++k) out.f()[k] = static_cast<float>(x.number(k));
}

// Keys of `bits` width packed LSB-first in bytes.
int64_t packedKey(const Tensor& bytes, int64_t i, int bits) {
    const int64_t bit = i * bits;
    uint32_t v = static_cast<uint32_t>(bytes.number(bit / 8)) >> (bit % 8);
    // A key may run into the next byte when the bit width does not divide 8. With 6-bit keys and i
    // = 1, bit = 6: two bits come from byte 0 shifted right by 6, and byte 1 is shifted left by 2
    // to supply the other four. The final mask keeps 6 bits.
    if (bit % 8 + bits > 8 && bit / 8 + 1 < bytes.count()) v |= static_cast<uint32_t>(bytes.number(bit / 8 + 1)) << (8 - bit % 8);
    return static_cast<int64_t>(v & ((1u << bits) - 1));
}

Shape shapeParam(OpContext& c) {
    Shape shape = c.integers("shape");
    for (int64_t d : shape)
        if (d < 0) c.fail("negative dimension in shape");
    return shape;
}

// Position of element `k` of `shape` in per-dimension blocks of a parameter shaped `blocks`.
int64_t blockOffset(int64_t k, const Shape& shape, const Shape& blocks) {
    // Walks the dimensions from last to first, splitting k into per-dimension indices. For shape
    // [4,6] and blocks [2,3], each block is 2x2. k = 9 gives row 1, column 3, so block (0,1) and
    // offset 1.
    int64_t rest = k, offset = 0, scale = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        const int64_t i = rest % shape[d];
        rest /= shape[d];
        offset += i / (shape[d] / blocks[d]) * scale;
        scale *= blocks[d];
    }
    return offset;
}

// Requires each block count to be positive and to divide its dimension, so blockOffset's
// shape[d]/blocks[d] is a whole block size.
void checkBlocks(OpContext& c, const Shape& shape, const Shape& blocks, const char* what) {
    if (blocks.size() != shape.size()) c.fail(std::string(what) + " must have the rank of the data");
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (blocks[d] <= 0 || shape[d] % blocks[d] != 0) c.fail(std::string(what) + " " + shapeText(blocks) + " does not divide " + shapeText(shape));
}

void lutToDenseOp(OpContext& c) {
    const Tensor& indices = c.in("indices");
    const Tensor& lut = c.in("lut");
    // Packed form: one palette, and `indices` is raw bytes of bits-wide keys. A 16-entry lut gives
    // 4-bit keys.
    if (c.has("shape")) {
        const Shape shape = shapeParam(c);
        const int64_t size = lut.count();
        const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(size))));
        if (bits < 1 || bits > 8 || (int64_t{1} << bits) != size) c.fail("lut size must be 2, 4, 16, 64 or 256");
        const int64_t count = shapeCount(shape);
        // The bytes must hold count*bits bits.
        if (indices.count() * 8 < count * bits) c.fail("indices hold fewer keys than the shape needs");
        Tensor& out = c.out(0, DType::float32, shape);
        for (int64_t k = 0; k < count; ++k) out.f()[k] = static_cast<float>(lut.number(packedKey(indices, k, bits)));
        return;
    }
    // Per-block form: the lut shape is the block grid followed by [palettes, vector].
    if (lut.rank() != indices.rank() + 2) c.fail("lut must have the rank of indices plus two");
    const Shape blocks(lut.shape.begin(), lut.shape.end() - 2);
    checkBlocks(c, indices.shape, blocks, "lut blocks");
    const int64_t palettes = lut.shape[lut.shape.size() - 2];
    const int64_t vector = lut.shape.back();
    // When each entry is a vector, its values are laid out along vectorAxis, so that dimension
    // grows vector times.
    const int64_t vectorAxis = vector > 1 ? c.axis(c.integer("vector_axis", 0), indices.rank()) : 0;
    Shape shape = indices.shape;
    if (vector > 1) shape[static_cast<std::size_t>(vectorAxis)] = boundedProduct(shape[static_cast<std::size_t>(vectorAxis)], vector);
    Tensor& out = c.out(0, DType::float32, shape);
    const auto outStrides = contiguousStrides(shape);
    for (int64_t k = 0; k < indices.count(); ++k) {
        const auto key = static_cast<int64_t>(indices.number(k));
        if (key < 0 || key >= palettes) c.fail("index " + std::to_string(key) + " outside the lut");
        // Start of this key's entry: its block's palettes come first, then the key, then `vector`
        // values per entry.
        const int64_t table = (blockOffset(k, indices.shape, blocks) * palettes + key) * vector;
        // Output position of the element, with its index along vectorAxis scaled by vector. For
        // indices [2,3], vector 2 on axis 1, the output is [2,6] with strides [6,1]; k = 4 (row 1,
        // column 1) gives base 1*6 + 2 = 8, and the values go to 8 and 9.
        int64_t rest = k, base = 0;
        for (std::size_t d = indices.shape.size(); d-- > 0;) {
            int64_t i = rest % indices.shape[d];
            rest /= indices.shape[d];
            if (vector > 1 && static_cast<int64_t>(d) == vectorAxis) i *= vector;
            base += i * outStrides[d];
        }
        // When vector is 1 only v = 0 runs, so the zero stride is never applied beyond base.
        for (int64_t v = 0; v < vector; ++v)
            out.f()[base + v * (vector > 1 ? outStrides[static_cast<std::size_t>(vectorAxis)] : 0)] = static_cast<float>(lut.number(table + v));
    }
}

// The mask is either packed bits (when "shape" is given) or a tensor of the output's shape. Values
// are taken in order, one per set position; any surplus is ignored.
void sparseToDenseOp(OpContext& c) {
    const Tensor& mask = c.in("mask");
    const Tensor& values = c.in("nonzero_data");
    const bool packed = c.has("shape");
    const Shape shape = packed ? shapeParam(c) : mask.shape;
    Tensor& out = c.out(0, DType::float32, shape);
    int64_t next = 0;
    const int64_t count = shapeCount(shape);
    if (packed && mask.count() * 8 < count) c.fail("mask holds fewer bits than the shape needs");
    if (!packed && mask.count() != count) c.fail("mask must have the output's shape");
    for (int64_t k = 0; k < count; ++k) {
        const bool set = packed ? packedKey(mask, k, 1) != 0 : mask.number(k) != 0;
        if (set && next >= values.count()) c.fail("mask has more set bits than nonzero_data has values");
        out.f()[k] = set ? static_cast<float>(values.number(next++)) : 0.0f;
    }
}

void blockwiseShiftScaleOp(OpContext& c) {
    const Tensor& data = c.in("data");
    const Tensor& scale = c.in("scale");
    const Tensor* offset = c.optional("offset");
    checkBlocks(c, data.shape, scale.shape, "scale");
    if (offset && offset->shape != scale.shape) c.fail("offset must have the shape of scale");
    Tensor& out = c.out(0, DType::float32, data.shape);
    // An absent offset counts as 0, so this becomes scale[b] * data.
    for (int64_t k = 0; k < data.count(); ++k) {
        const int64_t b = blockOffset(k, data.shape, scale.shape);
        out.f()[k] = static_cast<float>(scale.number(b)) * (static_cast<float>(data.number(k)) - (offset ? static_cast<float>(offset->number(b)) : 0.0f));
    }
}

// Copies the mask through and calls value(k, n) for the n-th set position k.
template <typename F>
void sparseValues(OpContext& c, const Tensor& mask, const Tensor& values, F value) {
    Tensor& maskOut = c.out(0, DType::int32, mask.shape);
    Tensor& valuesOut = c.out(1, DType::float32, values.shape);
    int64_t n = 0;
    for (int64_t k = 0; k < mask.count(); ++k) {
        maskOut.i()[k] = mask.number(k) != 0;
        if (mask.number(k) == 0) continue;
        if (n >= values.count()) c.fail("mask has more set bits than there are values");
        valuesOut.f()[n] = value(k, n);
        ++n;
    }
}

void sparseBlockwiseShiftScaleOp(OpContext& c) {
    const Tensor& mask = c.in("data_mask");
    const Tensor& values = c.in("nonzero_data");
    const Tensor& scale = c.in("scale");
    const Tensor* offset = c.optional("offset");
    checkBlocks(c, mask.shape, scale.shape, "scale");
    sparseValues(c, mask, values, [&](int64_t k, int64_t n) {
        const int64_t b = blockOffset(k, mask.shape, scale.shape);
        return static_cast<float>(scale.number(b)) * (static_cast<float>(values.number(n)) - (offset ? static_cast<float>(offset->number(b)) : 0.0f));
    });
}

// Handles only scalar lut entries. Each nonzero key is looked up in the palette of the block its
// mask position falls in.
void lutToSparseOp(OpContext& c) {
    const Tensor& mask = c.in("indices_mask");
    const Tensor& indices = c.in("indices_nonzero");
    const Tensor& lut = c.in("lut");
    if (lut.rank() != mask.rank() + 2 || lut.shape.back() != 1) c.fail("supports scalar lut entries with blocks matching the mask");
    const Shape blocks(lut.shape.begin(), lut.shape.end() - 2);
    checkBlocks(c, mask.shape, blocks, "lut blocks");
    const int64_t palettes = lut.shape[lut.shape.size() - 2];
    sparseValues(c, mask, indices, [&](int64_t k, int64_t n) {
        const auto key = static_cast<int64_t>(indices.number(n));
        if (key < 0 || key >= palettes) c.fail("index outside the lut");
        return static_cast<float>(lut.number(blockOffset(k, mask.shape, blocks) * palettes + key));
    });
}

}  // namespace

// Registers the kernels by the op names used in programs; assigning again replaces any kernel
// already held under the same name.
void addConstexprKernels(KernelTable& t) {
    t["constexpr_affine_dequantize"] = affineDequantizeOp;
    t["constexpr_cast"] = castOp;
    t["constexpr_lut_to_dense"] = lutToDenseOp;
    t["constexpr_sparse_to_dense"] = sparseToDenseOp;
    t["constexpr_blockwise_shift_scale"] = blockwiseShiftScaleOp;
    t["constexpr_sparse_blockwise_shift_scale"] = sparseBlockwiseShiftScaleOp;
    t["constexpr_lut_to_sparse"] = lutToSparseOp;
}

}  // namespace coreml
