/*
 * Checks the two asset formats read from disk and their errors. vocab.json maps single characters
 * to int32 ids and encodes a phoneme string with a 0 at each end and at most 510 characters. The
 * voice pack must hold exactly 510 rows of 256 fp32 style values, each finite and within the
 * Float16 range. The slice test pins how a phoneme count picks a row and splits it into two
 * 128-value halves.
 */
#include "Base/Json.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using Case = KokoroAneError::Case;

// Runs body and returns the case of the KokoroAneError it throws, copying what() into text when
// text is given. If nothing throws, it records a test failure and returns modelNotLoaded.
template <typename Body>
KokoroAneError::Case failureOf(Body body, std::string* text = nullptr) {
    try {
        body();
    } catch (const KokoroAneError& error) {
        if (text) *text = error.what();
        return error.errorCase();
    }
    ADD_FAILURE() << "no failure";
    return Case::modelNotLoaded;
}

class KokoroAneAssetFormatTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before a loader reads it.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    }

    testsupport::ScratchFolder folder;
};

TEST_F(KokoroAneAssetFormatTest, VocabularyKeepsSingleCharactersWithIntegralIds) {
    // Dropped entries are "ab" (two characters), "b" (string id), "c" (2.5 is not integral) and
    // the empty key. 3.0 is kept as 3, and "e" with a combining accent counts as one character.
    const auto vocab = KokoroAneVocab::load(write("vocab.json", R"({"a": 5, "ab": 6, "b": "7", "c": 2.5, "d": 3.0, "ɚ": 9, "e\u0301": 10, "": 1})"));
    EXPECT_EQ(vocab.map(), (KokoroAneVocab::Map{{"a", 5}, {"d", 3}, {"ɚ", 9}, {"e\u0301", 10}}));
}

TEST_F(KokoroAneAssetFormatTest, VocabularyFailures) {
    std::string text;
    EXPECT_EQ(failureOf([&] { KokoroAneVocab::load(folder / "none.json"); }, &text), Case::vocabMissing);
    EXPECT_EQ(text, "KokoroAne vocab.json not found at " + (folder / "none.json").string() + ".");
    EXPECT_EQ(failureOf([&] { KokoroAneVocab::load(write("list.json", "[1, 2]")); }, &text), Case::vocabParseFailed);
    EXPECT_TRUE(text.ends_with("is malformed: expected top-level JSON object")) << text;
    // 2147483648 is one past the int32 maximum and -2147483649 is one below the minimum; the exact
    // limits still load.
    EXPECT_EQ(failureOf([&] { KokoroAneVocab::load(write("big.json", R"({"a": 2147483648})")); }, &text), Case::vocabParseFailed);
    EXPECT_EQ(failureOf([&] { KokoroAneVocab::load(write("small.json", R"({"a": -2147483649})")); }), Case::vocabParseFailed);
    EXPECT_NO_THROW(KokoroAneVocab::load(write("edge.json", R"({"a": 2147483647, "b": -2147483648})")));
    // Text that is no JSON (a copy cut short) is this file's error too, naming it.
    EXPECT_EQ(failureOf([&] { KokoroAneVocab::load(write("broken.json", "{")); }, &text), Case::vocabParseFailed);
    // rfind at position 0 tests for a prefix: the file path, then the JSON library's own parse
    // error text.
    EXPECT_EQ(text.rfind("KokoroAne vocab.json at " + (folder / "broken.json").string() + " is malformed: [json.exception.parse_error.101]", 0), 0u)
        << text;
}

TEST_F(KokoroAneAssetFormatTest, EncodingAddsBoundariesAndDropsUnknownCharacters) {
    const KokoroAneVocab vocab({{"x", 4}, {"y", 7}, {"ˈ", 9}});
    // Even empty text gets both boundary ids.
    EXPECT_EQ(vocab.encode(""), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("x?y"), (std::vector<int32_t>{0, 4, 7, 0}));
    EXPECT_EQ(vocab.encode("ˈxy"), (std::vector<int32_t>{0, 9, 4, 7, 0}));
    // 510 characters plus the two boundaries give 512 ids. One more character fails, and the
    // message counts characters, not ids.
    EXPECT_EQ(vocab.encode(std::string(510, 'x')).size(), 512u);
    std::string text;
    EXPECT_EQ(failureOf([&] { vocab.encode(std::string(511, 'x')); }, &text), Case::phonemeSequenceTooLong);
    EXPECT_EQ(text, "KokoroAne phoneme sequence has 511 characters (max 510).");
}

