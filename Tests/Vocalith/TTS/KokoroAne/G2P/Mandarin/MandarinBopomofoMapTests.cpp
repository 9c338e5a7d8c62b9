/*
 * Tests MandarinBopomofoMap. encode turns a pinyin base, tone and erhua flag into the symbol
 * string the Mandarin vocabulary uses, or into nothing when the syllable has no spelling.
 * allowedPunctuation is the fixed set of punctuation the map lets through. syllable reads a plain
 * bopomofo label with a tone digit back into the pinyin spelling the dictionaries use. The last
 * test checks that every label it reads encodes again.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinBopomofoMapTest, Encode) {
    struct Case {
        std::string base;
        int tone;
        bool erhua;
        std::optional<std::string> symbols;
    };
    // Tone 0 and tone 6 both encode without a digit. Erhua puts ㄦ before the tone digit. "yo",
    // "ng" and an empty base have no spelling, while "m" has one.
    const std::vector<Case> cases = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"}, {"nv", 3, false, "ㄋㄩ3"},  {"hua", 1, true, "ㄏ穵ㄦ1"},
        {"jun", 1, false, "ㄐ云1"},   {"gui", 4, false, "ㄍ为4"}, {"zi", 3, false, "ㄗㄭ3"},  {"ri", 4, false, "ㄖ十4"},
        {"er", 2, false, "ㄦ2"},      {"yo", 1, false, std::nullopt}, {"m", 2, false, "ㄇ2"}, {"ng", 2, false, std::nullopt},
        {"ni", 0, false, "ㄋㄧ"},     {"yi", 1, false, "ㄧ1"},    {"wo", 3, false, "我3"},    {"yu", 2, false, "ㄩ2"},
        {"xue", 2, false, "ㄒ月2"},   {"quan", 2, false, "ㄑ元2"}, {"liu", 4, false, "ㄌ又4"}, {"lun", 2, false, "ㄌ文2"},
        {"xing", 2, false, "ㄒ应2"},  {"", 1, false, std::nullopt}, {"ju", 6, false, "ㄐㄩ"},
    };
    // Base and tone are streamed so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.symbols) << c.base << c.tone;
}

TEST(MandarinBopomofoMapTest, AllowedPunctuation) {
    const auto& allowed = MandarinBopomofoMap::allowedPunctuation();
    // There are exactly fifteen members. Checked inside are the ASCII space and comma, the em
    // dash, the ellipsis, and the straight and curly double quotes. The apostrophe, hyphen,
    // fullwidth comma and letters are outside.
    EXPECT_EQ(allowed.size(), 15u);
    for (const char* member : {" ", ",", "\u2014", "\u2026", "\"", "\u201C", "\u201D"}) EXPECT_TRUE(allowed.contains(member)) << member;
    for (const char* other : {"'", "-", "，", "a"}) EXPECT_FALSE(allowed.contains(other)) << other;
}

// A label in plain bopomofo becomes the pinyin the dictionaries spell, so that it encodes
// alike and 一 and 不 stay visible to the sandhi pass.
TEST(MandarinBopomofoMapTest, SyllableOfALabel) {
    // Bare initials read as their pinyin syllables, ㄓ as zhi and ㄗ as zi. ㄩ after n or l spells v,
    // and ㄩㄥ after j spells jiong. A label needs a tone digit from 1 to 5 and only bopomofo before
    // it. ㄇ2 is rejected here even though encode accepts "m" with tone 2.
    const std::vector<std::pair<std::string, std::optional<Syllable>>> cases = {
        {"ㄒㄧㄥ2", Syllable{"xing", 2}}, {"ㄏㄤ2", Syllable{"hang", 2}}, {"ㄧ1", Syllable{"yi", 1}},     {"ㄅㄨ4", Syllable{"bu", 4}},
        {"ㄓ1", Syllable{"zhi", 1}},     {"ㄗ4", Syllable{"zi", 4}},    {"ㄉㄨㄥ1", Syllable{"dong", 1}}, {"ㄨㄥ1", Syllable{"weng", 1}},
        {"ㄐㄩㄢ3", Syllable{"juan", 3}}, {"ㄋㄩ3", Syllable{"nv", 3}},  {"ㄌㄩㄝ4", Syllable{"lve", 4}}, {"ㄩㄥ4", Syllable{"yong", 4}},
        {"ㄍㄨㄟ4", Syllable{"gui", 4}},  {"ㄉㄧㄡ1", Syllable{"diu", 1}}, {"ㄌㄨㄣ2", Syllable{"lun", 2}}, {"ㄦ2", Syllable{"er", 2}},
        {"ㄌㄜ5", Syllable{"le", 5}},    {"ㄐㄩㄥ3", Syllable{"jiong", 3}},
        {"ㄇ2", std::nullopt},          {"ㄒㄧㄥ", std::nullopt},       {"ㄒㄧㄥ6", std::nullopt},     {"abc1", std::nullopt},
        {"ㄉㄦ4", std::nullopt},        {"", std::nullopt},             {"2", std::nullopt},
    };
    for (const auto& [label, syllable] : cases) {
        EXPECT_EQ(MandarinBopomofoMap::syllable(label), syllable) << label;
        if (syllable) {
            // Each label that reads as a syllable must encode again without erhua.
            EXPECT_TRUE(MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) << label;
        }
    }
}

}  // namespace
}  // namespace vocalith
