/*
 * Builds CoreML multi-arrays from flat row-major values and reads them back as floats. Before the
 * copy, the builder checks that the number of values equals the product of the shape's dims. It
 * then copies all the bytes in one memcpy into a freshly made array of the requested element type.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cstring>

namespace vocalith::Supertonic3MultiArray {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

template <typename T>
MLMultiArrayPtr made(std::span<const T> values, const std::vector<int64_t>& shape, MLMultiArrayDataType type, const char* stage) {
    // The product of the dims: shape {1, 3, 4} needs 12 values, and an empty shape needs exactly
    // one.
    int64_t count = 1;
    for (const int64_t dim : shape) count *= dim;
    if (static_cast<size_t>(count) != values.size()) {
        throw Supertonic3Error::invalidTensorShape(stage, std::to_string(count) + " (shape " + Supertonic3Error::listText(shape) + ")",
                                                   std::to_string(values.size()));
    }
    MLMultiArrayPtr array = MLMultiArray::make(shape, type);
    // The copy is skipped for zero values, which fit a shape with a zero dim.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

}  // namespace

MLMultiArrayPtr makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape) {
    return made(values, shape, MLMultiArrayDataType::float32, "makeFloat32");
}

MLMultiArrayPtr makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
    return made(values, shape, MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> extractFloats(const MLMultiArray& array) {
    // The vector is sized from the array's element count, and copyToFloats fills every slot.
    std::vector<float> values(static_cast<size_t>(array.count()));
    array.copyToFloats(values.data());
    return values;
}

}  // namespace vocalith::Supertonic3MultiArray
