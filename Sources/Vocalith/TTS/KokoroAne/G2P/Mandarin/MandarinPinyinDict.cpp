/*
 * Parses the single-character and phrase pinyin images into maps and builds the dictionary from
 * them. A bounds-checked RecordReader drives both parsers. `parseSingles` and `parsePhrases` loop
 * until the image is used up: each checks the fixed header bytes before reading them, then reads
 * the readings with a bounds check on each one. Any fault throws LoadError::truncated, labelled
 * with the section and the field. The constructor stores both maps and derives the phrase
 * character counts from the phrase keys.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCharacterText.hpp"

#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>

namespace vocalith {

namespace {

// A forward reader over a file image; every read is checked against the bytes left.
class RecordReader {
public:
    // Holds views only, so the bytes must outlive the reader.
    RecordReader(std::string_view bytes, std::string_view section) : bytes_(bytes), section_(section) {}

    bool atEnd() const noexcept { return position_ >= bytes_.size(); }
    size_t left() const noexcept { return bytes_.size() - position_; }

    // `byte` and `take` do not check bounds themselves; every caller checks `left()` before
    // reading.
    uint8_t byte() { return static_cast<uint8_t>(bytes_[position_++]); }
    // Width is at most 4; for example, width 2 over the bytes 06 00 gives 6.
    uint32_t littleEndian(size_t width) {
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
    std::string_view take(size_t count) {
        const std::string_view taken = bytes_.substr(position_, count);
        position_ += count;
        return taken;
    }

    // `count` readings: each a length byte and that many bytes of UTF-8.
    std::vector<std::string> readings(size_t count) {
        std::vector<std::string> out;
        out.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // A count byte that promises more readings than remain fails here. For example, count
            // 2 followed by one reading ends with the label " pinyin".
            if (atEnd()) fail(" pinyin");
            const size_t length = byte();
            // The length byte is at most 255, and the payload must be fully present; for example,
            // the length 3 needs three bytes such as "ma3".
            if (left() < length) fail(" pinyin payload");
            out.push_back(utf8(take(length), " pinyin utf8"));
        }
        return out;
    }

    std::string utf8(std::string_view text, std::string_view label) const {
        // Bytes that are present but invalid UTF-8 are still reported through the truncated error.
        if (!StringUtils::isValidUtf8(text)) fail(label);
        return std::string(text);
    }

    // The label is appended to the section name, for example "singles pinyin payload", or just
    // "singles" when no label is given.
    [[noreturn]] void fail(std::string_view label = {}) const {
        throw MandarinPinyinDict::LoadError::truncated(std::string(section_) + std::string(label));
    }

private:
    std::string_view bytes_;
    std::string_view section_;
    size_t position_ = 0;
};

}  // namespace

MandarinPinyinDict::LoadError::LoadError(std::string label)
    : Error("Mandarin G2P dict " + label + " is truncated"), label_(std::move(label)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string label) { return LoadError(std::move(label)); }

std::string MandarinPinyinDict::LoadError::plainText() const { return caseWithString("truncated", label_); }

// phraseCharCounts_ is built from phrases_ after the move, which works because phrases_ is
// declared first. The max with the default 1 keeps maxPhraseCharCount_ at 1 or more, also when
// there are no phrases.
MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)), phraseCharCounts_(keyCharacterCounts(phrases_)) {
    if (!phraseCharCounts_.empty()) maxPhraseCharCount_ = std::max(maxPhraseCharCount_, phraseCharCounts_.front());
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL) {
    // The singles file is read and parsed before the phrases file is read.
    Singles singles = parseSingles(FileContents::read(singlesURL));
    Phrases phrases = parsePhrases(FileContents::read(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
    RecordReader reader(bytes, "singles");
    Singles singles;
    while (!reader.atEnd()) {
        // Five bytes are needed: a 4-byte code point plus the count byte. A count of 0 stores an
        // empty reading list.
        if (reader.left() < 5) reader.fail();
        const uint32_t codePoint = reader.littleEndian(4);
        const size_t count = reader.byte();
        // A repeated code point replaces the earlier readings.
        singles.insert_or_assign(codePoint, reader.readings(count));
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
    RecordReader reader(bytes, "phrases");
    Phrases phrases;
    while (!reader.atEnd()) {
        // Three bytes are needed: a 2-byte key length plus the count byte.
        if (reader.left() < 3) reader.fail();
        const size_t keyLength = reader.littleEndian(2);
        // The key and the count byte must both be present; for example, a 6-byte key of two CJK
        // characters needs 7 bytes left.
        if (reader.left() < keyLength + 1) reader.fail(" payload");
        std::string key = reader.utf8(reader.take(keyLength), " utf8");
        const size_t count = reader.byte();
        phrases.insert_or_assign(std::move(key), reader.readings(count));
    }
    return phrases;
}

}  // namespace vocalith
