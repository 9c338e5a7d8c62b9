#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizerTest, TonedPinyin) {
    const std::vector<std::pair<std::string, Syllable>> cases = {
        {"zhōng", {"zhong", 1, false}}, {"lǘ", {"lv", 2, false}}, {"ma", {"ma", 5, false}}, {"nǚ", {"nv", 3, false}},
        {"nü", {"nv", 5, false}},       {"ḿ", {"m", 2, false}},    {"ǹg", {"ng", 4, false}}, {"èr", {"er", 4, false}},
        // A later mark overrides an earlier one; other characters stay as they are.
        {"ǎò", {"ao", 4, false}},       {"Hǎo", {"Hao", 3, false}}, {"", {"", 5, false}},
        // Decomposed marks read as their composed letters: lǚ, hǎo.
        {"lu\u0308\u030C", {"lv", 3, false}}, {"ha\u030Co", {"hao", 3, false}},
    };
    for (const auto& [pinyin, syllable] : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(pinyin), syllable) << pinyin;
}

TEST(MandarinPinyinNormalizerTest, DigitForm) {
    const std::vector<std::pair<std::string, std::optional<Syllable>>> cases = {
        {"Zhong1", Syllable{"zhong", 1, false}}, {"lü4", Syllable{"lv", 4, false}}, {"LÜ3", Syllable{"lv", 3, false}},
        {"er5", Syllable{"er", 5, false}},       {"zhong0", std::nullopt},          {"zhong6", std::nullopt},
        {"1", std::nullopt},                     {"", std::nullopt},                {"zho-ng1", std::nullopt},
        {"zhong", std::nullopt},                 {"zhōng1", std::nullopt},          {"中1", std::nullopt},
        // A decomposed ü (u and a combining diaeresis) is the letter.
        {"lu\u03084", Syllable{"lv", 4, false}},
    };
    for (const auto& [pinyin, syllable] : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(pinyin), syllable) << pinyin;
}

}  // namespace
}  // namespace vocalith
