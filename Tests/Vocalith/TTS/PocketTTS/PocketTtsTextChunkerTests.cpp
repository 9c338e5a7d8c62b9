/*
 * Checks the PocketTTS text pipeline that turns raw text into model input: sentence and clause
 * splitting, packing sentences into chunks under a token limit, cutting over-long words, refusing
 * token runs longer than the position cache, and normalising a chunk before synthesis. Every token
 * count is taken with one tokenizer, built once from the test bundle's model, so the limits are
 * counted in that model's tokens. Two cases time the chunker on very long input against a bound
 * scaled by the build's slowdown factor.
 */
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/WallClock.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace Synthesizer = PocketTtsSynthesizer;
using Synthesizer::TextChunk;
using Strings = std::vector<std::string>;

// A function-local static, so the model is loaded once and shared by every test here; C++11 and
// later initialise a local static thread-safely.
const SentencePieceTokenizer& tokenizer() {
    static const SentencePieceTokenizer instance(testsupport::PocketTtsTestBundles::tokenizerModel());
    return instance;
}

TEST(PocketTtsTextChunkerTest, SentencesCutOnlyAtRealEnds) {
    // Abbreviations depend on the language. "Dr." keeps its sentence going in English, but in
    // French "Mr." ends a sentence while "Mme." does not. Each point of an ellipsis ends a
    // sentence of its own, and a newline alone never cuts.
    const struct {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    } cases[] = {
        {"Dr. Smith arrived. He sat down.", PocketTtsLanguage::english, {"Dr. Smith arrived.", "He sat down."}},
        {"J. R. Smith came", PocketTtsLanguage::english, {"J. R. Smith came"}},
        {"It costs 3.50 dollars. Fine!", PocketTtsLanguage::english, {"It costs 3.50 dollars.", "Fine!"}},
        {"Wait... what?", PocketTtsLanguage::english, {"Wait.", ".", ".", "what?"}},
        {"Mr. Dupont. Mme. Leroy vient.", PocketTtsLanguage::french24L, {"Mr.", "Dupont.", "Mme. Leroy vient."}},
        {"line one\nstill one. two", PocketTtsLanguage::english, {"line one\nstill one.", "two"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Synthesizer::splitSentences(c.text, c.language), c.sentences) << c.text;
    // The comma, semicolon or colon stays on the piece before it. The next check shows that commas
    // between digits, and a trailing comma with nothing after it, cause no cut.
    EXPECT_EQ(Synthesizer::splitAtClauseBoundaries("red, green; blue: done"), (Strings{"red,", "green;", "blue:", "done"}));
    EXPECT_EQ(Synthesizer::splitAtClauseBoundaries("1,000,000 people,"), (Strings{"1,000,000 people,"}));
}

// The bool in each TextChunk is true only on the second and later pieces of a sentence that had to
// be cut. In the twelve-token case below, "abcdefgh" is false and "ijklmnop" and "qrstu." are
// true, and the next sentence starts false again.
TEST(PocketTtsTextChunkerTest, ChunksStayWithinTheTokenLimit) {
    // Within the limit: one chunk, inner spacing untouched, quotes folded.
    EXPECT_EQ(Synthesizer::chunkTextWithMetadata("  hello\n\u201Cworld\u201D  ", tokenizer(), 50, PocketTtsLanguage::english),
              (std::vector<TextChunk>{{"hello\n\"world\"", false}}));
    // Whitespace-only input still yields one empty chunk, not an empty vector.
    EXPECT_EQ(Synthesizer::chunkTextWithMetadata(" \n", tokenizer(), 50, PocketTtsLanguage::english), (std::vector<TextChunk>{{"", false}}));
    // Two sentences that fit together are packed; a cut sentence's pieces never join the next.
    EXPECT_EQ(Synthesizer::chunkTextWithMetadata("hello world. hello world. abcdefgh ijklmnop qrstu. hello.", tokenizer(), 12,
                                                 PocketTtsLanguage::english),
              (std::vector<TextChunk>{{"hello world. hello world.", false},
                                      {"abcdefgh", false},
                                      {"ijklmnop", true},
                                      {"qrstu.", true},
                                      {"hello.", false}}));
    // A word over the limit is cut at the limit into chunks of its own.
    for (const char* text : {"abcdefghijklmnop", "ab abcdefghijklmnop cd"}) {
        // With a limit of 4 tokens the 16-letter word must be cut into more than two pieces. Each
        // piece must fit the limit, and the pieces joined must equal the text without its spaces,
        // so no character is lost or repeated.
        const Strings pieces = Synthesizer::splitAtWordBoundaries(text, tokenizer(), 4);
        EXPECT_GT(pieces.size(), 2u) << text;
        std::string joined;
        for (const std::string& piece : pieces) {
            EXPECT_LE(tokenizer().encode(piece).size(), 4u) << piece;
            joined += piece;
        }
        // The pieces drop the spaces between words, so the text is compared with its spaces
        // removed.
        std::string words(text);
        std::erase(words, ' ');
        EXPECT_EQ(joined, words);
    }
    // A lone last word takes the previous chunk's last word along.
    EXPECT_EQ(Synthesizer::splitAtWordBoundaries("hello world hello world hello", tokenizer(), 4), (Strings{"hello world hello", "world hello"}));
}

// A long unbroken word, or a sentence of many points that do not end it, is chunked in a moment
// into chunks within the limit.
TEST(PocketTtsTextChunkerTest, LongTextTakesLinearTime) {
    // 40000 copies of "A. " make 120000 characters.
    std::string initials;
    for (int i = 0; i < 40000; ++i) initials += "A. ";
    // A run of 100000 'x' has no space, so only cutting a word at the limit can split it.
    for (const std::string& text : {std::string(100000, 'x'), initials}) {
        std::vector<TextChunk> chunks;
        // The bound is ten seconds times the build's slowdown factor. Every chunk returned must
        // also stay within 50 tokens.
        const double seconds = testsupport::secondsTaken(
            [&] { chunks = Synthesizer::chunkTextWithMetadata(text, tokenizer(), 50, PocketTtsLanguage::english); });
        EXPECT_LT(seconds, 10.0 * testsupport::buildSlowdown) << text.substr(0, 10);
        for (const TextChunk& chunk : chunks) EXPECT_LE(tokenizer().encode(chunk.text).size(), 50u) << chunk.text.substr(0, 10);
    }
}

// More tokens than the cache has positions are refused before a row of their conditioning is
// built.
TEST(PocketTtsTextChunkerTest, TooManyTokensAreRefusedBeforeTheirRowsAreBuilt) {
    PocketTtsConstantsBundle constants;
    // Four rows of embeddingDim ones are enough. The 100000-token call must fail on its count
    // alone, and the 512-token call shows that exactly 512 tokens still fit.
    constants.textEmbedTable = std::make_shared<const std::vector<float>>(4 * PocketTtsConstants::embeddingDim, 1.0f);
    try {
        Synthesizer::embedTokens(std::vector<int32_t>(100000, 1), constants);
        ADD_FAILURE() << "no failure";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
        EXPECT_NE(error.message().find("512-position cache"), std::string::npos) << error.message();
    }
    EXPECT_EQ(Synthesizer::embedTokens(std::vector<int32_t>(512, 1), constants).size(), 512u);
}

// A short text at a sentence start gets eight leading spaces and three frames after EOS. The
// five-word text gets neither, only a capital and a closing period. Mid-sentence text is left as
// written, with one frame. Guillemets and the no-break space become plain quotes and a space only
// for french24L.
TEST(PocketTtsTextChunkerTest, NormalisationPadsShortSentenceStarts) {
    const struct {
        const char* text;
        bool midSentence;
        PocketTtsLanguage language;
        const char* normalized;
        int framesAfterEos;
    } cases[] = {
        {"hello, world,", false, PocketTtsLanguage::english, "        Hello, world.", 3},
        {"hello, world,", true, PocketTtsLanguage::english, "hello, world,", 1},
        {"\u00bfqu\u00e9?", false, PocketTtsLanguage::spanish, "        \u00bfqu\u00e9?", 3},
        {"", false, PocketTtsLanguage::english, "        ", 3},
        {"one two\n\tthree  four five", false, PocketTtsLanguage::english, "One two three four five.", 1},
        {"\u00aboui\u00bb\u00a0dit-il", true, PocketTtsLanguage::french24L, "\"oui\" dit-il", 1},
        {"\u00aboui\u00bb", true, PocketTtsLanguage::english, "\u00aboui\u00bb", 1},
    };
    for (const auto& c : cases) {
        const auto normalized = Synthesizer::normalizeText(c.text, c.midSentence, c.language);
        EXPECT_EQ(normalized.text, c.normalized) << c.text;
        EXPECT_EQ(normalized.framesAfterEos, c.framesAfterEos) << c.text;
    }
    // Even empty text gets a budget of 25 frames. The tab and double space case checks that mixed
    // whitespace between words is handled.
    EXPECT_EQ(Synthesizer::estimateMaxFrames(""), 25);
    EXPECT_EQ(Synthesizer::estimateMaxFrames("one"), 37);
    EXPECT_EQ(Synthesizer::estimateMaxFrames("a b c d e f g h i j"), 150);
    EXPECT_EQ(Synthesizer::estimateMaxFrames("a\tb  c"), 50);
}

}  // namespace
}  // namespace vocalith
