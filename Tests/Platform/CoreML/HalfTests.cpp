#include "Platform/CoreML/Half.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace coreml;

namespace {

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// The bit conversions stand in for _Float16 where a compiler has none; where it has one, they
// must agree with it on every half and on floats of every exponent, rounding cases included.
TEST(HalfTest, BitConversionsAgreeWithTheCompilersHalf) {
    for (uint32_t half = 0; half <= 0xffff; ++half) {
        const float expected = halfToFloat(static_cast<uint16_t>(half));
        const float actual = halfBitsToFloat(static_cast<uint16_t>(half));
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(actual)) << std::hex << half;
        } else {
            EXPECT_EQ(bitsOf(expected), bitsOf(actual)) << std::hex << half;
        }
    }
    std::vector<float> values{65504.0f, 65519.996f, 65520.0f, 65536.0f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f,
                              0x1p-14f, 0x1.ffcp-15f, 2049.0f, 2051.0f, INFINITY, 1e-40f};
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521) values.push_back(floatOf(static_cast<uint32_t>(bits)));
    for (const float value : values) {
        for (const float sample : {value, -value}) {
            if (std::isnan(sample)) {
                EXPECT_EQ(floatToHalfBits(sample) & 0x7c00, 0x7c00);
                EXPECT_NE(floatToHalfBits(sample) & 0x3ff, 0);
            } else {
                EXPECT_EQ(floatToHalf(sample), floatToHalfBits(sample)) << std::hexfloat << sample;
            }
        }
    }
}

// The exact conversion behind weights kept as halves: every value that is an fp16 value passes,
// and one value that is not (wherever it lies: in a vector of eight or in the tail, a float
// between two halves, below the smallest half, or a NaN whose payload no half holds) fails the
// whole run.
TEST(HalfTest, ExactConversionFailsOnAnyValueThatIsNoHalf) {
    std::vector<float> values;
    for (uint32_t half = 0; half <= 0xffff; half += 7)
        if (!std::isnan(halfToFloat(static_cast<uint16_t>(half)))) values.push_back(halfToFloat(static_cast<uint16_t>(half)));
    values.resize(values.size() / 8 * 8 + 5);  // a tail past the last vector of eight
    std::vector<uint16_t> out(values.size());
    ASSERT_TRUE(floatToHalfExactly(values.data(), out.data(), values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(halfToFloat(out[i]), values[i]) << i;
    for (const std::size_t at : {std::size_t{3}, values.size() / 2, values.size() - 2}) {
        for (const float odd : {1.0f + 0x1p-12f, 0x1p-30f, -0x1.0002p3f, floatOf(0x7fc00001u)}) {
            std::vector<float> changed = values;
            changed[at] = odd;
            EXPECT_FALSE(floatToHalfExactly(changed.data(), out.data(), changed.size())) << at << " " << std::hexfloat << odd;
        }
    }
}
