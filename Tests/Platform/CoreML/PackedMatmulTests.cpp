// Packed products cut into tiles (blocks of rows by slices of output columns) against a plain
// double-precision loop: slices of unequal width, a last row block shorter than the others,
// both weight layouts, a transposed source, bias, and fused ops on either side of the residual
// add (the ops from the add on are applied as a tile is copied out).
#include "Platform/CoreML/PackedMatmul.hpp"

#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using coreml::FusedOp;
using coreml::PackedMatmul;

namespace {

// Values in about [-1, 1].
std::vector<float> randomValues(int64_t count, uint32_t seed) { return testsupport::randomValues(static_cast<std::size_t>(count), 0.5f, seed); }

double activated(const std::string& type, double v) {
    if (type == "relu") return v > 0 ? v : 0;
    if (type == "sigmoid") return 1 / (1 + std::exp(-v));
    if (type == "mul") return v * 0.5;
    return v;
}

struct ProductCase {
    int64_t m, n, k;
    bool weightTransposed, sourceTransposed, bias;
    std::vector<std::string> fused;  // "add" reads the residual
};

TEST(PackedMatmulTest, EveryTileOfEveryLayoutMatchesAPlainLoop) {
    const std::vector<ProductCase> cases = {
        {70, 600, 33, true, false, true, {}},                  // three slices, the last 88 wide; 5 row blocks
        {70, 600, 33, false, false, false, {"add", "relu"}},    // an op after the add, applied on copying out
        {45, 520, 17, true, true, true, {"sigmoid", "add"}},   // transposed source; an op before the add, in the tile
        {37, 256, 20, true, false, true, {"relu", "add", "mul"}},
        {100, 96, 64, false, true, false, {"add"}},             // one slice: the add stays in oneDNN
        {5, 300, 8, true, false, true, {"mul"}},
        {40, 300, 4100, false, false, true, {"add"}},           // a long K: 64-column slices, the last 44 wide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " wt " << c.weightTransposed << " st " << c.sourceTransposed
                                          << " ops " << c.fused.size());
        const auto w = randomValues(c.n * c.k, 1), x = randomValues(c.m * c.k, 2), b = randomValues(c.n, 3), r = randomValues(c.m * c.n, 4);
        std::vector<FusedOp> fused;
        for (const auto& type : c.fused) fused.push_back(FusedOp{type, "", type == "mul" ? 0.5f : 1.0f});
        const PackedMatmul product(w.data(), c.n, c.k, c.weightTransposed, c.bias ? b.data() : nullptr, fused, c.sourceTransposed ? PackedMatmul::Source::columns : PackedMatmul::Source::rows);
        std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
        product.run(x.data(), c.m, out.data(), r.data());
        // fp32 sums drift from the double ones with the length of the sum.
        const double tolerance = 1e-4 * static_cast<double>(std::max<int64_t>(1, c.k / 256));
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                double expected = c.bias ? b[static_cast<std::size_t>(j)] : 0.0;
                for (int64_t p = 0; p < c.k; ++p) {
                    const float a = x[static_cast<std::size_t>(c.sourceTransposed ? p * c.m + i : i * c.k + p)];
                    expected += static_cast<double>(a) * w[static_cast<std::size_t>(c.weightTransposed ? j * c.k + p : p * c.n + j)];
                }
                for (const auto& type : c.fused)
                    expected = type == "add" ? expected + r[static_cast<std::size_t>(i * c.n + j)] : activated(type, expected);
                ASSERT_NEAR(out[static_cast<std::size_t>(i * c.n + j)], expected, tolerance) << i << "," << j;
            }
    }
}

}  // namespace
