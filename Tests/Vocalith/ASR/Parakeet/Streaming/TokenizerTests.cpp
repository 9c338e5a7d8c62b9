/*
 * Tests for loading a token vocabulary from a JSON object that maps id strings to piece strings,
 * and for turning id sequences back into text. Each test writes its vocabulary into one file in a
 * scratch folder and builds a Tokenizer from it. The tests then check decoding, the per-id
 * lookups, which keys survive loading, how bad files fail, and that unknown ids draw a single
 * warning per Tokenizer.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Support/DescriptorCapture.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using vocalith::Tokenizer;
using vocalith::TokenizerError;

namespace {

// The word-start marker: decode turns each one into a space and drops a leading one, so {0, 1, 2}
// gives "hello world" with no space in front.
const std::string mark = "\xE2\x96\x81";

class TokenizerTest : public ::testing::Test {
protected:
    // Every call overwrites the same vocab.json, so the error-message checks can rebuild its path
    // from folder_.
    std::filesystem::path write(const std::string& text) {
        const auto path = folder_ / "vocab.json";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Tokenizer tokenizer(const std::string& text) { return Tokenizer(write(text)); }

    testsupport::ScratchFolder folder_;
};

TEST_F(TokenizerTest, DecodesPiecesIntoWords) {
    const Tokenizer t = tokenizer(R"({"0":")" + mark + R"(hel", "1":"lo", "2":")" + mark + R"(world", "3":")" +
                                  mark + mark + R"(x", "4":"end\n", "5":" \t"})");
    const struct { std::vector<int64_t> ids; std::string text; } cases[] = {
        {{}, ""},
        {{99, -4}, ""},                     // unknown ids only
        {{0, 1, 2}, "hello world"},         // no leading space, one space between words
        {{0, 99, 1}, "hello"},              // unknown ids are skipped
        {{0, 3}, "hel  x"},                 // two marks give two spaces, kept inside
        {{0, 4, 5}, "helend\n"},            // a line break stays; trailing spaces and tabs go
    };
    for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids), c.text);
}

TEST_F(TokenizerTest, KeysThatAreNotDecimalIntegersAreSkipped) {
    const Tokenizer t = tokenizer(R"({"7":"a", "-3":"b", "+12":"c", "word":"d", "":"e", "1.5":"f", " 2":"g",
                                      "99999999999999999999":"h"})");
    // A key must parse as a whole decimal integer, with an optional + or - sign. An empty key, a
    // fraction, a leading space, a word or an overflowing value drops only that entry, not the
    // whole load.
    EXPECT_EQ(t.vocabulary(), (Tokenizer::Vocabulary{{7, "a"}, {-3, "b"}, {12, "c"}}));
}

TEST_F(TokenizerTest, PieceOfAnUnknownIdIsAbsentNotEmpty) {
    const Tokenizer t = tokenizer(R"({"5":")" + mark + R"(x", "6":""})");
    // Both lookups return an optional: an empty piece (id 6) is present as an empty string, while
    // an id with no entry (7) is nullopt.
    EXPECT_EQ(t.piece(5), mark + "x");
    EXPECT_EQ(t.rawToken(5), mark + "x");
    EXPECT_EQ(t.piece(6), "");
    EXPECT_EQ(t.piece(7), std::nullopt);
    EXPECT_EQ(t.rawToken(7), std::nullopt);
}

TEST_F(TokenizerTest, UnreadableOrMalformedFilesFail) {
    // A missing file surfaces the filesystem error and broken JSON the parser's error; only
    // well-formed JSON of the wrong shape (an array, a non-string piece) becomes TokenizerError.
    EXPECT_THROW(Tokenizer(folder_ / "missing.json"), std::filesystem::filesystem_error);
    EXPECT_THROW(tokenizer("{not json"), nlohmann::json::parse_error);
    EXPECT_THROW(tokenizer(R"(["a", "b"])"), TokenizerError);
    EXPECT_THROW(tokenizer(R"({"1": 5})"), TokenizerError);
    // No piece at all would make every transcript silence that looks like success.
    for (const char* empty : {"{}", R"({"word": "a", "1.5": "b"})"}) {
        try {
            tokenizer(empty);
            ADD_FAILURE() << empty << " loaded";
        } catch (const TokenizerError& error) {
            // The second input has keys but none that parse, so it counts as empty too; both
            // what() and plainText() carry the file path.
            EXPECT_EQ(std::string(error.what()), "The vocabulary at " + (folder_ / "vocab.json").string() + " holds no token pieces");
            EXPECT_EQ(error.plainText(), "invalidVocabulary(\"" + (folder_ / "vocab.json").string() + "\")");
        }
    }
}

// Ids the vocabulary does not hold are worth one warning per vocabulary, not one per token.
TEST_F(TokenizerTest, UnknownIdsAreReportedOnce) {
    const Tokenizer t = tokenizer(R"({"5":"x"})");
    // captureDescriptor collects everything written to stderr while the lambda runs.
    const std::string log = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        EXPECT_EQ(t.decode(std::vector<int64_t>{5}), "x");
        EXPECT_EQ(t.decode(std::vector<int64_t>{7, 8}), "");
        t.reportUnknown(9);
    });
    const std::string warning =
        "[WARN] [Vocalith.Tokenizer] Token id 7 is not in the vocabulary and is left out of the text; the vocabulary may be damaged\n";
    EXPECT_TRUE(log.ends_with(warning)) << log;
    // First and last [WARN] at the same place means exactly one warning: id 7 triggers it, while 8
    // and the direct reportUnknown(9) stay silent.
    EXPECT_EQ(log.find("[WARN]"), log.rfind("[WARN]")) << log;
}

}  // namespace
