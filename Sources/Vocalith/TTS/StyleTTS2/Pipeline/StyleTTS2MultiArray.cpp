/*
 * Builds Core ML multi-arrays by copying host spans into them, and reads arrays back as floats. It
 * also produces the bracketed shape text used in error messages.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MultiArray.hpp"

#include <cstring>
#include <stdexcept>

namespace vocalith::StyleTTS2MultiArray {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

template <typename T>
MLMultiArrayPtr made(std::span<const T> values, const std::vector<int64_t>& shape, MLMultiArrayDataType type) {
    // The array is made first, so the values are checked against the element count the runtime
    // computes for the shape.
    MLMultiArrayPtr array = MLMultiArray::make(shape, type);
    if (static_cast<size_t>(array->count()) != values.size()) {
        throw std::invalid_argument("tensor of shape " + shapeText(shape) + " given " + std::to_string(values.size()) + " values");
    }
    // This is a raw byte copy. The new array's storage must be dense, row-major and of the element
    // type T, which matches the data type each caller chooses.
    std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

}  // namespace

MLMultiArrayPtr makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape) {
    return made(values, shape, MLMultiArrayDataType::float32);
}

MLMultiArrayPtr makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
    return made(values, shape, MLMultiArrayDataType::int32);
}

std::vector<float> extractFloats(const MLMultiArray& array) {
    std::vector<float> values(static_cast<size_t>(array.count()));
    array.copyToFloats(values.data());
    return values;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    // Dimensions are joined with ", " between brackets, and an empty shape gives [].
    for (size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace vocalith::StyleTTS2MultiArray
