/*
 * Checks the Jieba HMM tables and the segmenter built on them. The tables load from three binary
 * images: four start scores of four-byte floats, a 4×4 transition grid, and 20-byte emission rows,
 * each a little-endian code point plus four scores. They must reject wrong sizes and bad code
 * points, and survive a write and read back at float precision. The segmenter's word lengths are
 * checked against a brute-force search over every state sequence, with states 0 to 3 standing for
 * begin, middle, end and single, and its words must rejoin into the input.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Support/MandarinTestFiles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace vocalith {
namespace {

using Tables = MandarinJiebaHmmTables;
using testsupport::MandarinTestFiles;

// Returns the message of a LoadError thrown by parse, or "(no failure)" when parse returns
// normally; any other exception passes through to the test.
std::string describedFailure(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const Tables::LoadError& error) {
        return error.what();
    }
    return "(no failure)";
}

// The images hold single-precision scores, so values read back match the double-precision
// originals only after the same narrowing.
float narrowed(double value) { return static_cast<float>(value); }

TEST(MandarinJiebaHmmTablesTest, WrongSizesAndDamagedRows) {
    const Tables::Images images = MandarinTestFiles::hmmTables().encoded();
    // Each case gives start, trans and emit images plus the expected message. Passing the 64-byte
    // trans image as start fails on start's size, and 21 emission bytes is no whole number of
    // 20-byte rows. A row whose little-endian code point is U+D800, is above U+10FFFF, or is
    // U+FFFFFFFF after valid rows fails with the "truncated" wording and names that code point.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {images.start.substr(0, 12), images.trans, images.emit, "Jieba HMM table start has size 12 bytes, expected 16"},
        {images.trans, images.trans, images.emit, "Jieba HMM table start has size 64 bytes, expected 16"},
        {images.start, images.trans.substr(0, 60), images.emit, "Jieba HMM table trans has size 60 bytes, expected 64"},
        {images.start, images.trans + "x", images.emit, "Jieba HMM table trans has size 65 bytes, expected 64"},
        {images.start, images.trans, images.emit.substr(0, 21), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {images.start, images.trans, std::string("\x00\xD8\x00\x00", 4) + std::string(16, '\0'), "Jieba HMM table emit codepoint U+D800 is truncated"},
        {images.start, images.trans, std::string("\x00\x00\x11\x00", 4) + std::string(16, '\0'), "Jieba HMM table emit codepoint U+110000 is truncated"},
        {images.start, images.trans, images.emit + std::string("\xff\xff\xff\xff", 4) + std::string(16, '\0'), "Jieba HMM table emit codepoint U+FFFFFFFF is truncated"},
    };
    for (const auto& [start, trans, emit, description] : cases) EXPECT_EQ(describedFailure([&] { Tables(start, trans, emit); }), description);
    // No emission bytes at all is no failure: the tables load with an empty emission map.
    EXPECT_TRUE(Tables(images.start, images.trans, "").emit().empty());
}

// Every cut of each image fails with its file's error or, for the emission rows, keeps the rows
// before a cut at a row boundary.
TEST(MandarinJiebaHmmTablesTest, EveryTruncation) {
    const Tables::Images images = MandarinTestFiles::hmmTables().encoded();
    // Every start image shorter than 16 bytes fails and names its own size, down to 0 bytes; trans
    // is checked the same way against 64.
    for (size_t size = 0; size < images.start.size(); ++size) {
        EXPECT_EQ(describedFailure([&] { Tables(images.start.substr(0, size), images.trans, images.emit); }),
                  "Jieba HMM table start has size " + std::to_string(size) + " bytes, expected 16");
    }
    for (size_t size = 0; size < images.trans.size(); ++size) {
        EXPECT_EQ(describedFailure([&] { Tables(images.start, images.trans.substr(0, size), images.emit); }),
                  "Jieba HMM table trans has size " + std::to_string(size) + " bytes, expected 64");
    }
    // The bound is inclusive so the whole image is tried too. A cut on a 20-byte boundary keeps
    // exactly size/20 rows (40 bytes keep 2), and any other size fails.
    for (size_t size = 0; size <= images.emit.size(); ++size) {
        if (size % 20 == 0) {
            EXPECT_EQ(Tables(images.start, images.trans, images.emit.substr(0, size)).emit().size(), size / 20);
        } else {
            EXPECT_EQ(describedFailure([&] { Tables(images.start, images.trans, images.emit.substr(0, size)); }),
                      "Jieba HMM table emit (size not a multiple of 20) is truncated");
        }
    }
}

TEST(MandarinJiebaHmmTablesTest, WritingAndReadingBackKeepsTheTables) {
    const Tables tables = MandarinTestFiles::hmmTables(7);
    const Tables::Images images = tables.encoded();
    EXPECT_EQ(images.start.size(), 16u);
    EXPECT_EQ(images.trans.size(), 64u);
    // Each emission entry is one 20-byte row, so the image is 20 times the entry count.
    EXPECT_EQ(images.emit.size(), 20 * tables.emit().size());
    const Tables read(images.start, images.trans, images.emit);
    for (size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(read.start()[s], narrowed(tables.start()[s]));
        for (size_t to = 0; to < 4; ++to) EXPECT_EQ(read.trans()[s][to], narrowed(tables.trans()[s][to]));
    }
    ASSERT_EQ(read.emit().size(), tables.emit().size());
    for (const auto& [codePoint, vector] : tables.emit()) {
        for (size_t s = 0; s < 4; ++s) EXPECT_EQ(read.emit().at(codePoint)[s], narrowed(vector[s]));
    }
    // Rows by ascending code point.
    uint32_t previous = 0;
    // Reads each row's first four bytes as a little-endian code point. Strictly greater than the
    // previous one means the rows are sorted with no repeated code point; because previous starts
    // at 0, a row for code point 0 would also fail.
    for (size_t row = 0; row < images.emit.size(); row += 20) {
        uint32_t codePoint = 0;
        for (size_t i = 0; i < 4; ++i) codePoint |= static_cast<uint32_t>(static_cast<uint8_t>(images.emit[row + i])) << (8 * i);
        EXPECT_GT(codePoint, previous);
        previous = codePoint;
    }
}

TEST(MandarinJiebaHmmTablesTest, LoadReadsTheFolder) {
    testsupport::ScratchFolder scratch;
    MandarinTestFiles::writeG2pFolder(scratch.path());
    EXPECT_EQ(Tables::load(scratch.path()).emit().size(), MandarinTestFiles::hmmTables().emit().size());
    std::filesystem::remove(scratch / "jieba_hmm_trans.bin");
    // A missing file surfaces as std::system_error rather than as LoadError.
    EXPECT_THROW(Tables::load(scratch.path()), std::system_error);
}

// The best path by brute force over every state sequence, scored in the segmenter's own order
// of additions, and the words of a path.
struct BruteForce {
    // Borrowed by reference, so the tables must outlive the BruteForce; the test takes them from
    // the segmenter it checks.
    const Tables& tables;

    Tables::Vector emission(const std::string& character) const {
        const std::u32string scalars = VocabularyText::scalars(character);
        const auto found = scalars.size() == 1 ? tables.emit().find(scalars[0]) : tables.emit().end();
        if (found != tables.emit().end()) return found->second;
        return {Tables::unknownCharLogProb, Tables::unknownCharLogProb, Tables::unknownCharLogProb, Tables::unknownCharLogProb};
    }

    // Begin and middle may go on only to middle or end; end and single may go on only to begin or
    // single. A word therefore closes before the next one opens.
    static bool allowed(size_t from, size_t to) {
        static constexpr bool table[4][4] = {{false, true, true, false}, {false, true, true, false}, {true, false, false, true}, {true, false, false, true}};
        return table[from][to];
    }

    double score(const std::vector<std::string>& chars, const std::vector<size_t>& states) const {
        // A path may start only in begin or single and finish only in end or single; any other
        // shape scores minus infinity, so it can never be best.
        if (states[0] == 1 || states[0] == 2 || (states.back() != 2 && states.back() != 3)) return -std::numeric_limits<double>::infinity();
        double value = tables.start()[states[0]] + emission(chars[0])[states[0]];
        for (size_t t = 1; t < chars.size(); ++t) {
            if (!allowed(states[t - 1], states[t])) return -std::numeric_limits<double>::infinity();
            // Grouped as emission + (previous + transition) to round like the segmenter does. The
            // test compares doubles exactly, so another grouping could differ in the last bit.
            value = emission(chars[t])[states[t]] + (value + tables.trans()[states[t - 1]][states[t]]);
        }
        return value;
    }

    double best(const std::vector<std::string>& chars) const {
        double bestScore = -std::numeric_limits<double>::infinity();
        std::vector<size_t> states(chars.size(), 0);
        // The two-bit fields of each code give one state per character, so all 4^n paths are
        // visited: 4096 for the longest, six-character trial.
        for (size_t code = 0; code < (size_t{1} << (2 * chars.size())); ++code) {
            for (size_t t = 0; t < chars.size(); ++t) states[t] = (code >> (2 * t)) & 3;
            bestScore = std::max(bestScore, score(chars, states));
        }
        return bestScore;
    }

    // Turns word lengths into states: a length of 1 becomes single, and a length of 3 becomes
    // begin, middle, end.
    static std::vector<size_t> statesOf(const std::vector<size_t>& lengths) {
        std::vector<size_t> states;
        for (const size_t length : lengths) {
            if (length == 1) {
                states.push_back(3);
                continue;
            }
            states.push_back(0);
            for (size_t i = 1; i + 1 < length; ++i) states.push_back(1);
            states.push_back(2);
        }
        return states;
    }
};

TEST(MandarinJiebaHmmTest, SegmentFindsTheBestPath) {
    const std::vector<std::string> alphabet = {"你", "好", "去", "银", "行", "天", "一", "x", "猫", "e\u0301"};
    std::mt19937 random(3);
    // Six seeded table sets with 40 random texts each; the fixed generator seed keeps the texts
    // the same on every run.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const MandarinJiebaHmm hmm(MandarinTestFiles::hmmTables(seed));
        const BruteForce brute{hmm.tables()};
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<std::string> chars(1 + random() % 6);
            std::string text;
            for (std::string& character : chars) text += character = alphabet[random() % alphabet.size()];
            const std::vector<size_t> lengths = hmm.wordLengths(chars);
            // The segmenter's path only has to score as high as the brute-force best, so a tie
            // between equally good paths does not fail the test.
            EXPECT_EQ(brute.score(chars, BruteForce::statesOf(lengths)), brute.best(chars)) << text;
            const std::vector<std::string> words = hmm.segment(text);
            ASSERT_EQ(words.size(), lengths.size()) << text;
            std::string joined;
            for (size_t w = 0; w < words.size(); ++w) {
                // Each word must hold as many characters as its length, and together the words
                // must rebuild the text with nothing lost or added.
                EXPECT_EQ(StringUtils::characterCount(words[w]), lengths[w]) << text;
                joined += words[w];
            }
            EXPECT_EQ(joined, text);
        }
    }
}

TEST(MandarinJiebaHmmTest, EdgeCases) {
    const MandarinJiebaHmm hmm(MandarinTestFiles::hmmTables());
    EXPECT_TRUE(hmm.segment("").empty());
    EXPECT_EQ(hmm.segment("猫"), std::vector<std::string>{"猫"});
    // Unknown characters and flat tables: every score ties. The last state is end (over single);
    // at the last character end keeps begin (listed first) over middle; begin can only follow
    // single at the first, where end has no score.
    const MandarinJiebaHmm flat(Tables({0, 0, 0, 0}, {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {}));
    EXPECT_EQ(flat.segment("猫狗"), std::vector<std::string>{"猫狗"});
    EXPECT_EQ(flat.segment("猫狗鸟"), (std::vector<std::string>{"猫", "狗鸟"}));
    // Emissions that favour single characters.
    Tables::Emissions emit;
    // The scores are in the order begin, middle, end, single, so each character strongly prefers
    // single.
    for (const char32_t c : {U'猫', U'狗', U'鸟'}) emit[static_cast<uint32_t>(c)] = {-5, -5, -5, -0.1};
    const MandarinJiebaHmm singles(Tables({-1, -1, -1, -1}, {{{-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}}, emit));
    // Three singles score -1 - 0.1, then -1 - 0.1 twice more, for -3.3 in all. That is far above
    // any path that uses a -5 emission: a single plus a two-character word scores -13.1.
    EXPECT_EQ(singles.segment("猫狗鸟"), (std::vector<std::string>{"猫", "狗", "鸟"}));
}

}  // namespace
}  // namespace vocalith
