/*
 * Tests the StringUtils helpers, which work on UTF-8 by user-perceived characters rather than
 * bytes. They cover edit distance over strings and over element lists, blank checks, strict
 * decimal parsing, several kinds of trimming, splitting, repair of malformed bytes, and splitting
 * text into characters. Each function is driven by a table of inputs and expected results, and
 * failures stream the input so the bad case is visible.
 */
#include "Vocalith/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <string>
#include <vector>

using vocalith::StringUtils;

TEST(StringUtilsTest, EditDistanceOfStrings) {
    // Distances count characters, not bytes. Precomposed and decomposed é count as equal. A ZWJ
    // family, a flag pair and CR LF each count as one character. Case differs, so "abc" against
    // "ABC" costs three substitutions, and a swap of two letters costs two, not one.
    const struct { const char* a; const char* b; std::size_t distance; } cases[] = {
        {"flaw", "lawn", 2},
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"kitten", "sitting", 3},
        {"same", "same", 0},
        {"abc", "ABC", 3},
        {"ab", "ba", 2},                                          // no transpositions
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},                       // é precomposed vs e + U+0301
        {"caf\xC3\xA9", "cafe", 1},                               // é vs e: one character
        {"cafe\xCC\x81", "cafe", 1},                              // a combining mark joins its base
        {"na\xC3\xAFve", "naive", 1},                             // ï is one character, two bytes
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1},  // 日本 vs 日本語
        {"\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xBE\xD0\xB8", 1},          // при vs пои
        {"\xF0\x9F\x91\x8D", "", 1},                              // one emoji, four bytes
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "x", 1},  // ZWJ family
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},  // two flags
        {"a\r\nb", "a\nb", 1},                                    // CR LF is one character
        {"\xFF", "\xFE", 0},                                      // malformed bytes both read as U+FFFD
    };
    for (const auto& c : cases) {
        // Each case is checked again with the arguments swapped and passed as std::string, so the
        // distance must not depend on argument order or on the string type.
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string(c.b), std::string(c.a)), c.distance)
            << "symmetric: " << c.a << " / " << c.b;
    }
}

TEST(StringUtilsTest, EditDistanceOfLists) {
    using V = std::vector<int>;
    // Lists compare elements by equality. Reversing {1,2,3} costs two substitutions of the outer
    // elements, while {7,7,7,7} to {7} needs three deletions.
    const struct { V a; V b; std::size_t distance; } cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0}, {{}, {1, 2}, 2}, {{4}, {}, 1}, {{}, {}, 0},
        {{1, 2, 3}, {1, 3}, 1},    {{1, 2}, {1, 9, 2}, 1},      {{1, 2, 3}, {3, 2, 1}, 2},
        {{7, 7, 7, 7}, {7}, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance);
    }
    const std::vector<std::string> words1 = {"the", "cat", "sat"};
    const std::vector<std::string> words2 = {"the", "hat", "sat", "down"};
    // Word lists work the same way: "cat" to "hat" is one substitution and appending "down" is one
    // insertion, giving 2.
    EXPECT_EQ(StringUtils::levenshteinDistance(words1, words2), 2u);
}

