#pragma once

#include <string_view>

namespace vocalith {

// Precision of the transformer step bundle that the GPU placement loads.
enum class PocketTtsPrecision { fp16, int8 };

// The case name, which log lines print.
constexpr std::string_view caseName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

}  // namespace vocalith
