/*
 * Turns a say-as tag's content into the words it is read as. interpret dispatches on the trimmed,
 * lowercased kind to one reader per kind. The readers pick numbers out with ICU character
 * properties and StringUtils, then word them with EnglishNumberWords::cardinal and ordinalWord.
 * Most readers return the trimmed input when nothing parses, so a tag they cannot read is spoken
 * as written. digits and telephone give an empty string when there are no ASCII digits. An unknown
 * kind returns the content untrimmed.
 */
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/SSML/EnglishNumberWords.hpp"

#include <array>
#include <functional>
#include <map>
#include <set>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <vector>

namespace vocalith::SayAsInterpreter {

namespace {

// Only indexes 1 to 19 are read, so entry 0 is never used.
constexpr std::array<std::string_view, 20> ordinals = {
    "", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth",
    "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
constexpr std::array<std::string_view, 10> digitWords = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
// Entry 0 lets a month number index the table directly. date admits only 1 to 12.
constexpr std::array<std::string_view, 13> months = {"", "January", "February", "March", "April", "May", "June", "July",
                                                     "August", "September", "October", "November", "December"};

using Words = std::vector<std::string>;

std::string joined(const Words& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

char32_t firstScalar(std::string_view text) {
    if (text.empty()) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
    // U8_NEXT yields a negative value for ill-formed UTF-8, which becomes 0 here.
    return c < 0 ? 0 : static_cast<char32_t>(c);
}

bool isNumberCharacter(std::string_view character) {
    // Only the first scalar is tested, against any Unicode numeric type, not just decimal digits.
    return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(character)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Decimal digits of any script count here, not only ASCII.
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

std::string trimmed(std::string_view text) { return StringUtils::trimmingSpacesAndTabs(text); }

std::optional<int64_t> parsed(std::string_view text) { return StringUtils::decimalInteger(text); }

// The characters of the text for which `keep` holds, in order.
std::string keeping(std::string_view text, const std::function<bool(const std::string&)>& keep) {
    std::string out;
    for (const std::string& character : StringUtils::characters(text)) {
        if (keep(character)) out += character;
    }
    return out;
}

std::string cardinalOf(int64_t value) { return EnglishNumberWords::cardinal(value); }

// Replaces `ending` at the end of `words` by `replacement`; false when the words end otherwise.
bool replaceEnding(std::string& words, std::string_view ending, std::string_view replacement) {
    if (!words.ends_with(ending)) return false;
    words.replace(words.size() - ending.size(), ending.size(), replacement);
    return true;
}

std::string digitsOf(std::string_view text) {
    Words words;
    for (const std::string& character : StringUtils::characters(text)) {
        // Only ASCII digits are spoken; every other character is dropped.
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') words.emplace_back(digitWords[static_cast<size_t>(character[0] - '0')]);
    }
    return joined(words);
}

// "3.5", "-0.25": a whole part (possibly empty) and digits after one point.
std::optional<std::string> decimalWords(std::string_view text) {
    const size_t point = text.find('.');
    // A point must have at least one character after it, so "3." is no decimal.
    if (point == std::string_view::npos || point + 1 == text.size()) return std::nullopt;
    std::string_view whole = text.substr(0, point);
    const std::string_view fraction = text.substr(point + 1);
    const bool negative = whole.starts_with('-');
    if (negative) whole.remove_prefix(1);
    const auto isAsciiDigits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!isAsciiDigits(whole) || !isAsciiDigits(fraction)) return std::nullopt;
    // An empty whole part reads as zero: ".5" gives "zero point five".
    const std::optional<int64_t> wholeValue = whole.empty() ? std::optional<int64_t>(0) : parsed(whole);
    if (!wholeValue) return std::nullopt;
    // "-0.25" gives "minus zero point two five": the fraction is read digit by digit.
    return std::string(negative ? "minus " : "") + cardinalOf(*wholeValue) + " point " + digitsOf(fraction);
}

std::string characters(const std::string& input) { return joined(StringUtils::characters(input)); }

std::string cardinal(const std::string& input) {
    // Commas and other characters that are not numbers are dropped first, so "1,234" is read from
    // "1234".
    const std::string number = keeping(input, [](const std::string& c) { return isNumberCharacter(c) || c == "-" || c == "."; });
    if (const auto decimal = decimalWords(number)) return *decimal;
    std::string integer = number;
    // A text with more than one point, such as "1.2.3", fails decimalWords, and its points are
    // removed here, leaving "123".
    std::erase(integer, '.');
    const std::optional<int64_t> value = integer.empty() ? std::nullopt : parsed(integer);
    return value ? cardinalOf(*value) : input;
}

std::string ordinal(const std::string& input) {
    // Only number characters are kept, so "21st" reads as "twenty-first" and a minus sign is lost.
    const std::string number = keeping(input, [](const std::string& c) { return isNumberCharacter(c); });
    const std::optional<int64_t> value = number.empty() ? std::nullopt : parsed(number);
    return value ? ordinalWord(*value) : input;
}

// 1984 gives "nineteen eighty-four", 1905 gives "nineteen oh five", 1900 gives "nineteen hundred"
// and 2010 gives "twenty ten".
std::string year(int64_t y) {
    // Whole thousands are read as thousands (3000 is "three thousand", not "thirty hundred").
    if (y < 1000 || y > 9999 || y % 1000 == 0) return cardinalOf(y);
    if (y % 100 == 0) return cardinalOf(y / 100) + " hundred";
    // 2001 to 2009 read as "two thousand five" rather than "twenty oh five".
    if (y > 2000 && y < 2010) return "two thousand " + cardinalOf(y % 100);
    if (y % 100 >= 10) return cardinalOf(y / 100) + " " + cardinalOf(y % 100);
    return cardinalOf(y / 100) + " oh " + cardinalOf(y % 100);
}

// Every run of decimal digits that is a 64-bit integer, in order.
std::vector<int64_t> numbersIn(std::string_view text) {
    std::vector<int64_t> numbers;
    std::string run;
    const auto flush = [&] {
        // A run that does not parse is dropped, which moves every later component one place
        // forward.
        if (const auto value = run.empty() ? std::nullopt : parsed(run)) numbers.push_back(*value);
        run.clear();
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && isDecimalDigit(static_cast<char32_t>(c))) run.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        else flush();
    }
    flush();
    return numbers;
}

std::string date(const std::string& input, const std::optional<std::string>& format) {
    const std::vector<int64_t> c = numbersIn(input);
    if (c.empty()) return input;
    // Each letter of a format names the component at its place: month, day or year.
    static const std::set<std::string> layouts = {"mdy", "dmy", "ymd", "md", "dm", "y", "m", "d"};
    // Case is ignored. Any format outside the list falls back to "mdy".
    std::string layout = format ? VocabularyText::lowercased(*format) : "mdy";
    if (!layouts.contains(layout)) layout = "mdy";
    // There must be at least as many numbers as layout letters; extra numbers are ignored. For
    // example, "12/25/2023" read as mdy gives "December twenty-fifth twenty twenty-three".
    if (c.size() < layout.size()) return input;
    Words words;
    for (size_t i = 0; i < layout.size(); ++i) {
        switch (layout[i]) {
        case 'm':
            // A month outside 1 to 12 returns the whole input unread.
            if (c[i] < 1 || c[i] > 12) return input;
            words.emplace_back(months[static_cast<size_t>(c[i])]);
            break;
        // Days are not range-checked.
        case 'd': words.push_back(ordinalWord(c[i])); break;
        // The only other letter in the layouts is 'y'.
        default: words.push_back(year(c[i])); break;
        }
    }
    return joined(words);
}

// Group 1 of the first match of (\d+)<mark>, parsed; 0 when there is none.
int64_t countBefore(std::string_view text, char mark) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t runStart = -1;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && isDecimalDigit(static_cast<char32_t>(c))) {
            if (runStart < 0) runStart = start;
            continue;
        }
        // The digits must be followed directly by the mark; any other character starts the search
        // for a run again. For example, "2'30\"" gives 2 minutes and 30 seconds.
        if (runStart >= 0 && c == mark) {
            return parsed(text.substr(static_cast<size_t>(runStart), static_cast<size_t>(start - runStart))).value_or(0);
        }
        runStart = -1;
    }
    return 0;
}

