/*
 * Tests two static helpers of VDSPOperations on small vectors. l2Normalize scales to unit length
 * and leaves all-zero and empty input as it is. logSumExp stays finite for large inputs and gives
 * negative infinity for no inputs.
 */
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vocalith::VDSPOperations;

TEST(VDSPOperationsTest, L2Normalize) {
    const struct {
        std::vector<float> input, expected;
    } cases[] = {
        {{3, 4}, {0.6f, 0.8f}},
        {{0, 0}, {0, 0}},
        {{}, {}},
        {{1e-14f, 0}, {0.01f, 0}},
        {{-2}, {-1}},
    };
    // The {1e-14, 0} case expects 0.01, so the divisor is held at no less than 1e-12 rather than
    // the true norm: 1e-14 / 1e-12 = 0.01. The zero case shows the same floor keeps 0 / 0 from
    // happening.
    for (const auto& c : cases) {
        const auto result = VDSPOperations::l2Normalize(c.input);
        ASSERT_EQ(result.size(), c.expected.size());
        for (size_t i = 0; i < result.size(); ++i) EXPECT_NEAR(result[i], c.expected[i], 1e-6f) << i;
    }
    // One NaN element spreads to every output, the finite one included.
    for (const float v : VDSPOperations::l2Normalize(std::vector<float>{1, NAN})) EXPECT_TRUE(std::isnan(v));
}

TEST(VDSPOperationsTest, LogSumExp) {
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f), 1e-6f);
    // exp(1000) overflows a float, so the expected 1000 + log 2 shows the largest input is
    // factored out before exponentiating.
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000 + std::log(2.0f), 1e-3f);
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{-1000, 0}), 0.0f, 1e-6f);
    EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
}
