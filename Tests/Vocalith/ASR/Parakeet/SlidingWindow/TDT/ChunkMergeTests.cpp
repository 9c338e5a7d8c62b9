#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

// Pieces of a small vocabulary: ids below 100 begin a word, the others continue one.
const std::unordered_map<int, std::string> vocabulary = {
    {1, "\u2581the"}, {2, "\u2581wor"}, {3, "\u2581new"}, {4, "\u2581day"},
    {5, "\u2581go"},  {6, ","},               {101, "ld"},            {102, "l"},
    {103, "d"},             {104, "s"},             {105, "ing"},           {106, "er"},
};

ChunkProcessor merger() {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0,
                          AppLogger("ChunkProcessor"), 2.0, 1280, 0);
}

// A token at a frame; the confidence tells which chunk it came from in the result.
ChunkToken tok(int64_t id, int64_t frame, float confidence = 0.5f) { return {id, frame, confidence, 1}; }
ChunkToken left(int64_t id, int64_t frame) { return tok(id, frame, 0.25f); }
ChunkToken right(int64_t id, int64_t frame) { return tok(id, frame, 0.75f); }

const std::optional<TokenIdSet> safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);

TEST(ChunkMerge, SpliceSafePieces) {
    const std::pair<std::string, bool> cases[] = {
        {"\u2581hello", true}, {" hello", true},  {"hello", false},      {",", true},
        {"$", true},                 {"\xE2\x82\xAC", true}, {"?!", true},     {"", false},
        {"a,", false},               {",a", false},     {"\u2581", true}, {"\xFF", false},
    };
    for (const auto& [piece, expected] : cases) EXPECT_EQ(ChunkProcessor::isSpliceSafePiece(piece), expected) << piece;

    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}).has_value());
    ASSERT_TRUE(safe.has_value());
    EXPECT_EQ(*safe, (TokenIdSet{1, 2, 3, 4, 5, 6}));
}

TEST(ChunkMerge, EmptySideOrNoOverlapJoinsTheLists) {
    const ChunkTokens a = {left(1, 10), left(101, 11)};
    const ChunkTokens b = {right(3, 13), right(104, 14)};
    EXPECT_EQ(merger().mergeChunks({}, b, safe), b);
    EXPECT_EQ(merger().mergeChunks(a, {}, safe), a);
    // The left list ends (0.96 s) before the right one starts (1.04 s).
    EXPECT_EQ(merger().mergeChunks(a, b, safe), (ChunkTokens{a[0], a[1], b[0], b[1]}));
}

TEST(ChunkMerge, SameWordsAtSameTimesAreKeptOnceFromTheLeftChunk) {
    const ChunkTokens a = {left(5, 90), left(1, 100), left(2, 102), left(101, 103)};
    const ChunkTokens b = {right(1, 100), right(2, 102), right(101, 103), right(3, 105), right(4, 107)};
    const ChunkTokens expected = {a[0], a[1], a[2], a[3], b[3], b[4]};
    EXPECT_EQ(merger().mergeChunks(a, b, safe), expected);
    EXPECT_EQ(merger().mergeChunks(a, b, std::nullopt), expected);
}

TEST(ChunkMerge, TokensMatchOnlyWithinHalfTheOverlap) {
    // Half of the 2 s overlap is 1 s: 12 frames apart (0.96 s) match, 13 (1.04 s) do not.
    const ChunkTokens a = {left(1, 100), left(2, 101), left(3, 102)};
    const ChunkTokens near = {right(1, 88), right(2, 89), right(3, 90), right(4, 120)};
    EXPECT_EQ(merger().mergeChunks(a, near, std::nullopt), (ChunkTokens{a[0], a[1], a[2], near[3]}));

    // Without a match the lists are cut at the midpoint (7.6 s), which lies after the right
    // chunk's copies and before the left chunk's.
    const ChunkTokens far = {right(1, 87), right(2, 88), right(3, 89), right(4, 120)};
    EXPECT_EQ(merger().mergeChunks(a, far, std::nullopt), (ChunkTokens{far[3]}));
}

