#pragma once

#include <cstdint>

namespace coreml {

// Products of two computed operands with the same batch on both sides (attention's per-head
// products): every head's rows cut into blocks, all shared out at once over the calling
// thread's WorkerTeam as one-thread oneDNN products. Primitives are kept per geometry.
class BatchedMatmul {
public:
    // out[b] = op(a[b]) · op(y[b]) for each of `batches` row-major matrices, op transposing
    // when asked. Returns false, computing nothing, when oneDNN has only its reference kernel
    // for the geometry.
    static bool run(int64_t batches, int64_t m, int64_t n, int64_t k, bool transposeX, bool transposeY, const float* x,
                    const float* y, float* out);
};

}  // namespace coreml
