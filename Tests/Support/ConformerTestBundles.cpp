/*
 * Adds conformer or transformer encoder stacks to a ToyProgram and writes a conformer bundle.
 * EncoderLayerWriter emits ops one layer at a time: startLayer sets the name prefix and seed for a
 * layer, then weight() draws seeded random values stored as fp16 constants under that prefix and
 * op() names each result under it. Every sub-block therefore has to run after startLayer for its
 * layer, or names and seeds would repeat across layers. ConformerTestBundles::write puts one stack
 * between input "x" and output "y", and forwardFlops estimates the matrix work for the same
 * geometry.
 */
#include "Support/ConformerTestBundles.hpp"

#include "Support/ToyProgram.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Geometry = ConformerTestBundles::Geometry;

// Holds a reference to the program, which must outlive the writer.
EncoderLayerWriter::EncoderLayerWriter(ToyProgram& program, const Geometry& geometry, std::string prefix)
    : p_(program), g_(geometry), prefix_(std::move(prefix)) {}

// Each layer runs a half-step ff1, attention, the convolution module, a half-step ff2, and a
// layer_norm named "out".
std::string EncoderLayerWriter::conformer(const std::string& input) {
    std::string x = input;
    for (int index = 0; index < g_.layers; ++index) {
        startLayer(index);
        const std::string f1 = feedForward(x, "ff1", "silu", 0.5);
        const std::string c = convolution(attention(f1));
        x = norm(feedForward(c, "ff2", "silu", 0.5), "out");
    }
    return x;
}

// No per-layer closing norm here; each layer is attention then a full-step relu feed-forward.
std::string EncoderLayerWriter::transformer(const std::string& input) {
    std::string x = input;
    for (int index = 0; index < g_.layers; ++index) {
        startLayer(index);
        x = feedForward(attention(x), "ff", "relu", 1.0);
    }
    return x;
}

// Layer 2 of prefix "l" gets names starting "l2_" and seed hash("l") + 200; every weight() call
// raises the seed first, so weights differ within a layer and repeat from run to run.
void EncoderLayerWriter::startLayer(int index) {
    layer_ = prefix_ + std::to_string(index) + "_";
    seed_ = static_cast<unsigned>(std::hash<std::string>{}(prefix_)) + static_cast<unsigned>(index * 100);
}

// The element count is the product of the shape; an empty shape gives 1.
std::string EncoderLayerWriter::weight(const std::string& name, const std::vector<int64_t>& shape, float scale) {
    int64_t count = 1;
    for (const int64_t d : shape) count *= d;
    return constant(name, shape, randomValues(static_cast<std::size_t>(count), scale, ++seed_));
}

// The blob and the constant share one name under the layer prefix.
std::string EncoderLayerWriter::constant(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values) {
    p_.halfBlob(layer_ + name, values);
    return p_.halfConst(layer_ + name, shape, layer_ + name);
}

// Every op result is typed fp32 and named under the current layer.
std::string EncoderLayerWriter::op(const std::vector<int64_t>& shape, const std::string& name, const std::string& type,
                                   const std::vector<std::pair<std::string, std::string>>& arguments) {
    return p_.op(fp32(shape), layer_ + name, type, arguments);
}

