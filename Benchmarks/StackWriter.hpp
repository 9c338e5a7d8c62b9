/*
 * Builds encoder layers as ops in a borrowed ToyProgram. Each helper adds one or a few ops and
 * returns the name of its output, so calls nest by passing names. `matrix` and `vector` write
 * weights; `linear`, `heads`, `merged`, `addNorm`, `feedForward` and `attend` combine them into
 * layers. `encoderStack` writes one set of weights and chains `layers` layers over it. The program
 * must outlive the writer.
 */
#pragma once

// Transformer stacks of the benchmarks' full-size models, written into one toy program.
#include "Support/ToyProgram.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

using testsupport::ToyProgram;
using testsupport::fp32;

// Transformer layers written into one program, every layer reading the same fp16 weights.
class StackWriter {
public:
    explicit StackWriter(ToyProgram& p) : p_(p) {}

    // One fp16 [rows, columns] weight, stored once.
    std::string matrix(const std::string& name, int64_t rows, int64_t columns) {
        // Values are scaled by 0.5/√columns (columns 512 gives about 0.022), so deeper stacks keep
        // moderate activations. `seed_` advances on every call, so no two matrices share values.
        p_.halfBlob(name, testsupport::randomValues(static_cast<size_t>(rows * columns), 0.5f / std::sqrt(static_cast<float>(columns)), seed_++));
        return p_.halfConst(name, {rows, columns}, name);
    }
    std::string vector(const std::string& name, int64_t size, float value) {
        return p_.weight(name, fp32({size}), std::vector<float>(static_cast<size_t>(size), value));
    }
    std::string linear(const std::string& name, const std::string& x, int64_t rows, int64_t out, const std::string& weight) {
        return p_.op(fp32({1, rows, out}), name, "linear", {{"x", x}, {"weight", weight}});
    }
    // [1, T, H·E] to [1, H, T, E] and back.
    std::string heads(const std::string& name, const std::string& x, int64_t rows, int64_t count, int64_t width) {
        // With T = 10, H = 8, E = 64: [1, 10, 512] becomes [1, 10, 8, 64], then [1, 8, 10, 64]
        // after swapping axes 1 and 2.
        const std::string split = p_.op(fp32({1, rows, count, width}), name + "_s", "reshape", {{"x", x}, {"shape", p_.ints({1, rows, count, width})}});
        return p_.op(fp32({1, count, rows, width}), name, "transpose", {{"x", split}, {"perm", p_.ints({0, 2, 1, 3})}});
    }
    std::string merged(const std::string& name, const std::string& x, int64_t rows, int64_t count, int64_t width) {
        // Undoes `heads`: the same permutation swaps the axes back before the heads are flattened
        // into one row of count·width.
        const std::string back = p_.op(fp32({1, rows, count, width}), name + "_t", "transpose", {{"x", x}, {"perm", p_.ints({0, 2, 1, 3})}});
        return p_.op(fp32({1, rows, count * width}), name, "reshape", {{"x", back}, {"shape", p_.ints({1, rows, count * width})}});
    }
    std::string addNorm(const std::string& name, const std::string& x, const std::string& y, int64_t rows, int64_t width) {
        const std::string sum = p_.op(fp32({1, rows, width}), name + "_sum", "add", {{"x", x}, {"y", y}});
        // Normalizes over the last axis only. Gamma of ones and beta of zeros come from the shared
        // per-width cache in `norm`.
        return p_.op(fp32({1, rows, width}), name, "layer_norm",
                     {{"x", sum}, {"axes", p_.ints({-1})}, {"gamma", norm(width, 1.0f)}, {"beta", norm(width, 0.0f)}, {"epsilon", p_.scalar(1e-5)}});
    }
    std::string feedForward(const std::string& name, const std::string& x, int64_t rows, int64_t width, int64_t inner,
                            const std::string& up, const std::string& down) {
        // The hidden layer has `inner` columns. The down projection brings it back to `width` so
        // the residual add with `x` lines up.
        const std::string hidden = p_.op(fp32({1, rows, inner}), name + "_h", "relu", {{"x", linear(name + "_u", x, rows, inner, up)}});
        return addNorm(name, x, linear(name + "_d", hidden, rows, width, down), rows, width);
    }
    // Attention of `rows` queries over `keys` rows of keys and values already split into heads.
    std::string attend(const std::string& name, const std::string& x, const std::string& k, const std::string& v, int64_t rows,
                       int64_t count, int64_t width, const std::string& wq, const std::string& wo) {
        const std::string q = heads(name + "_q", linear(name + "_ql", x, rows, count * width, wq), rows, count, width);
        const std::string a = p_.op(fp32({1, count, rows, width}), name + "_a", "scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}});
        // The merged heads are projected by `wo` and added back to the layer input `x`, so `x`
        // must already have count·width columns.
        return addNorm(name, x, linear(name + "_o", merged(name + "_m", a, rows, count, width), rows, count * width, wo), rows, count * width);
    }
    struct Attention {
        std::string q, k, v, o;
    };
    Attention attentionWeights(const std::string& name, int64_t width, int64_t source) {
        // Q and O map width to width. K and V take `source` columns to `width`, so keys and values
        // can come from a sequence of another width.
        return {matrix(name + "_wq", width, width), matrix(name + "_wk", width, source), matrix(name + "_wv", width, source), matrix(name + "_wo", width, width)};
    }
    // A self-attention and feed-forward layer over [1, rows, width].
    std::string encoderLayer(const std::string& name, const std::string& x, int64_t rows, int64_t width, int64_t count,
                             const Attention& a, const std::string& up, const std::string& down, int64_t inner) {
        // `width` must be a multiple of `count` so the split into heads covers every column.
        const std::string k = heads(name + "_k", linear(name + "_kl", x, rows, width, a.k), rows, count, width / count);
        const std::string v = heads(name + "_v", linear(name + "_vl", x, rows, width, a.v), rows, count, width / count);
        const std::string attended = attend(name + "_sa", x, k, v, rows, count, width / count, a.q, a.o);
        return feedForward(name + "_ff", attended, rows, width, inner, up, down);
    }
    std::string encoderStack(const std::string& x, int layers, int64_t rows, int64_t width, int64_t count, int64_t inner) {
        // The weights are written once, before the loop, and every layer reads them, so the
        // program holds one layer's weights whatever `layers` is.
        const Attention a = attentionWeights("enc", width, width);
        const std::string up = matrix("enc_up", inner, width), down = matrix("enc_down", width, inner);
        std::string y = x;
        // Layer n reads layer n−1's output and prefixes its ops with "e<n>", keeping op names
        // distinct across layers.
        for (int layer = 0; layer < layers; ++layer) y = encoderLayer("e" + std::to_string(layer), y, rows, width, count, a, up, down, inner);
        return y;
    }

private:
    std::string norm(int64_t width, float value) {
        // One name per width and kind, so every layer norm of a width reuses one gamma and one
        // beta weight instead of writing duplicates.
        const std::string name = (value == 0 ? "beta_" : "gamma_") + std::to_string(width);
        if (!norms_.contains(name)) norms_[name] = vector(name, width, value);
        return norms_[name];
    }

    ToyProgram& p_;
    // Starts at 1 and grows with each matrix, so the same calls in the same order write the same
    // weights.
    uint32_t seed_ = 1;
    std::map<std::string, std::string> norms_;
};

}  // namespace benchsupport
