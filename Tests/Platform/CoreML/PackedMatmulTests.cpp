// Packed products cut into tiles (blocks of rows by slices of output columns) against a plain
// double-precision loop: slices of unequal width, a last row block shorter than the others,
// both weight layouts, a transposed source, bias, and fused ops on either side of the residual
// add (the ops from the add on are applied as a tile is copied out).
#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/RowProduct.hpp"

#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " wt " << c.weightTransposed << " st " << c.sourceTransposed
                                          << " ops " << c.fused.size());
        const auto w = randomValues(c.n * c.k, 1), x = randomValues(c.m * c.k, 2), b = randomValues(c.n, 3), r = randomValues(c.m * c.n, 4);
        std::vector<FusedOp> fused;
        for (const auto& type : c.fused) fused.push_back(FusedOp{type, "", type == "mul" ? 0.5f : 1.0f});
        const PackedMatmul product(w.data(), c.n, c.k, c.weightTransposed, c.bias ? b.data() : nullptr, fused, c.sourceTransposed);
        std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
        product.run(x.data(), c.m, out.data(), r.data());
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                double expected = c.bias ? b[static_cast<std::size_t>(j)] : 0.0;
                for (int64_t p = 0; p < c.k; ++p) {
                    const float a = x[static_cast<std::size_t>(c.sourceTransposed ? p * c.m + i : i * c.k + p)];
                    expected += static_cast<double>(a) * w[static_cast<std::size_t>(c.weightTransposed ? j * c.k + p : p * c.n + j)];
                }
                for (const auto& type : c.fused)
                    expected = type == "add" ? expected + r[static_cast<std::size_t>(i * c.n + j)] : activated(type, expected);
                ASSERT_NEAR(out[static_cast<std::size_t>(i * c.n + j)], expected, 1e-4) << i << "," << j;
            }
    }
}

// Weights that are all fp16 values are kept as halves and widened slice by slice as tiles run;
// the products must give the bits the fp32 panels give. The fp32 product is the same weight
// with one value that no half holds (then the whole weight stays fp32): every output column but
// that value's own must match bit for bit. Shapes with a narrow last slice, several row blocks,
// a transposed source. A few rows go to the row product made from the unpacked weight, which
// must give the bits of one made from the weight itself.
TEST(PackedMatmulTest, HalfPanelsGiveTheBitsOfFloatPanels) {
    const std::vector<ProductCase> cases = {
        {1, 600, 33, true, false, true, {}},
        {3, 300, 64, false, false, false, {"relu"}},
        {37, 600, 33, true, false, true, {"add", "relu"}},
        {70, 1030, 40, false, false, true, {"sigmoid", "add"}},
        {200, 520, 17, true, false, false, {"mul"}},
        {45, 520, 17, true, true, true, {"add"}},  // transposed source: narrower slices
        {9, 96, 64, false, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " wt " << c.weightTransposed << " st " << c.sourceTransposed);
        auto halves = randomValues(c.n * c.k, 5);
        for (float& v : halves) v = coreml::halfToFloat(coreml::floatToHalf(v));
        // Column 7's weight in row 5, nudged off the halves.
        const int64_t column = 7, at = c.weightTransposed ? column * c.k + 5 : 5 * c.n + column;
        auto floats = halves;
        floats[static_cast<std::size_t>(at)] = std::nextafter(floats[static_cast<std::size_t>(at)], 2.0f);
        const auto x = randomValues(c.m * c.k, 6), b = randomValues(c.n, 7), r = randomValues(c.m * c.n, 8);
        std::vector<FusedOp> fused;
        for (const auto& type : c.fused) fused.push_back(FusedOp{type, "", type == "mul" ? 0.5f : 1.0f});
        const float* bias = c.bias ? b.data() : nullptr;
        const PackedMatmul fromHalves(halves.data(), c.n, c.k, c.weightTransposed, bias, fused, c.sourceTransposed);
        const PackedMatmul fromFloats(floats.data(), c.n, c.k, c.weightTransposed, bias, fused, c.sourceTransposed);
        ASSERT_TRUE(fromHalves.holdsHalves());
        ASSERT_FALSE(fromFloats.holdsHalves());
        std::vector<float> rows(halves.size());
        for (int64_t j = 0; j < c.n; ++j)
            for (int64_t p = 0; p < c.k; ++p)
                rows[static_cast<std::size_t>(j * c.k + p)] = halves[static_cast<std::size_t>(c.weightTransposed ? j * c.k + p : p * c.n + j)];
        const coreml::RowProduct fewRows(rows.data(), c.n, c.k, c.bias ? b : std::vector<float>{}, fused);
        const bool byRows = c.m <= coreml::RowProduct::kMostRows && !c.sourceTransposed;
        std::vector<float> expected(static_cast<std::size_t>(c.m * c.n), NAN), actual(expected.size(), NAN);
        // Twice: the second run finds the slices a thread widened last.
        for (int run = 0; run < 2; ++run) {
            if (byRows) fewRows.run(x.data(), c.m, expected.data(), r.data(), nullptr);
            else fromFloats.run(x.data(), c.m, expected.data(), r.data());
            fromHalves.run(x.data(), c.m, actual.data(), r.data());
            for (int64_t i = 0; i < c.m; ++i)
                for (int64_t j = 0; j < c.n; ++j) {
                    const auto index = static_cast<std::size_t>(i * c.n + j);
                    if (j == column && !byRows) continue;
                    ASSERT_EQ(std::memcmp(&actual[index], &expected[index], sizeof(float)), 0) << i << "," << j << " run " << run;
                }
        }
    }
}

}  // namespace
