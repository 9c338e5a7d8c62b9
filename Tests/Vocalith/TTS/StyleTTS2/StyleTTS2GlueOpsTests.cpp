/*
 * Tests the numeric glue between StyleTTS2 stages and the multi-array helpers that build and read
 * tensors. Durations are rounded from a [1, T, C] float array of per-token logits. Those counts
 * build the token-to-frame alignment matrix, whose product with [channels, tokens] features
 * repeats each token's values across its frames. Transposition, the one-step shift and style
 * blending are tested as well. Bad sizes throw std::invalid_argument, while duration failures are
 * StyleTTS2Errors.
 */
#include "Platform/CoreML/Half.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace Glue = StyleTTS2GlueOps;
namespace Arrays = StyleTTS2MultiArray;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The logit whose sigmoid is p.
float logit(float p) { return -std::log(1.0f / p - 1.0f); }

TEST(StyleTTS2GlueOpsTest, DurationsRoundTheSigmoidSums) {
    // Per token, the sigmoids of its bins summed: 0.4, 0.1, 2.5, 1.49, 1.51, 3.2.
    const std::vector<std::pair<std::vector<float>, int64_t>> cases = {
        {{logit(0.4f)}, 1},          {{logit(0.1f), -40}, 1},        {{40, 40, 0}, 3},
        {{40, logit(0.49f)}, 1},     {{40, logit(0.51f)}, 2},        {{40, 40, 40, logit(0.2f)}, 3},
    };
    for (const auto& [logits, frames] : cases) {
        // Shape [1, 1, C] is one token whose C bins are the case's logits. A logit of 40 adds a
        // full 1 and one of -40 practically nothing.
        const auto array = Arrays::makeFloat32(logits, {1, 1, static_cast<int64_t>(logits.size())});
        EXPECT_EQ(Glue::roundDurations(*array), std::vector<int64_t>{frames}) << logits.size() << " bins, " << frames;
    }
    const std::vector<float> two = {20, 20, -20, 20, -20, -20};
    // Row-major [1, 2, 3]: token 0 sums 1 + 1 + 0 = 2 and token 1 sums 1 + 0 + 0 = 1.
    EXPECT_EQ(Glue::roundDurations(*Arrays::makeFloat32(two, {1, 2, 3})), (std::vector<int64_t>{2, 1}));
}

// A rank other than three, or a batch of zero, is invalidTensorShape with the shape echoed in the
// message. A NaN or infinite logit is inferenceFailed instead.
TEST(StyleTTS2GlueOpsTest, DurationsRefuseOtherRanksAndNonFiniteLogits) {
    // A batch of none holds no logits to read, whatever T and C claim.
    const struct {
        std::vector<int64_t> shape;
        const char* text;
    } shapes[] = {{{1, 20}, "[1, 20]"}, {{0, 4, 3}, "[0, 4, 3]"}};
    for (const auto& c : shapes) {
        try {
            Glue::roundDurations(*coreml::MLMultiArray::make(c.shape, coreml::MLMultiArrayDataType::float32));
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::invalidTensorShape);
            EXPECT_EQ(std::string(error.what()), std::string("StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got ") + c.text);
        }
    }
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        const std::vector<float> values = {1.0f, bad};
        try {
            Glue::roundDurations(*Arrays::makeFloat32(values, {1, 1, 2}));
            ADD_FAILURE() << bad;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::inferenceFailed) << bad;
        }
    }
}

// The matrix is tokens by frames, row-major, and each token's row holds ones over its own
// consecutive frames, starting where the previous token's frames end.
TEST(StyleTTS2GlueOpsTest, AlignmentMatrix) {
    const std::vector<int64_t> durations = {2, 1, 3};
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    const std::vector<int64_t> withZero = {1, 0, 1};
    // A zero duration gives an all-zero row and takes no frame, so three tokens span two frames.
    EXPECT_EQ(Glue::buildAlignmentMatrix(withZero).matrix, (std::vector<float>{1, 0, 0, 0, 0, 1}));
    const std::vector<int64_t> negative = {1, -1};
    EXPECT_THROW(Glue::buildAlignmentMatrix(negative), std::invalid_argument);
    // The total of 2147483647 + 1 exceeds the 32-bit maximum, so it is refused like the negative
    // duration.
    const std::vector<int64_t> huge = {std::numeric_limits<int32_t>::max(), 1};
    EXPECT_THROW(Glue::buildAlignmentMatrix(huge), std::invalid_argument);
}

