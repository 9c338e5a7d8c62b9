/*
 * Reads the piece list out of a protobuf-encoded SentencePiece model and tokenizes text with it.
 * parse walks the top-level fields, hands each field-1 message to parsePiece, and skips any other
 * field by its wire type. Every read is bounded by an end offset and throws ParseError on overrun
 * or malformed bytes. The tokenizer keys each piece by its NFC form, marks word starts, then picks
 * the segmentation with the highest total score by dynamic programming, falling back to
 * single-character pieces when nothing covers the text.
 */
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <unicode/utf8.h>

namespace vocalith {

namespace SentencePieceProto {

namespace {

using Case = ParseError::Case;

// Indexed by the Case value, so this order must follow the enum's.
constexpr std::string_view caseNames[] = {"invalidData", "unexpectedEnd", "invalidUtf8"};

struct Field {
    uint64_t number = 0;
    uint64_t wireType = 0;
};

Field readTag(std::string_view bytes, std::size_t end, std::size_t& offset) {
    const uint64_t tag = readVarint(bytes, end, offset);
    // The low three bits of a tag are the wire type and the rest are the field number: tag 10 is
    // field 1, type 2.
    return {tag >> 3, tag & 7};
}

// The range [offset, offset + length) of a length-delimited field ending by `end`; a length
// beyond a signed 64-bit count or past `end` is a truncated field.
std::string_view lengthDelimited(std::string_view bytes, std::size_t end, std::size_t& offset) {
    const uint64_t length = readVarint(bytes, end, offset);
    if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || length > end - offset) throw ParseError(Case::unexpectedEnd);
    const std::string_view field = bytes.substr(offset, static_cast<std::size_t>(length));
    offset += static_cast<std::size_t>(length);
    return field;
}

void skip(std::string_view bytes, std::size_t end, std::size_t& offset, uint64_t wireType) {
    switch (wireType) {
    case 0: readVarint(bytes, end, offset); return;
    case 1:
    case 5: {
        // Type 1 is a fixed 8-byte value and type 5 a fixed 4-byte one. Group types and unknown
        // types reach the default and are rejected.
        const std::size_t width = wireType == 1 ? 8 : 4;
        if (width > end - offset) throw ParseError(Case::unexpectedEnd);
        offset += width;
        return;
    }
    case 2: lengthDelimited(bytes, end, offset); return;
    default: throw ParseError(Case::invalidData);
    }
}

bool validUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT sets c negative on an ill-formed sequence and still advances i, so the loop
        // always ends.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

ParseError::ParseError(Case errorCase)
    : Error("The operation couldn\u2019t be completed. (SentencePieceProto.ParseError error " +
            std::to_string(static_cast<int>(errorCase)) + ".)"),
      case_(errorCase) {}

std::string ParseError::plainText() const { return std::string(caseNames[static_cast<int>(case_)]); }

uint64_t readVarint(std::string_view bytes, std::size_t count, std::size_t& offset) {
    uint64_t value = 0;
    // Seven payload bits per byte, at most ten bytes: 0xAC 0x02 gives 0x2C | (2 << 7) = 300. Of a
    // tenth byte, only bit 0 counts, as bit 63, and a continuation bit there is invalid.
    for (int group = 0; group < 10; ++group) {
        if (offset >= count) throw ParseError(Case::unexpectedEnd);
        const auto byte = static_cast<uint8_t>(bytes[offset++]);
        if (group == 9) {
            if (byte & 0x80) throw ParseError(Case::invalidData);
            return value | (static_cast<uint64_t>(byte & 1) << 63);
        }
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * group);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

Piece parsePiece(std::string_view bytes, std::size_t start, std::size_t end) {
    Piece piece;
    std::size_t offset = start;
    while (offset < end) {
        const Field field = readTag(bytes, end, offset);
        // Field 1 is the piece text and field 2 its float score. A repeated field overwrites the
        // earlier value, and any other field is skipped.
        if (field.number == 1 && field.wireType == 2) {
            const std::string_view text = lengthDelimited(bytes, end, offset);
            if (!validUtf8(text)) throw ParseError(Case::invalidUtf8);
            piece.piece = std::string(text);
        } else if (field.number == 2 && field.wireType == 5) {
            if (end - offset < 4) throw ParseError(Case::unexpectedEnd);
            uint32_t bits = 0;
            // Builds the little-endian float from its highest byte down: bytes 00 00 80 3F give
            // bits 0x3F800000, which is 1.0.
            for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<uint8_t>(bytes[offset + static_cast<std::size_t>(k)]);
            piece.score = std::bit_cast<float>(bits);
            offset += 4;
        } else {
            skip(bytes, end, offset, field.wireType);
        }
    }
    return piece;
}

std::vector<Piece> parse(std::string_view data) {
    std::vector<Piece> pieces;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const Field field = readTag(data, data.size(), offset);
        if (field.number == 1 && field.wireType == 2) {
            const std::string_view message = lengthDelimited(data, data.size(), offset);
            // lengthDelimited has already moved offset past the message, so the message starts at
            // offset minus its size.
            pieces.push_back(parsePiece(data, offset - message.size(), offset));
        } else {
            skip(data, data.size(), offset, field.wireType);
        }
    }
    return pieces;
}

}  // namespace SentencePieceProto

namespace {

// Stands for a word start in piece texts; encode puts it before the text and in place of each
// space.
constexpr char32_t wordStart = U'\u2581';

bool isAscii(std::u32string_view scalars) {
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0x80; });
}

