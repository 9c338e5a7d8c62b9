#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

// Builders and readers of the arrays that travel between the Kokoro stages. Same-type copies of
// packed arrays are raw byte copies and float16/float32 changes are bulk conversions; an array
// with padded strides is copied element by element in logical order, never scrambled.
namespace vocalith::KokoroAneArrays {

coreml::MLMultiArrayPtr int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values);
coreml::MLMultiArrayPtr float16Array(const std::vector<int64_t>& shape, std::span<const float> values);
coreml::MLMultiArrayPtr float32Array(const std::vector<int64_t>& shape, std::span<const float> values);
// A copy of `source` (which has `shape`) in the target type.
coreml::MLMultiArrayPtr float16Array(const std::vector<int64_t>& shape, const coreml::MLMultiArray& source);
coreml::MLMultiArrayPtr float32Array(const std::vector<int64_t>& shape, const coreml::MLMultiArray& source);
std::vector<float> readFloats(const coreml::MLMultiArray& array);

}  // namespace vocalith::KokoroAneArrays
