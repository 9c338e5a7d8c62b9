/*
 * Checks SayAsInterpreter::interpret, which turns the content of a say-as element into spoken
 * English for a kind and an optional format. Kinds match regardless of case and surrounding
 * blanks. Unknown kinds, and content a kind cannot read, come back unchanged. The exception is
 * digits and telephone, which give an empty string when the content has no digit.
 */
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

// A format of nullopt stands for a say-as tag without a format attribute.
struct SayAsCase {
    std::string kind;
    std::string content;
    std::string words;
    std::optional<std::string> format = std::nullopt;
};

// The failure message names the kind, the quoted content and any format, so each failing case can
// be told apart.
void expectAll(const std::vector<SayAsCase>& cases) {
    for (const SayAsCase& c : cases) {
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.words)
            << c.kind << " '" << c.content << "'" << (c.format ? " format " + *c.format : "");
    }
}

TEST(SayAsInterpreterTest, KindsAreCaseAndBlankInsensitiveUnknownKindsKeepTheContent) {
    expectAll({
        {"Cardinal ", "12", "twelve"},
        {"\tNUMBER", "12", "twelve"},
        {"emphasis", "  12 ", "  12 "},
        {"", " x", " x"},
    });
}

// The content is trimmed, then every character, a space included, is separated by a space, so " a
// b " becomes "a", three spaces, "b". A combining accent stays with its base letter.
TEST(SayAsInterpreterTest, Characters) {
    expectAll({
        {"characters", "abc", "a b c"},
        {"spell-out", " a b ", "a   b"},
        {"characters", "e\u0301x", "e\u0301 x"},
    });
}

// The first number in the text is read and the rest dropped. Twenty nines exceed int64, so that
// content comes back as it was.
TEST(SayAsInterpreterTest, Cardinals) {
    expectAll({
        {"cardinal", "1,234", "one thousand two hundred thirty-four"},
        {"cardinal", "-42", "minus forty-two"},
        {"cardinal", "about 7 apples", "seven"},
        {"cardinal", "none", "none"},
        {"cardinal", "99999999999999999999", "99999999999999999999"},
    });
}

// Decimals are read as decimals: the point is spoken, not dropped (which made 3.5 thirty-five).
TEST(SayAsInterpreterTest, DecimalsAreReadWithTheirPoint) {
    // With two points, as in "1.2.3", the points are dropped and the digits read as one cardinal.
    // A trailing point is silent.
    expectAll({
        {"cardinal", "3.5", "three point five"},
        {"number", "-0.25", "minus zero point two five"},
        {"cardinal", "1,234.05", "one thousand two hundred thirty-four point zero five"},
        {"cardinal", ".5", "zero point five"},
        {"cardinal", "1.2.3", "one hundred twenty-three"},
        {"cardinal", "7.", "seven"},
    });
}

// A minus sign and a suffix such as "st" are dropped. Content without digits stays as written.
TEST(SayAsInterpreterTest, Ordinals) {
    expectAll({
        {"ordinal", "1", "first"},
        {"ordinal", "12", "twelfth"},
        {"ordinal", "19", "nineteenth"},
        {"ordinal", "20", "twentieth"},
        {"ordinal", "21st", "twenty-first"},
        {"ordinal", "-22", "twenty-second"},
        {"ordinal", "23", "twenty-third"},
        {"ordinal", "24", "twenty-fourth"},
        {"ordinal", "35", "thirty-fifth"},
        {"ordinal", "48", "forty-eighth"},
        {"ordinal", "59", "fifty-ninth"},
        {"ordinal", "100", "one hundredth"},
        {"ordinal", "111", "one hundred eleventh"},
        {"ordinal", "112", "one hundred twelfth"},
        {"ordinal", "1013", "one thousand thirteenth"},
        {"ordinal", "0", "zeroth"},
        {"ordinal", "first", "first"},
    });
}

