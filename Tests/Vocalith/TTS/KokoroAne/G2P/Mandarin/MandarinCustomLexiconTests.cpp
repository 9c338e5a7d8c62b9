/*
 * Tests MandarinCustomLexicon, built from text lines of a word followed by tokens, or from a map
 * of words to token strings. Each token is either pinyin with a tone digit or an @-prefixed
 * bopomofo string. Every failure is a KokoroAneError of case inputProcessingFailed whose payload
 * is the message. The lexicon keeps its entries, a count and the longest key length in characters.
 * merged combines two lexicons, longestMatch finds the longest entry starting at a character
 * position, and load reads a file, skipping a leading byte-order mark.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Support/ScratchFolder.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Token = MandarinCustomLexicon::Token;
using Syllable = MandarinPinyinNormalizer::Syllable;

// Returns the error payload after checking its case, or a sentinel when build returns. Other
// exception types escape.
std::string failureOf(const std::function<void()>& build) {
    try {
        build();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        return error.payload();
    }
    return "(no failure)";
}

TEST(MandarinCustomLexiconTest, ParsesEntries) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse(
        "# comments and blank lines are skipped\n\n  重庆 chong2   qing4\n行\t@ㄏㄤ2\n字 Lv3 lü3 @ㄓ中1\n");
    EXPECT_EQ(lexicon.count(), 3u);
    // Key length counts characters, not bytes: 重庆 is 2.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);
    EXPECT_EQ(lexicon.entries().at("重庆"), (std::vector<Token>{Token::syllable({"chong", 2}), Token::syllable({"qing", 4})}));
    EXPECT_EQ(lexicon.entries().at("行"), (std::vector<Token>{Token::bopomofo("ㄏㄤ2")}));
    EXPECT_EQ(lexicon.entries().at("字"), (std::vector<Token>{Token::syllable({"lv", 3}), Token::syllable({"lv", 3}), Token::bopomofo("ㄓ中1")}));
}

TEST(MandarinCustomLexiconTest, CommentsOnlyGiveAnEmptyLexicon) {
    // A line of spaces only counts as blank.
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("# note\n\n   \n# another\n");
    EXPECT_TRUE(lexicon.isEmpty());
    EXPECT_EQ(lexicon.maxKeyCharCount(), 0u);
    EXPECT_EQ(lexicon, MandarinCustomLexicon::empty());
}

// Line ends written as CR LF read like line feeds.
TEST(MandarinCustomLexiconTest, AcceptsCarriageReturnLineFeeds) {
    EXPECT_EQ(MandarinCustomLexicon::parse("重庆 chong2 qing4\r\n行 @ㄏㄤ2\r\n"), MandarinCustomLexicon::parse("重庆 chong2 qing4\n行 @ㄏㄤ2\n"));
    EXPECT_EQ(failureOf([] { MandarinCustomLexicon::parse("# x\r\n\r\n字\r\n"); }), "MandarinCustomLexicon: line 3 has no tokens: '字'");
}

TEST(MandarinCustomLexiconTest, ParseErrors) {
    // The duplicate error names the later line. A "#" after tokens starts no comment and is read
    // as a bad pinyin token. "ng2" passes the pinyin syntax but fails encoding, as in the map's
    // own tests.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"# one\n\n字\n", "MandarinCustomLexicon: line 3 has no tokens: '字'"},
        {"字 zi4\n\n字 zi3\n", "MandarinCustomLexicon: duplicate word '字' on line 3"},
        {"字 zi4 # note\n", "MandarinCustomLexicon: '字' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 @\n", "MandarinCustomLexicon: '字' has a bare '@' token"},
        {"字 @x\n", "MandarinCustomLexicon: '字' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {"字 zi\n", "MandarinCustomLexicon: '字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 zi6\n", "MandarinCustomLexicon: '字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 ng2\n", "MandarinCustomLexicon: '字' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(failureOf([&] { MandarinCustomLexicon::parse(text); }), message) << text;
}

TEST(MandarinCustomLexiconTest, EntriesOfTokenStrings) {
    using Strings = std::map<std::string, std::vector<std::string>>;
    // The map constructor applies its own checks: an empty word, an empty token list, and an empty
    // token string.
    EXPECT_EQ(failureOf([] { MandarinCustomLexicon(Strings{{"", {"zi4"}}}); }), "MandarinCustomLexicon: empty word");
    EXPECT_EQ(failureOf([] { MandarinCustomLexicon(Strings{{"字", {}}}); }), "MandarinCustomLexicon: '字' has no tokens");
    EXPECT_EQ(failureOf([] { MandarinCustomLexicon(Strings{{"字", {"zi4", ""}}}); }), "MandarinCustomLexicon: '字' has an empty token");
    const MandarinCustomLexicon lexicon(Strings{{"字", {"zi4"}}});
    EXPECT_EQ(lexicon.entries().at("字"), std::vector<Token>{Token::syllable({"zi", 4})});
}

TEST(MandarinCustomLexiconTest, MergedTakesTheArgumentsEntries) {
    const MandarinCustomLexicon first = MandarinCustomLexicon::parse("字 zi4\n重庆 chong2 qing4\n");
    const MandarinCustomLexicon second = MandarinCustomLexicon::parse("字 zi3\n重庆市 chong2 qing4 shi4\n");
    const MandarinCustomLexicon merged = first.merged(second);
    // Keys 字, 重庆 and 重庆市 give three entries. The longest key, 重庆市, is three characters.
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_EQ(merged.maxKeyCharCount(), 3u);
    // For a shared word, the argument's entry replaces the receiver's.
    EXPECT_EQ(merged.entries().at("字"), std::vector<Token>{Token::syllable({"zi", 3})});
}

TEST(MandarinCustomLexiconTest, LongestMatch) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("重庆 chong2 qing4\n重庆市 chong2 qing4 shi4\n市 shi4\n");
    const MandarinCharacterText text({"去", "重", "庆", "市", "了"});
    // At index 1, both 重庆 and 重庆市 match, and the longer one, three characters, wins.
    const auto longest = lexicon.longestMatch(text, 1);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->length, 3u);
    EXPECT_EQ(longest->tokens->size(), 3u);
    // At index 3, only 市 matches.
    EXPECT_EQ(lexicon.longestMatch(text, 3)->length, 1u);
    EXPECT_FALSE(lexicon.longestMatch(text, 0));
    // Index 5 is one past the last character and gives no match rather than failing.
    EXPECT_FALSE(lexicon.longestMatch(text, 5));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(text, 1));
    // Shorter at the end of the text.
    EXPECT_EQ(lexicon.longestMatch(MandarinCharacterText({"重", "庆"}), 0)->length, 2u);
}

TEST(MandarinCustomLexiconTest, LoadsFiles) {
    testsupport::ScratchFolder scratch;
    const auto file = scratch / "lexicon.txt";
    std::ofstream(file) << "重庆 chong2 qing4\n";
    EXPECT_EQ(MandarinCustomLexicon::load(file).count(), 1u);
    // A byte-order mark is no part of the first word.
    std::ofstream(file, std::ios::trunc) << "\xEF\xBB\xBF重庆 chong2 qing4\n";
    // After the mark is skipped, the file reads the same as the text without it.
    EXPECT_EQ(MandarinCustomLexicon::load(file), MandarinCustomLexicon::parse("重庆 chong2 qing4\n"));
    std::ofstream(file, std::ios::trunc) << "\xff\xfe bad\n";
    // Undecodable bytes are a lexicon error naming the file, while a missing file raises
    // std::system_error instead.
    EXPECT_EQ(failureOf([&] { MandarinCustomLexicon::load(file); }), "MandarinCustomLexicon: file is not valid UTF-8 at " + file.string());
    EXPECT_THROW(MandarinCustomLexicon::load(scratch / "missing.txt"), std::system_error);
}

}  // namespace
}  // namespace vocalith
