#pragma once

#include <optional>
#include <string_view>

namespace vocalith {

// Which encoder bundle of the unified model runs: the 8-bit quantised one or the 16-bit float one.
enum class UnifiedEncoderPrecision { int8, fp16 };

constexpr std::string_view rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

constexpr std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view text) {
    if (text == "int8") return UnifiedEncoderPrecision::int8;
    if (text == "fp16") return UnifiedEncoderPrecision::fp16;
    return std::nullopt;
}

}  // namespace vocalith
