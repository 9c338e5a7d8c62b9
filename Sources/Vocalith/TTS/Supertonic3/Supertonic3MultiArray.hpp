#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

// Row-major arrays in and out of the Supertonic3 models, copied as whole blocks.
namespace vocalith::Supertonic3MultiArray {

// invalidTensorShape (stage "makeFloat32" / "makeInt32") when the values do not fill the shape.
coreml::MLMultiArrayPtr makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
coreml::MLMultiArrayPtr makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
// Every value in logical order as 32-bit floats, whatever the element type and strides.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

}  // namespace vocalith::Supertonic3MultiArray
