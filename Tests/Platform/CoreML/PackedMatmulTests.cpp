// Packed products cut into tiles (blocks of rows by slices of output columns) against a plain
// double-precision loop: slices of unequal width, a last row block shorter than the others,
// both weight layouts, a transposed source, bias, and fused ops on either side of the residual
// add (the ops from the add on are applied as a tile is copied out); the same bits from every
// team size, whichever way the team's tiles cut the product.
#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/TensorOps.hpp"

#include "Support/ProductBits.hpp"
#include "Support/TeamSizeOutputs.hpp"
#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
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

std::vector<FusedOp> fusedOps(const std::vector<std::string>& types) {
    std::vector<FusedOp> fused;
    for (const auto& type : types) fused.push_back(FusedOp{type, "", type == "mul" ? 0.5f : 1.0f});
    return fused;
}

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
        const PackedMatmul product(w.data(), c.n, c.k, c.weightTransposed, c.bias ? b.data() : nullptr, fusedOps(c.fused),
                                   c.sourceTransposed ? PackedMatmul::Source::columns : PackedMatmul::Source::rows);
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

// Set in the children that run the products at one team size: where they write the outputs.
constexpr const char* kOutputsVariable = "VOCALITH_PACKED_MATMUL_OUTPUTS";
constexpr const char* kBitsTest = "PackedMatmulTest.EveryTeamSizeGivesTheSameBitsHoweverItsTilesCutTheProduct";

struct CutCase {
    int64_t m, n, k;
    std::vector<int64_t> parts;
    std::vector<std::string> fused;
    PackedMatmul::Source source = PackedMatmul::Source::rows;
};

// Few rows of many columns (one block of rows by pieces of slices on a team), rows that no block
// height divides, slices of a part narrower than the rest, a long K of 64-column slices, a
// residual add after the tiles and one in oneDNN, a product written in parts, and as many rows
// as the team cuts into blocks.
const std::vector<CutCase> cutCases = {
    {37, 2048, 512, {}, {"silu"}},
    {41, 600, 300, {}, {}},
    {13, 700, 2100, {}, {"add", "relu"}},
    {9, 520, 256, {}, {"mul"}},
    {40, 600, 256, {300, 200, 100}, {}},
    {3, 1000, 128, {}, {}, PackedMatmul::Source::rowsOnTiles},
    {70, 200, 96, {}, {"add"}},
    {128, 1024, 256, {512, 512}, {}},
    {250, 768, 192, {}, {"sigmoid"}},
};

// Every case's outputs, in order.
std::vector<float> cutOutputs() {
    std::vector<float> all;
    for (const CutCase& c : cutCases) {
        const auto w = randomValues(c.n * c.k, 5), x = randomValues(c.m * c.k, 6), b = randomValues(c.n, 7), r = randomValues(c.m * c.n, 8);
        const PackedMatmul product(w.data(), c.n, c.k, true, b.data(), fusedOps(c.fused), c.source, {}, c.parts);
        std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
        if (c.parts.empty()) {
            product.run(x.data(), c.m, out.data(), r.data());
        } else {
            std::vector<float*> outs;
            for (int64_t at = 0; const int64_t width : c.parts) outs.push_back(out.data() + at), at += c.m * width;
            product.runParts(x.data(), c.m, outs.data());
        }
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(PackedMatmulTest, EveryTeamSizeGivesTheSameBitsHoweverItsTilesCutTheProduct) {
    if (const char* file = std::getenv(kOutputsVariable)) testsupport::writeTeamSizeOutputs(file, cutOutputs());
    const auto byTeam = testsupport::outputsAtTeamSizes(kBitsTest, kOutputsVariable, {"1", "3", "8"});
    for (std::size_t team = 1; team < byTeam.size(); ++team) {
        ASSERT_EQ(byTeam[team].size(), byTeam[0].size());
        for (std::size_t first = 0; const CutCase& c : cutCases) {
            SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " at team " << (team == 1 ? 3 : 8));
            const std::size_t count = static_cast<std::size_t>(c.m * c.n);
            testsupport::expectSameProductValues(byTeam[team].data() + first, byTeam[0].data() + first, count);
            EXPECT_FALSE(std::isnan(byTeam[team][first + count - 1]));
            first += count;
        }
    }
}

// Which products a team of eight cuts into one block of rows by pieces of slices: few rows of
// many weights, not where the team's blocks of rows already give it whole rounds of full tiles.
TEST(PackedMatmulTest, FewRowsOfManyWeightsAreCutIntoOneBlockOfRowsByPiecesOfSlices) {
    struct Case {
        int64_t rows, blockRows;
        std::vector<int64_t> widths;
        int64_t columnBlock, threads, expected;
    };
    const std::vector<Case> cases = {
        {40, 20, std::vector<int64_t>(8, 256), 64, 8, 256},    // a feed-forward's first product at 40 rows: each slice read once
        {40, 20, std::vector<int64_t>(4, 128), 64, 8, 64},     // its second (a long K): four slices feed eight threads as eight pieces
        {40, 10, {256, 256}, 64, 8, 64},                       // two slices of a square product
        {40, 20, {256, 256, 88}, 64, 8, 128},                  // a narrower last slice
        {102, 51, std::vector<int64_t>(12, 256), 64, 8, 128},  // 24 pieces fill three rounds of the team
        {188, 188, std::vector<int64_t>(16, 256), 64, 8, 0},   // one block already
        {102, 51, std::vector<int64_t>(12, 64), 64, 8, 0},     // slices as narrow as they come: blocks of rows fill the team better
        {512, 256, std::vector<int64_t>(12, 64), 64, 8, 0},
        {512, 64, {256, 256, 256}, 64, 8, 0},                  // many rows: pieces would gain too little
        {40, 40, std::vector<int64_t>(8, 256), 64, 1, 0},      // one thread
        {40, 20, {256}, 64, 1, 256},                           // one thread of two blocks: one block reads each weight once
        {40, 20, {256}, 64, 8, 64},                            // the same product shared out over a team
        {40, 20, std::vector<int64_t>(4, 128), 0, 8, 0},       // a packing without blocks of columns
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(PackedMatmul::pieceWidthFor(c.rows, c.blockRows, c.widths, c.columnBlock, c.threads), c.expected) << "case " << i;
    }
}

// A product run inside a team's job (an lstm's step, a block of its batch per member) runs on
// that member alone, so it is cut for one thread: one block of rows by its whole slice, not the
// pieces a team would share out, each a product call of its own on the one thread.
TEST(PackedMatmulTest, AProductRunInsideATeamsJobIsCutForTheOneThreadRunningIt) {
    constexpr int64_t m = 40, n = 256, k = 128;
    const auto w = randomValues(n * k, 9), x = randomValues(m * k, 10), b = randomValues(n, 11);
    const PackedMatmul product(w.data(), n, k, true, b.data(), {});
    std::vector<float> byTeam(static_cast<std::size_t>(m * n), NAN), inJob(byTeam.size(), NAN);
    product.run(x.data(), m, byTeam.data(), nullptr);
    int64_t tiles = 0;
    coreml::parallelRange(2, int64_t{1} << 20, [&](int64_t first, int64_t) {
        if (first != 0) return;
        tiles = product.tilesFor(m);
        product.run(x.data(), m, inJob.data(), nullptr);
    });
    EXPECT_EQ(tiles, 1);
    EXPECT_EQ(0, std::memcmp(inJob.data(), byTeam.data(), byTeam.size() * sizeof(float)));
}

}  // namespace