// Every non-digit is skipped, including the plus sign, parentheses and dashes of a phone number.
TEST(SayAsInterpreterTest, DigitsAndTelephone) {
    expectAll({
        {"digits", "4a2", "four two"},
        {"digits", "2024", "two zero two four"},
        {"digits", "abc", ""},
        {"telephone", "+1 (555) 010-2", "one five five five zero one zero two"},
        {"telephone", "call me", ""},
    });
}

// Without a format, a full month/day/year is read, and "7/4" stays as written. With "dmy", month
// 25 is invalid, so the content is returned unchanged. An unknown format reads as month, day,
// year, and format letters match in any case.
TEST(SayAsInterpreterTest, Dates) {
    expectAll({
        {"date", "12/25/2024", "December twenty-fifth twenty twenty-four"},
        {"date", "12/25/2024", "12/25/2024", "dmy"},
        {"date", "25/12/1999", "twenty-fifth December nineteen ninety-nine", "DMY"},
        {"date", "2005-07-04", "two thousand five July fourth", "ymd"},
        {"date", "7/4", "July fourth", "md"},
        {"date", "4.7", "fourth July", "dm"},
        {"date", "1905", "nineteen oh five", "y"},
        {"date", "3", "March", "m"},
        {"date", "31", "thirty-first", "d"},
        {"date", "7/4", "7/4"},
        {"date", "1/2/3", "January second three", "unknown"},
        {"date", "no digits", "no digits"},
    });
}

// Whole thousands are read as thousands, not as hundreds ("thirty hundred").
TEST(SayAsInterpreterTest, YearsReadWholeThousandsAsThousands) {
    // Whole thousands say "thousand" and whole hundreds say "hundred". 2001 to 2009 read as "two
    // thousand" plus a digit. Other four-digit years read as two pairs, and three- or five-digit
    // years as cardinals.
    expectAll({
        {"date", "2000", "two thousand", "y"},
        {"date", "3000", "three thousand", "y"},
        {"date", "1000", "one thousand", "y"},
        {"date", "1900", "nineteen hundred", "y"},
        {"date", "2005", "two thousand five", "y"},
        {"date", "2010", "twenty ten", "y"},
        {"date", "1066", "ten sixty-six", "y"},
        {"date", "999", "nine hundred ninety-nine", "y"},
        {"date", "12000", "twelve thousand", "y"},
    });
}

// Minutes of 00 give "o'clock", minutes below ten give "oh", and seconds are dropped. Without a
// colon or minute and second marks, the content is unchanged. A zero-minute part is omitted, and
// one second is singular.
TEST(SayAsInterpreterTest, ClockTimesAndDurations) {
    expectAll({
        {"time", "3:00", "three o'clock"},
        {"time", "10:05", "ten oh five"},
        {"time", "14:45:10", "fourteen forty-five"},
        {"time", "10 : 30", "ten thirty"},
        {"time", "5:-3", "five minus three"},
        {"time", "5:xx", "5:xx"},
        {"time", "1030", "1030"},
        {"time", "1'30\"", "one minute thirty seconds"},
        {"time", "0'1\"", "one second"},
        {"time", "2'", "two minutes"},
        {"time", "'\"", "'\""},
    });
}

// A denominator of 2 says half or halves, and 4 says quarter or quarters. A whole part joined by a
// space or a plus gives "and". A zero denominator or letters leave the text unchanged.
TEST(SayAsInterpreterTest, Fractions) {
    expectAll({
        {"fraction", "1/2", "one half"},
        {"fraction", "3/2", "three halves"},
        {"fraction", "1/4", "one quarter"},
        {"fraction", "3/4", "three quarters"},
        {"fraction", "2 1/3", "two and one third"},
        {"fraction", "2+5/8", "two and five eighths"},
        {"fraction", "1/0", "1/0"},
        {"fraction", "a/b", "a/b"},
    });
}

}  // namespace
}  // namespace vocalith
