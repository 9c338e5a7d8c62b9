#include "Platform/CoreML/RowProduct.hpp"

#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>

namespace coreml {

namespace {

// Output features are split across threads in blocks of this many: one cache line of fp32
// outputs, so no two threads write the same line; a multiple of RowPanels::kRows, so no
// group of weight rows is split between threads.
constexpr int64_t kFeatureBlock = 16;

}  // namespace

RowProduct::RowProduct(const float* rows, int64_t n, int64_t k, std::vector<float> bias, std::vector<FusedOp> fused)
    : panels_(rows, n, k), n_(n), bias_(std::move(bias)), fused_(std::move(fused)) {}

void RowProduct::run(const float* x, int64_t m, float* out, const float* residual, const SoftmaxBest::Gathering* best) const {
    // Each member takes whole blocks of output features, as a rule the same from call to call
    // (so its slice of the weights stays in its own cache), and finishes them itself (bias,
    // fused ops and the best's statistics), leaving no serial pass over the outputs.
    static_assert(kFeatureBlock % VectorMath::kSoftmaxBlock == 0);
    const int64_t blocks = (n_ + kFeatureBlock - 1) / kFeatureBlock;
    parallelRange(blocks, kFeatureBlock * panels_.k() * m, [&](int64_t firstBlock, int64_t endBlock) {
        const int64_t begin = firstBlock * kFeatureBlock, end = std::min(n_, endBlock * kFeatureBlock);
        panels_.multiply(x, m, begin, end, out, n_);
        for (int64_t r = 0; r < m; ++r) {
            finishFeatures(out + r * n_, residual == nullptr ? nullptr : residual + r * n_, begin, end);
            if (best != nullptr) best->gather(out + r * n_, r, begin, end);
        }
    });
}

void RowProduct::finishFeatures(float* dst, const float* residual, int64_t begin, int64_t end) const {
    if (!bias_.empty())
        for (int64_t j = begin; j < end; ++j) dst[j] += bias_[static_cast<std::size_t>(j)];
    for (const FusedOp& op : fused_) {
        if (op.type != "add") applyActivation(op, dst + begin, end - begin);
        else
            for (int64_t j = begin; j < end; ++j) dst[j] += residual[j];
    }
}

}  // namespace coreml
