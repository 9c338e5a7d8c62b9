/*
 * Checks MLMultiArray's three ways of getting storage: owned zero-filled arrays from make, arrays
 * filled by a callback from makeFilled, and caller memory described by shape, strides and a
 * deleter. Element reads and writes go through float conversion for each data type. Whole-array
 * copies must follow strides exactly, skipping padding and reordering transposed layouts. Later
 * tests cover the dictionary and batch feature providers, the three kinds of shape constraint on a
 * feature description, and how MLModelError renders its text.
 */
#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLArrayBatchProvider.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureDescription.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace coreml;

// Shape {2, 3, 5} holds 2·3·5 = 30 elements with row-major strides {3·5, 5, 1} = {15, 5, 1}. The
// data pointer must sit on a 64-byte boundary for every element type, and each case pairs the type
// with its expected byte size.
TEST(MLMultiArrayTest, OwnedArrayIsZeroFilledContiguousAndAligned) {
    const struct { MLMultiArrayDataType type; std::size_t size; } cases[] = {
        {MLMultiArrayDataType::float32, 4}, {MLMultiArrayDataType::float16, 2},
        {MLMultiArrayDataType::float64, 8}, {MLMultiArrayDataType::int32, 4}};
    for (const auto& c : cases) {
        auto a = MLMultiArray::make({2, 3, 5}, c.type);
        EXPECT_EQ(a->count(), 30);
        EXPECT_EQ(a->strides(), (std::vector<int64_t>{15, 5, 1}));
        EXPECT_TRUE(a->isContiguous());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
        EXPECT_EQ(elementSize(c.type), c.size);
        for (int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->floatValue(i), 0.0f);
    }
}

TEST(MLMultiArrayTest, FilledArrayHoldsWhatItsFillWroteContiguousAndAligned) {
    const std::vector<float> values{1.5f, -2.0f, 3.0f, 4.0f, 0.25f, -6.0f};
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64}) {
        MLMultiArray* seen = nullptr;
        // makeFilled hands the fill the very array it then returns, which seen confirms. The six
        // values are all exact in half precision, so even the float16 round trip compares equal.
        const auto a = MLMultiArray::makeFilled({2, 3}, type, [&](MLMultiArray& array) {
            seen = &array;
            array.copyFromFloats(values.data());
        });
        EXPECT_EQ(seen, a.get());
        EXPECT_EQ(a->dataType(), type);
        EXPECT_EQ(a->strides(), (std::vector<int64_t>{3, 1}));
        EXPECT_TRUE(a->isContiguous());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
        EXPECT_EQ(a->toFloatVector(), values);
    }
    // A fill that fails leaves no array behind (and its memory is freed with it).
    EXPECT_THROW(MLMultiArray::makeFilled({2}, MLMultiArrayDataType::float32, [](MLMultiArray&) { throw MLModelError(MLModelError::Case::generic, "no"); }),
                 MLModelError);
}

TEST(MLMultiArrayTest, ValuesRoundTripThroughEachDataType) {
    const float values[] = {0.5f, -2.0f, 3.0f, 1024.0f};
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
                      MLMultiArrayDataType::int32}) {
        auto a = MLMultiArray::make({4}, type);
        for (int i = 0; i < 4; ++i) a->setFloatValue(i, values[i]);
        // For int32 the stored 0.5 reads back as 0, while -2 and 1024 are whole numbers that
        // survive every type, float16 included.
        const float expected0 = type == MLMultiArrayDataType::int32 ? 0.0f : 0.5f;
        EXPECT_EQ(a->floatValue(0), expected0);
        EXPECT_EQ(a->toFloatVector()[1], -2.0f);
        EXPECT_EQ(a->floatValue(3), 1024.0f);
    }
    auto h = MLMultiArray::make({1}, MLMultiArrayDataType::float16);
    h->setFloatValue(0, 1.0f / 3.0f);
    EXPECT_EQ(h->data<uint16_t>()[0], 0x3555);  // nearest binary16 to 1/3
    // Typed access must match the element type: a float16 array exposes its raw 16-bit words as
    // uint16_t, and asking for float throws.
    EXPECT_THROW(h->data<float>(), MLModelError);
}

