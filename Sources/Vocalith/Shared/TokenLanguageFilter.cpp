/*
 * Checks whether text lies wholly within a Latin, Cyrillic or Greek code-point set, and re-picks a
 * decoded token from top-K candidates to keep it in a requested script. matchPiece decodes UTF-8
 * in place and sorts a piece into matching, marks-only or outside. filterTopK takes the
 * highest-logit candidate that is not outside, then scores it by softmax over every candidate.
 * Subtracting the maximum logit keeps the exponentials from overflowing.
 */
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

constexpr UChar32 wordBoundaryMark = 0x2581;

struct CodePointRange {
    UChar32 first;
    UChar32 last;
};

// Each script's set: the ASCII space it shares (Latin keeps the ASCII letters, the others do
// not) plus its own blocks.
constexpr CodePointRange latinRanges[] = {
    {0x0020, 0x007F}, {0x00A0, 0x024F}, {0x0300, 0x036F}, {0x1E00, 0x1EFF}};
// The gaps leave out the ASCII letters 0x41–0x5A and 0x61–0x7A but keep ASCII digits and
// punctuation.
constexpr CodePointRange cyrillicRanges[] = {
    {0x0020, 0x0040}, {0x005B, 0x0060}, {0x007B, 0x007F}, {0x0400, 0x04FF}};
constexpr CodePointRange greekRanges[] = {
    {0x0020, 0x0040}, {0x005B, 0x0060}, {0x007B, 0x007F}, {0x0300, 0x03FF}, {0x1F00, 0x1FFF}};

std::span<const CodePointRange> rangesOf(Script script) {
    switch (script) {
    case Script::latin: return latinRanges;
    case Script::cyrillic: return cyrillicRanges;
    case Script::greek: return greekRanges;
    }
    // A Script value not listed gives no ranges, so every scalar lies outside.
    return {};
}

bool inScript(UChar32 scalar, std::span<const CodePointRange> ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [scalar](const CodePointRange& r) { return scalar >= r.first && scalar <= r.last; });
}

enum class PieceMatch { matches, onlyMarks, outside };

// Walks the piece's scalars once, skipping word-start marks, without copying it.
PieceMatch matchPiece(std::string_view piece, Script script, bool skipMarks) {
    const auto ranges = rangesOf(script);
    const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    const auto length = static_cast<int32_t>(piece.size());
    bool sawOther = false;
    for (int32_t i = 0; i < length;) {
        UChar32 scalar;
        // U8_NEXT moves past a malformed sequence and yields a negative scalar, which the next
        // check treats as outside.
        U8_NEXT(bytes, i, length, scalar);
        if (skipMarks && scalar == wordBoundaryMark) continue;
        if (scalar < 0 || !inScript(scalar, ranges)) return PieceMatch::outside;
        sawOther = true;
    }
    // An empty piece, or one of only marks, counts as onlyMarks, which both callers accept.
    return sawOther ? PieceMatch::matches : PieceMatch::onlyMarks;
}

std::optional<std::size_t> bestMatchingIndex(std::span<const int> ids, std::span<const float> logits,
                                             const std::unordered_map<int, std::string>& vocabulary,
                                             Script script) {
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < ids.size(); ++j) {
        const auto piece = vocabulary.find(ids[j]);
        if (piece == vocabulary.end()) continue;
        if (matchPiece(piece->second, script, true) == PieceMatch::outside) continue;
        // Strict comparison keeps the earliest index on ties. Ids missing from the vocabulary are
        // skipped.
        if (!best || logits[j] > logits[*best]) best = j;
    }
    return best;
}

}  // namespace

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    return matchPiece(text, script, false) != PieceMatch::outside;
}

std::optional<TokenLanguageFilter::Choice> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    // Lists of different lengths are cut to the shorter.
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    const auto ids = topKIds.first(n);
    const auto logits = topKLogits.first(n);

    const auto best = bestMatchingIndex(ids, logits, vocabulary, preferredScript);
    if (!best) return std::nullopt;
    // The probability stays 0 when the softmax below cannot be computed.
    const Choice unscored{ids[*best], 0.0f};

    float maximum = -std::numeric_limits<float>::infinity();
    for (const float logit : logits) {
        if (logit > maximum) maximum = logit;
    }
    // A maximum of +infinity, or -infinity when every logit is -infinity or NaN, would make the
    // differences NaN.
    if (!std::isfinite(maximum)) return unscored;

    float sum = 0;
    for (const float logit : logits) sum += std::exp(logit - maximum);
    // Written as !(sum > 0) so that a NaN sum also takes this exit.
    if (!(sum > 0)) return unscored;

    // Example: logits [2, 1, 0] with the best at index 1 give e^-1 / (1 + e^-1 + e^-2) ≈ 0.368 /
    // 1.503 ≈ 0.245.
    const float share = std::exp(logits[*best] - maximum) / sum;
    return Choice{ids[*best], std::clamp(share, 0.0f, 1.0f)};
}

}  // namespace vocalith
