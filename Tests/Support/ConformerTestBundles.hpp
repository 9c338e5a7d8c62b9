#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ToyProgram;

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

// Stacks of encoder layers with seeded random fp16 weights added to a program under
// construction, over values [1, frames, model]; `prefix` keeps the names of several stacks in
// one program apart. Each call gives the name of the stack's output.
class EncoderLayerWriter {
public:
    EncoderLayerWriter(ToyProgram& program, const ConformerTestBundles::Geometry& geometry, std::string prefix);

    // `geometry.layers` conformer layers as ConformerTestBundles describes them.
    std::string conformer(const std::string& x);
    // `geometry.layers` transformer layers: self-attention and a feed-forward (relu), each behind
    // its layer_norm and residual add (the kernel size is not used).
    std::string transformer(const std::string& x);

private:
    std::string weight(const std::string& name, const std::vector<int64_t>& shape, float scale);
    std::string constant(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values);
    std::string op(const std::vector<int64_t>& shape, const std::string& name, const std::string& type,
                   const std::vector<std::pair<std::string, std::string>>& arguments);
    std::vector<int64_t> td(int64_t channels) const { return {1, g_.frames, channels}; }
    std::vector<int64_t> dt(int64_t channels) const { return {1, channels, g_.frames}; }
    void startLayer(int index);
    std::string norm(const std::string& x, const std::string& name);
    std::string feedForward(const std::string& x, const std::string& name, const std::string& activation, double step);
    std::string attention(const std::string& x);
    std::string convolution(const std::string& x);

    ToyProgram& p_;
    ConformerTestBundles::Geometry g_;
    std::string prefix_;
    std::string layer_;  // the prefix of the layer being written
    unsigned seed_ = 0;
};

}  // namespace testsupport
