#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Support/DescriptorCapture.hpp"
#include "Support/MandarinTestBundles.hpp"
#include "Support/MandarinTestFiles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/WallClock.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vocalith {
namespace {

using testsupport::MandarinTestBundles;
using testsupport::MandarinTestFiles;
using Token = MandarinCustomLexicon::Token;

MandarinPinyinDict testDictionary() {
    return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(MandarinTestFiles::phrasesImage(MandarinTestFiles::phrases())),
                              MandarinPinyinDict::parseSingles(MandarinTestFiles::singlesImage(MandarinTestFiles::singles())));
}

std::string failureOf(const MandarinG2P& g2p, const std::string& text) {
    try {
        return "(no failure: " + g2p.phonemize(text) + ")";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(std::string(error.what()), "KokoroAne input processing failed: " + error.payload());
        return error.payload();
    }
}

class MandarinG2PTest : public ::testing::Test {
protected:
    std::shared_ptr<const MandarinG2pwModel> g2pw(MandarinTestBundles::Logits logits = MandarinTestBundles::Logits::fp32,
                                                  const std::string& extraCatalogue = "") const {
        const auto folder = scratch / ("g2pw" + std::to_string(static_cast<int>(logits)));
        MandarinTestBundles::writeG2pwFolder(folder, logits);
        return std::make_shared<const MandarinG2pwModel>(coreml::MLModel::load(folder / "g2pw.mlmodelc"), MandarinBertTokenizer::load(folder / "vocab.txt"),
                                                         MandarinPolyphoneCatalog(MandarinTestFiles::catalogueText() + extraCatalogue),
                                                         MandarinBertTokenizer::defaultMaxLength);
    }

    void expectPhonemes(const MandarinG2P& g2p, const std::vector<std::pair<std::string, std::string>>& cases) const {
        for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;
    }

    testsupport::ScratchFolder scratch;
    const MandarinG2P dictionaryOnly{testDictionary(), MandarinJiebaHmm(MandarinTestFiles::hmmTables()), nullptr};
};

TEST_F(MandarinG2PTest, SentencesAndPunctuation) {
    expectPhonemes(dictionaryOnly, {
        {"你好", "ㄋㄧ2ㄏㄠ3"},
        {"你好，我很好！", "ㄋㄧ2ㄏㄠ3,我2ㄏㄣ2ㄏㄠ3!"},
        {"「你好」、也好。", "\u201Cㄋㄧ2ㄏㄠ3\u201D,ㄝ2ㄏㄠ3."},
        {"（中国）：是？；", "(ㄓ中1ㄍ我2):ㄕ十4?;"},
        // A run of white space is one space, ends are trimmed; sandhi stops at the space.
        {"  你\n\n \u3000好  ", "ㄋㄧ3 ㄏㄠ3"},
        // ASCII passes through and ends the syllables before it.
        {"你ok好", "ㄋㄧ3okㄏㄠ3"},
        {"ok", "ok"},
        {"，。", ",."},
        // A reading stored decomposed reads as its composed form.
        {"绿", "ㄌㄩ4"},
        // Characters without a reading stay as they are, and so do digits no rule reads.
        {"猫你好", "猫ㄋㄧ2ㄏㄠ3"},
        {"１２３", "１２３"},
        {"12345678901234567890", "12345678901234567890"},
        // Phrases win over single readings; a polyphone keeps its first single reading.
        {"银行", "阴2ㄏㄤ2"},
        {"行", "ㄒ应2"},
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"一天", "ㄧ4ㄊ言1"},
    });
}

