#include "Platform/CoreML/RowPanels.hpp"

#include "Platform/CoreML/Half.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using coreml::RowPanels;

namespace {

// Weights with every value an fp16 value (`halves`) or not, and inputs, all of mixed sign.
std::vector<float> weights(int64_t n, int64_t k, bool halves) {
    std::vector<float> w(static_cast<std::size_t>(n * k));
    for (std::size_t i = 0; i < w.size(); ++i) {
        const float v = std::cos(0.23f * static_cast<float>(i)) * 2.0f + 0.1f;
        w[i] = halves ? coreml::halfToFloat(coreml::floatToHalf(v)) : v;
    }
    return w;
}

std::vector<float> inputs(int64_t m, int64_t k) {
    std::vector<float> x(static_cast<std::size_t>(m * k));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * static_cast<float>(i)) - 0.25f;
    return x;
}

}  // namespace

// Every row count against the groups of four and every column count against the 8- and
// 16-weight slices, fp16 and fp32 weights, one and several input rows: each result against a
// double-precision dot, nothing written outside the asked rows, and a row's result the same
// bits when its rows are asked for group by group or one input row at a time (the decoding
// loop's results must not depend on how rows fall to threads).
TEST(RowPanelsTest, ProductsMatchTheExactDotsAndDoNotDependOnHowRowsAreSplit) {
    for (const bool halves : {true, false})
        for (const int64_t k : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 100, 640, 1027})
            for (const int64_t n : {1, 3, 4, 5, 9})
                for (const int64_t m : {1, 3}) {
                    SCOPED_TRACE(testing::Message() << (halves ? "fp16" : "fp32") << ", " << n << "x" << k << ", " << m << " input rows");
                    const auto w = weights(n, k, halves);
                    const auto x = inputs(m, k);
                    const RowPanels panels(w.data(), n, k);
                    if (k > 0) {
                        EXPECT_EQ(panels.holdsHalves(), halves);
                    }
                    const int64_t stride = n + 1;  // a sentinel column after each output row
                    std::vector<float> out(static_cast<std::size_t>(m * stride), -7.0f), split(out);
                    panels.multiply(x.data(), m, 0, n, out.data(), stride);
                    for (int64_t group = 0; group < n; group += RowPanels::kRows)
                        for (int64_t r = 0; r < m; ++r)
                            panels.multiply(x.data() + r * k, 1, group, std::min(n, group + RowPanels::kRows), split.data() + r * stride, stride);
                    for (int64_t r = 0; r < m; ++r) {
                        for (int64_t j = 0; j < n; ++j) {
                            double exact = 0, magnitude = 0;
                            for (int64_t i = 0; i < k; ++i) {
                                const float wi = w[static_cast<std::size_t>(j * k + i)], xi = x[static_cast<std::size_t>(r * k + i)];
                                exact += static_cast<double>(wi) * xi;
                                magnitude += std::fabs(static_cast<double>(wi) * xi);
                            }
                            const auto at = static_cast<std::size_t>(r * stride + j);
                            EXPECT_NEAR(out[at], exact, 1e-6 * magnitude + 1e-30) << "row " << j;
                            EXPECT_EQ(out[at], split[at]) << "row " << j;
                        }
                        EXPECT_EQ(out[static_cast<std::size_t>(r * stride + n)], -7.0f);
                    }
                }
}

// A range that starts past the first group leaves the rows before it alone.
TEST(RowPanelsTest, AProductOverSomeRowsWritesOnlyThose) {
    const auto w = weights(12, 20, false);
    const auto x = inputs(1, 20);
    const RowPanels panels(w.data(), 12, 20);
    std::vector<float> out(12, -7.0f);
    panels.multiply(x.data(), 1, 4, 10, out.data(), 12);
    for (int64_t j = 0; j < 12; ++j) {
        if (j >= 4 && j < 10) EXPECT_NE(out[static_cast<std::size_t>(j)], -7.0f) << j;
        else EXPECT_EQ(out[static_cast<std::size_t>(j)], -7.0f) << j;
    }
}

// Unpacking gives back exactly the matrix the panels were made from, whatever the padding of
// rows to groups and of columns to slices, in either weight type.
TEST(RowPanelsTest, UnpackingGivesBackTheMatrix) {
    for (const bool halves : {true, false})
        for (const int64_t k : {1, 9, 17, 640})
            for (const int64_t n : {1, 5, 9}) {
                SCOPED_TRACE(std::to_string(n) + " x " + std::to_string(k) + (halves ? " fp16" : " fp32"));
                const auto w = weights(n, k, halves);
                const RowPanels panels(w.data(), n, k);
                EXPECT_EQ(panels.holdsHalves(), halves);
                std::vector<float> back(w.size(), -1.0f);
                panels.unpack(back.data());
                EXPECT_EQ(back, w);
            }
}
