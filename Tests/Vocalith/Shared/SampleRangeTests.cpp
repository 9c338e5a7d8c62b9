/*
 * Checks SampleRange, which finds the first sample that is NaN, infinite or beyond a magnitude
 * bound, and builds messages that name a sample by its index and the total count. A table drives
 * firstOutside, and each case is traced by its printed values so a failure shows which vector
 * broke.
 */
#include "Vocalith/Shared/SampleRange.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vocalith {
namespace {

// The first value that is NaN, infinite or past the bound, by its index; the bound itself is within.
TEST(SampleRangeTest, FindsTheFirstValueOutsideTheBound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const float largest = std::numeric_limits<float>::max();
    const struct {
        std::vector<float> values;
        float bound;
        // nullopt when every value passes; with bound 1000, {1000, -1000, 1001, nan} gives 2,
        // because 1001 comes before the NaN at index 3.
        std::optional<size_t> outside;
    } cases[] = {
        {{}, largest, std::nullopt},
        {{0.0f, -1.0f, largest, -largest}, largest, std::nullopt},
        {{0.5f, nan, infinity}, largest, 1},
        {{0.5f, 2.0f, -infinity}, largest, 2},
        {{1000.0f, -1000.0f, 1001.0f, nan}, 1000.0f, 2},
        {{-1e30f}, 1000.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        EXPECT_EQ(SampleRange::firstOutside(c.values, c.bound), c.outside);
    }
}

TEST(SampleRangeTest, DescribesASampleByItsPlace) {
    const std::vector<float> values = {0.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f};
    EXPECT_EQ(SampleRange::describe(values, 1), "sample 1 of 3 is nan");
    // describeRecorded adds the rule that recorded samples must meet to the same place-and-value
    // text; 1e30 prints as 1e+30.
    EXPECT_EQ(SampleRange::describeRecorded(values, 2), "sample 2 of 3 is 1e+30; samples must be finite and within ±1000");
}

}  // namespace
}  // namespace vocalith
