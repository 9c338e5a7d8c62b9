/*
 * Implements the reduce_* kernels and argmax/argmin on CPU. For reduce_*, arrange views the input
 * as [outer, length, inner], reduceLine folds one line of `length` values spaced `inner` apart,
 * and reduce writes one result per (outer, inner) pair. Reduced axes that are not adjacent are
 * first moved last by a transposing copy into scratch slot 3, which leaves inner at 1. Non-float
 * input to sum, max, min or prod gives int32 results saturated from the float value; every other
 * case gives float32.
 */
#include "Platform/CoreML/Kernels.hpp"
#include "Platform/CoreML/TensorOps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coreml {

namespace {

// x viewed as [outer, length, inner] with the reduced axes in the middle. Reduced axes that
// are not one contiguous block are moved there by a transposing copy into scratch memory.
struct Layout {
    const float* data = nullptr;
    int64_t outer = 1, length = 1, inner = 1;
    Shape keptShape;     // keep_dims = true
    Shape droppedShape;  // keep_dims = false
};

// Empty axes means every axis; axes are normalized, sorted and deduplicated. For shape [2,3,4,5]
// and axes {1,2}: outer 2, length 12, inner 5. For axes {1,3}: perm [0,2,1,3], length 15, outer
// 120/15 = 8, inner 1.
Layout arrange(OpContext& c, const Tensor& x, std::vector<int64_t> axes, std::vector<float>& converted) {
    Layout layout;
    const float* values = floatsOf(x, converted);
    if (axes.empty())
        for (int64_t d = 0; d < x.rank(); ++d) axes.push_back(d);
    for (auto& a : axes) a = c.axis(a, x.rank());
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    std::vector<bool> reduced(x.shape.size(), false);
    for (int64_t a : axes) reduced[static_cast<std::size_t>(a)] = true;
    for (std::size_t d = 0; d < x.shape.size(); ++d) {
        layout.keptShape.push_back(reduced[d] ? 1 : x.shape[d]);
        if (!reduced[d]) layout.droppedShape.push_back(x.shape[d]);
    }
    // Only a rank-0 input gets here; each element is its own line of length 1.
    if (axes.empty()) {
        layout.data = values;
        layout.outer = x.count();
        return layout;
    }
    // Sorted unique axes are one block exactly when their span equals their count.
    const bool contiguous = axes.back() - axes.front() + 1 == static_cast<int64_t>(axes.size());
    if (contiguous) {
        layout.data = values;
        layout.outer = product(x.shape, 0, axes.front());
        layout.length = product(x.shape, axes.front(), axes.back() + 1);
        layout.inner = product(x.shape, axes.back() + 1, x.rank());
        return layout;
    }
    std::vector<int64_t> perm;
    Shape permuted;
    for (int64_t d = 0; d < x.rank(); ++d)
        if (!reduced[static_cast<std::size_t>(d)]) perm.push_back(d);
    for (int64_t a : axes) perm.push_back(a);
    for (int64_t p : perm) permuted.push_back(x.shape[static_cast<std::size_t>(p)]);
    float* moved = scratch(3, static_cast<std::size_t>(x.count()));
    stridedCopy(values, permuted, permutedStrides(x.shape, perm), moved);
    layout.data = moved;
    layout.length = 1;
    for (int64_t a : axes) layout.length *= x.shape[static_cast<std::size_t>(a)];
    layout.outer = x.count() / std::max<int64_t>(layout.length, 1);
    return layout;
}

enum class Reduce { sum, mean, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

// Reads p[0], p[stride], … up to n values. An empty line gives −inf for max, +inf for min, 1 for
// prod and 0 for mean; prod and the sums accumulate in double.
float reduceLine(const float* p, int64_t stride, int64_t n, Reduce kind) {
    switch (kind) {
    case Reduce::max: {
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t j = 0; j < n; ++j) m = std::max(m, p[j * stride]);
        return m;
    }
    case Reduce::min: {
        float m = std::numeric_limits<float>::infinity();
        for (int64_t j = 0; j < n; ++j) m = std::min(m, p[j * stride]);
        return m;
    }
    case Reduce::prod: {
        double r = 1;
        for (int64_t j = 0; j < n; ++j) r *= p[j * stride];
        return static_cast<float>(r);
    }
    case Reduce::logSumExp: {
        // Subtracting the max keeps exp from overflowing: for 1000 and 1000, s = 2 and the result
        // is 1000 + ln 2. A non-finite max, which includes an empty line, is returned as is.
        const float m = reduceLine(p, stride, n, Reduce::max);
        if (!std::isfinite(m)) return m;
        double s = 0;
        for (int64_t j = 0; j < n; ++j) s += std::exp(p[j * stride] - m);
        return m + static_cast<float>(std::log(s));
    }
    default: break;
    }
    // The shared sum serves sum, mean, sumSquare, l1, l2 and logSum, squaring for sumSquare and l2
    // and taking absolute values for l1.
    double s = 0;
    for (int64_t j = 0; j < n; ++j) {
        const double v = p[j * stride];
        s += kind == Reduce::sumSquare || kind == Reduce::l2 ? v * v : kind == Reduce::l1 ? std::fabs(v) : v;
    }
    if (kind == Reduce::mean) return static_cast<float>(n > 0 ? s / static_cast<double>(n) : 0);
    if (kind == Reduce::l2) return static_cast<float>(std::sqrt(s));
    if (kind == Reduce::logSum) return static_cast<float>(std::log(s));
    return static_cast<float>(s);
}

void reduce(OpContext& c, Reduce kind) {
    const Tensor& x = c.in("x");
    // floatsOf fills this buffer and layout.data may point into it, so it must live until the loop
    // ends.
    std::vector<float> converted;
    const Layout layout = arrange(c, x, c.integers("axes"), converted);
    const bool keep = c.boolean("keep_dims", false);
    const bool integerSum = !x.isFloat() && (kind == Reduce::sum || kind == Reduce::max || kind == Reduce::min || kind == Reduce::prod);
    Tensor& out = c.out(0, integerSum ? DType::int32 : DType::float32, keep ? layout.keptShape : layout.droppedShape);
    for (int64_t o = 0; o < layout.outer; ++o)
        for (int64_t i = 0; i < layout.inner; ++i) {
            // A line starts at o·length·inner + i with stride inner. For [2,3,4,5] reduced over
            // {1,2}, o = 1 and i = 2 read 12 values from 62 in steps of 5 and write out[7].
            const float v = reduceLine(layout.data + o * layout.length * layout.inner + i, layout.inner, layout.length, kind);
            const int64_t at = o * layout.inner + i;
            if (integerSum) out.i()[at] = saturateToInt32(v);
            else out.f()[at] = v;
        }
}

// Stamps out one named kernel for each Reduce kind.
#define REDUCE(NAME, KIND) \
    void NAME(OpContext& c) { reduce(c, Reduce::KIND); }
REDUCE(reduceSumOp, sum)
REDUCE(reduceMeanOp, mean)
REDUCE(reduceMaxOp, max)
REDUCE(reduceMinOp, min)
REDUCE(reduceProdOp, prod)
REDUCE(reduceSumSquareOp, sumSquare)
REDUCE(reduceL1Op, l1)
REDUCE(reduceL2Op, l2)
REDUCE(reduceLogSumOp, logSum)
REDUCE(reduceLogSumExpOp, logSumExp)
#undef REDUCE

// The first index of the extreme value along the axis.
void argReduce(OpContext& c, bool isMax) {
    const Tensor& x = c.in("x");
    // The default axis −1 picks the last axis.
    const int64_t axis = c.axis(c.integer("axis", -1), x.rank());
    const bool keep = c.boolean("keep_dims", false);
    Shape shape = x.shape;
    if (keep) shape[static_cast<std::size_t>(axis)] = 1;
    else shape.erase(shape.begin() + axis);
    Tensor& out = c.out(0, DType::int32, shape);
    const int64_t outer = product(x.shape, 0, axis);
    const int64_t length = x.shape[static_cast<std::size_t>(axis)];
    const int64_t inner = product(x.shape, axis + 1, x.rank());
    // An empty axis has no first element to start the comparison from.
    if (length == 0) c.fail("cannot reduce an empty axis");
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) {
            const int64_t base = o * length * inner + i;
            int64_t best = 0;
            double bestValue = x.number(base);
            for (int64_t j = 1; j < length; ++j) {
                const double v = x.number(base + j * inner);
                // A strict comparison keeps the earliest index on ties: argmax of [3,7,7] is 1.
                // Values are compared as doubles read by x.number.
                if (isMax ? v > bestValue : v < bestValue) {
                    bestValue = v;
                    best = j;
                }
            }
            out.i()[o * inner + i] = static_cast<int32_t>(best);
        }
}

void reduceArgmaxOp(OpContext& c) { argReduce(c, true); }
void reduceArgminOp(OpContext& c) { argReduce(c, false); }

}  // namespace

// Maps each operation name to its kernel; a name already in the table is overwritten.
void addReductionKernels(KernelTable& t) {
    t["reduce_sum"] = reduceSumOp;
    t["reduce_mean"] = reduceMeanOp;
    t["reduce_max"] = reduceMaxOp;
    t["reduce_min"] = reduceMinOp;
    t["reduce_prod"] = reduceProdOp;
    t["reduce_sum_square"] = reduceSumSquareOp;
    t["reduce_l1_norm"] = reduceL1Op;
    t["reduce_l2_norm"] = reduceL2Op;
    t["reduce_log_sum"] = reduceLogSumOp;
    t["reduce_log_sum_exp"] = reduceLogSumExpOp;
    t["reduce_argmax"] = reduceArgmaxOp;
    t["reduce_argmin"] = reduceArgminOp;
}

}  // namespace coreml
