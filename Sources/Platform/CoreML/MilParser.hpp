#pragma once

#include "Platform/CoreML/MilProgram.hpp"

#include <string>
#include <string_view>

namespace coreml {

// Parses the text of a "model.mil" program. Liberal about what compilers vary on: both literal
// spellings (tensor<string, []>("x") and string("x")), optional attribute lists, both
// multi-output spellings, nested or flat tensor literals, hexadecimal floats, // comments.
// A malformed text is an MLModelError naming `fileName` and the line.
class MilParser {
public:
    static MilProgram parse(std::string_view text, const std::string& fileName);
    // A lone type as a program spells it, e.g. tensor<fp32, [1, 4]> or fp32.
    static MilType parseType(std::string_view text, const std::string& fileName);
};

}  // namespace coreml
