#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The Unicode text operations that vocabulary handling needs, all through ICU on UTF-8 text.
// Malformed UTF-8 reads as U+FFFD.
struct VocabularyText {
    VocabularyText() = delete;

    // Full Unicode lower-case mapping (locale independent), e.g. "Straße" stays "straße", "İ" grows.
    static std::string lowercased(std::string_view text);
    // Compatibility decomposition followed by canonical composition.
    static std::string nfkc(std::string_view text);
    // Canonical composition, so canonically equivalent texts compare equal byte for byte.
    static std::string nfc(std::string_view text);
    // The first character upper-cased (full mapping) when it is lower-case; otherwise unchanged.
    static std::string capitalizedFirst(std::string_view text);
    static bool startsUppercase(std::string_view text);
    // The text without leading and trailing characters for which `trim` holds.
    static std::string trimmed(std::string_view text, bool (*trim)(char32_t));
    // The code points of the text.
    static std::u32string scalars(std::string_view text);
    static std::string utf8(std::u32string_view scalars);
    static void appendUtf8(std::string& out, char32_t c);
};

}  // namespace vocalith
