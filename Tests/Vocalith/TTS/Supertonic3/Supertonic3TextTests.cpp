/*
 * Tests the Supertonic3 text path: the chunker that packs text into chunks of a maximum character
 * length, the Unicode processor that normalizes text, wraps it in language tags and turns its code
 * points into padded id rows with a mask, and the manager step that cuts chunks further until each
 * tagged piece fits in 128 code points. The processor is checked both through taggedText and
 * through encode with an identity indexer, so the two paths must agree on every case. The fitting
 * checks compare the joined pieces with the input after removing spaces and line breaks. This
 * means a cut may move or drop white space but must keep every other character.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include "Support/WallClock.hpp"

#include <gtest/gtest.h>
#include <numeric>

namespace vocalith {
namespace {

using Chunks = std::vector<std::string>;

// Joins times copies of piece with separator between them and none before the first; for example
// repeated("a", 3, "-") gives "a-a-a", and times of zero gives an empty string.
std::string repeated(const std::string& piece, int times, const std::string& separator = "") {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? separator : "") + piece;
    return out;
}

// Each case gives chunk one text and one maximum length and expects the exact list of chunks; the
// case name is printed with any mismatch.
TEST(Supertonic3TextChunkerTest, Table) {
    const std::string longSentence = "The quick brown fox jumps over the lazy dog and keeps on running far far away now";
    // The words case relies on this length: the first 68 characters end at the first "far", and
    // adding " far" would make 72, which is over 70, so the remaining 12 characters "far away now"
    // form the second chunk.
    ASSERT_EQ(longSentence.size(), 81u);
    // 200 characters is far past every limit in the table, so this word tests that an over-long
    // word comes out as its own chunk, uncut.
    const std::string longWord(200, 'w');
    struct Case {
        std::string name;
        std::string text;
        int maxLen;
        Chunks expected;
    };
    // Reading the expectations: blank text gives no chunks, "Dr." does not end the first sentence,
    // and a blank line keeps paragraphs apart while a single line break stays inside a chunk. A
    // comma at a cut is dropped, while one inside a chunk is kept. The CJK text is 11×9+4 = 103
    // characters, well over 57, yet it comes back whole. Sixty two-byte "é" count as 60
    // characters, under 70.
    const std::vector<Case> cases = {
        {"blank", " \n\t ", 70, {}},
        {"abbreviation", "Dr. Smith arrived. He sat down.", 20, {"Dr. Smith arrived.", "He sat down."}},
        {"abbreviations only at the end", "Mr. and Mrs. Brown met Prof. Plum at St. Ives today.", 30,
         {"Mr. and Mrs. Brown met Prof.", "Plum at St. Ives today."}},
        {"paragraphs stay apart", "Hi there.\n  \nBye now.", 70, {"Hi there.", "Bye now."}},
        {"one line break joins", "Hi there.\nBye now.", 70, {"Hi there.\nBye now."}},
        {"sentences pack", "One two. Three four! Five six? Seven.", 20, {"One two. Three four!", "Five six? Seven."}},
        {"words", longSentence, 70,
         {"The quick brown fox jumps over the lazy dog and keeps on running far", "far away now"}},
        {"commas that fit keep theirs", "aa, bb, " + std::string(30, 'c'), 20, {"aa, bb", std::string(30, 'c')}},
        {"a comma at a boundary goes", "alpha beta gamma delta, epsilon zeta eta theta iota", 30,
         {"alpha beta gamma delta", "epsilon zeta eta theta iota"}},
        {"a long word stays whole", "short " + longWord + " tail. More", 70, {"short", longWord, "tail.", "More"}},
        {"CJK without spaces stays whole", repeated("日本語の文章です。", 11, "") + "終わり、", 57, {repeated("日本語の文章です。", 11, "") + "終わり、"}},
        {"characters not bytes", repeated("é", 60), 70, {repeated("é", 60)}},
    };
    for (const Case& c : cases) EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.expected) << c.name;
}

// The family is three emoji joined by two U+200D joiners and counts as one character. Five
// families with four spaces make 9 characters, so a limit of 9 keeps a single chunk. A limit of 8
// fits four families and three spaces (7) and moves the fifth family to its own chunk.
TEST(Supertonic3TextChunkerTest, EmojiFamilyCountsAsOneCharacter) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string text = repeated(family, 5, " ");
    EXPECT_EQ(Supertonic3TextChunker::chunk(text, 9), (Chunks{text}));
    EXPECT_EQ(Supertonic3TextChunker::chunk(text, 8), (Chunks{repeated(family, 4, " "), family}));
}

// The text back from the processor through an indexer that maps every code point to itself.
std::string tagged(const std::string& text, const std::string& language) {
    // The table has 0x11000 entries, each holding its own index, so any code point below 0x11000
    // encodes to its own value and can be read back.
    std::vector<int64_t> identity(0x11000);
    std::iota(identity.begin(), identity.end(), 0);
    const auto encoded = Supertonic3UnicodeProcessor(identity).encode({text}, {language});
    std::u32string points;
    // Only the first row is read; zero ids are the padding after the text (as IdsAndMask shows)
    // and are skipped.
    for (const int64_t id : encoded.ids.front()) {
        if (id != 0) points.push_back(static_cast<char32_t>(id));
    }
    return VocabularyText::utf8(points);
}

// Each tuple is text, language and expected tagged output. English text without a final mark gains
// a period, while text ending in "!", a quote or a parenthesis does not. Emoji and symbols are
// removed, and ligatures and full-width letters become plain letters. Dashes become hyphens and
// underscores become spaces. "@", "e.g." and "i.e." are spelled out, spaces before punctuation are
// removed, and repeated quotes collapse to one. Empty or emoji-only text still gets the tags.
TEST(Supertonic3UnicodeProcessorTest, NormalizationTable) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Hello world", "en", "<en>Hello world.</en>"},
        {"Done!", "en", "<en>Done!</en>"},
        {"  many   spaces \n here ", "en", "<en>many spaces here.</en>"},
        {"ﬁne \uFF21", "en", "<en>fine A.</en>"},
        {"smile \U0001F600 sun \u2600 flag \U0001F1EB\U0001F1F7 end", "en", "<en>smile sun flag end.</en>"},
        {"a\u2013b \u2014 c_d", "en", "<en>a-b - c d.</en>"},
        {"\u201CQuoted\u201D", "en", "<en>\"Quoted\"</en>"},
        {"it\u2019s", "en", "<en>it's.</en>"},
        {"[x] | y / z # w \u2192 v", "en", "<en>x y z w v.</en>"},
        {"love \u2665 \u00A9 back\\slash", "en", "<en>love backslash.</en>"},
        {"mail@home, e.g., this; i.e., that", "en", "<en>mail at home, for example, this; that is, that.</en>"},
        {"word , word . end ?", "en", "<en>word, word. end?</en>"},
        {"say \"\"\"hi\"\"", "en", "<en>say \"hi\"</en>"},
        {"(aside)", "fr", "<fr>(aside)</fr>"},
        {"終わり。", "ja", "<ja>終わり。</ja>"},
        {"\U0001F600", "en", "<en></en>"},
        {"", "ko", "<ko></ko>"},
    };
    // Both paths must produce the same string for each case.
    for (const auto& [text, language, expected] : cases) {
        EXPECT_EQ(Supertonic3UnicodeProcessor::taggedText(text, language), expected) << text;
        EXPECT_EQ(tagged(text, language), expected) << text;
    }
    // NFKD takes a Hangul syllable apart into its jamo.
    EXPECT_EQ(Supertonic3UnicodeProcessor::taggedText("한", "ko"), "<ko>\u1112\u1161\u11AB.</ko>");
}

TEST(Supertonic3UnicodeProcessorTest, IdsAndMask) {
    // Every code point below 128 maps to 7, except '<' to 1 and 'e' to 2; code points at 128 or
    // above fall outside the table.
    std::vector<int64_t> indexer(128, 7);
    indexer['<'] = 1;
    indexer['e'] = 2;
    const Supertonic3UnicodeProcessor processor(indexer);
    const auto encoded = processor.encode({"é", std::string(300, 'a')}, {"en", "de"});
    ASSERT_EQ(encoded.ids.size(), 2u);
    // The first row is 128 long although its text has only 12 code points, so positions past the
    // text hold zero ids.
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    // "<en>" + "e" + U+0301 (beyond the table) + "." + "</en>" = 12 code points.
    const std::vector<int64_t> first{1, 2, 7, 7, 2, -1, 7, 1, 7, 2, 7, 7};
    EXPECT_TRUE(std::equal(first.begin(), first.end(), encoded.ids[0].begin()));
    EXPECT_TRUE(std::all_of(encoded.ids[0].begin() + 12, encoded.ids[0].end(), [](int64_t id) { return id == 0; }));
    ASSERT_EQ(encoded.mask.size(), 2u);
    // The mask is indexed [text][0][position], with 1.0 for each real code point and 0.0 for
    // padding, so its sum is the code-point count.
    EXPECT_EQ(std::accumulate(encoded.mask[0][0].begin(), encoded.mask[0][0].end(), 0.0f), 12.0f);
    EXPECT_EQ(encoded.mask[0][0][11], 1.0f);
    EXPECT_EQ(encoded.mask[0][0][12], 0.0f);
    // 300 letters: only the first 128 code points count, the tags included.
    EXPECT_EQ(encoded.ids[1][4], 7);
    EXPECT_EQ(std::accumulate(encoded.mask[1][0].begin(), encoded.mask[1][0].end(), 0.0f), 128.0f);
    // The static mask clamps each length to the width: 3 gives three ones, 200 gives all five, and
    // -1 gives none.
    EXPECT_EQ(Supertonic3UnicodeProcessor::mask({3, 200, -1}, 5),
              (std::vector<std::vector<std::vector<float>>>{{{1, 1, 1, 0, 0}}, {{1, 1, 1, 1, 1}}, {{0, 0, 0, 0, 0}}}));
}

// An unsupported language raises Supertonic3Error naming the language and starting the list of
// available ones, while a language list of a different length than the text list raises
// std::invalid_argument instead.
TEST(Supertonic3UnicodeProcessorTest, RefusesUnsupportedLanguagesAndUnpairedTexts) {
    const Supertonic3UnicodeProcessor processor(std::vector<int64_t>(128, 1));
    try {
        processor.encode({"hi", "ni hao"}, {"en", "zh"});
        // Reached only if encode returned normally.
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::unsupportedLanguage);
        EXPECT_EQ(std::string(error.what()).rfind("Supertonic3 unsupported language 'zh'. Available: en, ko, ja", 0), 0u);
    }
    EXPECT_THROW(processor.encode({"a", "b"}, {"en"}), std::invalid_argument);
}

// Counts Unicode scalars, not bytes or user-perceived characters.
size_t codePoints(const std::string& text) { return VocabularyText::scalars(text).size(); }

// Every piece fits in 128 code points once tagged, and together they hold the chunk's text.
void expectNoTextLost(const std::string& text, const std::string& language, size_t minimumPieces) {
    // Supertonic3Manager::chunks runs the chunker and then cuts each chunk until its tagged form
    // fits.
    const Chunks pieces = Supertonic3Manager::chunks(text, language);
    EXPECT_GE(pieces.size(), minimumPieces) << text;
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_LE(codePoints(Supertonic3UnicodeProcessor::taggedText(piece, language)), 128u) << piece;
        joined += piece;
    }
    // Spaces and line breaks are removed from both sides before comparing, because pieces may lose
    // white space at a cut.
    std::string withoutSpaces;
    for (const char32_t c : VocabularyText::scalars(text)) {
        if (c != U' ' && c != U'\n') VocabularyText::appendUtf8(withoutSpaces, c);
    }
    std::string joinedWithoutSpaces;
    for (const char32_t c : VocabularyText::scalars(joined)) {
        if (c != U' ' && c != U'\n') VocabularyText::appendUtf8(joinedWithoutSpaces, c);
    }
    EXPECT_EQ(joinedWithoutSpaces, withoutSpaces);
}

TEST(Supertonic3ChunkFittingTest, NoTextIsDropped) {
    // Korean: 57 syllables fit the chunker, but NFKD makes two or three code points of each.
    const std::string korean = repeated("안녕하세요", 11) + "요요";
    // After decomposition each "안녕하세요" gives 12 jamo, so the text is 11×12+4 = 136 code points
    // before tags, over 128, and needs at least two pieces.
    ASSERT_EQ(StringUtils::characterCount(korean), 57u);
    expectNoTextLost(korean, "ko", 2);
    // Japanese without spaces: cut after its marks.
    const std::string japanese = repeated("日本語の文章です。", 8) + repeated("次は読点で、区切ります、", 5);
    expectNoTextLost(japanese, "ja", 2);
    for (const std::string& piece : Supertonic3Manager::chunks(japanese, "ja")) {
        EXPECT_TRUE(piece.ends_with("。") || piece.ends_with("、")) << piece;
    }
    // Nothing to cut at but characters.
    expectNoTextLost(repeated("字", 200), "ja", 2);
    // A long word of Latin text: its characters.
    expectNoTextLost(std::string(300, 'x'), "en", 3);
    // Ligatures and full-width letters grow under NFKD; cut before white space.
    expectNoTextLost(repeated("\uFB03\uFB03", 30, " "), "en", 2);
    // Short text is left alone.
    EXPECT_EQ(Supertonic3Manager::chunks("Hello there.", "en"), (Chunks{"Hello there."}));
}

// The cuts are found once per chunk and each piece reads only a little past its own end, so a
// long unbroken word or a page of text without a mark is cut in a moment, not minutes.
TEST(Supertonic3ChunkFittingTest, LongUnbrokenTextTakesLinearTime) {
    // A long run of one letter, a long run of CJK characters, and 20000 repeats of "Dr.", which
    // gives many candidate periods but no sentence end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(100000, 'x'), "en"},
        {repeated("字", 30000), "ja"},
        {repeated("Dr. ", 20000), "en"},
    };
    for (const auto& [text, language] : cases) {
        // The 5-second limit is multiplied by testsupport::buildSlowdown; expectNoTextLost also
        // checks correctness for each case.
        const double seconds = testsupport::secondsTaken([&] { expectNoTextLost(text, language, 100); });
        EXPECT_LT(seconds, 5.0 * testsupport::buildSlowdown) << language;
    }
}

TEST(Supertonic3ChunkFittingTest, CutsAtTheBestMarkFirst) {
    // The predicate accepts text of at most 20 code points and stands in for the tagged-length
    // check the manager uses.
    const auto fitsTwenty = [](std::string_view text) { return codePoints(std::string(text)) <= 20; };
    // The whole text is 30 code points. The cut goes after the comma first ("aaaa,", 5), then at
    // spaces: "bbbb cccc dddd eeee" is 19 and fits, leaving "ffff".
    EXPECT_EQ(Supertonic3TextChunker::splitUntilFitting("aaaa, bbbb cccc dddd eeee ffff", fitsTwenty),
              (Chunks{"aaaa,", "bbbb cccc dddd eeee", "ffff"}));
    // The text is 11+13 = 24 code points; the cut lands after the 。, and both halves then fit.
    EXPECT_EQ(Supertonic3TextChunker::splitUntilFitting("一二三四五六七八九十。一二三四五六七八九十一二三", fitsTwenty),
              (Chunks{"一二三四五六七八九十。", "一二三四五六七八九十一二三"}));
    // A character that alone cannot fit is cut between its code points rather than dropped.
    const std::string accented = "e" + repeated("\u0301", 30);
    const Chunks pieces = Supertonic3TextChunker::splitUntilFitting(accented, fitsTwenty);
    // "e" plus 30 combining accents is 31 code points but one character. The pieces are cut
    // between code points, and joined they equal the input exactly.
    EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string()), accented);
}

}  // namespace
}  // namespace vocalith
