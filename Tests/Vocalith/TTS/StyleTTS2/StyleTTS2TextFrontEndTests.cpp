#include "Support/G2PTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2Phonemizer.hpp"
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace Cleaner = StyleTTS2TextCleaner;
using Lexicon = StyleTTS2Phonemizer::Lexicon;

TEST(StyleTTS2TextCleanerTest, SymbolTable) {
    EXPECT_EQ(Cleaner::vocabularySize(), 177u);
    EXPECT_EQ(Cleaner::dictionary().size(), 177u);
    EXPECT_EQ(Cleaner::punctuation.size(), 28u);
    EXPECT_EQ(Cleaner::ipaLetters.size(), 223u);
    const std::vector<std::pair<size_t, std::string>> entries = {
        {0, "$"}, {1, ";"}, {9, "\u2014"}, {16, " "}, {17, "A"}, {68, "z"}, {69, "\u0251"}, {78, "\u00E7"}, {156, "\u02C8"}, {174, "'\u0329"}, {175, "'"}, {176, "\u1D7B"}};
    for (const auto& [id, symbol] : entries) EXPECT_EQ(Cleaner::symbols()[id], symbol) << id;
}

TEST(StyleTTS2TextCleanerTest, Encoding) {
    const std::vector<std::pair<std::string, std::vector<int32_t>>> cases = {
        {"$", {0}},
        {"'", {175}},
        {"'\u0329", {174}},
        {"c\u0327", {78}},         // decomposed ç finds the composed symbol
        {"\u00E9", {}},            // é is not in the table
        {"\u20AC", {}},
        {"h\u0259 lo", {50, 83, 16, 54, 57}},
        {"e\u0301a", {43}},        // a letter with a mark the table lacks vanishes whole
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(Cleaner::encode(text, false), ids) << text;
    EXPECT_EQ(Cleaner::encode("", true), std::vector<int32_t>{0});
    EXPECT_EQ(Cleaner::encode("a", true), (std::vector<int32_t>{0, 43}));
}

// A phonemizer over a small lexicon whose fallback is the test grapheme-to-phoneme model
// ("cat" -> k æ t; words without its graphemes give nothing).
class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::G2PTestBundles::writeEnglishFolder(scratch / "g2p"); }

    StyleTTS2Phonemizer phonemizer(Lexicon lower, Lexicon caseSensitive = {}) {
        return StyleTTS2Phonemizer(std::move(lower), std::move(caseSensitive), [this](const std::string& word) {
            ++g2pCalls;
            return model.phonemize(word);
        });
    }

    testsupport::ScratchFolder scratch;
    G2PModel model{scratch / "g2p"};
    int g2pCalls = 0;
};

TEST_F(StyleTTS2PhonemizerTest, LexiconShorthandPunctuationAndFallback) {
    const Lexicon lower = {{"hello", {"h", "\u0259", "l", "O"}}, {"world", {"w", "\u025C", "l", "d"}}, {"my", {"m", "I"}}, {"empty", {}},
                           {"caf\u00E9", {"k", "A"}}};
    const Lexicon caseSensitive = {{"World", {"W", "Y"}}};
    const StyleTTS2Phonemizer p = phonemizer(lower, caseSensitive);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, world!", "h\u0259lo\u028A , w\u025Cld !"},
        {"  World my\n", "a\u028A\u0254\u026A ma\u026A"},  // case-sensitive entry first
        {"...", ". . ."},
        {"   ", ""},
        {"HELLO cat", "h\u0259lo\u028A k\u00E6t"},          // normalised key, then the model
        {"CAF\u00C9", "ke\u026A"},                         // marks stay in the key
        {"hello \u00FF", "h\u0259lo\u028A \u00FF"},        // unresolved words pass as written
    };
    for (const auto& [text, ipa] : cases) EXPECT_EQ(p.phonemize(text), ipa) << text;
    g2pCalls = 0;
    // An entry with no tokens goes to the model, which reads only the "t" of it.
    EXPECT_EQ(p.phonemize("empty cat"), "t k\u00E6t");
    EXPECT_EQ(g2pCalls, 2);
    EXPECT_EQ(p.encode("   "), std::vector<int32_t>{0});
}

TEST_F(StyleTTS2PhonemizerTest, SplitsAndKeys) {
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("Hello, world!"), (std::vector<std::string>{"Hello", ",", "world", "!"}));
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("don't re-do 42x\t\u00BFy?"), (std::vector<std::string>{"don't", "re-do", "42x", "\u00BF", "y", "?"}));
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't-\u00C9t\u00E9s2"), "don't\u00E9t\u00E9s2");
    EXPECT_EQ(StyleTTS2Phonemizer::expandLexiconShorthand("AIOWYx"), "e\u026Aa\u026Ao\u028Aa\u028A\u0254\u026Ax");
}

TEST_F(StyleTTS2PhonemizerTest, NothingResolvedFails) {
    const StyleTTS2Phonemizer p = phonemizer({});
    const std::string input = "  zzz qqq 0123456789012345678901234567890123456789";
    try {
        p.phonemize(input);
        ADD_FAILURE() << "no failure";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::phonemizationFailed);
        EXPECT_EQ(std::string(error.what()), "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='" + input.substr(0, 40) + "')");
    }
    // A failing model is logged and absorbed like an empty answer.
    const StyleTTS2Phonemizer failing({}, {}, [](const std::string&) -> std::optional<std::vector<std::string>> { throw std::runtime_error("down"); });
    EXPECT_THROW(failing.phonemize("cat"), StyleTTS2Error);
    EXPECT_EQ(failing.phonemize("cat ."), "cat .");
}

}  // namespace
}  // namespace vocalith
