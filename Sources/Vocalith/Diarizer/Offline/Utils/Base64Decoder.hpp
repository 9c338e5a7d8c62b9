#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vocalith {

// Standard Base64 ("A–Z a–z 0–9 + /", "=" padding) into bytes. Characters outside the alphabet
// (line breaks, spaces) are skipped.
struct Base64Decoder {
    Base64Decoder() = delete;

    // Nothing when the text is not Base64: a lone trailing character, or data after padding.
    static std::optional<std::vector<uint8_t>> decode(std::string_view text);
};

}  // namespace vocalith
