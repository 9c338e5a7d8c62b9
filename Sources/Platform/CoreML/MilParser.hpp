#pragma once

#include "Platform/CoreML/MilProgram.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace coreml {

// Parses the text of a "model.mil" program. Liberal about what compilers vary on: both literal
// spellings (tensor<string, []>("x") and string("x")), optional attribute lists, both
// multi-output spellings, nested or flat tensor literals, hexadecimal floats, // comments.
// A malformed text is an MLModelError naming `fileName` and the line.
class MilParser {
public:
    // What a program may declare, refused past these before anything is built for it (a text
    // of millions of constants would otherwise take minutes and gigabytes to load). Published
    // programs stay far below: a 24-layer encoder's text is about 2 MB of some 10,000 ops.
    static constexpr std::uintmax_t maxTextBytes = std::uintmax_t{64} << 20;
    static constexpr std::size_t maxOperations = 250'000;
    // Numbers and strings written inline (weights live in blob files).
    static constexpr std::size_t maxLiteralValues = 1'000'000;

    // An MLModelError when a program text of `bytes` is past maxTextBytes.
    static void checkTextSize(std::uintmax_t bytes, const std::string& fileName);
    static MilProgram parse(std::string_view text, const std::string& fileName);
    // A lone type as a program spells it, e.g. tensor<fp32, [1, 4]> or fp32.
    static MilType parseType(std::string_view text, const std::string& fileName);
};

}  // namespace coreml
