/*
 * Tests for generic sequence matchers that take two sequences and an equality predicate and report
 * positions as SequenceMatch triples of left start, right start and length. Three searches are
 * covered: an end-of-left overlap with the start of right, a shared run found within search and
 * start limits, and a common subsequence returned as single-element matches. The predicate alone
 * decides equality, so the two sides may hold different element types or be compared loosely.
 */
#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

using namespace vocalith;

namespace {
using Ids = std::vector<int>;
const auto equal = [](int a, int b) { return a == b; };

// Turns an optional match into "none" or "(left, right, length)", so a failed comparison prints
// readable triples.
std::string describe(const std::optional<SequenceMatch>& match) {
    if (!match) return "none";
    return "(" + std::to_string(match->leftStartIndex) + ", " + std::to_string(match->rightStartIndex) +
           ", " + std::to_string(match->length) + ")";
}
}  // namespace

TEST(SequenceMatcherTest, SuffixPrefixMatchTakesTheLongestOverlapOfAtLeastTwo) {
    // {1, 2, 3, 4} and {3, 4, 5} share {3, 4}, giving left start 2, right start 0 and length 2.
    // With maxOverlap 1 that overlap is out of reach, and a one-token overlap never counts, so
    // nothing is found.
    const struct {
        Ids previous, current;
        // With a cap of 3 the four-long overlap is excluded, and length 3 fails ({2, 1, 2} against
        // {1, 2, 1}), leaving {1, 2} at left index 3.
        int64_t maxOverlap;
        std::optional<SequenceMatch> expected;
    } cases[] = {
        {{1, 2, 3, 4}, {3, 4, 5}, 10, SequenceMatch{2, 0, 2}},
        {{1, 2, 3, 4}, {3, 4, 5}, 1, std::nullopt},
        {{7}, {7, 8}, 10, std::nullopt},
        {{1, 2}, {2}, 10, std::nullopt},
        {{1, 2, 3}, {3, 9}, 10, std::nullopt},               // a shared single token is no overlap
        {{5, 1, 2, 1, 2}, {1, 2, 1, 2, 9}, 10, SequenceMatch{1, 0, 4}},  // longest wins over shorter
        {{5, 1, 2, 1, 2}, {1, 2, 1, 2, 9}, 3, SequenceMatch{3, 0, 2}},   // capped by maxOverlap
        {{}, {1, 2}, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(SequenceMatcher::findSuffixPrefixMatch(c.previous, c.current, c.maxOverlap, equal)),
                  describe(c.expected));
    }
}

TEST(SequenceMatcherTest, BoundedSubstringMatchPrefersLongestThenEarliestStarts) {
    const struct {
        Ids previous, current;
        // maxSearch limits how many trailing elements of previous are searched: 3 of {1, 2, 9, 1,
        // 2} leaves {9, 1, 2}, moving the match to index 3. A match must also start in current
        // before index boundary, so the run at current index 1 passes boundary 2 but fails 1 and
        // 0.
        int64_t maxSearch, boundary;
        std::optional<SequenceMatch> expected;
    } cases[] = {
        {{9, 1, 2, 3}, {0, 1, 2, 3, 7}, 4, 2, SequenceMatch{1, 1, 3}},
        {{9, 1, 2, 3}, {0, 1, 2, 3, 7}, 4, 1, std::nullopt},
        {{1, 2, 9, 1, 2}, {1, 2, 5}, 15, 20, SequenceMatch{0, 0, 2}},   // earliest start in previous
        {{1, 2, 9, 1, 2}, {1, 2, 5}, 3, 20, SequenceMatch{3, 0, 2}},    // only the last 3 are searched
        {{4, 5}, {0, 4, 5, 4, 5}, 15, 20, SequenceMatch{0, 1, 2}},      // earliest start in current
        {{4, 5}, {0, 4, 5}, 15, 0, std::nullopt},
        {{4}, {4, 5}, 15, 20, std::nullopt},
        {{4, 5, 6}, {6, 5, 4}, 15, 20, std::nullopt},
    };
    // Runs shorter than two never match, so {4} against {4, 5} and the reversed {6, 5, 4}, which
    // share only single elements in order, give none.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(SequenceMatcher::findBoundedSubstringMatch(c.previous, c.current, c.maxSearch,
                                                                      c.boundary, equal)),
                  describe(c.expected));
    }
}

TEST(SequenceMatcherTest, LongestCommonSubsequenceWalksBackFromTheEnds) {
    // Matches come back as length-one triples in ascending order, and ties resolve toward the
    // ends. In {1, 2, 1} against {1} the later 1 at index 2 is chosen, and {1, 1} pairs with the
    // last two of {1, 1, 1}.
    const struct {
        Ids left, right;
        std::vector<SequenceMatch> expected;
    } cases[] = {
        {{1, 2, 3}, {1, 3}, {{0, 0, 1}, {2, 1, 1}}},
        {{1, 2, 1}, {1}, {{2, 0, 1}}},
        {{1, 1}, {1, 1, 1}, {{0, 1, 1}, {1, 2, 1}}},
        {{4, 5}, {6}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(c.left, c.right, equal), c.expected);
    }
}

TEST(SequenceMatcherTest, MatcherDecidesAndMayCompareDifferentElementTypes) {
    struct Timed { int id; double start; };
    const std::vector<Timed> left = {{1, 0.0}, {2, 1.0}, {3, 2.0}};
    const std::vector<Timed> right = {{2, 1.1}, {3, 5.0}};
    // close needs equal ids and starts under 0.5 apart, so id 2 (1.0 against 1.1) matches but id 3
    // (2.0 against 5.0) does not, leaving one match at left 1, right 0.
    const auto close = [](const Timed& a, const Timed& b) { return a.id == b.id && std::abs(a.start - b.start) < 0.5; };
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(left, right, close),
              (std::vector<SequenceMatch>{{1, 0, 1}}));
    const std::vector<std::string> words = {"a", "b", "c"};
    // A span viewing the last two words; its "b", "c" repeats the end of words from left index 1.
    const std::span<const std::string> tail(words.data() + 1, 2);
    EXPECT_EQ(describe(SequenceMatcher::findSuffixPrefixMatch(words, tail, 5,
                                                              [](const std::string& x, const std::string& y) {
                                                                  return x == y;
                                                              })),
              "(1, 0, 2)");
}
