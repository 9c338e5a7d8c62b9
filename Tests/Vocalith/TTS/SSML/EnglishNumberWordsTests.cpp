/*
 * Checks that EnglishNumberWords::cardinal spells any int64 in words: tens are hyphenated, no
 * "and" follows "hundred", scale words run up to quintillion, and negatives start with "minus".
 */
#include "Vocalith/TTS/SSML/EnglishNumberWords.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

TEST(EnglishNumberWordsTest, CardinalTable) {
    // The table covers both int64 extremes. The minimum's magnitude is one more than the
    // maximum's, so it cannot be negated within int64, and its words end in "eight" where the
    // maximum's end in "seven".
    const std::vector<std::pair<int64_t, std::string>> table = {
        {0, "zero"},
        {7, "seven"},
        {13, "thirteen"},
        {19, "nineteen"},
        {20, "twenty"},
        {21, "twenty-one"},
        {45, "forty-five"},
        {99, "ninety-nine"},
        {100, "one hundred"},
        {101, "one hundred one"},
        {110, "one hundred ten"},
        {342, "three hundred forty-two"},
        {1000, "one thousand"},
        {1001, "one thousand one"},
        {1234, "one thousand two hundred thirty-four"},
        {3000, "three thousand"},
        {19000, "nineteen thousand"},
        {100000, "one hundred thousand"},
        {1000010, "one million ten"},
        {2000000000, "two billion"},
        {1000000000000, "one trillion"},
        {5000000000000000, "five quadrillion"},
        {1000000000000000000, "one quintillion"},
        {std::numeric_limits<int64_t>::max(),
         "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six billion "
         "eight hundred fifty-four million seven hundred seventy-five thousand eight hundred seven"},
        {-1, "minus one"},
        {-250, "minus two hundred fifty"},
        {std::numeric_limits<int64_t>::min(),
         "minus nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six billion "
         "eight hundred fifty-four million seven hundred seventy-five thousand eight hundred eight"},
    };
    for (const auto& [value, words] : table) EXPECT_EQ(EnglishNumberWords::cardinal(value), words) << value;
}

}  // namespace
}  // namespace vocalith
