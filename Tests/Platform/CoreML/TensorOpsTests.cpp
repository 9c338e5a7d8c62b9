#include "Platform/CoreML/TensorOps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

using coreml::Shape;

namespace {

// The element a strided read takes for each output position, by plain index arithmetic.
std::vector<uint32_t> expectedCopy(const std::vector<uint32_t>& in, const Shape& outShape, const std::vector<int64_t>& strides, int64_t offset) {
    std::vector<uint32_t> out(static_cast<std::size_t>(coreml::shapeCount(outShape)));
    for (std::size_t k = 0; k < out.size(); ++k) {
        int64_t rest = static_cast<int64_t>(k), at = offset;
        for (std::size_t d = outShape.size(); d-- > 0;) {
            at += rest % outShape[d] * strides[d];
            rest /= outShape[d];
        }
        out[k] = in[static_cast<std::size_t>(at)];
    }
    return out;
}

}  // namespace

TEST(TensorOpsTest, StridedCopyMatchesIndexArithmeticForTransposesSlicesAndBroadcasts) {
    struct Case {
        const char* name;
        Shape inShape;
        std::vector<int64_t> perm;
    };
    // Sizes off the 16-row tile and large enough to be split across threads.
    const std::vector<Case> transposes = {
        {"2-D", {37, 1030}, {1, 0}},
        {"channels last to first", {1, 190, 300}, {0, 2, 1}},
        {"heads split", {1, 188, 8, 128}, {0, 2, 1, 3}},
        {"keys transposed", {1, 188, 8, 128}, {0, 2, 3, 1}},
        {"every axis moved", {3, 5, 7, 11}, {3, 1, 0, 2}},
        {"single row", {1, 1, 1000}, {2, 1, 0}},
    };
    for (const auto& c : transposes) {
        std::vector<uint32_t> in(static_cast<std::size_t>(coreml::shapeCount(c.inShape)));
        // Signalling NaNs as floats: a move that went through arithmetic would change them.
        std::iota(in.begin(), in.end(), 0x7f800001u);
        Shape outShape;
        for (int64_t a : c.perm) outShape.push_back(c.inShape[static_cast<std::size_t>(a)]);
        const auto strides = coreml::permutedStrides(c.inShape, c.perm);
        std::vector<uint32_t> out(in.size());
        coreml::stridedCopy(in.data(), outShape, strides, out.data());
        EXPECT_EQ(out, expectedCopy(in, outShape, strides, 0)) << c.name;
    }
    std::vector<uint32_t> in(4000);
    std::iota(in.begin(), in.end(), 0u);
    struct View {
        const char* name;
        Shape shape;
        std::vector<int64_t> strides;
        int64_t offset;
    };
    const std::vector<View> views = {
        {"every other column of a window", {30, 50}, {100, 2}, 7},
        {"broadcast row", {400, 9}, {0, 1}, 3},
        {"broadcast column", {9, 400}, {1, 0}, 5},
        {"reversed", {40, 99}, {-100, -1}, 3999},
        {"whole rows, one contiguous run", {7, 1, 100}, {100, 5, 1}, 250},
        {"leading elements of one row", {1, 3999}, {4000, 1}, 1},
        {"leading columns of many rows (not one run)", {30, 99}, {100, 1}, 0},
        {"a row repeated (not one run)", {2, 1, 50}, {0, 50, 1}, 10},
    };
    for (const auto& v : views) {
        std::vector<uint32_t> out(static_cast<std::size_t>(coreml::shapeCount(v.shape)));
        coreml::stridedCopy(in.data() + v.offset, v.shape, v.strides, out.data());
        EXPECT_EQ(out, expectedCopy(in, v.shape, v.strides, v.offset)) << v.name;
    }
}

// Every index runs once, in ranges that are never empty (a kernel may assume begin < end).
TEST(TensorOpsTest, ParallelRangeRunsEveryIndexOnceAndPassesOnTheFirstFailure) {
    const std::vector<std::pair<int64_t, int64_t>> countsAndCosts = {{1, 64}, {7, 64}, {1000, 64}, {100003, 64}, {40, 16384}, {41, 16384}, {513, 10240}};
    for (const auto& [count, cost] : countsAndCosts) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        std::atomic<int> emptyRanges{0};
        coreml::parallelRange(count, cost, [&](int64_t begin, int64_t end) {
            if (begin >= end) emptyRanges.fetch_add(1);
            for (int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
        });
        for (int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << "index " << i << " of " << count;
        EXPECT_EQ(emptyRanges.load(), 0) << count;
    }
    const auto failAtTheEnd = [] {
        coreml::parallelRange(100000, 64, [](int64_t, int64_t end) {
            if (end == 100000) throw std::runtime_error("last chunk failed");
        });
    };
    EXPECT_THROW(
        {
            try {
                failAtTheEnd();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "last chunk failed");
                throw;
            }
        },
        std::runtime_error);
    std::atomic<int64_t> total{0};
    coreml::parallelRange(100000, 64, [&](int64_t begin, int64_t end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100000);
}

// A product's tiles are its blocks of rows times its slices of columns, run in rounds of the
// team. Where the plain cut leaves the last round part empty, a few more blocks of fewer rows
// finish sooner; a cut that already fills its rounds, a team of one, or blocks that would fall
// under 8 rows stay as planned.
TEST(TensorOpsTest, ProductRowBlocksFillWholeRoundsOfTheTeam) {
    struct Case {
        const char* name;
        int64_t rows, across, planned, threads, expected;
    };
    const Case cases[] = {
        {"18 tiles on 8 threads become 24", 512, 3, 86, 8, 64},
        {"a hundred rows by three slices", 102, 3, 17, 8, 13},
        {"14 tiles on 8 threads become 16", 120, 2, 18, 8, 15},
        {"16 tiles already fill two rounds", 242, 8, 121, 8, 121},
        {"a wide product already even", 1024, 4, 256, 8, 256},
        {"one thread keeps its cut", 100, 3, 50, 1, 50},
        {"no block under 8 rows", 20, 3, 10, 8, 10},
        {"two threads, an even cut", 512, 3, 256, 2, 256},
    };
    for (const Case& c : cases) EXPECT_EQ(coreml::roundedBlockRows(c.rows, c.across, c.planned, c.threads), c.expected) << c.name;
}
