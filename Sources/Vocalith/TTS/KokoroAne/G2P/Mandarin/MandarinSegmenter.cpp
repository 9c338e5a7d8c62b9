/*
 * Cuts a text, given as one string per character, into segments in a single left-to-right pass. At
 * each position it tries, in order: allowed punctuation or an ASCII character, a custom-lexicon
 * word, the longest dictionary phrase, and otherwise adds the character to a pending run of
 * Chinese characters. The run and the ASCII literal are buffered and flushed, literal first,
 * whenever something else is emitted, so segments keep text order. Runs are split by the HMM when
 * one is given and read word by word. Characters with several single readings are recorded as
 * targets pointing at their segment.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinSegmenter.hpp"

#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <algorithm>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

using Segment = MandarinSegmenter::Segment;

// The single-reading table is looked up by this code point. Only the first code point is decoded,
// and a malformed byte sequence yields U+FFFD.
uint32_t firstScalar(const std::string& character) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(character.data());
    int32_t offset = 0;
    UChar32 c;
    U8_NEXT(bytes, offset, static_cast<int32_t>(character.size()), c);
    return c < 0 ? 0xFFFD : static_cast<uint32_t>(c);
}

Segment textSegment(Segment::Kind kind, std::string text) {
    Segment segment;
    segment.kind = kind;
    segment.text = std::move(text);
    segment.charCount = StringUtils::characterCount(segment.text);
    return segment;
}

Segment pinyinSegment(std::vector<std::string> readings, std::string source, size_t hanziCount, Segment::Origin origin) {
    Segment segment;
    segment.kind = Segment::Kind::pinyin;
    segment.origin = origin;
    segment.readings = std::move(readings);
    segment.source = std::move(source);
    segment.hanziCount = hanziCount;
    // charCount equals hanziCount because a pinyin segment stands for exactly its own characters.
    segment.charCount = hanziCount;
    return segment;
}

// One pass over the characters with the state of the cut so far.
class Cutter {
public:
    // chars_ is held by reference, so the vector must outlive the Cutter; segment() builds and
    // runs it in one expression.
    Cutter(const std::vector<std::string>& chars, const MandarinPinyinDict& dict, const MandarinJiebaHmm* jiebaHmm,
           const MandarinCustomLexicon& lexicon)
        : chars_(chars), text_(chars), dict_(dict), jiebaHmm_(jiebaHmm), lexicon_(lexicon) {}

    MandarinSegmenter::Result run() {
        for (size_t i = 0; i < chars_.size();) i = step(i);
        // flushRun itself flushes a pending literal first, so the final order still matches the
        // text.
        flushRun();
        flushLiteral();
        return std::move(result_);
    }

private:
    // Handles the character at i; the position after what it took.
    size_t step(size_t i) {
        const std::string& character = chars_[i];
        const bool punctuation = MandarinBopomofoMap::allowedPunctuation().contains(character);
        // A first byte below 0x80 marks an ASCII character: it ends any run and collects into
        // literal_ until something else is emitted.
        if (punctuation || static_cast<unsigned char>(character.front()) < 0x80) {
            flushRun();
            if (punctuation) {
                flushLiteral();
                result_.segments.push_back(textSegment(Segment::Kind::punctuation, character));
            } else {
                literal_ += character;
            }
            return i + 1;
        }
        // A lexicon word takes priority over any dictionary phrase starting at the same position.
        if (const auto hit = lexicon_.longestMatch(text_, i)) {
            flushRun();
            flushLiteral();
            emitLexiconHit(*hit->tokens, hit->length);
            return i + hit->length;
        }
        if (const size_t length = phraseAt(i)) return i + length;
        // runStart_ is set only when a run begins; later characters just extend its length.
        if (runLength_ == 0) runStart_ = i;
        ++runLength_;
        return i + 1;
    }

    // The longest phrase of two or more characters starting at i, emitted; 0 when there is none.
    // Only the lengths that phrases have are tried.
    size_t phraseAt(size_t i) {
        const size_t remaining = chars_.size() - i;
        for (const size_t length : dict_.phraseCharCounts()) {
            // This returns the first length that matches and stops at the first length below 2, so
            // the longest phrase wins only when phraseCharCounts lists lengths from longest down.
            if (length < 2) break;
            if (length > remaining) continue;
            const std::string_view key = text_.run(i, length);
            const auto phrase = dict_.phrases().find(key);
            if (phrase == dict_.phrases().end()) continue;
            // The pending run and literal go out before the phrase to keep text order.
            flushRun();
            flushLiteral();
            result_.segments.push_back(pinyinSegment(phrase->second, std::string(key), length, Segment::Origin::phrase));
            return length;
        }
        return 0;
    }

    void flushLiteral() {
        if (literal_.empty()) return;
        result_.segments.push_back(textSegment(Segment::Kind::literal, std::move(literal_)));
        // clear() after the move leaves literal_ empty whatever state the move left it in.
        literal_.clear();
    }

    void flushRun() {
        if (runLength_ == 0) return;
        // A literal can only have been gathered before the run began, since ASCII input flushes
        // the run first, so it precedes the run in the text.
        flushLiteral();
        const std::vector<std::string> run(chars_.begin() + static_cast<std::ptrdiff_t>(runStart_),
                                           chars_.begin() + static_cast<std::ptrdiff_t>(runStart_ + runLength_));
        // Without an HMM each character is its own word, e.g. a run of 3 gives lengths {1, 1, 1}.
        // emitWord indexes run up to offset + length, so the lengths must not sum past run.size().
        const std::vector<size_t> words = jiebaHmm_ ? jiebaHmm_->wordLengths(run) : std::vector<size_t>(run.size(), 1);
        size_t offset = 0;
        for (const size_t length : words) {
            emitWord(run, offset, length);
            offset += length;
        }
        // The reset comes after the words are emitted because emitWord reads runStart_ to compute
        // target positions.
        runLength_ = 0;
    }

    // A word of the run: one phrase segment when the dictionary has it, else its characters.
    void emitWord(const std::vector<std::string>& run, size_t offset, size_t length) {
        // A one-character word, or one the dictionary lacks, falls through to reading character by
        // character.
        if (length >= 2) {
            std::string word;
            for (size_t c = offset; c < offset + length; ++c) word += run[c];
            const auto phrase = dict_.phrases().find(word);
            if (phrase != dict_.phrases().end()) {
                result_.segments.push_back(pinyinSegment(phrase->second, std::move(word), length, Segment::Origin::phrase));
                return;
            }
        }
        for (size_t c = offset; c < offset + length; ++c) {
            const auto single = dict_.singles().find(firstScalar(run[c]));
            // A character with no entry, or with an empty reading list, passes through unchanged
            // as a literal.
            if (single == dict_.singles().end() || single->second.empty()) {
                result_.segments.push_back(textSegment(Segment::Kind::literal, run[c]));
                continue;
            }
            // segments.size() before the push is the index of the segment pushed next, and
            // runStart_ + c is the character's position in chars_. Only the first reading is
            // stored, so the target marks it as undecided.
            if (single->second.size() > 1) result_.targets.push_back({result_.segments.size(), runStart_ + c});
            result_.segments.push_back(pinyinSegment({single->second.front()}, run[c], 1, Segment::Origin::single));
        }
    }

    // Consecutive syllables become one segment, consecutive raw symbols one literal; the first
    // carries the word's `length` in characters.
    void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, size_t length) {
        Segment group;
        // Only the first emitted group keeps charCount = length; each group after emit() starts
        // from a fresh Segment with 0.
        group.charCount = length;
        const auto emit = [&] {
            // Empty groups are dropped. This also swallows the switch away from the default
            // literal kind when the first token is a syllable, so charCount stays on the first
            // real group. E.g. tokens syllable, syllable, symbol for a 3-character word give a
            // syllables segment of two with charCount 3, then a literal with charCount 0.
            if (group.syllables.empty() && group.text.empty()) return;
            result_.segments.push_back(std::move(group));
            group = Segment();
        };
        for (const MandarinCustomLexicon::Token& token : tokens) {
            const bool syllable = token.kind() == MandarinCustomLexicon::Token::Kind::syllable;
            const Segment::Kind kind = syllable ? Segment::Kind::syllables : Segment::Kind::literal;
            if (group.kind != kind) emit();
            group.kind = kind;
            group.origin = Segment::Origin::lexicon;
            if (syllable) group.syllables.push_back(token.syllableValue());
            else group.text += token.symbols();
        }
        emit();
    }

    const std::vector<std::string>& chars_;
    // Built from the same characters; it serves the lexicon match and the phrase keys.
    const MandarinCharacterText text_;
    const MandarinPinyinDict& dict_;
    const MandarinJiebaHmm* jiebaHmm_;
    const MandarinCustomLexicon& lexicon_;
    MandarinSegmenter::Result result_;
    std::string literal_;
    // runStart_ and runLength_ give the pending run's range in chars_; a length of 0 means no run.
    size_t runStart_ = 0;
    size_t runLength_ = 0;
};

}  // namespace

MandarinSegmenter::Result MandarinSegmenter::segment(const std::vector<std::string>& chars, const MandarinPinyinDict& dict,
                                                     const MandarinJiebaHmm* jiebaHmm, const MandarinCustomLexicon& lexicon) {
    return Cutter(chars, dict, jiebaHmm, lexicon).run();
}

}  // namespace vocalith