TEST_F(MandarinG2PTest, Numbers) {
    expectPhonemes(dictionaryOnly, {
        {"2024年3月5日", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄨ3ㄖ十4"},
        {"50%", "ㄅㄞ3ㄈㄣ1ㄓ十1ㄨ3ㄕ十2"},
        {"¥5.5", "ㄨ2ㄉ言2ㄨ3元2"},
        // The separator is no digit: one thousand, not one, zero.
        {"1,000", "ㄧ4ㄑ言1"},
        {"10,000", "ㄧ2万4"},
        {"六万", "ㄌ又4万4"},
        // A 一 written from digits keeps its tone before a syllable in dates, years, counts and a
        // number's last digit; the text's own 一 takes the sandhi.
        {"1月1日", "ㄧ1月4ㄧ1ㄖ十4"},
        {"2011年", "ㄦ4ㄌ应2ㄧ1ㄧ1ㄋ言2"},
        {"11点", "ㄕ十2ㄧ1ㄉ言3"},
        {"1天", "ㄧ1ㄊ言1"},
        {"一1", "ㄧ4ㄧ1"},
    });
}

// Only the suffix 儿 joins the syllable before; 二, 耳, 而 and a phrase's 儿 stay syllables.
TEST_F(MandarinG2PTest, Erhua) {
    expectPhonemes(dictionaryOnly, {
        {"花儿", "ㄏ穵ㄦ1"},
        {"12", "ㄕ十2ㄦ4"},
        {"星期二", "ㄒ应1ㄑㄧ1ㄦ4"},
        {"女儿", "ㄋㄩ3ㄦ2"},
        {"木耳", "ㄇㄨ4ㄦ3"},
        {"然而", "ㄖㄢ2ㄦ2"},
        {"儿", "ㄦ2"},
        {"花，儿", "ㄏ穵1,ㄦ2"},
        // The traditional 兒 is the same suffix.
        {"花兒", "ㄏ穵ㄦ1"},
    });
    MandarinG2P g2p(testDictionary(), MandarinCustomLexicon::parse("花儿 hua1 er5\n鸟儿 niao3 er2\n"));
    expectPhonemes(g2p, {{"花儿", "ㄏ穵ㄦ1"}, {"鸟儿", "ㄋ要3ㄦ2"}});
}

TEST_F(MandarinG2PTest, CustomLexicon) {
    MandarinG2P g2p(testDictionary(), MandarinCustomLexicon::parse("重庆 chong2 qing4\n行 @ㄏㄤ2\n中国人 @ㄓ中1 guo2 ren2\n"));
    expectPhonemes(g2p, {
        {"重庆", "ㄔ中2ㄑ应4"},
        {"你重庆", "ㄋㄧ3ㄔ中2ㄑ应4"},
        {"银行", "阴2ㄏㄤ2"},
        {"行", "ㄏㄤ2"},
        {"我行你", "我3ㄏㄤ2ㄋㄧ3"},
        {"中国人", "ㄓ中1ㄍ我2ㄖㄣ2"},
    });
    // A word holding digits or full-width punctuation never matches: the text is rewritten first.
    g2p.setCustomLexicon(MandarinCustomLexicon::parse("2号 er4 hao4\n你，好 ni3 hao3\n"));
    expectPhonemes(g2p, {{"2号", "ㄦ4号"}, {"你，好", "ㄋㄧ3,ㄏㄠ3"}});
    // The lexicon is swapped whole: a holder of the old one keeps it.
    const std::shared_ptr<const MandarinCustomLexicon> before = g2p.customLexicon();
    g2p.setCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(before->count(), 2u);
    EXPECT_TRUE(g2p.customLexicon()->isEmpty());
    EXPECT_EQ(g2p.phonemize("重庆"), "ㄓ中4ㄑ应4");
}

std::string repeated(std::string_view text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Only the lengths that lexicon words and phrases have are tried at each position: one long
// entry does not make every character try every shorter length.
TEST_F(MandarinG2PTest, LongEntriesKeepTheCutLinear) {
    const std::string longWord = repeated("好", 1000);
    // A phrase's readings are counted in one byte.
    const std::string longPhrase = repeated("行", 250);
    MandarinTestFiles::Records phrases = MandarinTestFiles::phrases();
    phrases.push_back({longPhrase, MandarinTestFiles::Readings(250, "háng")});
    const MandarinG2P g2p(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(MandarinTestFiles::phrasesImage(phrases)),
                                             MandarinPinyinDict::parseSingles(MandarinTestFiles::singlesImage(MandarinTestFiles::singles()))),
                          MandarinCustomLexicon::parse(longWord + " hao3\n"));
    EXPECT_EQ(g2p.phonemize(longWord), "ㄏㄠ3");
    EXPECT_EQ(g2p.phonemize(longPhrase), repeated("ㄏㄤ2", 250));
    std::string phonemes;
    const double seconds = testsupport::secondsTaken([&] { phonemes = g2p.phonemize(repeated("你", 10000) + longWord + longPhrase); });
    EXPECT_LT(seconds, 5.0 * testsupport::buildSlowdown);
    EXPECT_TRUE(phonemes.ends_with("ㄏㄠ3" + repeated("ㄏㄤ2", 250))) << phonemes.substr(phonemes.size() - 40);
}

TEST_F(MandarinG2PTest, Failures) {
    EXPECT_EQ(failureOf(dictionaryOnly, ""), "(empty input)");
    EXPECT_EQ(failureOf(dictionaryOnly, " \n\t\u3000"), "(empty input)");
    // Syllables that cannot be encoded are dropped; nothing left is a failure.
    const MandarinG2P unencodable(testDictionary(), MandarinCustomLexicon(MandarinCustomLexicon::Entries{{"猫", {Token::syllable({"ng", 2})}}}));
    EXPECT_EQ(failureOf(unencodable, " 猫 "), "Mandarin G2P produced no phonemes for input ' 猫 '");
    EXPECT_EQ(unencodable.phonemize("猫你"), "ㄋㄧ3");
}

// The model re-decides polyphones read on their own; its decision is a syllable like the
// dictionary's, so erhua and the third-tone sandhi still reach it, while the 一 and 不 rules keep
// the tone the model chose.
TEST_F(MandarinG2PTest, PolyphonesDecidedByTheModel) {
    const MandarinG2P g2p(testDictionary(), MandarinJiebaHmm(MandarinTestFiles::hmmTables()), g2pw());
    EXPECT_TRUE(g2p.hasG2pw());
    expectPhonemes(g2p, {
        {"行", "ㄏㄤ2"},
        {"了", "ㄌ要3"},
        {"了好", "ㄌ要2ㄏㄠ3"},
        {"一天", "ㄧ1ㄊ言1"},
        {"行儿", "ㄏㄤㄦ2"},
        // A polyphone inside a phrase keeps the phrase's reading.
        {"银行", "阴2ㄏㄤ2"},
        {"你好，行了。", "ㄋㄧ2ㄏㄠ3,ㄏㄤ2ㄌ要3."},
    });
    // The fp16 model decides alike.
    const MandarinG2P half(testDictionary(), std::nullopt, g2pw(MandarinTestBundles::Logits::fp16));
    EXPECT_EQ(half.phonemize("行了"), "ㄏㄤ2ㄌ要3");
    // NaN logits never win: 行 takes the reading that has a score, 了 its first candidate.
    const MandarinG2P notANumber(testDictionary(), std::nullopt, g2pw(MandarinTestBundles::Logits::notANumber));
    EXPECT_EQ(notANumber.phonemize("行了"), "ㄒ应2ㄌㄜ5");
}

// A decision that is no bopomofo reading stands as the label's digit form, with a warning.
TEST_F(MandarinG2PTest, ALabelThatSpellsNoSyllable) {
    // 不 scores nothing, so its first candidate wins.
    const MandarinG2P g2p(testDictionary(), std::nullopt, g2pw(MandarinTestBundles::Logits::fp32, "不 ㄅㄦˋ\n不 ㄅㄨˋ\n"));
    std::string phonemes;
    const std::string warned = testsupport::captureDescriptor(STDERR_FILENO, [&] { phonemes = g2p.phonemize("不是"); });
    EXPECT_EQ(phonemes, "ㄅㄦ4ㄕ十4");
    EXPECT_NE(warned.find("g2pW label 'ㄅㄦˋ' for '不' is no bopomofo reading; written as it stands"), std::string::npos) << warned;
}

// A model that fails costs only its decisions; text without polyphones never calls it.
TEST_F(MandarinG2PTest, AFailingModelFallsBackToTheDictionary) {
    const MandarinG2P g2p(testDictionary(), std::nullopt, g2pw(MandarinTestBundles::Logits::missing));
    std::string phonemes;
    const std::string warned = testsupport::captureDescriptor(STDERR_FILENO, [&] { phonemes = g2p.phonemize("行了"); });
    EXPECT_EQ(phonemes, "ㄒ应2ㄌㄜ5");
    EXPECT_NE(warned.find("g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 falling back to dict pick"), std::string::npos);
    const std::string quiet = testsupport::captureDescriptor(STDERR_FILENO, [&] { phonemes = g2p.phonemize("你好，银行"); });
    EXPECT_EQ(phonemes, "ㄋㄧ2ㄏㄠ3,阴2ㄏㄤ2");
    EXPECT_EQ(quiet, "");
}

TEST(MandarinG2PTextTest, NormalizeText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"，、。！？；：（）／", ",,.!?;:()/"},
        {"「a」『b』", "\u201Ca\u201D\u201Cb\u201D"},
        {"\n\n a \r\n\t b \u3000", "a b"},
        {"a，\n b", "a, b"},
        {"", ""},
    };
    for (const auto& [text, normalized] : cases) EXPECT_EQ(MandarinG2P::normalizeText(text), normalized) << text;
}

TEST(MandarinG2PTextTest, LooksLikeHanzi) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ni hao", false}, {"你好", true}, {"a\u3400b", true}, {"\u4DBF", true}, {"\U00020000", true}, {"\U0003134F", true},
        {"\u3007", true}, {"\u3006", false}, {"\uF900", true}, {"\uFB00", false}, {"ㄋㄧˇ", false}, {"", false}};
    for (const auto& [text, hanzi] : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), hanzi) << text;
}

}  // namespace
}  // namespace vocalith
