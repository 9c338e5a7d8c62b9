#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The minimal reader of a unigram SentencePiece model file: the pieces and their scores only.
namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0.0f;
    bool operator==(const Piece&) const = default;
};

// The reader's three failures. They carry no text of their own: what() is the generic
// description of an error case, which the constants loader passes on.
class ParseError : public Error {
public:
    enum class Case { invalidData, unexpectedEnd, invalidUtf8 };
    explicit ParseError(Case errorCase);
    Case errorCase() const noexcept { return case_; }
    std::string plainText() const override;

private:
    Case case_;
};

// The pieces of a whole model file in file order; empty data gives none.
std::vector<Piece> parse(std::string_view data);
// One embedded piece message over bytes [start, end).
Piece parsePiece(std::string_view bytes, std::size_t start, std::size_t end);
// One base-128 varint at `offset` (advanced past it), never reading at or beyond `count`.
uint64_t readVarint(std::string_view bytes, std::size_t count, std::size_t& offset);

}  // namespace SentencePieceProto

// Segments text into the highest-scoring sequence of pieces (unigram Viterbi over Unicode
// scalars, after the word-start marking). Immutable; safe to share between threads.
class SentencePieceTokenizer {
public:
    // Parses the model file; throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::string_view modelData);

    // The ids of the text's pieces in text order; never fails.
    std::vector<int32_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    int maxPieceLength() const noexcept { return maxPieceLength_; }

private:
    std::vector<int32_t> viterbiDecode(const std::u32string& marked) const;
    std::vector<int32_t> fallbackEncode(const std::u32string& marked) const;
    // The id of the piece canonically equivalent to the scalars, or -1.
    int32_t lookup(std::u32string_view scalars) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    // Keyed by the NFC form of the piece text, so that lookups compare by canonical equivalence.
    std::unordered_map<std::u32string, int32_t> pieceToId_;
    int maxPieceLength_ = 0;
};

}  // namespace vocalith
