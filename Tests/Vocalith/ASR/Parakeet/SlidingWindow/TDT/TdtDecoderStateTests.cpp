/*
 * Checks TdtDecoderState: its zeroed [layers, 1, 640] float32 hidden and cell tensors, how reset
 * and copying interact, and update from model outputs. It also checks that
 * TdtDurationMapping::mapDurationBin returns the bin value at an index and throws a
 * processingFailed ASRError outside the bins.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {
bool allZero(const MLMultiArray& array) {
    for (float value : array.toFloatVector()) {
        if (value != 0.0f) return false;
    }
    return true;
}
}  // namespace

TEST(TdtDecoderStateTest, FreshStateHasZeroTensorsPerLayer) {
    for (int layers : {1, 2}) {
        const TdtDecoderState state(layers);
        EXPECT_EQ(state.hiddenState->shape(), (std::vector<int64_t>{layers, 1, 640}));
        EXPECT_EQ(state.cellState->shape(), (std::vector<int64_t>{layers, 1, 640}));
        EXPECT_EQ(state.hiddenState->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(state.hiddenState->count(), layers * 640);
        EXPECT_TRUE(allZero(*state.hiddenState));
        EXPECT_TRUE(allZero(*state.cellState));
        // Hidden and cell are separate arrays, so writing one never shows in the other.
        EXPECT_NE(state.hiddenState, state.cellState);
        EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    }
}

TEST(TdtDecoderStateTest, ResetZeroesSharedTensorsButCopiesKeepTheirOwnFields) {
    TdtDecoderState state(2);
    state.hiddenState->setFloatValue(5, 1.5f);
    // 1279 = 2 * 640 - 1, the last element of the second layer.
    state.cellState->setFloatValue(1279, -2.0f);
    state.lastToken = 42;
    state.timeJump = 3;
    state.predictorOutput = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    // The copy shares the tensor pointers, so reset, which zeroes tensors in place rather than
    // replacing them, zeroes the copy's too; its optional fields keep 42, 3 and the projection.
    const TdtDecoderState copy = state;

    state.reset();
    EXPECT_TRUE(allZero(*copy.hiddenState));
    EXPECT_TRUE(allZero(*copy.cellState));
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_EQ(copy.timeJump, 3);
    EXPECT_TRUE(copy.predictorOutput);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_EQ(state.hiddenState, copy.hiddenState);  // the same tensors, not new ones
}

TEST(TdtDecoderStateTest, UpdateTakesOnlyTheArraysThatArePresent) {
    TdtDecoderState state(2);
    const auto oldCell = state.cellState;
    const auto newHidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    // An h_out multi-array replaces the hidden tensor; the absent c_out leaves the cell tensor as
    // it was.
    state.update(coreml::MLDictionaryFeatureProvider({{"h_out", coreml::MLFeatureValue::multiArray(newHidden)}}));
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, oldCell);

    // A c_out that is an integer, not a multi-array, is ignored as well.
    state.update(coreml::MLDictionaryFeatureProvider({{"c_out", coreml::MLFeatureValue::int64(3)}}));
    EXPECT_EQ(state.cellState, oldCell);
}

TEST(TdtDurationMappingTest, IndexesTheBinsAndRejectsOutOfRange) {
    const std::vector<int> bins = {0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(3, bins), 3);
    // The result is the bin's value, not the index: index 0 of {7, 9} maps to 7.
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, {7, 9}), 7);
    // One past the end and negative indices are both rejected, each message carrying the index.
    for (int index : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(index, bins);
            FAIL() << index;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), "Duration bin index out of range: " + std::to_string(index));
        }
    }
}
