#pragma once

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PlanCache.hpp"

#include <dnnl.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace coreml {

// A 1×1 convolution with stride 1 and no padding on channel-first data is the product
// out[n] = W[Cout,Cin] · x[n][Cin,L] + bias: run as one oneDNN matmul over the batch with the
// constant weight on the left, so the activations need no reordering (one product per image;
// bias and fused activations follow row by row). With `channelsLastInput` x[n] is [L,Cin],
// read through transposed strides. Each image's output channels are cut into blocks, all
// shared out at once over the calling thread's WorkerTeam as one-thread products. Gated (its
// fused ops start with "glu"), it writes only the first half of its channels, each multiplied
// by the sigmoid of its partner in the second half: its weight rows are kept in pairs (a
// channel's value row, then its gate row), so a tile computes a block of pairs in one product
// and writes the gated rows, and the unit costs no pass of its own.
class PointwiseConvolution {
public:
    // `weight` [outChannels, inChannels] and `bias` (may be null) are copied.
    PointwiseConvolution(const float* weight, const float* bias, int64_t outChannels, int64_t inChannels, std::vector<FusedOp> fused,
                         bool channelsLastInput);

    // The channels written: half the output channels when gated.
    int64_t writtenChannels() const { return gated_ ? outChannels_ / 2 : outChannels_; }
    // `residual` (of the output's shape) is read by a fused add.
    void run(int64_t batch, int64_t length, const float* x, float* out, const float* residual = nullptr) const;

private:
    // The one-thread primitive of one tile shape.
    using Product = OneDnnPrimitive<dnnl::matmul>;
    // Blocks of `blockRows` output channels (the last may have fewer): `products[1]` serves the last.
    struct Plan {
        int64_t blockRows = 0, blocks = 0;
        Product products[2];
    };
    std::shared_ptr<const Plan> plan(int64_t batch, int64_t length) const;
    Product product(int64_t rows, int64_t length) const;
    // Weight rows [row, row + rows) (the product's rows) times image `image` into `out`.
    void runProduct(const Product& product, int64_t row, const float* image, float* out) const;
    // Adds the bias and applies the fused ops to one output row.
    void finishRow(int64_t channel, float* row, const float* residual, int64_t length) const;
    // Puts each value row beside its gate row, in the weight and the bias.
    void interleaveHalves();
    // A tile of a gated product: written channels [row, row + rows), from their pairs, into `out`.
    void runGatedTile(const Product& product, int64_t row, const float* image, float* out, const float* residual, int64_t length) const;

    int64_t outChannels_, inChannels_;
    bool channelsLastInput_;
    bool gated_;
    std::vector<float> weight_;
    std::vector<float> bias_;
    std::vector<FusedOp> fused_;
    mutable PlanCache<std::pair<int64_t, int64_t>, Plan> plans_;  // by batch and length
};

}  // namespace coreml
