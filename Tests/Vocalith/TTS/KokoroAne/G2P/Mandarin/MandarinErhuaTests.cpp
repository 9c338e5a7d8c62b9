/*
 * Tests MandarinErhua::merge, which folds an "er" syllable into the syllable before it by setting
 * that syllable's erhua flag. It keeps the earlier tone and removes the "er" in place. An "er"
 * after another "er", after an empty base, or after a syllable already merged stays as it is. An
 * overload takes per-syllable suffix flags: only an "er" whose flag is set merges, and the flags
 * shrink with the syllables.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"

#include "Support/WallClock.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;

TEST(MandarinErhuaTest, EveryErJoinsTheSyllableBefore) {
    const std::vector<std::pair<Syllables, Syllables>> cases = {
        {{{"hua", 1}, {"er", 2}}, {{"hua", 1, true}}},
        {{{"er", 2}, {"er", 5}}, {{"er", 2}, {"er", 5}}},
        {{{"er", 2}}, {{"er", 2}}},
        {{{"a", 1}, {"b", 2}, {"er", 5}}, {{"a", 1}, {"b", 2, true}}},
        {{{"", 1}, {"er", 5}}, {{"", 1}, {"er", 5}}},
        {{{"a", 1}, {"er", 4}, {"er", 5}}, {{"a", 1, true}, {"er", 5}}},
    };
    // Syllables are copied per case so merge can rewrite them in place.
    for (auto [syllables, merged] : cases) {
        MandarinErhua::merge(syllables);
        EXPECT_EQ(syllables, merged);
    }
}

// Merging is one pass over the syllables, not one removal from the middle for every suffix.
TEST(MandarinErhuaTest, ManySuffixesMergeInOnePass) {
    Syllables syllables;
    // 50000 pairs make 100000 syllables. The time limit is scaled by buildSlowdown for slower
    // builds.
    for (int i = 0; i < 50000; ++i) syllables.insert(syllables.end(), {{"hua", 1}, {"er", 2}});
    std::vector<bool> suffix(syllables.size(), true);
    const double seconds = testsupport::secondsTaken([&] { MandarinErhua::merge(syllables, suffix); });
    EXPECT_LT(seconds, 2.0 * testsupport::buildSlowdown);
    EXPECT_EQ(syllables, Syllables(50000, {"hua", 1, true}));
    // Each merge drops the "er"'s flag and keeps the previous syllable's flag, so 50000 flags
    // remain, all true.
    EXPECT_EQ(suffix, std::vector<bool>(50000, true));
}

TEST(MandarinErhuaTest, OnlyMarkedSuffixesJoin) {
    Syllables syllables = {{"shi", 2}, {"er", 4}, {"hua", 1}, {"er", 2}};
    // The first "er" is flagged false and stays separate. The flagged second one joins "hua".
    std::vector<bool> suffix = {false, false, false, true};
    MandarinErhua::merge(syllables, suffix);
    EXPECT_EQ(syllables, (Syllables{{"shi", 2}, {"er", 4}, {"hua", 1, true}}));
    EXPECT_EQ(suffix, (std::vector<bool>{false, false, false}));
    // Missing flags are false.
    Syllables short_ = {{"hua", 1}, {"er", 2}};
    std::vector<bool> none;
    // An empty flag vector counts as all false, so nothing merges and both syllables remain.
    MandarinErhua::merge(short_, none);
    EXPECT_EQ(short_.size(), 2u);
}

}  // namespace
}  // namespace vocalith