TEST(MLMultiArrayTest, CallerMemoryWithPaddedRowsHonoursStrides) {
    // 2 x 3 logical, rows padded to 4 elements; padding holds a marker that must never be read.
    auto* memory = new float[8]{1, 2, 3, -99, 4, 5, 6, -99};
    bool freed = false;
    {
        // Strides {4, 1} put logical element 3 (row 1, column 0) at offset 4, and element 5 (row
        // 1, column 2) at 4 + 2 = 6. The deleter records that it ran, so the test can see it fires
        // only when the array is destroyed at the end of this block.
        auto a = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {4, 1}, memory,
                                    [&freed](void* p) { delete[] static_cast<float*>(p); freed = true; });
        EXPECT_FALSE(a->isContiguous());
        EXPECT_EQ(a->count(), 6);
        EXPECT_EQ(a->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(a->elementOffset(3), 4);
        a->setFloatValue(5, 60);
        EXPECT_EQ(memory[6], 60);
        const float in[] = {10, 20, 30, 40, 50, 70};
        a->copyFromFloats(in);
        // Writes land only at offsets 0–2 and 4–6, so both padding slots keep their marker while
        // logical element 3 (40) lands at offset 4.
        EXPECT_EQ(memory[3], -99);
        EXPECT_EQ(memory[7], -99);
        EXPECT_EQ(memory[4], 40);
        EXPECT_FALSE(freed);
    }
    EXPECT_TRUE(freed);
}

// Padded layouts with dimensions of size 1 and dimensions that step as one (the decoder's
// [1, 1024, 1] arrays padded to 16 per element among them): whole-array copies in both
// directions read and write exactly the elements the strides name, in row-major order.
TEST(MLMultiArrayTest, WholeArrayCopiesFollowPaddedStridesThroughSizeOneAndMergeableDimensions) {
    struct Layout {
        std::vector<int64_t> shape, strides;
        int64_t extent;
    };
    // Each extent is the buffer length, not the number of elements. For example, {2, 2, 3} with
    // strides {16, 3, 1} touches offsets 0–5 and 16–21 of 32, its last two dimensions stepping as
    // one run of 6. Likewise {3, 1, 1, 2} with strides {5, 5, 5, 2} touches 0, 2, 5, 7, 10 and 12
    // of 15.
    const Layout layouts[] = {
        {{1, 5, 1}, {80, 16, 1}, 80},
        {{2, 1, 3}, {8, 8, 2}, 16},
        {{2, 2, 3}, {16, 3, 1}, 32},
        {{3, 1, 1, 2}, {5, 5, 5, 2}, 15},
    };
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(::testing::Message() << layout.shape.size() << "-D, extent " << layout.extent);
            // Both buffers start full of -99, and the values written are 1…count, which never
            // equal the marker. Counting surviving markers afterwards therefore shows whether
            // exactly count() slots were written.
            std::vector<float> memory(static_cast<std::size_t>(layout.extent), -99.0f);
            std::vector<uint16_t> halves(memory.size(), coreml::floatToHalf(-99.0f));
            void* data = type == MLMultiArrayDataType::float32 ? static_cast<void*>(memory.data()) : static_cast<void*>(halves.data());
            // The buffers are declared before the array, so they outlive it within each iteration.
            auto a = MLMultiArray::make(layout.shape, type, layout.strides, data, nullptr);
            std::vector<float> in(static_cast<std::size_t>(a->count()));
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) + 1;
            a->copyFromFloats(in.data());
            std::vector<float> out(in.size(), 0.0f);
            a->copyToFloats(out.data());
            EXPECT_EQ(out, in);
            for (int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->floatValue(i), in[static_cast<std::size_t>(i)]) << i;
            std::size_t untouched = 0;
            for (std::size_t i = 0; i < memory.size(); ++i)
                untouched += (type == MLMultiArrayDataType::float32 ? memory[i] : coreml::halfToFloat(halves[i])) == -99.0f;
            // Every slot the strides do not name must still hold the marker; for {1, 5, 1} that is
            // 80 − 5 = 75 slots.
            EXPECT_EQ(untouched, memory.size() - in.size());
        }
    }
}

