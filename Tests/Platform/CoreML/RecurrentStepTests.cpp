// A recurrent step's product for one block of a batch against the packed product an lstm's step
// ran before, its addend added after the tiles: the same bits for blocks of any height, hidden
// sizes that are not a multiple of a block of columns, and many slices.
#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/RecurrentStep.hpp"
#include "Platform/CoreML/TensorOps.hpp"

#include "Support/ToyProgram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using coreml::FusedOp;
using coreml::PackedMatmul;
using coreml::RecurrentStep;

TEST(RecurrentStepTest, ABlockGivesThePackedProductsBitsWithTheAddendAddedAfter) {
    struct Case {
        int64_t rows, hidden;
    };
    // The segmentation model's 8-row blocks of 128 hidden, a block one taller, odd heights and
    // widths, a single slice, and five slices of 256 columns.
    const std::vector<Case> cases = {{8, 128}, {9, 128}, {32, 128}, {13, 20}, {5, 37}, {7, 6}, {10, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows of " << c.hidden << " hidden");
        const int64_t n = 4 * c.hidden, k = c.hidden;
        const auto w = testsupport::randomValues(static_cast<std::size_t>(n * k), 0.3f, 1);
        const auto h = testsupport::randomValues(static_cast<std::size_t>(c.rows * k), 1.0f, 2);
        const auto addend = testsupport::randomValues(static_cast<std::size_t>(c.rows * n), 1.0f, 3);
        const PackedMatmul packed(w.data(), n, k, true, nullptr, {FusedOp{"add", "", 1.0f}});
        const RecurrentStep step(w.data(), n, k);
        std::vector<float> expected(static_cast<std::size_t>(c.rows * n), NAN), actual(expected.size(), NAN);
        // As a step's block ran: inside a team's job, on one thread.
        coreml::parallelRange(2, int64_t{1} << 20, [&](int64_t first, int64_t) {
            if (first == 0) packed.run(h.data(), c.rows, expected.data(), addend.data());
        });
        step.forRows(c.rows).run(h.data(), addend.data(), actual.data());
        EXPECT_FALSE(std::isnan(expected.back()));
        EXPECT_EQ(0, std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(float)));
    }
}