TEST(StyleTTS2GlueOpsTest, AlignedProductExpandsTokensToFrames) {
    // Two channels over three tokens, durations 2, 1, 3.
    const std::vector<float> features = {1, 2, 3, 10, 20, 30};
    const std::vector<int64_t> durations = {2, 1, 3};
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(durations);
    // Features of 2 channels by 3 tokens, times the 3 by 6 matrix, give 2 by 6, with each value
    // repeated once per frame of its token.
    EXPECT_EQ(Glue::matmulAligned(features, 2, 3, alignment.matrix, 6), (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
    // Sizes that disagree with the dimensions, and dimensions beyond 32 bits.
    EXPECT_THROW(Glue::matmulAligned(features, 3, 3, alignment.matrix, 6), std::invalid_argument);
    EXPECT_THROW(Glue::matmulAligned(features, 2, 3, alignment.matrix, 5), std::invalid_argument);
    const int64_t wide = int64_t{1} << 32;
    // The empty inputs agree with a zero dimension, so only the dimension of 2^32 can cause these
    // throws.
    EXPECT_THROW(Glue::matmulAligned({}, 0, wide, {}, 0), std::invalid_argument);
    EXPECT_THROW(Glue::matmulAligned({}, wide, 0, {}, 0), std::invalid_argument);
}

TEST(StyleTTS2GlueOpsTest, TransposeAndShift) {
    const std::vector<float> matrix = {1, 2, 3, 4, 5, 6};
    // A 2 by 3 matrix becomes 3 by 2. The shape 4 by 2 below needs eight values but six are given.
    EXPECT_EQ(Glue::transposeLast2D(matrix, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_THROW(Glue::transposeLast2D(matrix, 4, 2), std::invalid_argument);
    const std::vector<float> one = {1, 2, 3, 4};
    // Each row moves one place right, repeating its first value and dropping its last. Rows shift
    // separately, so the second row starts 4, 4, 5.
    EXPECT_EQ(Glue::hifiganShift(one, 1, 4), (std::vector<float>{1, 1, 2, 3}));
    EXPECT_EQ(Glue::hifiganShift(matrix, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_TRUE(Glue::hifiganShift({}, 0, 5).empty());
}

// With weight w each half blends as w times predicted plus (1 - w) times reference. ref128 takes
// the first 128 values and s128 the last 128, so weight 1 copies predicted and weight 0 copies
// reference.
TEST(StyleTTS2GlueOpsTest, StyleBlend) {
    std::vector<float> predicted(256), reference(256);
    for (size_t i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i) + 0.1f;
        reference[i] = -static_cast<float>(i) * 0.7f;
    }
    const Glue::BlendedStyle own = Glue::blendStyle(predicted, reference, 1.0f, 1.0f);
    const Glue::BlendedStyle copied = Glue::blendStyle(predicted, reference, 0.0f, 0.0f);
    EXPECT_EQ(own.ref128, std::vector<float>(predicted.begin(), predicted.begin() + 128));
    EXPECT_EQ(own.s128, std::vector<float>(predicted.begin() + 128, predicted.end()));
    EXPECT_EQ(copied.ref128, std::vector<float>(reference.begin(), reference.begin() + 128));
    EXPECT_EQ(copied.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    // Products rounded before the sum: a fused multiply-add differs in the last bit here.
    const float alpha = 0.3f;
    const std::vector<float> a(256, 0.1f), b(256, 1.0f / 3.0f);
    // volatile keeps each product rounded to float on its own, so blendStyle matches this sum only
    // if it also rounds the products before adding.
    volatile float left = alpha * 0.1f;
    volatile float right = (1.0f - alpha) * (1.0f / 3.0f);
    // Confirms these inputs tell the two apart, since the fused sum differs in the last bit.
    ASSERT_NE(std::fma(alpha, 0.1f, static_cast<float>(right)), left + right);
    EXPECT_EQ(Glue::blendStyle(a, b, alpha, alpha).ref128[0], left + right);
    // 255 values cannot split into two 128-value halves.
    EXPECT_THROW(Glue::blendStyle(std::vector<float>(255), reference, 0.3f, 0.7f), std::invalid_argument);
}

TEST(StyleTTS2MultiArrayTest, BuildAndRead) {
    const std::vector<int32_t> seven = {7};
    const coreml::MLMultiArrayPtr single = Arrays::makeInt32(seven, {1});
    EXPECT_EQ(single->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(single->data<int32_t>()[0], 7);
    // Five values cannot fill the six elements of shape [2, 3].
    EXPECT_THROW(Arrays::makeFloat32(std::vector<float>(5), {2, 3}), std::invalid_argument);
    const coreml::MLMultiArrayPtr half = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
    const float values[] = {1.5f, -2.0f};
    // The float16 array holds half-precision bits that extractFloats widens, and 1.5 and -2.0 are
    // exact in half precision.
    coreml::floatToHalf(values, half->data<uint16_t>(), 2);
    EXPECT_EQ(Arrays::extractFloats(*half), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(Arrays::shapeText({1, 20}), "[1, 20]");
}

}  // namespace
}  // namespace vocalith
