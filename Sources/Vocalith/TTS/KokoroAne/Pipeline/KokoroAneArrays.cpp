/*
 * Builds CoreML multi-arrays of a given shape from spans or from other arrays, and reads arrays
 * back as floats. Every builder goes through made(), which refuses a value count that differs from
 * the new array's element count; array-to-array copies then pick a raw byte copy, a bulk
 * float16/float32 conversion, or copyFrom.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include "Platform/CoreML/Half.hpp"

#include <cstring>
#include <stdexcept>

namespace vocalith::KokoroAneArrays {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

MLMultiArrayPtr made(const std::vector<int64_t>& shape, MLMultiArrayDataType type, size_t valueCount) {
    MLMultiArrayPtr array = MLMultiArray::make(shape, type);
    // Example: shape {1, 4} with 3 values throws "Kokoro array of 4 elements given 3 values".
    if (static_cast<size_t>(array->count()) != valueCount) {
        throw std::invalid_argument("Kokoro array of " + std::to_string(array->count()) + " elements given " + std::to_string(valueCount) + " values");
    }
    return array;
}

// The source copied into a new array of `type`: raw bytes or one bulk conversion when the source
// is packed, the strided copy otherwise.
MLMultiArrayPtr converted(const std::vector<int64_t>& shape, const MLMultiArray& source, MLMultiArrayDataType type) {
    // Only the totals are compared, so a {2, 3} source passes into a {1, 6} shape.
    MLMultiArrayPtr target = made(shape, type, static_cast<size_t>(source.count()));
    const auto count = static_cast<size_t>(source.count());
    // Tested first because the byte copy and bulk conversions below assume a packed layout.
    if (!source.isContiguous()) {
        target->copyFrom(source);
    } else if (source.dataType() == type) {
        // The size guard mirrors int32Array: memcpy takes no null pointer even for zero bytes.
        if (count > 0) std::memcpy(target->dataPointer(), source.dataPointer(), count * coreml::elementSize(type));
    } else if (source.dataType() == MLMultiArrayDataType::float32 && type == MLMultiArrayDataType::float16) {
        coreml::floatToHalf(source.data<float>(), target->data<uint16_t>(), count);
    } else if (source.dataType() == MLMultiArrayDataType::float16 && type == MLMultiArrayDataType::float32) {
        coreml::halfToFloat(source.data<uint16_t>(), target->data<float>(), count);
    } else {
        // Any other pair of types, such as an int32 source, goes through copyFrom.
        target->copyFrom(source);
    }
    return target;
}

}  // namespace

MLMultiArrayPtr int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values) {
    MLMultiArrayPtr array = made(shape, MLMultiArrayDataType::int32, values.size());
    // An empty span may hold no storage at all, and memcpy takes no null source even for 0 bytes.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

MLMultiArrayPtr float16Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    MLMultiArrayPtr array = made(shape, MLMultiArrayDataType::float16, values.size());
    // Converted in one bulk call rather than copied, since the array stores half floats.
    coreml::floatToHalf(values.data(), array->data<uint16_t>(), values.size());
    return array;
}

MLMultiArrayPtr float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    MLMultiArrayPtr array = made(shape, MLMultiArrayDataType::float32, values.size());
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

MLMultiArrayPtr float16Array(const std::vector<int64_t>& shape, const MLMultiArray& source) {
    return converted(shape, source, MLMultiArrayDataType::float16);
}

MLMultiArrayPtr float32Array(const std::vector<int64_t>& shape, const MLMultiArray& source) {
    return converted(shape, source, MLMultiArrayDataType::float32);
}

std::vector<float> readFloats(const MLMultiArray& array) {
    // Sized from the array's element count, so copyToFloats must write exactly that many floats.
    std::vector<float> values(static_cast<size_t>(array.count()));
    array.copyToFloats(values.data());
    return values;
}

}  // namespace vocalith::KokoroAneArrays
