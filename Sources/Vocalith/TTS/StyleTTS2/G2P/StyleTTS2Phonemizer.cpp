/*
 * Turns English text into the StyleTTS2 IPA string and its token ids. phonemize splits the trimmed
 * text into words and keeps punctuation words as they are. Each other word is looked up in the
 * case-sensitive map, then the lower-case map, then sent to the fallback G2P, and keeps its own
 * spelling when all of these fail. Lexicon and fallback tokens are concatenated with their
 * one-letter diphthongs expanded, and the pieces are joined by single spaces. encode hands that
 * string to StyleTTS2TextCleaner with a leading pad id.
 */
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2Phonemizer.hpp"

#include "Base/Error.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <array>
#include <unicode/uchar.h>

namespace vocalith {

namespace {

// A lexicon letter and the IPA string it stands for, matched against whole scalars.
struct Shorthand {
    char32_t letter;
    std::string_view expansion;
};

// The lexicon's one-letter diphthongs.
constexpr std::array<Shorthand, 5> lexiconShorthand = {{
    {U'A', "e\u026A"}, {U'I', "a\u026A"}, {U'O', "o\u028A"}, {U'W', "a\u028A"}, {U'Y', "\u0254\u026A"},
}};

// Limits how much of the input the phonemizationFailed message quotes.
constexpr size_t quotedInputCharacters = 40;

// True only when every character of the word is one of the cleaner's punctuation marks.
bool isPunctuationWord(const std::string& word) {
    static const std::vector<std::string> marks = StringUtils::characters(StyleTTS2TextCleaner::punctuation);
    for (const std::string& character : StringUtils::characters(word)) {
        if (std::find(marks.begin(), marks.end(), character) == marks.end()) return false;
    }
    return true;
}

// Keeps letters, combining marks, decimal digits and the apostrophe, so "Don't!" keys as "don't".
bool keptInKey(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    const uint32_t mask = U_GET_GC_MASK(scalar);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || c == U'\'';
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& token : tokens) out += token;
    return out;
}

// Counts whole characters from StringUtils::characters, so the quote never cuts a multi-byte
// character.
std::string leadingCharacters(std::string_view text, size_t count) {
    std::string out;
    const std::vector<std::string> characters = StringUtils::characters(text);
    for (size_t i = 0; i < std::min(count, characters.size()); ++i) out += characters[i];
    return out;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, Fallback fallback)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      fallback_(fallback ? std::move(fallback) : Fallback([](const std::string& word) { return G2PModel::shared().phonemize(word); })) {}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (const std::string& character : StringUtils::characters(text)) {
        // Only the character's first scalar decides whether it is white space.
        if (StringUtils::isWhiteSpace(VocabularyText::scalars(character).front())) {
            flush();
        } else if (KokoroAneEnglishPhonemizer::isLetterOrNumber(character) || character == "'" || character == "-") {
            word += character;
        } else {
            // Any other character ends the current word and becomes a word of its own; for
            // example, "hi," gives "hi" and ",".
            flush();
            words.push_back(character);
        }
    }
    flush();
    return words;
}

std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    std::u32string kept;
    for (const char32_t c : VocabularyText::scalars(VocabularyText::lowercased(word))) {
        if (keptInKey(c)) kept.push_back(c);
    }
    return VocabularyText::utf8(kept);
}

std::string StyleTTS2Phonemizer::expandLexiconShorthand(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size() * 2);
    for (const char32_t c : VocabularyText::scalars(phonemes)) {
        const auto found = std::find_if(lexiconShorthand.begin(), lexiconShorthand.end(), [c](const Shorthand& s) { return s.letter == c; });
        if (found != lexiconShorthand.end()) {
            out += found->expansion;
        } else {
            VocabularyText::appendUtf8(out, c);
        }
    }
    return out;
}

// Tries the exact spelling in the case-sensitive map, then the normalized key in the
// case-sensitive map, then the key in the lower-case map. A word whose key is empty after
// filtering has no entry. The pointer refers into this phonemizer's maps.
const std::vector<std::string>* StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (const auto found = caseSensitiveWordToPhonemes_.find(word); found != caseSensitiveWordToPhonemes_.end()) return &found->second;
    const std::string key = normalizeKey(word);
    if (key.empty()) return nullptr;
    if (const auto found = caseSensitiveWordToPhonemes_.find(key); found != caseSensitiveWordToPhonemes_.end()) return &found->second;
    if (const auto found = wordToPhonemes_.find(key); found != wordToPhonemes_.end()) return &found->second;
    return nullptr;
}

std::optional<std::string> StyleTTS2Phonemizer::fromFallback(const std::string& word) const {
    try {
        const std::optional<std::vector<std::string>> tokens = fallback_(word);
        // An absent or empty token list is handled like a thrown error: both return nullopt, and
        // the caller keeps the spelling.
        if (tokens && !tokens->empty()) return expandLexiconShorthand(joined(*tokens));
        logger_.notice("G2P returned nil for '" + word + "'; passing graphemes");
    } catch (const std::exception& error) {
        logger_.warning("G2P failed for '" + word + "': " + Error::plainTextOf(error) + "; passing graphemes");
    }
    return std::nullopt;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string_view trimmed = StringUtils::trimming(text, StringUtils::isWhiteSpace);
    if (trimmed.empty()) return "";
    const std::vector<std::string> words = splitWords(trimmed);
    int lexiconHits = 0;
    int g2pResults = 0;
    bool resolved = false;
    std::string out;
    for (const std::string& word : words) {
        std::string piece = word;
        // Punctuation words count as resolved, so text made only of punctuation does not throw.
        if (isPunctuationWord(word)) {
            resolved = true;
        } else if (const std::vector<std::string>* tokens = lookupLexicon(word); tokens && !tokens->empty()) {
            piece = expandLexiconShorthand(joined(*tokens));
            ++lexiconHits;
            resolved = true;
        } else if (std::optional<std::string> predicted = fromFallback(word)) {
            piece = std::move(*predicted);
            ++g2pResults;
            resolved = true;
        }
        if (!out.empty()) out += ' ';
        out += piece;
    }
    // The counts are logged only when the lower-case lexicon is non-empty.
    if (!wordToPhonemes_.empty()) {
        logger_.debug("Phonemized " + std::to_string(words.size()) + " tokens \u2014 lexicon hits: " + std::to_string(lexiconHits) +
                      ", G2P fallback: " + std::to_string(g2pResults));
    }
    // This throws only when not a single word resolved, for example one unknown word that the
    // fallback cannot predict.
    if (!resolved) {
        // The message quotes the untrimmed input, cut to its first 40 characters.
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + leadingCharacters(text, quotedInputCharacters) + "')");
    }
    return out;
}

std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    // With prependPad true, id 0 comes before the phoneme ids.
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace vocalith
