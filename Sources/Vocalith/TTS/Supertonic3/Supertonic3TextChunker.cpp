#include "Vocalith/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Shared/FittingCuts.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Patterns.hpp"

#include <algorithm>
#include <span>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

using Chunks = std::vector<std::string>;
using Supertonic3Patterns::compiled;
using Supertonic3Patterns::Match;
using Supertonic3Patterns::matches;

std::string_view trimmed(std::string_view text) { return StringUtils::trimming(text, StringUtils::isWhiteSpace); }

size_t characterCount(std::string_view text) { return StringUtils::characterCount(text); }

// Whether the text before a sentence mark, with the mark, ends in an abbreviation (each of which
// ends in a point).
bool endsWithAbbreviation(std::string_view before, char mark) {
    if (mark != '.') return false;
    const std::string_view kept = StringUtils::trimming(before, StringUtils::isHorizontalSpace);
    for (std::string_view abbreviation : Supertonic3TextChunker::abbreviations) {
        abbreviation.remove_suffix(1);
        if (kept.ends_with(abbreviation)) return true;
    }
    return false;
}

Chunks splitParagraphs(std::string_view text) {
    static const std::unique_ptr<icu::RegexPattern> separator = compiled(R"(\n\s*\n)");
    Chunks pieces;
    size_t start = 0;
    for (const Match& match : matches(*separator, text)) {
        pieces.emplace_back(text.substr(start, match.start - start));
        start = match.end;
    }
    if (start < text.size()) pieces.emplace_back(text.substr(start));
    return pieces;
}

Chunks splitSentences(std::string_view text) {
    static const std::unique_ptr<icu::RegexPattern> sentenceEnd = compiled(R"(([.!?])\s+)");
    Chunks sentences;
    size_t start = 0;
    for (const Match& match : matches(*sentenceEnd, text)) {
        // The mark is one ASCII byte: the match starts with it.
        if (endsWithAbbreviation(text.substr(start, match.start - start), text[match.start])) continue;
        sentences.emplace_back(text.substr(start, match.end - start));
        start = match.end;
    }
    if (start < text.size()) sentences.emplace_back(text.substr(start));
    if (sentences.empty()) sentences.emplace_back(text);
    return sentences;
}

void emitTrimmed(std::string_view chunk, Chunks& out) {
    const std::string_view kept = trimmed(chunk);
    if (!kept.empty()) out.emplace_back(kept);
}

// The packing every level shares: pieces join the current chunk with `joiner` while it stays
// within `maxLen`; a piece longer than `maxLen` goes to the next level down.
template <typename Deeper>
void pack(const Chunks& pieces, int maxLen, std::string_view joiner, Chunks& out, Deeper deeper) {
    const auto limit = static_cast<size_t>(maxLen);
    std::string current;
    for (const std::string& raw : pieces) {
        const std::string_view piece = trimmed(raw);
        if (piece.empty()) continue;
        const size_t length = characterCount(piece);
        if (length > limit) {
            emitTrimmed(current, out);
            current.clear();
            deeper(piece, out);
        } else if (!current.empty() && characterCount(current) + length + joiner.size() > limit) {
            out.push_back(std::move(current));
            current = piece;
        } else {
            if (!current.empty()) current += joiner;
            current += piece;
        }
    }
    emitTrimmed(current, out);
}

void packWords(std::string_view text, int maxLen, Chunks& out) {
    Chunks words;
    std::string word;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && StringUtils::isWhiteSpace(static_cast<char32_t>(c))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    // A word longer than the limit stays whole: nothing splits inside a word.
    pack(words, maxLen, " ", out, [](std::string_view longWord, Chunks& chunks) { chunks.emplace_back(longWord); });
}

void packCommas(std::string_view text, int maxLen, Chunks& out) {
    Chunks pieces;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    pack(pieces, maxLen, ", ", out, [maxLen](std::string_view piece, Chunks& chunks) { packWords(piece, maxLen, chunks); });
}

void packSentences(std::string_view text, int maxLen, Chunks& out) {
    pack(splitSentences(text), maxLen, " ", out, [maxLen](std::string_view sentence, Chunks& chunks) { packCommas(sentence, maxLen, chunks); });
}

