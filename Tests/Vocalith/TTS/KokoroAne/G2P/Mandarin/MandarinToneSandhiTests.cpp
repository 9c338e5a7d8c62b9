/*
 * Checks tone sandhi on syllable lists that are edited in place. The plain pass changes 不, 一 and
 * runs of third tones using the syllables alone. The part-of-speech pass also takes half-open word
 * ranges with one tag each, so it can leave a numeral 一 or the 不 of A-不-A unchanged.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;

// Flattens syllables to their tones so that each case compares against a single vector.
std::vector<int> tones(const Syllables& syllables) {
    std::vector<int> out;
    for (const Syllable& syllable : syllables) out.push_back(syllable.tone);
    return out;
}

// Fields after base and tone keep their defaults; the pairs are taken by value so each base can be
// moved.
Syllables syllables(std::vector<std::pair<std::string, int>> pairs) {
    Syllables out;
    for (auto& [base, tone] : pairs) out.push_back({std::move(base), tone});
    return out;
}

TEST(MandarinToneSandhiTest, Plain) {
    // Worked rules: 不 before tone 4 becomes 2 (bu4 shi4 gives 2 4), 一 becomes 2 before tone 4 and
    // 4 before tone 1, and a pair of third tones becomes 2 3. Three third tones in a row end as 2
    // 2 3.
    const std::vector<std::pair<Syllables, std::vector<int>>> cases = {
        {syllables({{"bu", 4}, {"shi", 4}}), {2, 4}},
        {syllables({{"bu", 4}, {"hao", 3}}), {4, 3}},
        {syllables({{"yi", 1}, {"ding", 4}}), {2, 4}},
        {syllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
        {syllables({{"yi", 1}, {"ge", 5}}), {1, 5}},
        {syllables({{"ni", 3}, {"hao", 3}}), {2, 3}},
        {syllables({{"wo", 3}, {"ye", 3}, {"hao", 3}}), {2, 2, 3}},
        {syllables({{"mai", 3}, {"bu", 4}, {"mai", 3}}), {3, 4, 3}},
        {syllables({{"yi", 1}, {"er", 4}}), {2, 4}},
        {syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {4, 2, 4}},
        // Every test reads the tones from before the pass.
        {syllables({{"yi", 1}, {"yi", 1}, {"ge", 4}}), {4, 2, 4}},
        {syllables({{"hao", 3}}), {3}},
    };
    // Each case is copied because apply rewrites the syllables in place and the table is const.
    for (auto [input, expected] : cases) {
        MandarinToneSandhi::apply(input);
        EXPECT_EQ(tones(input), expected);
    }
}

TEST(MandarinToneSandhiPOSTest, WordAware) {
    using Word = MandarinToneSandhiPOS::WordRange;
    struct Case {
        Syllables syllables;
        std::vector<Word> words;
        std::vector<std::string> tags;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        // A numeral 一 on its own keeps its tone; inside a longer word it changes.
        {syllables({{"yi", 1}, {"er", 4}}), {{0, 1}, {1, 2}}, {"m", "m"}, {1, 4}},
        {syllables({{"yi", 1}, {"er", 4}}), {{0, 2}}, {"m"}, {2, 4}},
        // A-不-A keeps 不 in tone 4.
        {syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
        {syllables({{"bu", 4}, {"shi", 4}}), {{0, 2}}, {"v"}, {2, 4}},
        // Third tones within the word, then across words: 2-3 followed by a tone 3 ends 2-2.
        {syllables({{"ni", 3}, {"hao", 3}, {"hao", 3}}), {{0, 2}, {2, 3}}, {"r", "a"}, {2, 2, 3}},
        {syllables({{"mai", 3}, {"ma", 3}}), {{0, 1}, {1, 1}, {1, 2}}, {"v", "x", "n"}, {3, 3}},
        // No words: nothing changes.
        {syllables({{"yi", 1}, {"tian", 1}}), {}, {}, {1, 1}},
        // Ranges reaching past the syllables are clamped; reversed ones are empty.
        {syllables({{"ni", 3}, {"hao", 3}}), {{-3, 9}}, {"r"}, {2, 3}},
        {syllables({{"ni", 3}, {"hao", 3}}), {{2, 0}, {0, 2}}, {"x", "r"}, {2, 3}},
    };
    // Each case is copied for the same reason. Each words entry is a [begin, end) syllable range
    // paired with the tag at the same index.
    for (auto c : cases) {
        MandarinToneSandhiPOS::apply(c.syllables, c.words, c.tags);
        EXPECT_EQ(tones(c.syllables), c.expected);
    }
}

TEST(MandarinToneSandhiPOSTest, RefusesWordsAndTagsOfDifferentLengths) {
    Syllables input = syllables({{"yi", 1}, {"tian", 1}});
    // Mismatched word and tag counts throw std::invalid_argument before any syllable changes, so
    // the tones stay 1 1.
    EXPECT_THROW(MandarinToneSandhiPOS::apply(input, {{0, 2}}, {}), std::invalid_argument);
    EXPECT_EQ(tones(input), (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace vocalith
