// Convolutions cut into tiles (an image by a slice of output channels each) against a plain
// double-precision loop: slices of unequal width, a shared source moved in chunks of positions
// (the last chunk shorter), grouped and depthwise slices that move their own input channels,
// 1-D and 2-D kernels with strides, dilations and uneven padding, bias and fused ops (oneDNN's
// post-ops, and a residual add with the activations after it applied in the tiles), long 1-D
// images cut into runs of output positions and 2-D ones into runs of rows, and a second input
// length on the same weights. CTest runs these again under OMP_THREAD_LIMIT=2 and OMP_DYNAMIC=true.
#include "Platform/CoreML/PackedConvolution.hpp"

#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using coreml::ConvolutionShape;
using coreml::FusedOp;
using coreml::PackedConvolution;

namespace {

std::vector<float> randomValues(int64_t count, uint32_t seed) { return testsupport::randomValues(static_cast<std::size_t>(count), 0.5f, seed); }

ConvolutionShape withOutput(ConvolutionShape s) {
    s.outH = (s.inH + s.padTop + s.padBottom - (s.kH - 1) * s.dH - 1) / s.sH + 1;
    s.outW = (s.inW + s.padLeft + s.padRight - (s.kW - 1) * s.dW - 1) / s.sW + 1;
    return s;
}

// The convolution of x by w, plain, then the fused ops: [batch, outChannels, outH, outW].
std::vector<double> plainConvolution(const ConvolutionShape& s, const std::vector<float>& x, const std::vector<float>& w, const float* bias,
                                     const std::vector<FusedOp>& fused, const std::vector<float>& residual) {
    const int64_t inPerGroup = s.inChannels / s.groups, outPerGroup = s.outChannels / s.groups;
    std::vector<double> out;
    for (int64_t n = 0; n < s.batch; ++n)
        for (int64_t o = 0; o < s.outChannels; ++o)
            for (int64_t oh = 0; oh < s.outH; ++oh)
                for (int64_t ow = 0; ow < s.outW; ++ow) {
                    double sum = bias != nullptr ? bias[o] : 0.0;
                    for (int64_t i = 0; i < inPerGroup; ++i)
                        for (int64_t kh = 0; kh < s.kH; ++kh)
                            for (int64_t kw = 0; kw < s.kW; ++kw) {
                                const int64_t ih = oh * s.sH - s.padTop + kh * s.dH, iw = ow * s.sW - s.padLeft + kw * s.dW;
                                if (ih < 0 || ih >= s.inH || iw < 0 || iw >= s.inW) continue;
                                const int64_t channel = o / outPerGroup * inPerGroup + i;
                                sum += static_cast<double>(x[static_cast<std::size_t>(((n * s.inChannels + channel) * s.inH + ih) * s.inW + iw)]) *
                                       w[static_cast<std::size_t>(((o * inPerGroup + i) * s.kH + kh) * s.kW + kw)];
                            }
                    for (const FusedOp& op : fused) {
                        if (op.type == "add") sum += residual[out.size()];
                        if (op.type == "relu") sum = std::max(sum, 0.0);
                        if (op.type == "leaky_relu" && sum < 0) sum *= op.scale;
                    }
                    out.push_back(sum);
                }
    return out;
}

struct ConvolutionCase {
    const char* name;
    ConvolutionShape shape;  // without the output size
    bool bias;
    std::vector<FusedOp> fused;
};

const FusedOp relu{"relu", ""}, add{"add", ""}, leaky{"leaky_relu", "", 0.1f}, steepLeaky{"leaky_relu", "", -1.5f};

TEST(PackedConvolutionTest, EveryTileOfEveryLayoutMatchesAPlainLoop) {
    // {batch, inChannels, inH, inW, outChannels, -, -, kH, kW, sH, sW, dH, dW, padTop, padLeft, padBottom, padRight, groups}
    const std::vector<ConvolutionCase> cases = {
        {"one input channel, slices 32 + 8, two images", {2, 1, 23, 17, 40, 1, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 0, 1}, true, {relu}},
        {"shared source moved in chunks of positions", {1, 37, 1, 50, 50, 1, 1, 1, 5, 1, 1, 1, 1, 0, 2, 0, 2, 1}, true, {}},
        {"shared source, three images, residual", {3, 64, 12, 10, 64, 1, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1}, false, {relu, add}},
        {"depthwise, 2-D, stride 2", {2, 48, 21, 16, 48, 1, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 48}, true, {}},
        {"four groups of 24 outputs", {1, 32, 9, 11, 96, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4}, true, {leaky, add, steepLeaky}},
        {"1-D long kernel and stride", {1, 1, 1, 400, 70, 1, 1, 1, 40, 1, 16, 1, 1, 0, 20, 0, 20, 1}, false, {}},
        {"dilated", {1, 20, 10, 30, 33, 1, 1, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1}, true, {steepLeaky}},
        {"1-D long and narrow, cut into runs of positions", {1, 24, 1, 3001, 16, 1, 1, 1, 7, 1, 1, 1, 1, 0, 3, 0, 3, 1}, true, {relu}},
        {"1-D runs of positions, strided and dilated, uneven padding", {1, 8, 1, 2503, 20, 1, 1, 1, 5, 1, 2, 1, 3, 0, 5, 0, 4, 1}, false, {add, relu}},
        {"2-D wide and shallow, cut into runs of rows", {1, 12, 80, 99, 16, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1}, true, {leaky, add, relu}},
        {"2-D runs of rows, strided and dilated, uneven padding", {1, 5, 67, 41, 20, 1, 1, 3, 5, 2, 1, 2, 1, 2, 2, 1, 2, 1}, false, {add}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConvolutionShape s = withOutput(c.shape);
        const auto w = randomValues(s.outChannels * (s.inChannels / s.groups) * s.kH * s.kW, 1), b = randomValues(s.outChannels, 2);
        const PackedConvolution convolution(w.data(), c.bias ? b.data() : nullptr, s, c.fused);
        // The geometry it was made for, then a shorter input on the same weights.
        ConvolutionShape shorter = c.shape;
        shorter.inW -= 3;
        for (const ConvolutionShape& run : {s, withOutput(shorter)}) {
            const auto x = randomValues(run.batch * run.inChannels * run.inH * run.inW, 3);
            const int64_t count = run.batch * run.outChannels * run.outH * run.outW;
            const auto residual = randomValues(count, 4);
            std::vector<float> out(static_cast<std::size_t>(count), NAN);
            convolution.run(run, x.data(), out.data(), residual.data());
            const auto expected = plainConvolution(run, x, w, c.bias ? b.data() : nullptr, c.fused, residual);
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-4) << "value " << i << " of input width " << run.inW;
        }
    }
}

}  // namespace
