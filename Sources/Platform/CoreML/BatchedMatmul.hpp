#pragma once

#include <cstdint>

namespace coreml {

// Products of two computed operands with the same batch on both sides (attention's per-head
// products): every head's rows cut into blocks, all shared out at once over the calling
// thread's WorkerTeam as one-thread oneDNN products. Primitives are kept per geometry.
class BatchedMatmul {
public:
    // A batch of k×n matrices read in place: element (b, row, column) at
    // data[b * batch + row * rows + column * columns].
    struct StridedMatrices {
        const float* data;
        int64_t batch, rows, columns;
    };

    // What a tile does to the rows it has just written, while they are in its core's cache
    // (attention's scale and softmax): apply(context, rows, count, n), each row whole.
    struct AfterTile {
        void (*apply)(const void* context, float* rows, int64_t count, int64_t n);
        const void* context;
    };

    // out[b] = op(a[b]) · op(y[b]) for each of `batches` row-major matrices, op transposing
    // when asked, then `after` on each tile's rows. Returns false, computing nothing, when
    // oneDNN has only its reference kernel for the geometry.
    static bool run(int64_t batches, int64_t m, int64_t n, int64_t k, bool transposeX, bool transposeY, const float* x,
                    const float* y, float* out, const AfterTile& after = {});
    // The same with y read through its strides (a transposed view of a computed value).
    static bool run(int64_t batches, int64_t m, int64_t n, int64_t k, bool transposeX, const float* x, const StridedMatrices& y, float* out,
                    const AfterTile& after = {});
};

}  // namespace coreml
