#pragma once

#include <cstdint>
#include <filesystem>

namespace testsupport {

// Conformer encoders of any geometry with seeded random fp16 weights: per layer a half-step
// feed-forward (silu), self-attention, the convolution module (pointwise, GLU, depthwise,
// batch_norm, silu, pointwise) and a second half-step feed-forward, each behind its layer_norm
// and residual add, and a closing layer_norm. Input "x" and output "y" are [1, frames, model].
class ConformerTestBundles {
public:
    struct Geometry {
        int64_t layers = 24, model = 1024, heads = 8, feedForward = 4096, kernel = 9, frames = 188;
    };

    static void write(const std::filesystem::path& bundle, const Geometry& geometry);
    // Multiply-adds ×2 of every product in one forward (elementwise work left out).
    static double forwardFlops(const Geometry& geometry);
};

}  // namespace testsupport
