#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace coreml {

enum class MLFeatureType { invalid, int64, doubleType, string, multiArray, state };

// One named input or output value: a multi-array, an integer, a double or a string.
class MLFeatureValue {
public:
    MLFeatureValue() = default;  // type invalid

    static MLFeatureValue multiArray(MLMultiArrayPtr array);
    static MLFeatureValue int64(int64_t value);
    static MLFeatureValue doubleValue(double value);
    static MLFeatureValue string(std::string value);

    MLFeatureType type() const noexcept;
    // Null when the value is not a multi-array.
    MLMultiArrayPtr multiArrayValue() const;
    // The numeric value (0 when not numeric; a double is truncated).
    int64_t int64Value() const;
    double doubleValue() const;
    // Empty when the value is not a string.
    std::string stringValue() const;

private:
    std::variant<std::monostate, MLMultiArrayPtr, int64_t, double, std::string> value_;
};

}  // namespace coreml