// Where a chunk too long for the model may be cut, best first: after a sentence or clause mark,
// before white space, between user-perceived characters, between code points (the last tier
// with the text's end besides). Byte offsets strictly inside the text (but for that end),
// ascending; every cut of the first three tiers is one of the last.
std::array<std::vector<size_t>, 4> cutsOf(std::string_view text) {
    static const std::u32string marks = U".!?;:,\u3002\uFF01\uFF1F\u3001\uFF0C\uFF1B\uFF1A";
    std::array<std::vector<size_t>, 4> cuts;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const auto start = static_cast<size_t>(i);
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (start > 0) cuts[3].push_back(start);
        if (start > 0 && c >= 0 && StringUtils::isWhiteSpace(static_cast<char32_t>(c))) cuts[1].push_back(start);
        if (i < length && c >= 0 && marks.find(static_cast<char32_t>(c)) != std::u32string::npos) cuts[0].push_back(static_cast<size_t>(i));
    }
    cuts[3].push_back(text.size());
    size_t offset = 0;
    StringUtils::forEachCharacter(text, [&](std::string_view character) {
        if (offset > 0) cuts[2].push_back(offset);
        offset += character.size();
    });
    return cuts;
}

// The cuts of a tier that lie after `begin` and at most at `end`.
std::span<const size_t> cutsBetween(const std::vector<size_t>& tier, size_t begin, size_t end) {
    const auto first = std::upper_bound(tier.begin(), tier.end(), begin);
    return {first, std::upper_bound(first, tier.end(), end)};
}

// How many of the cuts (byte offsets into `text`, past `begin`) end a fitting head from `begin`;
// a longer head never has a shorter tagged form.
size_t fittingCuts(std::string_view text, size_t begin, std::span<const size_t> cuts, const std::function<bool(std::string_view)>& fits) {
    return FittingCuts::count(cuts.size(), [&](size_t index) { return fits(trimmed(text.substr(begin, cuts[index] - begin))); });
}

// Where the piece from `begin` ends: the longest fitting head over code points bounds every
// tier's search, so no probe reads much past the piece, and the best tier with a fitting cut
// wins. Not even one code point fitting, it goes alone, so that the cutting always moves on.
size_t pieceEnd(std::string_view text, size_t begin, const std::array<std::vector<size_t>, 4>& cuts,
                const std::function<bool(std::string_view)>& fits) {
    const std::span<const size_t> codePoints = cutsBetween(cuts[3], begin, text.size());
    const size_t fitting = fittingCuts(text, begin, codePoints, fits);
    if (fitting == 0) return codePoints.front();
    const size_t reach = codePoints[fitting - 1];
    for (size_t tier = 0; tier + 1 < cuts.size() && reach < text.size(); ++tier) {
        const std::span<const size_t> candidates = cutsBetween(cuts[tier], begin, reach);
        if (const size_t count = fittingCuts(text, begin, candidates, fits)) return candidates[count - 1];
    }
    return reach;
}

}  // namespace

Chunks Supertonic3TextChunker::splitUntilFitting(std::string_view chunk, const std::function<bool(std::string_view)>& fits) {
    Chunks pieces;
    const std::string_view text = trimmed(chunk);
    // The cuts are found once: every piece searches those past its start.
    const std::array<std::vector<size_t>, 4> cuts = cutsOf(text);
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = pieceEnd(text, begin, cuts, fits);
        pieces.emplace_back(trimmed(text.substr(begin, end - begin)));
        begin = text.size() - trimmed(text.substr(end)).size();
    }
    return pieces;
}

Chunks Supertonic3TextChunker::chunk(std::string_view text, int maxLen) {
    Chunks chunks;
    const std::string_view whole = trimmed(text);
    if (whole.empty()) return chunks;
    for (const std::string& raw : splitParagraphs(whole)) {
        const std::string_view paragraph = trimmed(raw);
        if (paragraph.empty()) continue;
        if (characterCount(paragraph) > static_cast<size_t>(maxLen)) {
            packSentences(paragraph, maxLen, chunks);
        } else {
            chunks.emplace_back(paragraph);
        }
    }
    return chunks;
}

}  // namespace vocalith
