/*
 * Checks the binary pinyin dictionary. A singles record holds a little-endian four-byte code
 * point, a one-byte reading count and the readings, each with a one-byte length. A phrases record
 * holds a two-byte key length, the UTF-8 key, a count and readings laid out the same way. The
 * tests cover parsing, the longest phrase counted in characters, damaged bytes failing with a
 * label that names the broken part, every cut of a valid image keeping whole records or failing
 * with the label cutOf predicts, and loading both files from a folder.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Support/MandarinTestFiles.hpp"
#include "Support/ScratchFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::MandarinTestFiles;
using Records = MandarinTestFiles::Records;

// Returns the label of a LoadError thrown by parse, after checking that the message wraps that
// label; returns an empty string when parsing succeeds.
std::string labelOf(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const MandarinPinyinDict::LoadError& error) {
        EXPECT_EQ(std::string(error.what()), "Mandarin G2P dict " + error.label() + " is truncated");
        return error.label();
    }
    return "";
}

// Where a cut at `size` bytes falls in an image of `records`: at a record boundary (the number
// of records before it) or inside one (the label of the check that must fail).
struct Cut {
    size_t recordsBefore = 0;
    std::string label;
};

// Walks the records as they are laid out: a singles header is 5 bytes, and a phrases header is 2 +
// key bytes + 1. For "银行" that is 2 + 6 + 1 = 9, so a cut 5 bytes into that record yields "phrases
// payload".
Cut cutOf(const Records& records, size_t size, bool phrases) {
    const std::string section = phrases ? "phrases" : "singles";
    size_t start = 0;
    for (size_t r = 0; r < records.size(); ++r) {
        if (size == start) return {r, ""};
        const size_t header = phrases ? 2 + records[r].first.size() + 1 : 5;
        // A record cut shorter than the minimal header (3 bytes for phrases, 5 for singles) gets
        // the bare section name. A cut at a reading's length byte gets "pinyin", and a cut inside
        // the reading gets "pinyin payload".
        if (size - start < (phrases ? 3 : 5)) return {0, section};
        if (size < start + header) return {0, section + " payload"};
        size_t q = start + header;
        for (const std::string& reading : records[r].second) {
            if (size == q) return {0, section + " pinyin"};
            if (size < q + 1 + reading.size()) return {0, section + " pinyin payload"};
            q += 1 + reading.size();
        }
        start = q;
    }
    // Reached only when the cut is the full image, so every record is kept.
    return {records.size(), ""};
}

TEST(MandarinPinyinDictTest, ParsesTheTestDictionary) {
    const MandarinPinyinDict::Singles singles = MandarinPinyinDict::parseSingles(MandarinTestFiles::singlesImage(MandarinTestFiles::singles()));
    const MandarinPinyinDict::Phrases phrases = MandarinPinyinDict::parsePhrases(MandarinTestFiles::phrasesImage(MandarinTestFiles::phrases()));
    EXPECT_EQ(singles.size(), MandarinTestFiles::singles().size());
    EXPECT_EQ(singles.at(0x884C), (std::vector<std::string>{"xíng", "háng"}));
    EXPECT_EQ(phrases.at("百分之"), (std::vector<std::string>{"bǎi", "fēn", "zhī"}));
    const MandarinPinyinDict dict(phrases, singles);
    EXPECT_EQ(dict.maxPhraseCharCount(), 3u);
}

TEST(MandarinPinyinDictTest, RecordEdgeCases) {
    // Empty files are empty tables; the character count is at least 1.
    EXPECT_EQ(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(""), MandarinPinyinDict::parseSingles("")).maxPhraseCharCount(), 1u);
    // The longest key counts characters, not bytes.
    EXPECT_EQ(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(MandarinTestFiles::phrasesImage({{"一二三四", {"a"}}, {"abcdefgh", {}}})), {})
                  .maxPhraseCharCount(),
              8u);
    // On its own, the four-character key gives 4, even though it is 12 bytes long.
    EXPECT_EQ(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(MandarinTestFiles::phrasesImage({{"一二三四", {"a"}}})), {}).maxPhraseCharCount(), 4u);
    // A count of 0 stores no readings, a length of 0 an empty reading; a later record wins.
    const auto singles = MandarinPinyinDict::parseSingles(MandarinTestFiles::singlesImage({{"一", {"yī"}}, {"二", {}}, {"三", {""}}, {"一", {"yí", "yì"}}}));
    // The second record for the same code point replaces the first rather than adding readings to
    // it.
    EXPECT_EQ(singles.at(0x4E00), (std::vector<std::string>{"yí", "yì"}));
    EXPECT_TRUE(singles.at(0x4E8C).empty());
    EXPECT_EQ(singles.at(0x4E09), std::vector<std::string>{""});
    // Code points are stored as they come.
    EXPECT_TRUE(MandarinPinyinDict::parseSingles(std::string("\xff\xff\xff\xff\x00", 5)).contains(0xFFFFFFFF));
}

TEST(MandarinPinyinDictTest, DamagedFilesFailWithTheirLabel) {
    // Each image stops at a different check: inside the four-byte code point, after a count of 1
    // with no length byte, inside a three-byte reading, and at a reading byte 0xff that is not
    // valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> singles = {
        {std::string("\x00\x4E\x00\x00", 4), "singles"},
        {std::string("\x00\x4E\x00\x00\x01", 5), "singles pinyin"},
        {std::string("\x00\x4E\x00\x00\x01\x03y", 7), "singles pinyin payload"},
        {std::string("\x00\x4E\x00\x00\x01\x01\xff", 7), "singles pinyin utf8"},
    };
    for (const auto& [bytes, label] : singles) EXPECT_EQ(labelOf([&] { MandarinPinyinDict::parseSingles(bytes); }), label);
    // Phrases images: fewer than 3 bytes, a 9-byte key with only 3 bytes present, a whole key with
    // no count byte, a key that is not UTF-8, a missing reading length, a short reading, and a
    // reading that ends in the middle of a UTF-8 sequence.
    const std::vector<std::pair<std::string, std::string>> phrases = {
        {std::string("\x02\x00", 2), "phrases"},
        {std::string("\x09\x00" "abc", 5), "phrases payload"},
        {std::string("\x03\x00" "abc", 5), "phrases payload"},
        {std::string("\x01\x00\xff\x00", 4), "phrases utf8"},
        {std::string("\x01\x00" "a\x01", 4), "phrases pinyin"},
        {std::string("\x01\x00" "a\x01\x02x", 6), "phrases pinyin payload"},
        {std::string("\x01\x00" "a\x01\x01\xc3", 6), "phrases pinyin utf8"},
    };
    for (const auto& [bytes, label] : phrases) EXPECT_EQ(labelOf([&] { MandarinPinyinDict::parsePhrases(bytes); }), label);
}

// Every cut of a valid file keeps the records before it, or fails naming where it fell.
TEST(MandarinPinyinDictTest, EveryTruncation) {
    struct File {
        Records records;
        bool phrases;
    };
    // The records include a zero-count record, an empty reading and an empty phrase key, so cuts
    // land just after zero-length parts and at the reading starts that follow them.
    const std::vector<File> files = {{{{"一", {"yī", "yí"}}, {"二", {}}, {"三", {"", "sān"}}}, false},
                                     {{{"银行", {"yín", "háng"}}, {"", {"a"}}, {"星期", {}}}, true}};
    for (const File& file : files) {
        const std::string image = file.phrases ? MandarinTestFiles::phrasesImage(file.records) : MandarinTestFiles::singlesImage(file.records);
        const auto parsedCount = [&](const std::string& bytes) {
            return file.phrases ? MandarinPinyinDict::parsePhrases(bytes).size() : MandarinPinyinDict::parseSingles(bytes).size();
        };
        // The bound is inclusive, so the full image is tried and must keep every record.
        for (size_t size = 0; size <= image.size(); ++size) {
            const Cut cut = cutOf(file.records, size, file.phrases);
            const std::string bytes = image.substr(0, size);
            if (cut.label.empty()) {
                EXPECT_EQ(parsedCount(bytes), cut.recordsBefore) << size;
            } else {
                EXPECT_EQ(labelOf([&] { parsedCount(bytes); }), cut.label) << size;
            }
        }
    }
}

TEST(MandarinPinyinDictTest, LoadReadsBothFiles) {
    testsupport::ScratchFolder scratch;
    MandarinTestFiles::writeG2pFolder(scratch.path());
    // load takes the singles path first and the phrases path second.
    const MandarinPinyinDict dict = MandarinPinyinDict::load(scratch / "pinyin_single.bin", scratch / "pinyin_phrases.bin");
    EXPECT_EQ(dict.phrases().size(), MandarinTestFiles::phrases().size());
    EXPECT_EQ(dict.singles().size(), MandarinTestFiles::singles().size());
    EXPECT_THROW(MandarinPinyinDict::load(scratch / "missing.bin", scratch / "pinyin_phrases.bin"), std::system_error);
    // A two-byte phrases file is below the three-byte minimum, so load fails with LoadError rather
    // than with a file error.
    std::ofstream(scratch / "pinyin_phrases.bin", std::ios::trunc | std::ios::binary) << std::string("\x05\x00", 2);
    EXPECT_THROW(MandarinPinyinDict::load(scratch / "pinyin_single.bin", scratch / "pinyin_phrases.bin"), MandarinPinyinDict::LoadError);
}

}  // namespace
}  // namespace vocalith