// Element i of a test pack: its own value, exact in float and within the style range.
float valueAt(int64_t i) { return static_cast<float>(i) / 4.0f; }

// Raw bytes of valueAt(0), valueAt(1), and so on, in host byte order, which is the layout the
// loader accepts.
std::string packBytes(size_t floats) {
    std::vector<float> values(floats);
    for (size_t i = 0; i < floats; ++i) values[i] = valueAt(static_cast<int64_t>(i));
    return std::string(reinterpret_cast<const char*>(values.data()), floats * sizeof(float));
}

TEST_F(KokoroAneAssetFormatTest, VoicePackSizes) {
    // 130560 is 510 rows times 256 floats.
    EXPECT_NO_THROW(KokoroAneVoicePack::load(write("ok.bin", packBytes(130560))));
    std::string text;
    // 522241 bytes is not a multiple of 4; that error is reported instead of an element count.
    EXPECT_EQ(failureOf([&] { KokoroAneVoicePack::load(write("long.bin", packBytes(130560) + "x")); }, &text), Case::invalidVoicePack);
    EXPECT_EQ(text, "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4");
    EXPECT_EQ(failureOf([&] { KokoroAneVoicePack::load(write("short.bin", packBytes(130559))); }, &text), Case::invalidVoicePack);
    EXPECT_EQ(text, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559");
    EXPECT_EQ(failureOf([&] { KokoroAneVoicePack::load(write("empty.bin", "")); }), Case::invalidVoicePack);
    EXPECT_EQ(failureOf([&] { KokoroAneVoicePack::load(folder / "none.bin"); }, &text), Case::voicePackMissing);
    EXPECT_EQ(text, "KokoroAne voice pack not found at " + (folder / "none.bin").string() + ".");
    // A value that is not finite, or too large for the Float16 the stages take, would make every
    // sample of the audio NaN; the largest Float16 itself is a style like any other.
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* shown;  // empty: accepted
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"}, {infinity, "inf"}, {-infinity, "-inf"}, {1e10f, "1e+10"},
                 {1e19f, "1e+19"}, {1e30f, "1e+30"}, {-1e30f, "-1e+30"}, {65520.0f, "65520"}, {65504.0f, ""}, {-65504.0f, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string bytes = packBytes(130560);
        // Flat index 3 × 256 + 5 is element 5 of row 3, the position the message names.
        std::memcpy(bytes.data() + (3 * 256 + 5) * sizeof(float), &c.value, sizeof(float));
        // An accepted value loads and reads back unchanged at the same index.
        if (std::string(c.shown).empty()) {
            EXPECT_EQ(KokoroAneVoicePack::load(write("bad.bin", bytes)).storage()[3 * 256 + 5], c.value);
            continue;
        }
        EXPECT_EQ(failureOf([&] { KokoroAneVoicePack::load(write("bad.bin", bytes)); }, &text), Case::invalidVoicePack);
        EXPECT_EQ(text, std::string("KokoroAne voice pack is invalid: element 5 of row 3 is ") + c.shown +
                            "; style values must be finite and within ±65504");
    }
}

TEST_F(KokoroAneAssetFormatTest, SliceChoosesTheRowOfThePhonemeCount) {
    const KokoroAneVoicePack pack = KokoroAneVoicePack::load(write("ok.bin", packBytes(130560)));
    // The row is the count minus one, clamped to 0 to 509. Counts 0 and 1 use row 0 and count 2
    // uses row 1. Counts 511 and 100000 stay on row 509, and -5 stays on row 0.
    const std::vector<std::pair<int64_t, int64_t>> rows = {{0, 0}, {1, 0}, {2, 1}, {510, 509}, {511, 509}, {100000, 509}, {-5, 0}};
    for (const auto& [count, row] : rows) {
        const auto styles = pack.slice(count);
        ASSERT_EQ(styles.styleTimbre.size(), 128u);
        ASSERT_EQ(styles.styleS.size(), 128u);
        // styleTimbre is the first 128 floats of the row and styleS the last 128, so their ends
        // sit at row × 256 plus 0, 127, 128 and 255.
        EXPECT_EQ(styles.styleTimbre.front(), valueAt(row * 256)) << count;
        EXPECT_EQ(styles.styleTimbre.back(), valueAt(row * 256 + 127)) << count;
        EXPECT_EQ(styles.styleS.front(), valueAt(row * 256 + 128)) << count;
        EXPECT_EQ(styles.styleS.back(), valueAt(row * 256 + 255)) << count;
    }
}

}  // namespace
}  // namespace vocalith
