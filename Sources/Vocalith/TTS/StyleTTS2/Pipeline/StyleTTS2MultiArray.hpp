#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Dense row-major input tensors built from host arrays, and outputs read back as floats.
namespace vocalith::StyleTTS2MultiArray {

// std::invalid_argument when the shape's element count (1 for an empty shape) is not the
// number of values; the runtime's refusal of the shape passes through.
coreml::MLMultiArrayPtr makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
coreml::MLMultiArrayPtr makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
// The array's elements in logical order as floats, whatever its data type and strides.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);
// "[1, 20]": the form shapes take in error texts.
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace vocalith::StyleTTS2MultiArray