std::u32string canonical(std::u32string_view scalars) {
    // ASCII text is already in NFC, so it skips the round trip through UTF-8.
    if (isAscii(scalars)) return std::u32string(scalars);
    return VocabularyText::scalars(VocabularyText::nfc(VocabularyText::utf8(scalars)));
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) : pieces_(SentencePieceProto::parse(modelData)) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::u32string scalars = VocabularyText::scalars(pieces_[i].piece);
        // When two pieces share an NFC form, the later id wins. The longest raw piece, in scalars,
        // bounds the Viterbi window.
        pieceToId_[canonical(scalars)] = static_cast<int32_t>(i);
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(scalars.size()));
    }
}

int32_t SentencePieceTokenizer::lookup(std::u32string_view scalars) const {
    const auto found = pieceToId_.find(canonical(scalars));
    return found == pieceToId_.end() ? -1 : found->second;
}

std::vector<int32_t> SentencePieceTokenizer::encode(std::string_view text) const {
    // Empty text gives no ids rather than a lone marker.
    if (text.empty()) return {};
    std::u32string marked(1, wordStart);
    // "a b" becomes U+2581 a U+2581 b, so a leading marker is always present.
    for (const char32_t c : VocabularyText::scalars(text)) marked.push_back(c == U' ' ? wordStart : c);
    std::vector<int32_t> ids = viterbiDecode(marked);
    // The fallback keeps only characters that are pieces themselves and drops the rest, so its
    // result can be empty.
    return ids.empty() ? fallbackEncode(marked) : ids;
}

std::vector<int32_t> SentencePieceTokenizer::viterbiDecode(const std::u32string& marked) const {
    const std::size_t n = marked.size();
    constexpr float unreached = -std::numeric_limits<float>::infinity();
    // best[k] is the highest score of any segmentation of the first k scalars; back[k] holds that
    // segmentation's last piece id and its start.
    std::vector<float> best(n + 1, unreached);
    std::vector<std::pair<int32_t, std::size_t>> back(n + 1, {0, 0});
    best[0] = 0.0f;
    const std::u32string_view all(marked);
    for (std::size_t k = 0; k < n; ++k) {
        // A position that no segmentation reaches cannot start a piece.
        if (!(best[k] > unreached)) continue;
        const std::size_t longest = std::min(static_cast<std::size_t>(maxPieceLength_), n - k);
        for (std::size_t l = 1; l <= longest; ++l) {
            const int32_t id = lookup(all.substr(k, l));
            if (id < 0) continue;
            const float score = pieces_[static_cast<std::size_t>(id)].score + best[k];
            // Strict comparison keeps the candidate found first on a tie, which is the one whose
            // last piece starts earliest.
            if (best[k + l] < score) {
                best[k + l] = score;
                back[k + l] = {id, k};
            }
        }
    }
    // Empty when no sequence of pieces covers the whole text; encode then falls back.
    if (!(best[n] > unreached)) return {};
    std::vector<int32_t> ids;
    // Follows the stored starts back from the end. Each step moves back at least one scalar, so
    // the walk reaches 0.
    for (std::size_t position = n; position > 0; position = back[position].second) ids.push_back(back[position].first);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int32_t> SentencePieceTokenizer::fallbackEncode(const std::u32string& marked) const {
    std::vector<int32_t> ids;
    for (std::size_t k = 0; k < marked.size(); ++k) {
        const int32_t id = lookup(std::u32string_view(marked).substr(k, 1));
        if (id >= 0) ids.push_back(id);
    }
    return ids;
}

}  // namespace vocalith
