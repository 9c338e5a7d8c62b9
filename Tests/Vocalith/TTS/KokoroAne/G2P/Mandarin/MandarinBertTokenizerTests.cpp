/*
 * Tests MandarinBertTokenizer, whose parseVocabulary gives each line of the vocabulary text its
 * zero-based line index as its id. The constructor rejects a vocabulary lacking any of [CLS],
 * [SEP], [PAD] or [UNK] with a LoadError naming the token. encode wraps per-character ids in [CLS]
 * and [SEP], pads to a fixed length, and records where each character's token sits. load reads
 * such a vocabulary from a file.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Support/MandarinTestFiles.hpp"
#include "Support/ScratchFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::MandarinTestFiles;

// In the test vocabulary, [PAD] is 0, [UNK] 1, [CLS] 2, [SEP] 3, 一 4 and 行 5. 猫 is absent.
MandarinBertTokenizer testTokenizer() { return MandarinBertTokenizer(MandarinBertTokenizer::parseVocabulary(MandarinTestFiles::vocabularyText())); }

// Returns the token a LoadError names, after checking the message format, or an empty string when
// the vocabulary is accepted.
std::string missingToken(const std::string& text) {
    try {
        MandarinBertTokenizer{MandarinBertTokenizer::parseVocabulary(text)};
    } catch (const MandarinBertTokenizer::LoadError& error) {
        EXPECT_EQ(std::string(error.what()), "BERT vocab is missing required special token '" + error.token() + "'");
        return error.token();
    }
    return "";
}

TEST(MandarinBertTokenizerTest, Vocabulary) {
    const MandarinBertTokenizer tokenizer = testTokenizer();
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.unkId(), 1);
    EXPECT_EQ(tokenizer.clsId(), 2);
    EXPECT_EQ(tokenizer.sepId(), 3);
    EXPECT_EQ(tokenizer.vocab().at("行"), 5);
    // CR LF reads like LF; an empty line in the middle is a token; a repeated token keeps its
    // last line; only an empty last line is ignored.
    const auto crlf = MandarinBertTokenizer::parseVocabulary("[PAD]\r\n[UNK]\r\n\r\n行\r\n行\r\nab\r");
    EXPECT_EQ(crlf, (std::unordered_map<std::string, int32_t>{{"[PAD]", 0}, {"[UNK]", 1}, {"", 2}, {"行", 4}, {"ab\r", 5}}));
    EXPECT_EQ(MandarinBertTokenizer::parseVocabulary(MandarinTestFiles::vocabularyText()).size(), 12u);
}

TEST(MandarinBertTokenizerTest, MissingSpecialTokens) {
    // Checks run [CLS] first, then [PAD], then [UNK]. The empty text fails on [CLS] before
    // anything else.
    EXPECT_EQ(missingToken(""), "[CLS]");
    EXPECT_EQ(missingToken("[CLS]\n[SEP]\n"), "[PAD]");
    EXPECT_EQ(missingToken("[CLS]\n[SEP]\n[PAD]\n"), "[UNK]");
    EXPECT_EQ(missingToken("[UNK]\n[PAD]\n[SEP]\n"), "[CLS]");
    // All four present, with no final newline, gives no error.
    EXPECT_EQ(missingToken("[CLS]\n[SEP]\n[PAD]\n[UNK]"), "");
}

TEST(MandarinBertTokenizerTest, Encode) {
    const MandarinBertTokenizer tokenizer = testTokenizer();
    const MandarinBertTokenizer::Encoded encoded = tokenizer.encode({"一", "猫", "行"}, 8);
    // Trace: [CLS] 2, 一 4, unknown 猫 1, 行 5, [SEP] 3, then three [PAD] 0. The mask marks the five
    // real tokens.
    EXPECT_EQ(encoded.inputIds, (std::vector<int32_t>{2, 4, 1, 5, 3, 0, 0, 0}));
    EXPECT_EQ(encoded.attentionMask, (std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(encoded.tokenTypeIds, std::vector<int32_t>(8, 0));
    // Positions start at 1 because [CLS] takes position 0.
    EXPECT_EQ(encoded.tokenPositionForChar, (std::vector<int>{1, 2, 3}));
    // Long text keeps its first maxLength − 2 characters.
    const MandarinBertTokenizer::Encoded cut = tokenizer.encode(std::vector<std::string>(600, "行"), 512);
    EXPECT_EQ(cut.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(cut.inputIds.size(), 512u);
    EXPECT_EQ(cut.inputIds[511], 3);
    EXPECT_EQ(cut.attentionMask, std::vector<int32_t>(512, 1));
    // Characters beyond one are never split; nothing at all fills the padding.
    EXPECT_EQ(tokenizer.encode({"行行"}, 4).inputIds, (std::vector<int32_t>{2, 1, 3, 0}));
    // Length 2 holds exactly [CLS] and [SEP] for empty input.
    EXPECT_EQ(tokenizer.encode({}, 2).inputIds, (std::vector<int32_t>{2, 3}));
    // A length of 1 cannot hold both [CLS] and [SEP].
    EXPECT_THROW(tokenizer.encode({"行"}, 1), std::invalid_argument);
}

TEST(MandarinBertTokenizerTest, Load) {
    testsupport::ScratchFolder scratch;
    std::ofstream(scratch / "vocab.txt") << MandarinTestFiles::vocabularyText();
    EXPECT_EQ(MandarinBertTokenizer::load(scratch / "vocab.txt").vocab().size(), 12u);
    // A missing file and bytes that are not valid UTF-8 both raise std::system_error, not
    // LoadError.
    EXPECT_THROW(MandarinBertTokenizer::load(scratch / "missing.txt"), std::system_error);
    std::ofstream(scratch / "bad.txt") << "[CLS]\n\xff\n";
    EXPECT_THROW(MandarinBertTokenizer::load(scratch / "bad.txt"), std::system_error);
}

}  // namespace
}  // namespace vocalith
