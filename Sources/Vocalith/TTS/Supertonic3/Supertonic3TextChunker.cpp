#include "Vocalith/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Patterns.hpp"

#include <optional>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

using Chunks = std::vector<std::string>;
using Supertonic3Patterns::compiled;
using Supertonic3Patterns::Match;
using Supertonic3Patterns::matches;

std::string_view trimmed(std::string_view text) { return StringUtils::trimming(text, StringUtils::isWhiteSpace); }

size_t characterCount(std::string_view text) { return StringUtils::characterCount(text); }

bool endsWithAbbreviation(std::string_view text) {
    for (const std::string_view abbreviation : Supertonic3TextChunker::abbreviations) {
        if (text.ends_with(abbreviation)) return true;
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
        const std::string before =
            std::string(StringUtils::trimming(text.substr(start, match.start - start), StringUtils::isHorizontalSpace)) + text[match.start];
        if (endsWithAbbreviation(before)) continue;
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
// before white space, between user-perceived characters, between code points. Byte offsets
// strictly inside the text, ascending.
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
    size_t offset = 0;
    for (const std::string& character : StringUtils::characters(text)) {
        if (offset > 0) cuts[2].push_back(offset);
        offset += character.size();
    }
    return cuts;
}

// The last cut whose head fits: a longer head never has a shorter tagged form, so the search
// gallops from the start (costing about the fitting head's length, however long the text) and
// then bisects.
std::optional<size_t> longestFittingCut(std::string_view text, const std::vector<size_t>& cuts, const std::function<bool(std::string_view)>& fits) {
    const auto fitsAt = [&](size_t index) { return fits(trimmed(text.substr(0, cuts[index]))); };
    size_t low = 0, high = cuts.size();
    for (size_t probe = 0, stride = 1; probe < cuts.size(); probe += stride, stride *= 2) {
        if (!fitsAt(probe)) {
            high = probe;
            break;
        }
        low = probe + 1;
    }
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (fitsAt(middle)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return std::nullopt;
    return cuts[low - 1];
}

}  // namespace

Chunks Supertonic3TextChunker::splitUntilFitting(std::string_view chunk, const std::function<bool(std::string_view)>& fits) {
    Chunks pieces;
    std::string_view rest = trimmed(chunk);
    while (!rest.empty()) {
        if (fits(rest)) {
            pieces.emplace_back(rest);
            break;
        }
        const std::array<std::vector<size_t>, 4> cuts = cutsOf(rest);
        std::optional<size_t> cut;
        for (const std::vector<size_t>& tier : cuts) {
            if ((cut = longestFittingCut(rest, tier, fits))) break;
        }
        // Not even one code point fits: it goes alone, so that the loop always moves on.
        const size_t at = cut.value_or(cuts[3].empty() ? rest.size() : cuts[3].front());
        pieces.emplace_back(trimmed(rest.substr(0, at)));
        rest = trimmed(rest.substr(at));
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
