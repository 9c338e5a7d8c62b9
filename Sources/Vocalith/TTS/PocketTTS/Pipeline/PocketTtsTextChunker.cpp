/*
 * Prepares text for synthesis by cutting it into chunks that fit a token budget and normalizing
 * each chunk. chunkTextWithMetadata trims the text and folds its quotes, and returns it whole when
 * it fits. Otherwise it splits the text into sentences, breaks any oversized sentence at clause
 * marks, then at spaces, then inside words, and greedily rejoins neighbouring pieces that share a
 * mid-sentence flag while the joined text still fits. normalizeText then shapes one chunk for the
 * tokenizer and chooses how many frames to generate after EOS. Every budget is in tokens from the
 * SentencePiece tokenizer, and joined text is re-encoded each time because token counts do not
 * simply add up.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/Shared/FittingCuts.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vocalith::PocketTtsSynthesizer {

namespace {

bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
    // This adds U+000A through U+000D, NEL, and the line and paragraph separators to spaces and
    // tabs; it is used for trimming the whole input.
    return isSpaceOrTab(c) || (c >= U'\n' && c <= U'\r') || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The class `\s` of the platform's regular expressions: [\t\n\f\r\p{Z}].
bool isRegexSpace(char32_t c) {
    // Unlike isWhitespaceOrNewline, this includes U+2028 and U+2029 through the Z categories but
    // excludes vertical tab and NEL.
    return c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

// Returns the first code point of a character, or 0 for an empty one.
char32_t firstScalar(std::string_view character) {
    const std::u32string scalars = VocabularyText::scalars(character);
    return scalars.empty() ? 0 : scalars.front();
}

bool isNumeric(std::string_view character) {
    // Any Numeric_Type other than None counts, so fractions such as "½" count as numeric along
    // with digits.
    return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(character)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isTerminator(std::string_view character) { return character == "." || character == "!" || character == "?"; }
bool isClauseMark(std::string_view character) { return character == "," || character == ";" || character == ":"; }

std::string trimSpaces(std::string_view text) { return VocabularyText::trimmed(text, isSpaceOrTab); }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // matched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

std::string foldQuotes(std::string text, PocketTtsLanguage language) {
    replaceAll(text, "\u2018", "'");
    replaceAll(text, "\u2019", "'");
    replaceAll(text, "\u201C", "\"");
    replaceAll(text, "\u201D", "\"");
    // Only French also folds guillemets to straight quotes and the no-break and narrow no-break
    // spaces to plain spaces.
    if (language == PocketTtsLanguage::french24L) {
        replaceAll(text, "\u00AB", "\"");
        replaceAll(text, "\u00BB", "\"");
        replaceAll(text, "\u00A0", " ");
        replaceAll(text, "\u202F", " ");
    }
    return text;
}

// Splits on U+0020 only and drops empty pieces: "a  b " gives ["a", "b"]. When no space is left,
// find returns npos and min clamps it to the end, so the last piece is still taken.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

int tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    // Empty text counts as zero tokens without calling the tokenizer.
    return text.empty() ? 0 : static_cast<int>(tokenizer.encode(text).size());
}

// The word before the buffer's final ".": the buffer (which starts with no blank) less that
// point, split on spaces, the last piece. Only the buffer's end is read: a word long enough to
// make that costly is no abbreviation or initial and ends the sentence, emptying the buffer.
std::string_view wordBeforePoint(std::string_view buffer) {
    // Traces: "Dr." gives head "Dr", which has no space, so the result is "Dr"; "Hello Mr." gives
    // "Mr". The buffer must not be empty, since its final "." is dropped first.
    const std::string_view head = buffer.substr(0, buffer.size() - 1);
    const std::size_t last = head.find_last_not_of(' ');
    if (last == std::string_view::npos) return {};
    const std::size_t space = head.find_last_of(' ', last);
    if (space != std::string_view::npos) return head.substr(space + 1, last - space);
    return StringUtils::trimming(head.substr(0, last + 1), isSpaceOrTab);
}

// A "." that ends an abbreviation or an initial, or sits before a digit, does not end a sentence.
bool suppressesCut(std::string_view buffer, const std::vector<std::string>& characters, std::size_t index,
                   const std::set<std::string>& known) {
    // The checks run in order: a digit right after the point ("3.5"), a known abbreviation
    // compared in lower case, and a single uppercase letter, as in "J. Smith".
    if (index + 1 < characters.size() && isNumeric(characters[index + 1])) return true;
    const std::string_view last = wordBeforePoint(buffer);
    if (known.contains(VocabularyText::lowercased(last))) return true;
    const std::vector<std::string> letters = StringUtils::characters(last);
    return letters.size() == 1 && u_isUUppercase(static_cast<UChar32>(firstScalar(letters.front())));
}

std::string capitalizedFirstLetter(const std::string& text) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    // Text that does not start with an alphabetic character is returned unchanged.
    if (characters.empty() || !u_hasBinaryProperty(static_cast<UChar32>(firstScalar(characters.front())), UCHAR_ALPHABETIC)) return text;
    const icu::UnicodeString first = icu::UnicodeString::fromUTF8(characters.front());
    std::string upper;
    // Root-locale full upper-casing can lengthen the first character, so "ß" becomes "SS".
    icu::UnicodeString(first).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper + text.substr(characters.front().size());
}

// Each run of regex whitespace becomes one space, including runs at either end: "a\t\n b" gives "a
// b".
std::string collapsedWhitespace(std::string_view text) {
    std::u32string out;
    bool inRun = false;
    for (const char32_t c : VocabularyText::scalars(text)) {
        if (isRegexSpace(c)) {
            if (!inRun) out.push_back(U' ');
            inRun = true;
        } else {
            out.push_back(c);
            inRun = false;
        }
    }
    return VocabularyText::utf8(out);
}

std::string lastCharacter(const std::string& text) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    return characters.empty() ? std::string() : characters.back();
}

}  // namespace

// Trims whitespace and newlines from both ends; the inside of the text is left untouched.
std::string trimmedOfWhitespace(std::string_view text) { return VocabularyText::trimmed(text, isWhitespaceOrNewline); }

const std::set<std::string>& abbreviations() {
    // The entries are lower case with no point, to match the lowercased word before a ".".
    static const std::set<std::string> words{"dr",  "mr",  "mrs", "ms",   "prof", "sr",     "jr",  "st",  "vs",  "etc", "inc", "ltd",
                                             "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
                                             "cpl", "pvt", "capt", "lt",  "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    return words;
}

const std::set<std::string>& frenchAbbreviations() {
    static const std::set<std::string> words{"m",   "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",  "prs", "me",
                                             "mes", "st",  "ste", "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb", "p",
                                             "pp",  "vol", "chap", "tome", "fig", "av",    "bd",   "bld",   "rte", "no",  "nos"};
    return words;
}

// For example, "Dr. Smith arrived. He left!" gives ["Dr. Smith arrived.", "He left!"]. The point
// after "Dr" is suppressed, the one after "arrived" cuts, and the blank before "He" is skipped.
// Text after the last terminator becomes a final sentence through the closing emit.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    // The French list replaces the English one; it does not extend it.
    const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::vector<std::string> sentences;
    std::string buffer;
    const auto emit = [&] {
        std::string sentence = trimSpaces(buffer);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        // Blanks that start a sentence are trimmed from it anyway.
        if (buffer.empty() && trimSpaces(characters[i]).empty()) continue;
        buffer += characters[i];
        if (!isTerminator(characters[i])) continue;
        if (characters[i] == "." && suppressesCut(buffer, characters, i, known)) continue;
        emit();
    }
    emit();
    return sentences;
}

// Cuts after each comma, semicolon or colon, keeping the mark, except a comma between two numeric
// characters. For example, "Yes, 1,000 items; done" gives ["Yes,", "1,000 items;", "done"].
std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::vector<std::string> clauses;
    std::string buffer;
    const auto emit = [&] {
        std::string clause = trimSpaces(buffer);
        if (!clause.empty()) clauses.push_back(std::move(clause));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        buffer += characters[i];
        if (!isClauseMark(characters[i])) continue;
        const bool numberComma = characters[i] == "," && i > 0 && i + 1 < characters.size() && isNumeric(characters[i - 1]) &&
                                 isNumeric(characters[i + 1]);
        if (!numberComma) emit();
    }
    emit();
    return clauses;
}

// ends holds the byte end of each character, so pieces are cut on character boundaries and
// together rebuild the word. For each index, the predicate tests whether the characters from
// `first` through that index fit the budget, and FittingCuts::count reports how many of them are
// taken.
std::vector<std::string> splitAtBudget(std::string_view word, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    std::vector<size_t> ends;
    size_t offset = 0;
    StringUtils::forEachCharacter(word, [&](std::string_view character) { ends.push_back(offset += character.size()); });
    std::vector<std::string> pieces;
    for (size_t first = 0; first < ends.size();) {
        const size_t begin = first == 0 ? 0 : ends[first - 1];
        const size_t fitting = FittingCuts::count(ends.size() - first, [&](size_t index) {
            return tokenCount(tokenizer, word.substr(begin, ends[first + index] - begin)) <= maxTokens;
        });
        // A character that alone passes the budget goes alone, so that the cutting moves on.
        const size_t taken = std::max<size_t>(fitting, 1);
        pieces.emplace_back(word.substr(begin, ends[first + taken - 1] - begin));
        first += taken;
    }
    return pieces;
}

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    const std::vector<std::string> all = words(text);
    // Text with no words, or a single word within budget, comes back unchanged as one chunk.
    if (all.empty() || (all.size() == 1 && tokenCount(tokenizer, all.front()) <= maxTokens)) return {std::string(text)};
    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> current;
    for (const std::string& word : all) {
        // A word over the budget is cut into chunks of its own, none of which joins a neighbour.
        if (tokenCount(tokenizer, word) > maxTokens) {
            if (!current.empty()) chunks.push_back(std::move(current));
            current.clear();
            for (std::string& piece : splitAtBudget(word, tokenizer, maxTokens)) chunks.push_back({std::move(piece)});
            continue;
        }
        std::vector<std::string> candidate = current;
        candidate.push_back(word);
        // The `!current.empty()` test means a first word always starts a chunk; it is already
        // known to fit on its own.
        if (tokenCount(tokenizer, joined(candidate)) > maxTokens && !current.empty()) {
            chunks.push_back(std::move(current));
            current = {word};
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    // A lone last word takes the previous chunk's last word along.
    if (chunks.size() > 1 && chunks.back().size() == 1 && chunks[chunks.size() - 2].size() >= 2) {
        auto& before = chunks[chunks.size() - 2];
        chunks.back().insert(chunks.back().begin(), before.back());
        before.pop_back();
    }
    std::vector<std::string> out;
    for (const auto& chunk : chunks) out.push_back(joined(chunk));
    return out;
}

// Clauses are joined with spaces while the result fits. A clause that alone passes the budget is
// split at word boundaries and its pieces never join a neighbour. A sentence that yields no
// clauses comes back whole.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    std::vector<std::string> parts;
    std::string buffer;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        const std::string candidate = buffer.empty() ? clause : buffer + " " + clause;
        if (tokenCount(tokenizer, candidate) <= maxTokens) {
            buffer = candidate;
            continue;
        }
        if (!buffer.empty()) parts.push_back(buffer);
        if (tokenCount(tokenizer, clause) > maxTokens) {
            for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) parts.push_back(std::move(piece));
            buffer.clear();
        } else {
            buffer = clause;
        }
    }
    if (!buffer.empty()) parts.push_back(buffer);
    if (parts.empty()) parts.emplace_back(sentence);
    return parts;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
                                             PocketTtsLanguage language) {
    const std::string cleaned = foldQuotes(trimmedOfWhitespace(text), language);
    // Text that fits, including empty text, becomes one chunk starting a sentence.
    if (tokenCount(tokenizer, cleaned) <= maxTokens) return {{cleaned, false}};
    std::vector<TextChunk> pieces;
    for (const std::string& sentence : splitSentences(cleaned, language)) {
        if (tokenCount(tokenizer, sentence) <= maxTokens) {
            pieces.push_back({sentence, false});
            continue;
        }
        const std::vector<std::string> parts = splitOversizedSentence(sentence, tokenizer, maxTokens);
        // The first part of an oversized sentence is flagged as starting a sentence and the later
        // parts as mid-sentence. normalizeText then adds a point and a capital only to the first
        // part.
        for (std::size_t k = 0; k < parts.size(); ++k) pieces.push_back({parts[k], k > 0});
    }
    if (pieces.empty()) return {{cleaned, false}};
    std::vector<TextChunk> chunks;
    TextChunk current = pieces.front();
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const std::string joinedText = current.text + " " + pieces[k].text;
        // Only pieces with the same flag merge: whole sentences merge with each other and
        // continuations with each other. A continuation never absorbs the start of the next
        // sentence.
        if (pieces[k].isMidSentence == current.isMidSentence && tokenCount(tokenizer, joinedText) <= maxTokens) {
            current.text = joinedText;
        } else {
            chunks.push_back(std::move(current));
            current = pieces[k];
        }
    }
    chunks.push_back(std::move(current));
    return chunks;
}

// For a chunk that starts a sentence, trailing commas, semicolons and colons are dropped, the
// first letter is capitalized, and "." is added unless the text already ends in ".", "!" or "?".
// So "hello," becomes "Hello.". Mid-sentence chunks keep their case and punctuation.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    std::string normalized = collapsedWhitespace(foldQuotes(trimmedOfWhitespace(text), language));
    if (!isMidSentence) {
        while (!normalized.empty() && isClauseMark(std::string_view(&normalized.back(), 1))) normalized.pop_back();
        normalized = capitalizedFirstLetter(trimSpaces(normalized));
        if (!normalized.empty() && !isTerminator(lastCharacter(normalized))) normalized += ".";
    }
    // A sentence-start chunk with fewer words than the threshold gets eight leading spaces and the
    // short-text frame count. Every other chunk gets the long-text extra frames.
    if (!isMidSentence && static_cast<int>(words(normalized).size()) < PocketTtsConstants::shortTextWordThreshold)
        return {std::string(8, ' ') + normalized, PocketTtsConstants::shortTextPadFrames};
    return {normalized, PocketTtsConstants::longTextExtraFrames};
}

}  // namespace vocalith::PocketTtsSynthesizer
