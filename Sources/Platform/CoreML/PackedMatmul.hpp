#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PackedWeights.hpp"
#include "Platform/CoreML/PlanCache.hpp"
#include "Platform/CoreML/RowProduct.hpp"
#include "Platform/CoreML/SoftmaxBest.hpp"

#include <dnnl.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace coreml {

// out[M,N] = x[M,K] · W[K,N] + bias, then the node's fused ops, on oneDNN's matmul with W
// reordered once into the layout the primitive prefers; the packed copy is the only one kept.
// The row count M is known only when running, so a primitive is made per row count on first
// use and kept (the last few row counts').
class PackedMatmul {
public:
    // `weight` is [N,K] row-major when `weightTransposed` (linear's layout), else [K,N]; it
    // and `bias` (N values, may be null) are copied. With `sourceTransposed` x is [K,M]
    // (channel-first data read as rows). A weight that is a constant of the program
    // (`shared`) is packed once for every product reading it the same way.
    PackedMatmul(const float* weight, int64_t n, int64_t k, bool weightTransposed, const float* bias,
                 std::vector<FusedOp> fused, bool sourceTransposed = false, const PackedWeights::Slot& shared = {});

    int64_t n() const { return n_; }
    int64_t k() const { return k_; }
    // `residual` ([M,N]) is read when the fused ops end in an add. With `best`, each output
    // row's statistics are gathered into it as the row is finished.
    void run(const float* x, int64_t m, float* out, const float* residual, const SoftmaxBest::Gathering* best = nullptr) const;

    // The fused ops oneDNN can apply as post-ops (the others stay separate nodes).
    static bool canFuse(const FusedOp& op);

private:
    struct Plan {
        dnnl::matmul::primitive_desc desc;
        dnnl::matmul primitive;
        bool packed = true;
    };
    std::shared_ptr<const Plan> plan(int64_t m) const;
    dnnl::matmul::primitive_desc describe(int64_t m, const dnnl::memory::desc& weights) const;
    // W unpacked from the packed copy into `desc`'s layout.
    dnnl::memory unpacked(const dnnl::memory::desc& desc) const;
    // The product for a few rows, made on first use (an encoder never needs it).
    void makeFewRows() const;

    int64_t n_, k_;
    bool sourceTransposed_;
    bool hasResidual_;
    std::vector<FusedOp> fused_;
    dnnl::memory::desc plainWeightsDesc_;
    dnnl::memory packedWeights_;
    dnnl::memory bias_;
    std::vector<float> biasValues_;
    mutable PlanCache<int64_t, Plan> plans_;
    mutable dnnl::memory plainWeights_;  // for row counts the packed layout cannot serve (made under plans_'s lock)
    mutable std::once_flag fewRowsMade_;
    mutable std::unique_ptr<const RowProduct> fewRows_;
};

// Applies one fused activation or scale (not an add) to `count` values in place.
void applyActivation(const FusedOp& op, float* values, int64_t count);

// oneDNN's post-ops for the node's fused ops; a residual add reads an [M,N] operand.
dnnl::post_ops postOpsFor(const std::vector<FusedOp>& fused, const dnnl::memory::desc& residual);

}  // namespace coreml
