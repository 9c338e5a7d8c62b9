#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/RowPanels.hpp"
#include "Platform/CoreML/SoftmaxBest.hpp"

#include <cstdint>
#include <vector>

namespace coreml {

// out[M,N] = x[M,K] · Wᵀ + bias, then fused ops, for a few rows M (the decoding loop's
// matrix-vector products) as dot products with the weight rows, in one job of the calling
// thread's worker team: a parallel region per call would cost more than such a product.
class RowProduct {
public:
    // Up to this many rows are better served here than by a packed matrix product.
    static constexpr int64_t kMostRows = 4;

    // `rows` is W [N,K] row-major and `bias` N values or empty; both are copied. The fused ops
    // are activations, scales and a residual add (see FusedOp).
    RowProduct(const float* rows, int64_t n, int64_t k, std::vector<float> bias, std::vector<FusedOp> fused);

    // `residual` ([M,N]) is read when the fused ops hold an add. With `best`, each output row's
    // statistics are gathered into it as the row is finished.
    void run(const float* x, int64_t m, float* out, const float* residual, const SoftmaxBest::Gathering* best) const;
    // W back as [N,K] row-major fp32: exactly the values it was made from.
    void unpackWeights(float* rows) const { panels_.unpack(rows); }

private:
    // Adds the bias to output features [begin, end) of one row and applies the fused ops.
    void finishFeatures(float* dst, const float* residual, int64_t begin, int64_t end) const;

    RowPanels panels_;
    int64_t n_;
    std::vector<float> bias_;
    std::vector<FusedOp> fused_;
};

}  // namespace coreml
