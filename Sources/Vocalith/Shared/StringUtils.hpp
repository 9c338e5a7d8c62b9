#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vocalith {

struct StringUtils {
    StringUtils() = delete;

    // Edit distance between two lists (insertion, deletion and substitution each cost 1).
    // Text is excluded here so that strings always go through the character-counting form.
    template <typename Range>
        requires(!std::is_convertible_v<const Range&, std::string_view>)
    static std::size_t levenshteinDistance(const Range& a, const Range& b);

    // Edit distance counted in user-perceived characters (extended grapheme clusters); two
    // characters are equal when canonically equivalent, so "é" and "e" + U+0301 are one and the
    // same character.
    static std::size_t levenshteinDistance(std::string_view a, std::string_view b);

    // The text's user-perceived characters (extended grapheme clusters), in order, each the exact
    // bytes of the text, so that they always concatenate to it (malformed UTF-8 included).
    static std::vector<std::string> characters(std::string_view text);
    // Hands each user-perceived character to `visit`, in order, as a view into the text; `visit`
    // must not split text into characters itself (the thread's one iterator is in use).
    static void forEachCharacter(std::string_view text, const std::function<void(std::string_view)>& visit);
    static std::size_t characterCount(std::string_view text);
    // The text's last user-perceived character; empty for empty text.
    static std::string_view lastCharacter(std::string_view text);

    // White space of the Unicode White_Space property (line breaks included).
    static bool isWhiteSpace(char32_t c);
    // Horizontal white space: the space separators (Unicode class Zs) and the tab.
    static bool isHorizontalSpace(char32_t c);

    // Whether the text is well-formed UTF-8 whose every code point passes `test`.
    static bool allCodePoints(std::string_view text, bool (*test)(char32_t));
    // Whether the text is well-formed UTF-8.
    static bool isValidUtf8(std::string_view text);

    // The text with every malformed UTF-8 sequence replaced by U+FFFD.
    static std::string replacingMalformedUtf8(std::string_view text);

    // Whether the text holds nothing but white space and line breaks (malformed UTF-8 is not
    // blank).
    static bool isBlank(std::string_view text);

    // The text without the leading and trailing code points for which `trim` holds; trimming
    // stops at malformed UTF-8.
    static std::string_view trimming(std::string_view text, bool (*trim)(char32_t));

    // The text without leading and trailing space separators (Unicode class Zs) and tabs; line
    // breaks at the ends stay, and so does everything inside.
    static std::string trimmingSpacesAndTabs(std::string_view text);

    // The pieces of the text between `separator`s, in order; empty pieces (from separators side
    // by side or at the ends) are left out.
    static std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator);

    // Every word-start mark U+2581 of the vocabulary pieces replaced by one space.
    static std::string replacingWordBoundaries(std::string text);

    // A signed decimal integer: an optional "+" or "-", then one or more digits 0-9 and nothing
    // else, within the 64-bit range; absent otherwise.
    static std::optional<int64_t> decimalInteger(std::string_view text);

    // The shortest decimal text that reads back as the same value ("0.1", "1e-08", "nan").
    static std::string shortestDecimal(double value);
    static std::string shortestDecimal(float value);
    // The value with exactly `digits` decimals ("0.894" for 0.8944 and 3).
    static std::string fixedDecimal(double value, int digits);
};

// Keeps only two rows of the table: the distance needs nothing else.
template <typename Range>
    requires(!std::is_convertible_v<const Range&, std::string_view>)
std::size_t StringUtils::levenshteinDistance(const Range& a, const Range& b) {
    const std::size_t m = std::size(a);
    const std::size_t n = std::size(b);
    if (m == 0) return n;
    if (n == 0) return m;
    std::vector<std::size_t> previous(n + 1);
    std::vector<std::size_t> current(n + 1);
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    std::size_t i = 0;
    for (const auto& left : a) {
        current[0] = ++i;
        std::size_t j = 0;
        for (const auto& right : b) {
            const std::size_t substitution = previous[j] + (left == right ? 0 : 1);
            ++j;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[n];
}

}  // namespace vocalith
