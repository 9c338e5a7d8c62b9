#include "Platform/CoreML/BatchedMatmul.hpp"

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PlanCache.hpp"
#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;
// batches, m, n, k, transposeX, y's row and column strides.
using Key = std::tuple<int64_t, int64_t, int64_t, int64_t, bool, int64_t, int64_t>;

// The one-thread primitive of one tile shape.
using Product = OneDnnPrimitive<dnnl::matmul>;

// One batch's product cut into blocks of `blockRows` rows (the last may have fewer), each block
// of each batch a tile for one thread: `products[1]` serves the last block.
struct Plan {
    int64_t blockRows = 0, blocks = 0;
    Product products[2];
    bool usable = false;
};

// Sequence lengths vary between predictions; past this many geometries the cache starts over.
constexpr std::size_t kMostPlans = 64;

// The one-thread product of `rows` rows of one batch's m×k by k×n, read in place.
Product productFor(int64_t rows, int64_t m, int64_t n, int64_t k, bool tx, int64_t yRows, int64_t yColumns) {
    const dnnl::memory::desc src({rows, k}, dt::f32, tx ? dnnl::memory::dims{1, m} : dnnl::memory::dims{k, 1});
    const dnnl::memory::desc weights({k, n}, dt::f32, dnnl::memory::dims{yRows, yColumns});
    const dnnl::memory::desc dst({rows, n}, dt::f32, tag::ab);
    const ThreadBudget::OneThread alone;
    Product made;
    made.desc = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), OneDnn::attributes(), OneDnn::engine());
    return made;
}

std::shared_ptr<const Plan> planFor(const Key& key) {
    static PlanCache<Key, Plan> plans(kMostPlans);
    return plans.get(key, [&] {
        const auto [batches, m, n, k, tx, yRows, yColumns] = key;
        auto plan = std::make_shared<Plan>();
        // A transposed x is read whole: oneDNN reads a block of its rows only with its reference kernel.
        plan->blockRows = tx ? m : blockRowsFor(m, batches);
        plan->blocks = (m + plan->blockRows - 1) / plan->blockRows;
        plan->products[0] = productFor(plan->blockRows, m, n, k, tx, yRows, yColumns);
        plan->products[1] = productFor(m - (plan->blocks - 1) * plan->blockRows, m, n, k, tx, yRows, yColumns);
        plan->usable = true;
        for (Product& product : plan->products) {
            plan->usable = plan->usable && std::string(product.desc.impl_info_str()).find("ref") == std::string::npos;
            if (plan->usable) product.primitive = dnnl::matmul(product.desc);
        }
        return plan;
    });
}

}  // namespace

bool BatchedMatmul::run(int64_t batches, int64_t m, int64_t n, int64_t k, bool transposeX, bool transposeY, const float* x,
                        const float* y, float* out, const AfterTile& after) {
    return run(batches, m, n, k, transposeX, x, StridedMatrices{y, k * n, transposeY ? 1 : n, transposeY ? k : 1}, out, after);
}

bool BatchedMatmul::run(int64_t batches, int64_t m, int64_t n, int64_t k, bool transposeX, const float* x, const StridedMatrices& y, float* out,
                        const AfterTile& after) {
    const auto planned = planFor(Key{batches, m, n, k, transposeX, y.rows, y.columns});
    const Plan& plan = *planned;
    if (!plan.usable) return false;
    parallelRange(batches * plan.blocks, plan.blockRows * n * k, [&](int64_t first, int64_t last) {
        for (int64_t tile = first; tile < last; ++tile) {
            const int64_t batch = tile / plan.blocks, block = tile % plan.blocks, row = block * plan.blockRows;
            const Product& p = plan.products[block == plan.blocks - 1];
            float* rows = out + (batch * m + row) * n;
            OneDnnArguments arguments;
            arguments.add(DNNL_ARG_SRC, OneDnn::wrap(p.desc.src_desc(), x + batch * m * k + (transposeX ? row : row * k)));
            arguments.add(DNNL_ARG_WEIGHTS, OneDnn::wrap(p.desc.weights_desc(), y.data + batch * y.batch));
            arguments.add(DNNL_ARG_DST, OneDnn::wrap(p.desc.dst_desc(), rows));
            p.execute(arguments);
            if (after.apply != nullptr) after.apply(after.context, rows, std::min(plan.blockRows, m - row), n);
        }
    });
    return true;
}

}  // namespace coreml
