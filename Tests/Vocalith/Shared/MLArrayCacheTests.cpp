/*
 * Checks MLArrayCache, a pool of MLMultiArray objects keyed by shape and data type and limited by
 * one total budget shared by all keys; arrays come from getArray and go back with returnArray.
 * Returned arrays are handed out again newest first and zeroed, and prewarm fills several keys
 * within the budget. The file also checks reset on arrays of several types, and the providers that
 * pass one model output on as another model's input without copying the array.
 */
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"
#include "Vocalith/Shared/MLArrayCache.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Vocalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
}  // namespace

TEST(MLArrayCacheTest, GivenBackArraysComeBackZeroedLastInFirstOut) {
    MLArrayCache cache(100);
    // An empty pool makes a fresh array without creating a key; its strides are row-major, so the
    // last dimension steps by 1.
    const auto fresh = cache.getArray({1, 240000}, f32);
    EXPECT_EQ(cache.keyCount(), 0u);
    EXPECT_EQ(fresh->strides(), (std::vector<int64_t>{240000, 1}));
    auto a = cache.getArray({2, 3}, f32);
    auto b = cache.getArray({2, 3}, f32);
    // Dirties a returned array, to show that it comes back zeroed.
    a->setFloatValue(4, 5);
    cache.returnArray(a);
    cache.returnArray(b);
    // b went back last, so it comes out first.
    EXPECT_EQ(cache.getArray({2, 3}, f32), b);
    const auto again = cache.getArray({2, 3}, f32);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->toFloatVector(), std::vector<float>(6, 0));
    // Both pooled arrays are out again, so this is a new array.
    EXPECT_NE(cache.getArray({2, 3}, f32), a);
    cache.returnArray(cache.getArray({3, 2}, f32));
    EXPECT_EQ(cache.cachedCount({2, 3}, f32), 0u);
    EXPECT_EQ(cache.cachedCount({3, 2}, f32), 1u);
    // The data type is part of the key, so the int32 key of the same shape is empty.
    EXPECT_EQ(cache.cachedCount({3, 2}, i32), 0u);
}

TEST(MLArrayCacheTest, BudgetIsSharedAmongKeys) {
    MLArrayCache cache(100);
    for (int i = 0; i < 101; ++i) cache.returnArray(MLMultiArray::make({1}, f32));
    // 101 returns into one key keep only the budget of 100.
    EXPECT_EQ(cache.cachedCount({1}, f32), 100u);

    MLArrayCache shared(100);
    for (int64_t key = 1; key <= 5; ++key)
        for (int i = 0; i < 20; ++i) shared.returnArray(MLMultiArray::make({key}, f32));
    EXPECT_EQ(shared.cachedCount({5}, f32), 20u);
    shared.returnArray(MLMultiArray::make({5}, f32));
    // At the full budget a further array of a key already held is dropped.
    EXPECT_EQ(shared.cachedCount({5}, f32), 20u);
    shared.returnArray(MLMultiArray::make({6}, f32));
    // An array of a new key is still kept when the budget is full.
    EXPECT_EQ(shared.cachedCount({6}, f32), 1u);
}

TEST(MLArrayCacheTest, PrewarmSplitsFiveArraysPerPairWithinTheBudget) {
    // Five arrays per pair while they fit: 30 pairs give 100 / 30 = 3 each, and 101 pairs give
    // none, though every pair still gets a key.
    const struct { std::size_t pairs, each; } cases[] = {{1, 5}, {3, 5}, {30, 3}, {101, 0}};
    for (const auto& c : cases) {
        MLArrayCache cache(100);
        std::vector<MLArrayCache::ShapeAndType> shapes;
        for (std::size_t i = 0; i < c.pairs; ++i) shapes.push_back({{static_cast<int64_t>(i + 1)}, f32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.cachedCount({1}, f32), c.each) << c.pairs;
        EXPECT_EQ(cache.keyCount(), c.pairs);
    }
    MLArrayCache cache(100);
    for (int i = 0; i < 8; ++i) cache.returnArray(MLMultiArray::make({2}, f32));
    cache.prewarm({{{2}, f32}});
    // A key already holding 8 arrays ends with 5 after prewarm.
    EXPECT_EQ(cache.cachedCount({2}, f32), 5u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
    // The shared cache is the same object on every call.
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

TEST(CoreMLExtensionsTest, ResetFillsFloatAndIntegerArraysOnly) {
    auto floats = MLMultiArray::make({2, 3}, f32);
    reset(*floats, 1.5);
    EXPECT_EQ(floats->toFloatVector(), std::vector<float>(6, 1.5f));
    auto ints = MLMultiArray::make({4}, i32);
    reset(*ints, 7);
    EXPECT_EQ(ints->toFloatVector(), std::vector<float>(4, 7));
    auto halves = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
    reset(*halves, 2);
    // Float16 arrays are left as they were, here all zeros.
    EXPECT_EQ(halves->toFloatVector(), std::vector<float>(4, 0));
}

TEST(ZeroCopyFeatureProviderTest, ChainSharesTheValueAndBatchesPairUp) {
    const auto encoder = MLMultiArray::make({1, 4}, f32);
    const coreml::MLDictionaryFeatureProvider output({{"encoder", MLFeatureValue::multiArray(encoder)}});
    // A name that is not in the output gives null.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "missing", "x"), nullptr);
    const auto chained = ZeroCopyFeatureProvider::chain(output, "encoder", "encoder_output");
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"encoder_output"}));
    // The chained value is the same array object as the output's, not a copy.
    EXPECT_EQ(chained->featureValue("encoder_output")->multiArrayValue(), encoder);

    const auto other = MLMultiArray::make({1}, f32);
    const auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(
        output, "encoder", "x", {{"x", MLFeatureValue::multiArray(other)}, {"mask", MLFeatureValue::multiArray(other)}});
    ASSERT_NE(diarizer, nullptr);
    EXPECT_EQ(diarizer->featureValue("x")->multiArrayValue(), encoder);
    // The chained array replaces the given "x" value, and names come back sorted.
    EXPECT_EQ(diarizer->featureNames(), (std::vector<std::string>{"mask", "x"}));
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(output, "missing", "x", {}), nullptr);

    const std::vector<coreml::MLMultiArrayPtr> waveforms = {encoder, encoder, encoder};
    const std::vector<coreml::MLMultiArrayPtr> masks = {other, other};
    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    // Three waveforms and two masks make two providers: pairs stop at the shorter list.
    ASSERT_EQ(batch.size(), 2u);
    for (const auto& provider : batch) EXPECT_EQ(provider->featureNames(), (std::vector<std::string>{"mask", "waveform"}));
}
