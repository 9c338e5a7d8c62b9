/*
 * Checks the SSML tag parser and the processor built on it. The parser finds phoneme, sub and
 * say-as elements with their byte spans and attributes. The processor replaces each element with
 * its spoken text and collects phonetic overrides, keyed by the index of the word in the rewritten
 * text. Elements missing their required attribute, and attributes with an unclosed quote, stay as
 * literal text. One case times twenty thousand tags against a bound scaled by the build's slowdown
 * factor.
 */
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"

#include "Support/WallClock.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Phoneme = SSMLParsedTag::Phoneme;
using Sub = SSMLParsedTag::Sub;
using SayAs = SSMLParsedTag::SayAs;

// Tags come back last first. A phoneme without an alphabet reports "ipa", and single and double
// quotes both delimit attribute values.
TEST(SSMLTagParserTest, FindsTagsLastFirstWithTheirSpansAndAttributes) {
    const std::string text = R"(A <sub alias="B">b</sub> <say-as interpret-as='date' format="dmy">1/2/2003</say-as> <phoneme ph="x">y</phoneme>)";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<Phoneme>(tags[0].type));
    ASSERT_TRUE(std::holds_alternative<SayAs>(tags[1].type));
    ASSERT_TRUE(std::holds_alternative<Sub>(tags[2].type));
    // The range is half-open, so end minus begin is the tag's length in bytes.
    EXPECT_EQ(text.substr(tags[2].range.begin, tags[2].range.end - tags[2].range.begin), R"(<sub alias="B">b</sub>)");
    EXPECT_EQ(text.substr(tags[0].range.begin), R"(<phoneme ph="x">y</phoneme>)");
    const auto& phoneme = std::get<Phoneme>(tags[0].type);
    EXPECT_EQ(phoneme.alphabet, "ipa");
    EXPECT_EQ(phoneme.ph, "x");
    EXPECT_EQ(phoneme.content, "y");
    const auto& sayAs = std::get<SayAs>(tags[1].type);
    EXPECT_EQ(sayAs.interpretAs, "date");
    EXPECT_EQ(sayAs.format, "dmy");
    EXPECT_EQ(std::get<Sub>(tags[2].type).alias, "B");
}

// "héllo" and "wörld" each hold a two-byte character. '<' is therefore at byte 14 but character
// 12, and the range must report the byte offset.
TEST(SSMLTagParserTest, SpansAreBytesOfTheTextAfterMultibyteCharacters) {
    const std::string text = "héllo wörld <sub alias='x'>y</sub>";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].range.begin, text.find('<'));
    EXPECT_EQ(tags[0].range.end, text.size());
}

// Overrides default to empty for cases that expect none.
struct ProcessCase {
    std::string name;
    std::string input;
    std::string text;
    std::vector<TtsPhoneticOverride> overrides = {};
};

// Each expected override lists the word index, ph split on whitespace, ph as single characters
// with its spaces kept, ph as written, and the tag's content without its surrounding blanks. Only
// the innermost of nested tags is rewritten. Two tags on one word share index 0, with the later
// tag listed first.
TEST(SSMLProcessorTest, RewritesTagsAndCollectsOverrides) {
    const std::vector<ProcessCase> cases = {
        {"no markup", "plain <", "plain <"},
        {"plain text", "Hello & goodbye", "Hello & goodbye"},
        {"capital tag and attribute names", R"(say <PHONEME PH="təmeɪtoʊ">tomato</PHONEME>)", "say tomato",
         {{1, {"təmeɪtoʊ"}, {"t", "ə", "m", "e", "ɪ", "t", "o", "ʊ"}, "təmeɪtoʊ", "tomato"}}},
        {"mixed quote delimiters", R"(<phoneme ph="a b'>x</phoneme>)", "x", {{0, {"a", "b"}, {"a", " ", "b"}, "a b", "x"}}},
        {"alphabet kept out of the override", R"(<phoneme alphabet="x-sampa" ph=" k a ">cat </phoneme>)", "cat ",
         {{0, {"k", "a"}, {" ", "k", " ", "a", " "}, " k a ", "cat"}}},
        {"word directly before the tag", "one<phoneme ph='w'>two</phoneme>", "onetwo", {{0, {"w"}, {"w"}, "w", "two"}}},
        {"empty ph", "<phoneme ph=''>x</phoneme>", "x", {{0, {""}, {}, "", "x"}}},
        {"phoneme without ph stays", R"(a <phoneme alphabet="ipa">b</phoneme>)", R"(a <phoneme alphabet="ipa">b</phoneme>)"},
        {"sub without alias stays", "<sub>b</sub> <sub x='1'>c</sub>", "<sub>b</sub> <sub x='1'>c</sub>"},
        {"say-as without interpret-as stays", "<say-as format='y'>1</say-as>", "<say-as format='y'>1</say-as>"},
        {"say-as digits", R"(PIN <say-as interpret-as="digits">12</say-as>.)", "PIN one two."},
        {"nested tags: only the inner one", "<sub alias='a'><sub alias='b'>c</sub></sub>", "<sub alias='a'>b</sub>"},
        {"unclosed quote is no attribute", R"(<sub alias="x>y</sub>)", R"(<sub alias="x>y</sub>)"},
        {"overrides sorted by word", "<phoneme ph='1'>a</phoneme> b <phoneme ph='2'>c</phoneme>", "a b c",
         {{0, {"1"}, {"1"}, "1", "a"}, {2, {"2"}, {"2"}, "2", "c"}}},
        {"two tags on one word: the later first", "<phoneme ph='1'>a</phoneme><phoneme ph='2'>b</phoneme>", "ab",
         {{0, {"2"}, {"2"}, "2", "b"}, {0, {"1"}, {"1"}, "1", "a"}}},
        {"a character the tag cuts counts as its part before the tag", "a'<phoneme ph='p'>\u0301b</phoneme>", "a'\u0301b",
         {{0, {"p"}, {"p"}, "p", "\u0301b"}}},
        {"emoji and digits are words", "👍 #1 <phoneme ph='p'>x</phoneme>", "👍 #1 x", {{2, {"p"}, {"p"}, "p", "x"}}},
        {"U+2019 separates, U+02BC joins", "don’t donʼt <phoneme ph='p'>x</phoneme>", "don’t donʼt x", {{3, {"p"}, {"p"}, "p", "x"}}},
    };
    for (const ProcessCase& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.phoneticOverrides, c.overrides) << c.name;
    }
}

