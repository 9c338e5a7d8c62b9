/*
 * Tests TokenLanguageFilter. matches decides whether a text uses only characters allowed for a
 * Latin, Cyrillic or Greek script. filterTopK picks, from a model's top-K candidate ids and
 * logits, the highest-logit candidate whose vocabulary piece fits the script. The reported
 * probability is that candidate's softmax share among all paired candidates, not just the matching
 * ones. A local encoder builds UTF-8 for single code points so the edges of each range can be
 * tested directly.
 */
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace vocalith;

namespace {

// The word-boundary mark that begins vocabulary pieces. filterTopK strips it before matching,
// while matches on its own rejects it.
const std::string mark = "\xE2\x96\x81";             // U+2581
const std::string privet = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // привет
const std::string kalimera = "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1";  // καλημέρα
const std::string cafeComposed = "caf\xC3\xA9";       // café, U+00E9
const std::string cafeDecomposed = "cafe\xCC\x81";    // cafe + U+0301

// A code point as UTF-8.
std::string utf8(char32_t c) {
    // The byte count is chosen by range. For example, U+0400 lies between 0x80 and 0x800, so it
    // takes two bytes: 0xC0|(0x400>>6) = 0xD0, then 0x80|0 = 0x80.
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        // The four-byte form, reached here only by U+1F600.
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

TEST(TokenLanguageFilterTest, ScriptTestOnTexts) {
    // Empty text matches every script. ASCII digits, punctuation and spaces are shared by all
    // three scripts. A letter from another script, a tab or newline, the mark or malformed bytes
    // fails every script.
    const struct { std::string text; bool latin, cyrillic, greek; } cases[] = {
        {"", true, true, true},
        {"hello", true, false, false},
        {cafeComposed, true, false, false},
        {cafeDecomposed, true, false, false},
        {"3.14 (x)", true, false, false},
        {"123", true, true, true},
        {"!?", true, true, true},
        {privet, false, true, false},
        {kalimera, false, false, true},
        {"hello\tworld", false, false, false},
        {"line\n", false, false, false},
        {"\t", false, false, false},
        {privet + "x", false, false, false},
        {mark, false, false, false},          // the mark itself is only skipped by the filter
        {"\xFF" "abc", false, false, false},  // malformed UTF-8
        {"ab\xE2\x96", false, false, false},  // truncated sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek) << c.text;
    }
}

// The bounds of every range, and the code points just outside them.
TEST(TokenLanguageFilterTest, ScriptSetBoundaries) {
    // Printable ASCII from 0x20 to 0x7F is shared by all scripts, except A–Z and a–z, which are
    // Latin only, and the C1 range 0x80–0x9F fails everywhere. Latin also covers 0xA0–0x24F and
    // 0x1E00–0x1EFF. Combining marks 0x300–0x36F count for Latin and Greek. Greek covers
    // 0x370–0x3FF and 0x1F00–0x1FFF, and Cyrillic covers 0x400–0x4FF.
    const struct { char32_t scalar; bool latin, cyrillic, greek; } cases[] = {
        {0x001F, false, false, false}, {0x0020, true, true, true},   {0x0040, true, true, true},
        {0x0041, true, false, false},  {0x005A, true, false, false}, {0x005B, true, true, true},
        {0x0060, true, true, true},    {0x0061, true, false, false}, {0x007A, true, false, false},
        {0x007B, true, true, true},    {0x007F, true, true, true},   {0x0080, false, false, false},
        {0x009F, false, false, false}, {0x00A0, true, false, false}, {0x024F, true, false, false},
        {0x0250, false, false, false}, {0x02FF, false, false, false}, {0x0300, true, false, true},
        {0x036F, true, false, true},   {0x0370, false, false, true}, {0x03FF, false, false, true},
        {0x0400, false, true, false},  {0x04FF, false, true, false}, {0x0500, false, false, false},
        {0x1DFF, false, false, false}, {0x1E00, true, false, false}, {0x1EFF, true, false, false},
        {0x1F00, false, false, true},  {0x1FFF, false, false, true}, {0x2000, false, false, false},
        {0x2581, false, false, false}, {0x1F600, false, false, false},
    };
    for (const auto& c : cases) {
        // Each scalar is encoded and tested on its own, and a failure prints the code point in
        // hex.
        const std::string text = utf8(c.scalar);
        EXPECT_EQ(TokenLanguageFilter::matches(text, Script::latin), c.latin) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(TokenLanguageFilter::matches(text, Script::cyrillic), c.cyrillic) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(TokenLanguageFilter::matches(text, Script::greek), c.greek) << std::hex << uint32_t(c.scalar);
    }
}

TEST(TokenLanguageFilterTest, FilterTopKChoosesAndScores) {
    // Ids 7 and 8 hold only marks, which become empty after stripping and so match any script. Id
    // 12 has a mark in the middle of the piece.
    const std::unordered_map<int, std::string> vocabulary = {
        {5, mark + "hello"}, {6, mark + privet}, {7, mark}, {8, mark + mark}, {9, "world"},
        {10, kalimera},      {11, privet},       {12, mark + "hel" + mark + "lo"},
    };
    // A reference softmax computed in double over every given logit, the same set that the
    // reported share is taken over.
    const auto softmax = [](std::vector<float> logits, std::size_t index) {
        double sum = 0;
        for (float l : logits) sum += std::exp(double(l));
        return float(std::exp(double(logits[index])) / sum);
    };
    // Only ids and logits at the same index pair up, so any extra entries in the longer list are
    // ignored, and unknown ids are skipped. Among equal logits, the first listed candidate wins.
    // When all logits are minus infinity, or when plus infinity or NaN appears anywhere, the share
    // is 0.
    const struct {
        const char* name;
        std::vector<int> ids;
        std::vector<float> logits;
        Script script;
        int id;
        float probability;
    } cases[] = {
        {"share over all top-K, not the matching ones", {5, 6}, {2.0f, 1.0f}, Script::cyrillic, 6,
         float(std::exp(-1.0) / (1.0 + std::exp(-1.0)))},
        {"best of the matching by logit", {6, 5, 9}, {3.0f, 1.0f, 2.0f}, Script::latin, 9, softmax({3, 1, 2}, 2)},
        {"equal logits: first listed wins", {9, 5}, {1.0f, 1.0f}, Script::latin, 9, 0.5f},
        {"mark alone matches under cyrillic", {5, 7}, {4.0f, 0.0f}, Script::cyrillic, 7, softmax({4, 0}, 1)},
        {"mark alone matches under greek", {7}, {0.0f}, Script::greek, 7, 1.0f},
        {"several marks match", {5, 8}, {1.0f, 0.5f}, Script::greek, 8, softmax({1, 0.5f}, 1)},
        {"marks inside a piece are removed too", {6, 12}, {2.0f, 1.0f}, Script::latin, 12, softmax({2, 1}, 1)},
        {"unknown id skipped", {99, 10}, {5.0f, 1.0f}, Script::greek, 10, softmax({5, 1}, 1)},
        {"top choice already in script", {11, 5}, {9.0f, 1.0f}, Script::cyrillic, 11, softmax({9, 1}, 0)},
        {"ids longer than logits", {5, 9, 6}, {1.0f, 2.0f}, Script::latin, 9, softmax({1, 2}, 1)},
        {"logits longer than ids", {6, 9}, {0.0f, 1.0f, 50.0f}, Script::cyrillic, 6, softmax({0, 1}, 0)},
        {"all logits minus infinity", {6, 11}, {-INFINITY, -INFINITY}, Script::cyrillic, 6, 0.0f},
        {"plus infinity in the list", {9, 6}, {1.0f, INFINITY}, Script::latin, 9, 0.0f},
        {"NaN in the list", {9, 6}, {1.0f, NAN}, Script::latin, 9, 0.0f},
    };
    for (const auto& c : cases) {
        // Whatever the logits, the probability must stay within 0 to 1, even when they include
        // infinities or NaN.
        const auto choice = TokenLanguageFilter::filterTopK(c.ids, c.logits, vocabulary, c.script);
        ASSERT_TRUE(choice.has_value()) << c.name;
        EXPECT_EQ(choice->tokenId, c.id) << c.name;
        EXPECT_NEAR(choice->probability, c.probability, 1e-6) << c.name;
        EXPECT_GE(choice->probability, 0.0f) << c.name;
        EXPECT_LE(choice->probability, 1.0f) << c.name;
    }
    // With logits 2 and 1, Cyrillic id 6 gets e^1/(e^2+e^1) = e^-1/(1+e^-1) ≈ 0.2689.
    EXPECT_NEAR(TokenLanguageFilter::filterTopK(std::vector<int>{5, 6}, std::vector<float>{2.0f, 1.0f}, vocabulary,
                                                Script::cyrillic)->probability,
                0.2689f, 1e-4);
}

TEST(TokenLanguageFilterTest, FilterTopKGivesNothing) {
    const std::unordered_map<int, std::string> vocabulary = {{5, mark + "hello"}, {6, mark + privet}};
    const std::unordered_map<int, std::string> empty;
    // filterTopK gives nullopt when either list is empty, when the vocabulary lacks the ids, when
    // no piece fits the script, or when the only fitting id lies beyond the end of the shorter
    // list.
    const struct {
        const char* name;
        std::vector<int> ids;
        std::vector<float> logits;
        const std::unordered_map<int, std::string>* vocabulary;
        Script script;
    } cases[] = {
        {"no candidates", {}, {}, &vocabulary, Script::latin},
        {"no logits", {5}, {}, &vocabulary, Script::latin},
        {"no ids", {}, {1.0f}, &vocabulary, Script::latin},
        {"empty vocabulary", {5, 6}, {1.0f, 2.0f}, &empty, Script::latin},
        {"none in script", {5, 6}, {1.0f, 2.0f}, &vocabulary, Script::greek},
        {"ids unknown", {1, 2}, {1.0f, 2.0f}, &vocabulary, Script::latin},
        {"matching one cut off by the shorter list", {5, 6}, {1.0f}, &vocabulary, Script::cyrillic},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(TokenLanguageFilter::filterTopK(c.ids, c.logits, *c.vocabulary, c.script).has_value())
            << c.name;
    }
}
