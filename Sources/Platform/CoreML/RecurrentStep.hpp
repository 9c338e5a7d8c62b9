#pragma once

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PlanCache.hpp"

#include <dnnl.hpp>

#include <cstdint>
#include <memory>

namespace coreml {

// One step's recurrent product for a block of a batch, out[rows, N] = h[rows, K]·Wᵀ + addend
// (the step's input projection), on the calling thread alone: one oneDNN product over every
// output column with the addend added in its kernel, written straight where the gate math reads
// it. A row comes out with the same bits whatever block it is in, and as a packed product cut into
// slices with the addend added after gives it. Primitives are made per row count on first use;
// a sequence run fetches its blocks' before its first step, so its steps take no lock.
class RecurrentStep {
    using Product = OneDnnPrimitive<dnnl::matmul>;

public:
    // The product for blocks of one height, run without the cache.
    class Planned {
    public:
        // out = h·Wᵀ + addend over the planned rows.
        void run(const float* h, const float* addend, float* out) const;

    private:
        friend class RecurrentStep;
        const RecurrentStep* owner_ = nullptr;
        std::shared_ptr<const Product> product_;
    };

    // `rows` is W [N, K] row-major; it is packed once and not kept.
    RecurrentStep(const float* rows, int64_t n, int64_t k);

    // The product for blocks of `rows` rows (made under the cache's lock when new).
    Planned forRows(int64_t rows) const;

private:
    int64_t n_, k_;
    dnnl::memory packed_;
    mutable PlanCache<int64_t, Product> products_;
};

}  // namespace coreml
