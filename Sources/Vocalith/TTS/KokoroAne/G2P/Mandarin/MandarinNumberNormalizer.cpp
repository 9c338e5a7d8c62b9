#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Vocalith/Shared/StringUtils.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <vector>

namespace vocalith {

namespace {

using Groups = std::vector<std::string>;

constexpr std::array<std::string_view, 10> digitCharacters = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

// Each character with a decimal digit value (any script) as its digit character, "-" as 负 and
// "." as 点; everything else is dropped.
std::string digitString(std::string_view text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const int32_t value = c < 0 ? -1 : u_charDigitValue(c);
        if (value >= 0 && value <= 9) out += digitCharacters[static_cast<size_t>(value)];
        else if (c == '-') out += "负";
        else if (c == '.') out += "点";
    }
    return out;
}

std::string fourDigitChunk(uint64_t value, bool isHighest) {
    const uint64_t thousands = value / 1000, hundreds = value / 100 % 10, tens = value / 10 % 10, units = value % 10;
    std::string out;
    if (thousands > 0) out.append(digitCharacters[thousands]).append("千");
    if (hundreds > 0) out.append(digitCharacters[hundreds]).append("百");
    if (tens > 0) {
        if (thousands > 0 && hundreds == 0) out += "零";
        if (!(isHighest && value >= 10 && value <= 19)) out += digitCharacters[tens];
        out += "十";
    }
    if (units > 0) {
        if (tens == 0 && (thousands > 0 || hundreds > 0)) out += "零";
        out += digitCharacters[units];
    }
    return out;
}

std::string cardinal(int64_t n) {
    if (n == 0) return "零";
    // The magnitude in unsigned arithmetic, so that the smallest 64-bit value has one too.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out = n < 0 ? "负" : "";
    if (magnitude >= 10'000'000'000'000'000ULL) return out + digitString(std::to_string(magnitude));
    std::array<uint64_t, 4> groups{};
    size_t count = 0;
    for (uint64_t rest = magnitude; rest > 0; rest /= 10000) groups[count++] = rest % 10000;
    bool first = true;
    for (size_t g = count; g-- > 0;) {
        if (groups[g] == 0) continue;
        if (!first && groups[g] < 1000) out += "零";
        out.append(fourDigitChunk(groups[g], first)).append(groupUnits[g]);
        first = false;
    }
    return out;
}

std::string integer(const std::string& text) {
    const std::optional<int64_t> value = StringUtils::decimalInteger(text);
    return value ? cardinal(*value) : text;
}

std::string decimal(const std::string& text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::optional<int64_t> value = StringUtils::decimalInteger(whole);
    std::string out = value ? cardinal(*value) : digitString(whole);
    if (point == std::string::npos) return out;
    std::string fraction = text.substr(point + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty() && fraction != "0") out.append("点").append(digitString(fraction));
    return out;
}

struct Rule {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::function<std::string(const Groups&)> transform;
};

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> made(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status)) throw std::logic_error(std::string("MandarinNumberNormalizer: invalid regex ") + pattern);
    return made;
}

// A date's year digit by digit, its month and day as integers.
std::string date(const Groups& g) { return digitString(g[1]) + "年" + integer(g[2]) + "月" + integer(g[3]) + "日"; }

// The rules in order, compiled once and shared read-only by every thread. The first takes the
// separators out of "1,000,000"; a number is then read by the first rule that matches it. A
// pattern that starts with an unbounded run of digits starts only where a digit run does: a
// match could start nowhere later in the run, and trying every digit of a long run costs the
// square of its length.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = [] {
        std::vector<Rule> made;
        const auto add = [&](const char* pattern, std::function<std::string(const Groups&)> transform) {
            made.push_back({compiled(pattern), std::move(transform)});
        };
        add(R"((?<!\d)\d{1,3}(?:,\d{3})+(?!\d))", [](const Groups& g) {
            std::string digits;
            for (const char c : g[0]) if (c != ',') digits += c;
            return digits;
        });
        add(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", date);
        add(R"((\d{4})年(\d{1,2})月)", [](const Groups& g) { return digitString(g[1]) + "年" + integer(g[2]) + "月"; });
        add(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", date);
        add(R"((\d{4})年)", [](const Groups& g) { return digitString(g[1]) + "年"; });
        add(R"((\d{1,2}):(\d{2}):(\d{2}))", [](const Groups& g) { return integer(g[1]) + "点" + integer(g[2]) + "分" + integer(g[3]) + "秒"; });
        add(R"((\d{1,2}):(\d{2}))", [](const Groups& g) { return integer(g[1]) + "点" + integer(g[2]) + "分"; });
        add(R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "元"; });
        add(R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "美元"; });
        add(R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "欧元"; });
        add(R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "英镑"; });
        add(R"((?<!\d)(\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + decimal(g[1]); });
        add(R"((?<!\d)(\d+)/(\d+))", [](const Groups& g) { return integer(g[2]) + "分之" + integer(g[1]); });
        add(R"((?<!\d)\d+\.\d+)", [](const Groups& g) { return decimal(g[0]); });
        add(R"(\d+)", [](const Groups& g) { return integer(g[0]); });
        return made;
    }();
    return all;
}

// Every non-overlapping match, left to right, replaced by the rule's transform of its groups
// (a group that took no part is empty); the text between matches is copied.
std::string applyRule(const Rule& rule, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    const std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(status));
    if (U_SUCCESS(status)) matcher->reset(&utext);
    if (U_FAILURE(status)) {
        utext_close(&utext);
        throw std::runtime_error("Unicode regular expressions unavailable");
    }
    std::string out;
    size_t copied = 0;
    Groups groups(static_cast<size_t>(matcher->groupCount()) + 1);
    while (matcher->find()) {
        for (size_t g = 0; g < groups.size(); ++g) {
            UErrorCode groupStatus = U_ZERO_ERROR;
            const int64_t begin = matcher->start64(static_cast<int32_t>(g), groupStatus);
            const int64_t end = matcher->end64(static_cast<int32_t>(g), groupStatus);
            groups[g] = U_SUCCESS(groupStatus) && begin >= 0 ? text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)) : std::string();
        }
        const auto begin = static_cast<size_t>(matcher->start64(status));
        out.append(text, copied, begin - copied).append(rule.transform(groups));
        copied = static_cast<size_t>(matcher->end64(status));
    }
    utext_close(&utext);
    return out.append(text, copied, std::string::npos);
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::string out(text);
    for (const Rule& rule : rules()) out = applyRule(rule, out);
    return out;
}

}  // namespace vocalith
