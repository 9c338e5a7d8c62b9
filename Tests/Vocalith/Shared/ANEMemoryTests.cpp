#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <malloc.h>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Case = ANEMemoryUtils::ANEMemoryError::Case;

namespace {

Case errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no ANEMemoryError";
    return Case::allocationFailed;
}

}  // namespace

TEST(ANEMemoryUtilsTest, StridesPadTheInnermostRowTo16) {
    const struct { std::vector<int64_t> shape, strides; } cases[] = {
        {{2, 3, 10}, {48, 16, 1}}, {{4, 32}, {32, 1}}, {{7}, {1}}, {{}, {}}, {{1, 240000}, {240000, 1}}, {{3, 0}, {0, 1}}};
    for (const auto& c : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
}

TEST(ANEMemoryUtilsTest, AlignedArraysAreZeroedPaddedAndAligned) {
    const struct { std::vector<int64_t> shape; MLMultiArrayDataType type; std::size_t bytes; } cases[] = {
        {{3, 10}, MLMultiArrayDataType::float32, 192}, {{1}, MLMultiArrayDataType::float32, 64}, {{1, 1}, MLMultiArrayDataType::float16, 64}};
    for (const auto& c : cases) {
        const auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_GE(malloc_usable_size(array->dataPointer()), c.bytes);
        const auto* bytes = static_cast<const uint8_t*>(array->dataPointer());
        for (std::size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(ANEMemoryUtils::createAlignedArray({3, 10}, MLMultiArrayDataType::float32, true)->strides(), (std::vector<int64_t>{16, 1}));
    EXPECT_EQ(errorOf([] { ANEMemoryUtils::createAlignedArray({2, -1}, MLMultiArrayDataType::float32, true); }), Case::invalidShape);
    // 2^62 padded values of four bytes wrap 64 bits to nothing: refused, not a tiny allocation.
    const std::vector<int64_t> wrapping = {int64_t{1} << 22, int64_t{1} << 20, int64_t{1} << 20};
    EXPECT_EQ(errorOf([&] { ANEMemoryUtils::createAlignedArray(wrapping, MLMultiArrayDataType::float32, true); }), Case::invalidShape);
    EXPECT_EQ(ANEMemoryUtils::paddedElementCount(wrapping), int64_t{1} << 62);
    EXPECT_EQ(ANEMemoryUtils::paddedElementCount({int64_t{1} << 32, int64_t{1} << 32}), std::nullopt);
    EXPECT_EQ(ANEMemoryUtils::paddedElementCount({3, 10}), 48);
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyKeepsTheDestinationPadding) {
    auto source = MLMultiArray::make({3, 10}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 30; ++i) source->setFloatValue(i, static_cast<float>(i + 1));
    auto destination = ANEMemoryUtils::createAlignedArray({3, 10}, MLMultiArrayDataType::float32, true);
    float* memory = destination->data<float>();
    for (int row = 0; row < 3; ++row)
        for (int pad = 10; pad < 16; ++pad) memory[row * 16 + pad] = -1;
    ANEMemoryUtils::strideAwareCopy(*source, *destination);
    EXPECT_EQ(destination->toFloatVector(), source->toFloatVector());
    for (int row = 0; row < 3; ++row)
        for (int pad = 10; pad < 16; ++pad) EXPECT_EQ(memory[row * 16 + pad], -1);
    auto same = ANEMemoryUtils::createAlignedArray({3, 10}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(*destination, *same);
    EXPECT_EQ(same->toFloatVector(), source->toFloatVector());
    auto other = MLMultiArray::make({3, 10}, MLMultiArrayDataType::int32);
    EXPECT_EQ(errorOf([&] { ANEMemoryUtils::strideAwareCopy(*source, *other); }), Case::unsupportedDataType);
}

TEST(ANEMemoryUtilsTest, ViewsShareMemoryStayInBoundsAndKeepTheSourceAlive) {
    auto source = MLMultiArray::make({4, 16}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 64; ++i) source->setFloatValue(i, static_cast<float>(i));
    auto view = ANEMemoryUtils::createZeroCopyView(source, 32, {2, 16});
    EXPECT_EQ(view->floatValue(0), 32);
    view->setFloatValue(1, -5);
    EXPECT_EQ(source->floatValue(33), -5);
    EXPECT_EQ(errorOf([&] { ANEMemoryUtils::createZeroCopyView(source, 33, {2, 16}); }), Case::invalidShape);
    source.reset();
    EXPECT_EQ(view->floatValue(17), 49);  // still readable: the view holds its source

    const auto converted = ANEMemoryUtils::convertToFloat16(*MLMultiArray::make({2, 10}, MLMultiArrayDataType::float32));
    EXPECT_EQ(converted->dataType(), MLMultiArrayDataType::float16);
    auto floats = MLMultiArray::make({2, 10}, MLMultiArrayDataType::float32);
    floats->setFloatValue(10, 0.25f);
    EXPECT_EQ(ANEMemoryUtils::convertToFloat16(*floats)->floatValue(10), 0.25f);
    EXPECT_EQ(errorOf([] { ANEMemoryUtils::convertToFloat16(*MLMultiArray::make({2}, MLMultiArrayDataType::int32)); }), Case::unsupportedDataType);
    EXPECT_EQ(ANEMemoryUtils::ANEMemoryError(Case::invalidShape).plainText(), "invalidShape");
}

TEST(ANEMemoryOptimizerTest, PoolSharesOneArrayPerKeyAndShape) {
    ANEMemoryOptimizer optimizer;
    const auto a = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, MLMultiArrayDataType::float32);
    a->setFloatValue(0, 3);
    const auto b = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, MLMultiArrayDataType::float32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->floatValue(0), 3);
    const auto c = optimizer.getPooledBuffer("vad_hidden_state", {1, 64}, MLMultiArrayDataType::float32);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->floatValue(0), 0);
    EXPECT_EQ(optimizer.getPooledBuffer("vad_hidden_state", {1, 64}, MLMultiArrayDataType::float32), c);
    optimizer.initializePooledBuffer("vad_hidden_state", {1, 64}, MLMultiArrayDataType::float32);
    EXPECT_NE(optimizer.getPooledBuffer("vad_hidden_state", {1, 64}, MLMultiArrayDataType::float32), c);
    optimizer.clearBufferPool();
    EXPECT_THROW(optimizer.createAlignedArray({-1}, MLMultiArrayDataType::float32), DiarizerError);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyWritesWhatFitsAndPads) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> five = {1, 2, 3, 4, 5};
    const std::vector<float> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const struct { const std::vector<float>* source; bool pad; std::vector<float> expected; } cases[] = {
        {&five, true, {9, 9, 1, 2, 3, 4, 5, 0}}, {&five, false, {9, 9, 1, 2, 3, 4, 5, 9}}, {&ten, false, {9, 9, 1, 2, 3, 4, 5, 6}}};
    for (const auto& c : cases) {
        auto array = MLMultiArray::make({8}, MLMultiArrayDataType::float32);
        for (int i = 0; i < 8; ++i) array->setFloatValue(i, 9);
        optimizer.optimizedCopy(*c.source, *array, 2, c.pad);
        EXPECT_EQ(array->toFloatVector(), c.expected);
    }
    auto ints = MLMultiArray::make({8}, MLMultiArrayDataType::int32);
    optimizer.optimizedCopy(five, *ints, 0, true);
    EXPECT_EQ(ints->toFloatVector(), std::vector<float>(8, 0));
    auto small = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    optimizer.optimizedCopy(five, *small, 9, true);  // an offset past the end writes nothing
    EXPECT_EQ(small->toFloatVector(), std::vector<float>(4, 0));
}

TEST(ANEMemoryOptimizerTest, ViewOfOneEmbeddingRow) {
    ANEMemoryOptimizer optimizer;
    auto embeddings = MLMultiArray::make({2, 256}, MLMultiArrayDataType::float32);
    embeddings->setFloatValue(256, 7);
    const auto row = optimizer.createZeroCopyView(embeddings, {256}, 256);
    EXPECT_EQ(row->floatValue(0), 7);
    try {
        optimizer.createZeroCopyView(embeddings, {256}, 257);
        FAIL() << "view past the end";
    } catch (const DiarizerError& e) {
        EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    }
}