TEST(ChunkMerge, GapsBetweenMatchesComeFromTheChunkThatHeardMore) {
    // Too few contiguous matches for the run, so the common subsequence (1, 3, 5) lines them up.
    const ChunkTokens a = {left(1, 100), left(101, 101), left(3, 102), left(102, 103), left(5, 104), left(106, 105)};
    const ChunkTokens b = {right(1, 100), right(104, 101), right(105, 101), right(3, 102),
                           right(103, 103), right(5, 104), right(4, 105)};
    // 1 → the right gap (2 tokens) beats the left one (1); 3 → equal gaps keep the left one.
    const ChunkTokens expected = {a[0], b[1], b[2], a[2], a[3], a[4], b[6]};
    EXPECT_EQ(merger().mergeChunks(a, b, std::nullopt), expected);
}

TEST(ChunkMerge, SeamInsideAWordTakesTheWordFromTheRightChunk) {
    // Both heard "the wor", then the left chunk heard "ld" and the right one "l" "d" "new".
    const ChunkTokens a = {left(1, 100), left(2, 102), left(101, 103)};
    const ChunkTokens b = {right(1, 100), right(2, 102), right(102, 103), right(103, 104), right(3, 106)};
    EXPECT_EQ(merger().mergeChunks(a, b, safe), (ChunkTokens{a[0], b[1], b[2], b[3], b[4]}));
    // Without word boundaries the right chunk is spliced on right after the last match.
    EXPECT_EQ(merger().mergeChunks(a, b, std::nullopt), (ChunkTokens{a[0], a[1], b[2], b[3], b[4]}));
}

TEST(ChunkMerge, SeamWordWithoutAStartInTheRightChunkIsFinishedFromTheLeft) {
    const ChunkTokens a = {left(5, 100), left(104, 101), left(105, 102), left(106, 103)};
    const ChunkTokens b = {right(104, 101), right(105, 102), right(102, 103), right(103, 104), right(3, 105),
                           right(101, 106)};
    // The right chunk's rest of the broken word ("l" "d") is dropped; it goes on at "new".
    EXPECT_EQ(merger().mergeChunks(a, b, safe), (ChunkTokens{a[0], a[1], a[2], a[3], b[4], b[5]}));
}

TEST(ChunkMerge, SeamWordLongerThanTwelveTokensIsFinishedFromTheLeft) {
    ChunkTokens a = {left(5, 80)};
    for (int64_t f = 81; f <= 93; ++f) a.push_back(left(104, f));  // 13 continuation tokens
    ChunkTokens b = {right(5, 80)};
    for (int64_t f = 81; f <= 92; ++f) b.push_back(right(104, f));
    b.push_back(right(105, 93));
    b.push_back(right(3, 95));
    // The word start lies 13 tokens back in the merged list, out of reach: the left chunk
    // finishes it and the right chunk goes on at its next word start.
    ChunkTokens expected = a;
    expected.push_back(b.back());
    EXPECT_EQ(merger().mergeChunks(a, b, safe), expected);
}

TEST(ChunkMerge, MidpointCutMovesToWordStarts) {
    // No token in common: left ends at 8.4 s, right starts at 8.16 s, so the cut is at 8.28 s.
    const ChunkTokens a = {left(1, 100), left(101, 101), left(2, 102), left(102, 103), left(103, 104)};
    const ChunkTokens b = {right(104, 102), right(105, 103), right(106, 104), right(4, 105), right(104, 106)};
    // The left chunk keeps its broken word whole; the right chunk resumes at its next word start.
    EXPECT_EQ(merger().mergeChunks(a, b, safe), (ChunkTokens{a[0], a[1], a[2], a[3], a[4], b[3], b[4]}));
    EXPECT_EQ(merger().mergeChunks(a, b, std::nullopt), (ChunkTokens{a[0], a[1], a[2], a[3], b[2], b[3], b[4]}));
}

TEST(ChunkMerge, MidpointCutAtTheFirstLeftTokenStaysThere) {
    const ChunkTokens a = {left(101, 100)};
    const ChunkTokens b = {right(5, 95), right(102, 99), right(3, 100)};
    EXPECT_EQ(merger().mergeChunks(a, b, safe), (ChunkTokens{b[2]}));
}

TEST(ChunkMerge, SingleOverlapTokenIsCutAtTheMidpointWithoutMatching) {
    const ChunkTokens a = {left(1, 10), left(2, 50)};
    const ChunkTokens b = {right(2, 50), right(3, 60)};
    EXPECT_EQ(merger().mergeChunks(a, b, safe), (ChunkTokens{a[0], a[1], b[1]}));
}

}  // namespace
}  // namespace vocalith
