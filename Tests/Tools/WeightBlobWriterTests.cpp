#include "MLBundleWriter/WeightBlobWriter.hpp"
#include "MLBundleWriter/WriterError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

using namespace mlbundle;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slice(const Bytes& bytes, size_t offset, size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

uint64_t u64At(const Bytes& bytes, size_t offset) {
    uint64_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

uint16_t half(float value) {
    WeightBlobWriter writer;
    writer.addFloat16("w", std::vector<float>{value});
    const auto& bytes = writer.bytes();
    return static_cast<uint16_t>(bytes[128] | (bytes[129] << 8));
}

}  // namespace

// The complete file for an fp32 blob of three values followed by an fp16 blob of two,
// every byte spelled out: header, two metadata records, data, zero padding between.
TEST(WeightBlobWriterTest, FileIsByteExact) {
    WeightBlobWriter writer;
    EXPECT_EQ(writer.addFloat32("a", std::vector<float>{1.0f, -2.5f, 0.5f}), 64u);
    EXPECT_EQ(writer.addFloat16("b", std::vector<float>{1.0f, -0.0f}), 192u);

    const std::map<size_t, Bytes> expected = {
        {0, {0x02, 0, 0, 0, 0x02, 0, 0, 0}},                   // two blobs, version 2
        {64, {0xEF, 0xBE, 0xAD, 0xDE, 0x02, 0, 0, 0,            // sentinel, fp32
              12, 0, 0, 0, 0, 0, 0, 0,                          // 12 bytes
              128, 0, 0, 0, 0, 0, 0, 0}},                       // data at 128
        {128, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0x00, 0x00, 0x00, 0x3F}},
        {192, {0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0, 0, 0,           // sentinel, fp16
               4, 0, 0, 0, 0, 0, 0, 0,                          // 4 bytes
               0, 1, 0, 0, 0, 0, 0, 0}},                        // data at 256
        {256, {0x00, 0x3C, 0x00, 0x80}},
    };
    const auto& bytes = writer.bytes();
    ASSERT_EQ(bytes.size(), 260u);
    Bytes rebuilt(bytes.size(), 0);
    for (const auto& [offset, run] : expected) std::copy(run.begin(), run.end(), rebuilt.begin() + offset);
    EXPECT_EQ(bytes, rebuilt);
}

TEST(WeightBlobWriterTest, Float16RoundsToNearestEven) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct { float value; uint16_t bits; } cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.1f, 0x2E66},                            // 0.0999755859375 is nearest
        {65504.0f, 0x7BFF},                        // largest finite
        {65519.0f, 0x7BFF},                        // just below the halfway point
        {65520.0f, 0x7C00},                        // halfway: rounds up into infinity
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},    // tie, stays on the even mantissa
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie, rounds up to the even mantissa
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},  // just past the tie
        {std::ldexp(1.0f, -14), 0x0400},           // smallest normal
        {std::ldexp(1.0f, -24), 0x0001},           // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},           // tie between zero and it: zero is even
        {3 * std::ldexp(1.0f, -25), 0x0002},
        {-0.0f, 0x8000},
        {inf, 0x7C00},
        {-inf, 0xFC00},
    };
    for (const auto& c : cases) EXPECT_EQ(half(c.value), c.bits) << c.value;

    const uint16_t nan = half(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
}

// Each record starts at the next 64-byte boundary after the previous data, whatever its size,
// and records its type code, byte size and data offset.
TEST(WeightBlobWriterTest, RecordsAreAlignedAndTyped) {
    WeightBlobWriter writer;
    const std::vector<float> sixteen(16, 2.0f);  // exactly 64 bytes: no padding after
    const std::vector<int8_t> one = {-3};
    const std::vector<uint8_t> three = {1, 2, 255};
    const std::vector<int32_t> two = {-1, 70000};
    const struct { uint64_t offset; uint32_t code; uint64_t size; } expected[] = {
        {writer.addFloat32("f", sixteen), 2, 64},
        {writer.addInt8("i8", one), 4, 1},
        {writer.addUInt8("u8", three), 3, 3},
        {writer.addInt32("i32", two), 14, 8},
    };
    const uint64_t offsets[] = {64, 192, 320, 448};
    const auto& bytes = writer.bytes();
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(e.offset, offsets[i]);
        EXPECT_EQ(slice(bytes, e.offset, 4), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
        EXPECT_EQ(bytes[e.offset + 4], e.code);
        EXPECT_EQ(u64At(bytes, e.offset + 8), e.size);
        EXPECT_EQ(u64At(bytes, e.offset + 16), e.offset + 64);
        EXPECT_EQ(slice(bytes, e.offset + 24, 40), Bytes(40, 0)) << "reserved fields are zero";
    }
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(slice(bytes, 320 + 64, 3), (Bytes{1, 2, 255}));
    EXPECT_EQ(slice(bytes, 448 + 64, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}));
    EXPECT_EQ(bytes.size(), 448u + 64 + 8);
    EXPECT_EQ(writer.offsetOf("u8"), 320u);
}

TEST(WeightBlobWriterTest, EmptyFileHasHeaderOnly) {
    WeightBlobWriter writer;
    Bytes expected(64, 0);
    expected[4] = 2;
    EXPECT_EQ(writer.bytes(), expected);
    EXPECT_TRUE(writer.empty());
}

TEST(WeightBlobWriterTest, RejectsDuplicateEmptyAndUnknownWeights) {
    WeightBlobWriter writer;
    writer.addFloat32("w", std::vector<float>{1.0f});
    const auto before = writer.bytes();
    EXPECT_THROW(writer.addFloat16("w", std::vector<float>{1.0f}), WriterError);
    EXPECT_THROW(writer.addFloat32("empty", std::vector<float>{}), WriterError);
    EXPECT_THROW(writer.addInt8("", std::vector<int8_t>{1}), WriterError);
    EXPECT_EQ(writer.bytes(), before) << "a refused weight leaves the file as it was";
    try {
        (void)writer.offsetOf("missing");
        FAIL() << "no error for an unknown weight";
    } catch (const WriterError& error) {
        EXPECT_EQ(error.kind(), WriterError::Case::invalidWeight);
        EXPECT_EQ(error.plainText(), R"(invalidWeight("no weight named \"missing\""))");
    }
}