// Normalizes over the last (model) axis with random gamma and beta.
std::string EncoderLayerWriter::norm(const std::string& x, const std::string& name) {
    const std::string gamma = weight(name + "_g", {g_.model}, 0.1f), beta = weight(name + "_b", {g_.model}, 0.1f);
    return op(td(g_.model), name, "layer_norm",
              {{"x", x}, {"axes", p_.ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", p_.scalar(1e-5)}});
}

// A feed-forward block scaled by `step` (a half step in conformer layers) and added to `x`.
std::string EncoderLayerWriter::feedForward(const std::string& x, const std::string& n, const std::string& activation, double step) {
    const std::string normed = norm(x, n + "_ln");
    // Weights are [out, in], matching how linear is called: up to feedForward width, then back to
    // model.
    const std::string w1 = weight(n + "_w1", {g_.feedForward, g_.model}, 0.03f), b1 = weight(n + "_b1", {g_.feedForward}, 0.02f);
    const std::string w2 = weight(n + "_w2", {g_.model, g_.feedForward}, 0.015f), b2 = weight(n + "_b2", {g_.model}, 0.02f);
    const std::string h = op(td(g_.feedForward), n + "_h", "linear", {{"x", normed}, {"weight", w1}, {"bias", b1}});
    const std::string a = op(td(g_.feedForward), n + "_a", activation, {{"x", h}});
    std::string o = op(td(g_.model), n + "_o", "linear", {{"x", a}, {"weight", w2}, {"bias", b2}});
    // The scaling op is left out at a full step.
    if (step != 1.0) o = op(td(g_.model), n + "_s", "mul", {{"x", o}, {"y", p_.scalar(step)}});
    return op(td(g_.model), n + "_r", "add", {{"x", x}, {"y", o}});
}

std::string EncoderLayerWriter::attention(const std::string& x) {
    const std::string normed = norm(x, "att_ln");
    // size is an integer division, so model must be a multiple of heads for the reshapes to match;
    // the default 1024 / 8 gives 128.
    const int64_t t = g_.frames, h = g_.heads, size = g_.model / g_.heads;
    const std::vector<int64_t> heads = {1, t, h, size}, split = {1, h, t, size}, scores = {1, h, t, t};
    std::string projected[3];
    const char* names[3] = {"q", "k", "v"};
    for (int i = 0; i < 3; ++i) {
        const std::string n = names[i];
        const std::string w = weight("w" + n, {g_.model, g_.model}, 0.03f), b = weight("b" + n, {g_.model}, 0.02f);
        const std::string l = op(td(g_.model), n, "linear", {{"x", normed}, {"weight", w}, {"bias", b}});
        const std::string r = op(heads, n + "_r", "reshape", {{"x", l}, {"shape", p_.ints(heads)}});
        // Keys come transposed, ready for the score product.
        projected[i] = op(i == 1 ? std::vector<int64_t>{1, h, size, t} : split, n + "_t", "transpose",
                          {{"x", r}, {"perm", p_.ints(i == 1 ? std::vector<int64_t>{0, 2, 3, 1} : std::vector<int64_t>{0, 2, 1, 3})}});
    }
    // [1, h, t, size] × [1, h, size, t] gives per-head [t, t] scores, scaled by 1/√size, about
    // 0.088 for size 128.
    const std::string s = op(scores, "scores", "matmul", {{"x", projected[0]}, {"y", projected[1]}});
    const std::string sc = op(scores, "scaled", "mul", {{"x", s}, {"y", p_.scalar(1.0 / std::sqrt(double(size)))}});
    const std::string pr = op(scores, "probs", "softmax", {{"x", sc}, {"axis", p_.integer(-1)}});
    const std::string o = op(split, "ctx", "matmul", {{"x", pr}, {"y", projected[2]}});
    // Heads go back to [1, t, h, size] before flattening into model width.
    const std::string ot = op(heads, "ctx_t", "transpose", {{"x", o}, {"perm", p_.ints({0, 2, 1, 3})}});
    const std::string of = op(td(g_.model), "ctx_f", "reshape", {{"x", ot}, {"shape", p_.ints(td(g_.model))}});
    const std::string w = weight("wo", {g_.model, g_.model}, 0.03f), b = weight("bo", {g_.model}, 0.02f);
    const std::string out = op(td(g_.model), "att_o", "linear", {{"x", of}, {"weight", w}, {"bias", b}});
    return op(td(g_.model), "att_r", "add", {{"x", x}, {"y", out}});
}

std::string EncoderLayerWriter::convolution(const std::string& x) {
    const int64_t d = g_.model;
    const std::string normed = norm(x, "conv_ln");
    const std::string pw1 = weight("pw1", {2 * d, d, 1}, 0.03f), pw1b = weight("pw1_b", {2 * d}, 0.02f);
    const std::string dw = weight("dw", {d, 1, g_.kernel}, 0.3f), dwb = weight("dw_b", {d}, 0.02f);
    const std::string mean = weight("bn_mean", {d}, 0.1f), gamma = weight("bn_gamma", {d}, 0.1f), beta = weight("bn_beta", {d}, 0.1f);
    const std::string variance = constant("bn_var", {d}, std::vector<float>(static_cast<std::size_t>(d), 0.9f));
    const std::string pw2 = weight("pw2", {d, d, 1}, 0.03f), pw2b = weight("pw2_b", {d}, 0.02f);
    // Convolutions run channels-first, so the value is transposed to [1, d, frames] and back after
    // the second pointwise conv.
    const std::string t = op(dt(d), "c_t", "transpose", {{"x", normed}, {"perm", p_.ints({0, 2, 1})}});
    const std::string p1 = op(dt(2 * d), "c_pw1", "conv", {{"x", t}, {"weight", pw1}, {"bias", pw1b}, {"pad_type", p_.text("valid")}});
    // The two split outputs are named directly with the layer prefix, and the gate and product
    // below refer to them by those names.
    p_.op({{fp32(dt(d)), layer_ + "glu_a"}, {fp32(dt(d)), layer_ + "glu_b"}}, "split",
          {{"x", p1}, {"num_splits", p_.integer(2)}, {"axis", p_.integer(1)}});
    const std::string gate = op(dt(d), "glu_s", "sigmoid", {{"x", layer_ + "glu_b"}});
    const std::string glu = op(dt(d), "glu", "mul", {{"x", layer_ + "glu_a"}, {"y", gate}});
    const std::string depthwise =
        op(dt(d), "c_dw", "conv", {{"x", glu}, {"weight", dw}, {"bias", dwb}, {"groups", p_.integer(d)}, {"pad_type", p_.text("same")}});
    // Running statistics use random means and a fixed variance of 0.9 for every channel.
    const std::string b = op(dt(d), "c_bn", "batch_norm",
                             {{"x", depthwise}, {"mean", mean}, {"variance", variance}, {"gamma", gamma}, {"beta", beta}, {"epsilon", p_.scalar(1e-5)}});
    const std::string s = op(dt(d), "c_silu", "silu", {{"x", b}});
    const std::string p2 = op(dt(d), "c_pw2", "conv", {{"x", s}, {"weight", pw2}, {"bias", pw2b}, {"pad_type", p_.text("valid")}});
    const std::string back = op(td(d), "c_back", "transpose", {{"x", p2}, {"perm", p_.ints({0, 2, 1})}});
    return op(td(d), "conv_r", "add", {{"x", x}, {"y", back}});
}

void ConformerTestBundles::write(const std::filesystem::path& bundle, const Geometry& geometry) {
    ToyProgram p;
    p.input("x", fp32({1, geometry.frames, geometry.model}));
    EncoderLayerWriter encoder(p, geometry, "l");
    p.op(fp32({1, geometry.frames, geometry.model}), "y", "identity", {{"x", encoder.conformer("x")}});
    p.write(bundle, {"y"});
}

// Counts 2 × t × in × out per matrix product; with the default geometry the two feed-forwards
// alone give 8 × 188 × 1024 × 4096 ≈ 6.31e9 per layer.
double ConformerTestBundles::forwardFlops(const Geometry& g) {
    const double t = static_cast<double>(g.frames), d = static_cast<double>(g.model), f = static_cast<double>(g.feedForward);
    const double feedForward = 2 * (2 * t * d * f * 2);
    // Four model-by-model projections plus the two [t, t] products, scores and context.
    const double attention = 4 * (2 * t * d * d) + 2 * (2 * t * t * d);
    // Pointwise to 2d, depthwise over the kernel, pointwise back to d.
    const double convolution = 2 * t * d * 2 * d + 2 * t * d * static_cast<double>(g.kernel) + 2 * t * d * d;
    return static_cast<double>(g.layers) * (feedForward + attention + convolution);
}

}  // namespace testsupport