TEST(MLMultiArrayTest, TransposedStridesAndCrossTypeCopy) {
    int32_t memory[6] = {1, 4, 2, 5, 3, 6};  // column-major 2 x 3
    // Strides {1, 2} place element (r, c) at r + 2c, so row 0 reads memory[0], [2], [4] = 1, 2, 3
    // and row 1 reads 4, 5, 6.
    auto a = MLMultiArray::make({2, 3}, MLMultiArrayDataType::int32, {1, 2}, memory, nullptr);
    EXPECT_EQ(a->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    auto b = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    // copyFrom converts int32 to float16 element by element in logical order, regardless of the
    // source's strides.
    b->copyFrom(*a);
    EXPECT_EQ(b->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The count is the same (6), but the shape is {3, 2} rather than {2, 3}, so the copy is
    // refused.
    auto wrong = MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32);
    EXPECT_THROW(wrong->copyFrom(*a), MLModelError);
}

TEST(MLMultiArrayTest, BadShapesStridesAndIndicesAreErrors) {
    float memory[4] = {};
    // A negative dimension, a stride list of the wrong rank, a negative stride and null caller
    // memory are each refused when the array is made.
    EXPECT_THROW(MLMultiArray::make({2, -1}, MLMultiArrayDataType::float32), MLModelError);
    // 2^40 · 2^30 = 2^70 elements overflows a 64-bit count and must be reported rather than
    // wrapped.
    EXPECT_THROW(MLMultiArray::make({1LL << 40, 1LL << 30}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32, {2}, memory, nullptr), MLModelError);
    EXPECT_THROW(MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32, {2, -1}, memory, nullptr), MLModelError);
    EXPECT_THROW(MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32, {2, 1}, nullptr, nullptr), MLModelError);
    auto a = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32);
    // Valid indices for four elements run from 0 to 3, so both 4 and -1 throw.
    EXPECT_THROW(a->floatValue(4), MLModelError);
    EXPECT_THROW(a->setFloatValue(-1, 0), MLModelError);
    // An empty shape is a scalar, since the product of no dimensions is 1.
    auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::float32);
    EXPECT_EQ(scalar->count(), 1);
}

TEST(MLFeatureProviderTest, DictionaryAndBatchProviders) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider provider({{"b", MLFeatureValue::int64(7)},
                                          {"a", MLFeatureValue::multiArray(array)},
                                          {"c", MLFeatureValue::string("hi")},
                                          {"d", MLFeatureValue::doubleValue(2.5)}});
    // featureNames comes back sorted by name, even though the entries were passed with "b" first.
    EXPECT_EQ(provider.featureNames(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(provider.featureValue("a")->multiArrayValue(), array);
    EXPECT_EQ(provider.featureValue("a")->type(), MLFeatureType::multiArray);
    EXPECT_EQ(provider.featureValue("b")->int64Value(), 7);
    // Asking an int64 value for its array yields null rather than throwing. A missing name yields
    // an empty optional, and wrapping a null array gives an invalid value.
    EXPECT_EQ(provider.featureValue("b")->multiArrayValue(), nullptr);
    EXPECT_EQ(provider.featureValue("c")->stringValue(), "hi");
    EXPECT_EQ(provider.featureValue("d")->doubleValue(), 2.5);
    EXPECT_FALSE(provider.featureValue("zz").has_value());
    EXPECT_EQ(MLFeatureValue::multiArray(nullptr).type(), MLFeatureType::invalid);

    // The batch holds a shared copy of the provider; index 1 is past its single entry, so
    // features(1) throws.
    MLArrayBatchProvider batch({std::make_shared<MLDictionaryFeatureProvider>(provider)});
    EXPECT_EQ(batch.count(), 1);
    EXPECT_EQ(batch.features(0)->featureValue("b")->int64Value(), 7);
    EXPECT_THROW(batch.features(1), MLModelError);
}

TEST(MLFeatureDescriptionTest, ShapeConstraints) {
    // With no constraint type set, only the exact multiArrayShape is allowed.
    MLFeatureDescription d;
    d.multiArrayShape = {1, 80, 100};
    EXPECT_TRUE(d.allowsShape({1, 80, 100}));
    EXPECT_FALSE(d.allowsShape({1, 80, 101}));
    d.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
    d.shapeConstraint.enumeratedShapes = {{1, 80, 100}, {1, 80, 200}};
    EXPECT_TRUE(d.allowsShape({1, 80, 200}));
    EXPECT_FALSE(d.allowsShape({1, 80, 150}));
    d.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    // Each dimension gets a {min, max} pair, and a max of -1 leaves it unbounded. So 150000 passes
    // in the third dimension, 2 fails the first pair {1, 1}, and a shape of the wrong rank fails
    // outright.
    d.shapeConstraint.sizeRanges = {{1, 1}, {80, 80}, {1, -1}};
    EXPECT_TRUE(d.allowsShape({1, 80, 150000}));
    EXPECT_FALSE(d.allowsShape({2, 80, 150}));
    EXPECT_FALSE(d.allowsShape({1, 80}));
}

TEST(MLModelErrorTest, PlainTextCarriesCaseAndMessage) {
    // what() is the bare message, while plainText wraps it as the case name around a quoted
    // message with the inner quotes escaped.
    MLModelError e(MLModelError::Case::featureType, "missing input \"x\"");
    EXPECT_STREQ(e.what(), "missing input \"x\"");
    EXPECT_EQ(e.plainText(), "featureType(\"missing input \\\"x\\\"\")");
}