std::string counted(int64_t count, std::string_view unit) {
    // Only a count of exactly 1 stays singular.
    return cardinalOf(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

std::string duration(const std::string& input) {
    const int64_t minutes = countBefore(input, '\'');
    const int64_t seconds = countBefore(input, '"');
    Words words;
    if (minutes >= 1) words.push_back(counted(minutes, "minute"));
    if (seconds >= 1) words.push_back(counted(seconds, "second"));
    // When neither count is at least 1, the input is returned.
    return words.empty() ? input : joined(words);
}

std::string clockTime(const std::string& input) {
    std::vector<int64_t> numbers;
    // Pieces that do not parse are skipped. "7:05" gives "seven oh five", "7:00" gives "seven
    // o'clock", and anything after the minutes is ignored.
    for (const std::string_view piece : StringUtils::nonEmptyPieces(input, ':')) {
        if (const auto value = parsed(trimmed(piece))) numbers.push_back(*value);
    }
    if (numbers.size() < 2) return input;
    const int64_t hour = numbers[0];
    const int64_t minute = numbers[1];
    if (minute == 0) return cardinalOf(hour) + " o'clock";
    if (minute >= 1 && minute <= 9) return cardinalOf(hour) + " oh " + cardinalOf(minute);
    return cardinalOf(hour) + " " + cardinalOf(minute);
}

std::string time(const std::string& input) {
    // Quote marks are checked before colons, so they take precedence.
    if (input.find('\'') != std::string::npos || input.find('"') != std::string::npos) return duration(input);
    if (input.find(':') != std::string::npos) return clockTime(input);
    return input;
}

std::string telephone(const std::string& input) {
    // "555-1234" gives "five five five one two three four".
    return digitsOf(keeping(input, [](const std::string& c) { return isNumberCharacter(c); }));
}

// The words of "n/d", or none when the text is no fraction.
std::optional<std::string> fractionWords(std::string_view text) {
    // The text must split into exactly two nonempty pieces at "/".
    const std::vector<std::string_view> pieces = StringUtils::nonEmptyPieces(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const std::optional<int64_t> n = parsed(trimmed(pieces[0]));
    const std::optional<int64_t> d = parsed(trimmed(pieces[1]));
    // The denominator must be at least 1. "3/4" gives "three quarters", "1/3" gives "one third"
    // and "5/8" gives "five eighths".
    if (!n || !d || *d < 1) return std::nullopt;
    if (*d == 2) return *n == 1 ? "one half" : cardinalOf(*n) + " halves";
    if (*d == 4) return *n == 1 ? "one quarter" : cardinalOf(*n) + " quarters";
    return cardinalOf(*n) + " " + ordinalWord(*d) + (*n == 1 ? "" : "s");
}

std::string fraction(const std::string& input) {
    std::string spaced = input;
    // A '+' counts as a space, so "1+1/2" and "1 1/2" both give "one and one half".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const std::vector<std::string_view> pieces = StringUtils::nonEmptyPieces(spaced, ' ');
    if (pieces.size() == 2) {
        const std::optional<int64_t> whole = parsed(pieces[0]);
        const std::optional<std::string> part = fractionWords(pieces[1]);
        if (whole && part) return cardinalOf(*whole) + " and " + *part;
    }
    // This path is taken when the text is not a whole number followed by a fraction.
    return fractionWords(input).value_or(input);
}

}  // namespace

std::string ordinalWord(int64_t value) {
    // Zero and negative values skip the table and take the suffix rules below.
    if (value >= 1 && value <= 19) return std::string(ordinals[static_cast<size_t>(value)]);
    std::string words = cardinalOf(value);
    // These are the last two digits of the magnitude. For the most negative value, % gives -8,
    // which becomes 8.
    const int64_t lastTwo = (value < 0 ? -(value % 100) : value % 100);
    // The cardinal ends in "eleven", "twelve" or "thirteen", which is replaced: 112 gives "one
    // hundred twelfth".
    if (lastTwo >= 11 && lastTwo <= 13) {
        replaceEnding(words, cardinalOf(lastTwo), ordinals[static_cast<size_t>(lastTwo)]);
        return words;
    }
    // The table is keyed on the last digit. Twenty gives "twentieth" and twenty-one gives
    // "twenty-first". 4, 6 and 7 take the "th" fallback: "twenty-fourth".
    static const std::map<int64_t, std::pair<std::string_view, std::string_view>> endings = {
        {0, {"y", "ieth"}}, {1, {"one", "first"}}, {2, {"two", "second"}}, {3, {"three", "third"}},
        {5, {"five", "fifth"}}, {8, {"eight", "eighth"}}, {9, {"nine", "ninth"}}};
    const auto ending = endings.find(lastTwo % 10);
    // The fallback also covers a key whose ending is absent: 100 does not end in "y", so it
    // becomes "one hundredth", and 0 becomes "zeroth".
    if (ending == endings.end() || !replaceEnding(words, ending->second.first, ending->second.second)) words += "th";
    return words;
}

std::string interpret(std::string_view content, std::string_view interpretAs, const std::optional<std::string>& format) {
    const std::string kind = trimmed(VocabularyText::lowercased(interpretAs));
    const std::string input = trimmed(content);
    if (kind == "characters" || kind == "spell-out") return characters(input);
    if (kind == "cardinal" || kind == "number") return cardinal(input);
    if (kind == "ordinal") return ordinal(input);
    if (kind == "digits") return digitsOf(input);
    if (kind == "date") return date(input, format);
    if (kind == "time") return time(input);
    if (kind == "telephone") return telephone(input);
    if (kind == "fraction") return fraction(input);
    // An unknown kind returns the content untrimmed.
    return std::string(content);
}

}  // namespace vocalith::SayAsInterpreter
