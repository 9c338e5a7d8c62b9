/*
 * Spells a signed 64-bit integer in English words. It splits the magnitude into groups of three
 * digits, words each nonzero group with belowThousand, and adds the scale word for the group's
 * place. Groups are taken from least to most significant and put in front of what is already
 * built. For example, 1002003 gives groups 3, 2 and 1, which read "one million two thousand
 * three".
 */
#include "Vocalith/TTS/SSML/EnglishNumberWords.hpp"

#include <array>
#include <string_view>

namespace vocalith::EnglishNumberWords {

namespace {

constexpr std::array<std::string_view, 20> units = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> tens = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// Seven scales cover every 64-bit magnitude: the largest, 18446744073709551615, has seven groups
// of three digits.
constexpr std::array<std::string_view, 7> scales = {"", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion"};

// Words of 1 to 999.
std::string belowThousand(unsigned value) {
    std::string words;
    if (value >= 100) {
        // Since value is below 1000, value / 100 is 1 to 9.
        words = std::string(units[value / 100]) + " hundred";
        value %= 100;
        if (value == 0) return words;
        words += ' ';
    }
    if (value < 20) return words + std::string(units[value]);
    words += tens[value / 10];
    if (value % 10 != 0) words += "-" + std::string(units[value % 10]);
    return words;
}

}  // namespace

std::string cardinal(int64_t value) {
    if (value == 0) return std::string(units[0]);
    // The magnitude as unsigned, so that the most negative value has one too.
    uint64_t rest = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string words;
    for (size_t scale = 0; rest > 0; ++scale, rest /= 1000) {
        const auto group = static_cast<unsigned>(rest % 1000);
        if (group == 0) continue;
        std::string part = belowThousand(group);
        if (scale > 0) part += " " + std::string(scales[scale]);
        // Each higher group goes in front, so groups 3 and 2 give "two thousand three".
        words = words.empty() ? part : part + " " + words;
    }
    return value < 0 ? "minus " + words : words;
}

}  // namespace vocalith::EnglishNumberWords