// The override's word index is counted on the rewritten text: the markup and content of an
// earlier sub or say-as tag count only as the words they become.
TEST(SSMLProcessorTest, WordIndexCountsTheRewrittenTextNotEarlierMarkup) {
    // In "World Wide Web is neat", "neat" is word 4 counting from 0, although the input has only
    // two words before its tag.
    const std::vector<ProcessCase> cases = {
        {"sub before phoneme", R"(<sub alias="World Wide Web">WWW</sub> is <phoneme ph="nit">neat</phoneme>)",
         "World Wide Web is neat", {{4, {"nit"}, {"n", "i", "t"}, "nit", "neat"}}},
        {"say-as before phoneme", R"(<say-as interpret-as="cardinal">21</say-as> <phoneme ph="p">pies</phoneme>)",
         "twenty-one pies", {{2, {"p"}, {"p"}, "p", "pies"}}},
        {"alias shorter than its content", R"(<sub alias="x">a b c d</sub> <phoneme ph="p">y</phoneme>)", "x y",
         {{1, {"p"}, {"p"}, "p", "y"}}},
    };
    for (const ProcessCase& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.phoneticOverrides, c.overrides) << c.name;
    }
}

// Every tag is rewritten and every word counted once: a pasted document of many thousand tags
// takes a moment, not minutes.
TEST(SSMLProcessorTest, ManyPhonemeTagsTakeLinearTime) {
    // Each repetition becomes "w x ", 4 bytes and 2 words. 20000 of them give 80000 bytes, and the
    // last "x" is word 2 × 20000 − 1 = 39999.
    constexpr int tagCount = 20000;
    std::string text;
    for (int i = 0; i < tagCount; ++i) text += "w <phoneme ph='p'>x</phoneme> ";
    SSMLProcessingResult result;
    const double seconds = testsupport::secondsTaken([&] { result = SSMLProcessor::process(text); });
    EXPECT_LT(seconds, 10.0 * testsupport::buildSlowdown);
    ASSERT_EQ(result.phoneticOverrides.size(), static_cast<size_t>(tagCount));
    EXPECT_EQ(result.phoneticOverrides.back().wordIndex, 2 * tagCount - 1);
    EXPECT_EQ(result.text.size(), static_cast<size_t>(tagCount) * 4);
}

// A word counts only once a separator follows it before the offset. "one" at offset 3 gives 0, and
// in "a, b; c" at offset 7 only "a" and "b" count.
TEST(SSMLProcessorTest, WordsBeforeCountsOnlyFinishedWords) {
    EXPECT_EQ(SSMLProcessor::wordsBefore("one ", 4), 1);
    EXPECT_EQ(SSMLProcessor::wordsBefore("one", 3), 0);
    EXPECT_EQ(SSMLProcessor::wordsBefore("a, b; c", 7), 2);
    EXPECT_EQ(SSMLProcessor::wordsBefore("  ", 2), 0);
}

}  // namespace
}  // namespace vocalith
