#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Support/WallClock.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

TEST(MandarinNumberNormalizerTest, Rules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年12月", "二零二四年十二月"},
        {"2024年", "二零二四年"},
        {"10:30", "十点三十分"},
        {"08:05:09", "八点五分九秒"},
        {"10:00", "十点零分"},
        {"$3.50", "三点五美元"},
        {"¥100", "一百元"},
        {"￥2.00", "二元"},
        {"€7.25", "七点二五欧元"},
        {"£0.5", "零点五英镑"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.14", "三点一四"},
        {"0.5", "零点五"},
        {"3.0", "三"},
        {"10", "十"},
        {"15", "十五"},
        {"110", "一百一十"},
        {"105", "一百零五"},
        {"1001", "一千零一"},
        {"1010", "一千零一十"},
        {"10010", "一万零一十"},
        {"100000001", "一亿零一"},
        {"100001000", "一亿一千"},
        {"20015", "二万零一十五"},
        {"0", "零"},
        {"我有2个", "我有二个"},
        {"no digits here", "no digits here"},
        {"", ""},
    };
    for (const auto& [text, read] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(text), read) << text;
}

// Separators go before the rules: 1,000 is one number, not 一,零.
TEST(MandarinNumberNormalizerTest, ThousandsSeparators) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1,000", "一千"},
        {"12,345,678", "一千二百三十四万五千六百七十八"},
        {"¥1,500.50", "一千五百点五元"},
        {"1,000%", "百分之一千"},
        // Not a grouped number: left to the rules as written.
        {"1,2345", "一,二千三百四十五"},
        {"1234,567", "一千二百三十四,五百六十七"},
        {"3,4", "三,四"},
    };
    for (const auto& [text, read] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(text), read) << text;
}

TEST(MandarinNumberNormalizerTest, OtherScriptsAndLongRuns) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Digits of other scripts match the rules; years read them by their values, integers
        // (which must be ASCII) stay as written.
        {"٢٠٢٤年", "二零二四年"},
        {"２０２４年", "二零二四年"},
        {"１２３", "１２３"},
        {"٣", "٣"},
        // 17 digits fit in 64 bits but not in four groups: digit by digit.
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
        // Beyond 64 bits: as written.
        {"12345678901234567890", "12345678901234567890"},
        {"9223372036854775808", "9223372036854775808"},
        {"99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五"},
        // A second point ends the first number: the rules start again after it.
        {"1.2.3%", "一.百分之二点三"},
        {"1.2/3", "一.三分之二"},
        {"1.2.3", "一点二.三"},
    };
    for (const auto& [text, read] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(text), read) << text;
}

// Each rule reads a digit run once: runs of many thousand digits take a moment, not minutes.
TEST(MandarinNumberNormalizerTest, LongDigitRunsTakeLinearTime) {
    const std::string run(20000, '7');
    std::string sevens;
    for (size_t i = 0; i < run.size(); ++i) sevens += "七";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {run, run},
        {"0." + std::string(20000, '0'), "零"},
        {run + "%", "百分之" + sevens},
        {run + "/" + run, run + "分之" + run},
        {run + "." + run, sevens + "点" + sevens},
    };
    for (const auto& [text, read] : cases) {
        std::string normalized;
        const double seconds = testsupport::secondsTaken([&] { normalized = MandarinNumberNormalizer::normalize(text); });
        EXPECT_LT(seconds, 5.0 * testsupport::buildSlowdown) << text.substr(0, 20);
        EXPECT_EQ(normalized, read) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace vocalith
