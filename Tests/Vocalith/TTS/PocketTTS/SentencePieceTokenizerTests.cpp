#include "Support/PocketTtsTestBundles.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Case = SentencePieceProto::ParseError::Case;
using testsupport::PocketTtsTestBundles;

std::vector<std::string> pieceTexts(const SentencePieceTokenizer& tokenizer, const std::vector<int32_t>& ids) {
    std::vector<std::string> texts;
    for (const int32_t id : ids) texts.push_back(tokenizer.pieces()[static_cast<std::size_t>(id)].piece);
    return texts;
}

Case parseFailure(const std::string& bytes) {
    try {
        SentencePieceProto::parse(bytes);
    } catch (const SentencePieceProto::ParseError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "parsed";
    return Case::invalidData;
}

// The reader takes field 1 pieces with their text and score and skips everything else.
TEST(SentencePieceTokenizerTest, ReaderTakesPiecesAndSkipsOtherSections) {
    const auto pieces = SentencePieceProto::parse(PocketTtsTestBundles::sentencePieceModel({{"\u2581a", -1.5f}, {"b", 2.0f}}));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"\u2581a", -1.5f}));
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"b", 2.0f}));
    EXPECT_TRUE(SentencePieceProto::parse("").empty());
    // A piece without a score scores 0; fixed-width and varint fields of other numbers are skipped.
    const std::string noScore("\x0a\x03\x0a\x01z\x29\x01\x02\x03\x04\x05\x06\x07\x08\x08\x96\x01", 17);
    const auto skipped = SentencePieceProto::parse(noScore);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], (SentencePieceProto::Piece{"z", 0.0f}));
}

// Every truncation of a valid model fails with unexpectedEnd (or parses whole pieces when the
// cut falls between top-level fields), never reading past the end.
TEST(SentencePieceTokenizerTest, EveryTruncationFailsCleanly) {
    const std::string model = PocketTtsTestBundles::sentencePieceModel({{"\u2581hello", -1}, {"w", -2}});
    for (std::size_t length = 0; length < model.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string cut = model.substr(0, length);
        try {
            const auto pieces = SentencePieceProto::parse(cut);
            EXPECT_LE(pieces.size(), 2u);
        } catch (const SentencePieceProto::ParseError& error) {
            EXPECT_EQ(error.errorCase(), Case::unexpectedEnd);
        }
    }
}

TEST(SentencePieceTokenizerTest, MalformedFieldsFailWithTheirCase) {
    const struct {
        const char* name;
        std::string bytes;
        Case expected;
    } cases[] = {
        {"group wire type", std::string("\x0b", 1), Case::invalidData},
        {"wire type 7", std::string("\x0f", 1), Case::invalidData},
        {"invalid UTF-8 text", std::string("\x0a\x03\x0a\x01\xff", 5), Case::invalidUtf8},
        {"eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), Case::invalidData},
        {"length past the end", std::string("\x0a\x05\x0a\x01", 4), Case::unexpectedEnd},
        {"length of 2^63", std::string("\x12\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11), Case::unexpectedEnd},
        {"length of 2^64 - 1", std::string("\x12\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), Case::unexpectedEnd},
        {"score cut short", std::string("\x0a\x03\x15\x00\x00", 5), Case::unexpectedEnd},
        {"piece field past its message", std::string("\x0a\x02\x0a\x05hello", 9), Case::unexpectedEnd},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFailure(c.bytes), c.expected) << c.name;
    // The tenth varint byte contributes bit 63 only.
    std::size_t offset = 0;
    const std::string top("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10);
    EXPECT_EQ(SentencePieceProto::readVarint(top, top.size(), offset), uint64_t{1} << 63);
    EXPECT_EQ(offset, 10u);
}

TEST(SentencePieceTokenizerTest, EncodesTheBestSegmentationOfTheMarkedText) {
    const SentencePieceTokenizer tokenizer(PocketTtsTestBundles::tokenizerModel());
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"hello world", {"\u2581hello", "\u2581world"}},
        {" hello", {"\u2581", "\u2581hello"}},
        {" ", {"\u2581", "\u2581"}},
        {"Hello.", {"\u2581Hello", "."}},
        {"hi", {"\u2581", "h", "i"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pieceTexts(tokenizer, tokenizer.encode(c.text)), c.pieces) << c.text;
    EXPECT_TRUE(tokenizer.encode("").empty());
    // One uncovered character sends the whole text to per-character ids and vanishes.
    EXPECT_EQ(pieceTexts(tokenizer, tokenizer.encode("hi \U0001F600")), (std::vector<std::string>{"\u2581", "h", "i", "\u2581"}));
}

TEST(SentencePieceTokenizerTest, TiesDuplicatesAndCanonicalEquivalence) {
    // Equal scores: the longest last piece wins; a later duplicate owns the text.
    const SentencePieceTokenizer ties(PocketTtsTestBundles::sentencePieceModel(
        {{"\u2581", -1}, {"a", -1}, {"b", -1}, {"\u2581a", -2}, {"ab", -2}, {"b", -1}}));
    EXPECT_EQ(ties.encode("ab"), (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(ties.encode("b"), (std::vector<int32_t>{0, 5}));
    // A decomposed é (two scalars, within the longest piece's length) finds the precomposed piece.
    const SentencePieceTokenizer accents(PocketTtsTestBundles::sentencePieceModel({{"\u2581", -1}, {"\u00e9", -1}, {"ab", -1}}));
    EXPECT_EQ(accents.encode("e\u0301"), (std::vector<int32_t>{0, 1}));
    // No pieces at all: nothing, without failing.
    const SentencePieceTokenizer empty("");
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_TRUE(empty.encode("anything").empty());
}

}  // namespace
}  // namespace vocalith