TEST(StringUtilsTest, BlankText) {
    // Blank means empty or made only of whitespace, including Unicode spaces such as the em space.
    // A malformed byte is not blank.
    const struct { const char* text; bool blank; } cases[] = {
        {"", true},          {" \t\n\r ", true},  {"\xE2\x80\x83\n", true},  // em space
        {" a ", false},      {"\n.\n", false},    {"\xFF", false},            // malformed UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::isBlank(c.text), c.blank) << c.text;
}

TEST(StringUtilsTest, DecimalIntegers) {
    // Only an optional single sign followed by digits is accepted, and leading zeros are allowed.
    // Values outside the int64 range, spaces, a decimal point, trailing letters, a lone sign or a
    // doubled sign all give nullopt. INT64_MIN parses even though its magnitude is one past
    // INT64_MAX.
    const struct { const char* text; std::optional<int64_t> value; } cases[] = {
        {"42", 42},
        {"-7", -7},
        {"+5", 5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"1.5", std::nullopt},
        {" 1", std::nullopt},
        {"12a", std::nullopt},
        {"word", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::decimalInteger(c.text), c.value) << c.text;
}

TEST(StringUtilsTest, TrimmingSpacesAndTabsKeepsLineBreaksAndInnerRuns) {
    // Only spaces, tabs and other space separators are removed from the ends. A newline stops the
    // trim, and inner runs of spaces stay as they are.
    const struct { const char* text; const char* trimmed; } cases[] = {
        {"  a  b \t", "a  b"},
        {"\ta\n", "a\n"},
        {"\xC2\xA0x\xE2\x80\x83", "x"},  // no-break space and em space are space separators
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::trimmingSpacesAndTabs(c.text), c.trimmed) << c.text;
    // Each U+2581 word-boundary mark becomes one plain space, so two leading marks give two
    // spaces; nothing is collapsed or trimmed.
    EXPECT_EQ(StringUtils::replacingWordBoundaries("\xE2\x96\x81\xE2\x96\x81hi\xE2\x96\x81there"), "  hi there");
}

TEST(StringUtilsTest, TrimmingStopsAtMalformedUtf8) {
    const struct { const char* text; const char* trimmed; } cases[] = {
        {"\n a b\r\n", "a b"},
        {" \xFF x \xFF ", "\xFF x \xFF"},  // a malformed byte is never trimmed, nor what it shields
        {"\xE2\x80\x83", ""},
    };
    // trimming takes a predicate. With isWhiteSpace it also strips line breaks and em spaces,
    // unlike trimmingSpacesAndTabs.
    for (const auto& c : cases) EXPECT_EQ(StringUtils::trimming(c.text, StringUtils::isWhiteSpace), c.trimmed) << c.text;
    EXPECT_TRUE(StringUtils::isValidUtf8("caf\xC3\xA9"));
    EXPECT_FALSE(StringUtils::isValidUtf8("caf\xC3"));  // cut in a sequence
}

TEST(StringUtilsTest, NonEmptyPiecesLeaveOutEmptyOnes) {
    const struct { const char* text; std::vector<std::string> pieces; } cases[] = {
        {"a b", {"a", "b"}},
        {"  a   b ", {"a", "b"}},
        {"", {}},
        {"   ", {}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        // Splitting on a space drops the empty pieces that leading, trailing and repeated
        // separators would produce. The pieces are copied into std::string for comparison.
        const auto pieces = StringUtils::nonEmptyPieces(c.text, ' ');
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.text;
    }
}

TEST(StringUtilsTest, MalformedUtf8BecomesReplacementCharacters) {
    // Each malformed byte or cut sequence becomes U+FFFD (EF BF BD), and valid text passes through
    // unchanged. The explicit length keeps the embedded NUL in the std::string.
    const struct { std::string text; std::string repaired; } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                       // cut in a sequence
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a code point like any other
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::replacingMalformedUtf8(c.text), c.repaired) << c.text;
}

// User-perceived characters are the text's own bytes, so they always join back to it.
TEST(StringUtilsTest, Characters) {
    // A base letter with its combining mark, CR LF, a ZWJ sequence and a pair of regional
    // indicators each form one character. A third indicator stands alone, and a malformed byte or
    // a cut sequence forms a character of its own.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"ab", {"a", "b"}},
        {"中文", {"中", "文"}},
        {"e\u0301x", {"e\u0301", "x"}},
        {"a\r\nb", {"a", "\r\n", "b"}},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "!"}},
        {"\U0001F1E8\U0001F1F3\U0001F1EF", {"\U0001F1E8\U0001F1F3", "\U0001F1EF"}},
        {"a\xff" "b", {"a", "\xff", "b"}},
        {"\xe4\xb8" "x", {"\xe4\xb8", "x"}},
    };
    for (const auto& [text, characters] : cases) {
        EXPECT_EQ(StringUtils::characters(text), characters) << text;
        // characterCount and lastCharacter must agree with characters, and lastCharacter of empty
        // text is empty.
        EXPECT_EQ(StringUtils::characterCount(text), characters.size()) << text;
        EXPECT_EQ(StringUtils::lastCharacter(text), characters.empty() ? "" : characters.back()) << text;
    }
}
