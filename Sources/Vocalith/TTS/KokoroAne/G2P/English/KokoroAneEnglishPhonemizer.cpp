/*
 * Turns English text into one Kokoro phoneme string. splitWords cuts the text into words and
 * single punctuation characters. Each word goes to resolveWord, which tries the custom lexicon,
 * then the case-sensitive lexicon, then the lower-case lexicon, and only then the caller's
 * fallback. Lexicon keys come from normalizeKey, so lookups ignore case and stray symbols.
 * phonemize joins the results with spaces, attaches allowed punctuation without a space, and keeps
 * a running character count so it can stop with an error as soon as the limit is passed.
 */
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <array>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vocalith {

namespace {

// A function-local static, so the logger is built on first use rather than during static
// initialization.
const AppLogger& logger() {
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

// The words are stored lower-case; the candidate word is lower-cased before it is compared with
// them.
constexpr std::array<std::string_view, 6> knownLeadingApostropheWords = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};

UChar32 firstScalar(const std::string& character) {
    const std::u32string scalars = VocabularyText::scalars(character);
    // An empty character gives scalar 0, which fails both the letter test and the numeric-type
    // test.
    return scalars.empty() ? 0 : static_cast<UChar32>(scalars.front());
}

bool isLetter(UChar32 c) { return u_isalpha(c); }
bool isNumber(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// Whether the apostrophe at `index` starts one of the known words ('twas, 'Tis, ...).
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, size_t index) {
    std::string word = "'";
    // Collects the letters right after the apostrophe. A digit ends the word, so "'99" never
    // matches a known word.
    for (size_t i = index + 1; i < characters.size() && isLetter(firstScalar(characters[i])); ++i) word += characters[i];
    // Nothing after the apostrophe is a letter.
    if (word.size() == 1) return false;
    const std::string lower = VocabularyText::lowercased(word);
    return std::find(knownLeadingApostropheWords.begin(), knownLeadingApostropheWords.end(), lower) != knownLeadingApostropheWords.end();
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& token : tokens) out += token;
    return out;
}

}  // namespace

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                                                       std::map<std::string, std::string> customLexicon,
                                                       std::set<std::string> allowedPunctuation)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)) {}

bool KokoroAneEnglishPhonemizer::isLetterOrNumber(const std::string& character) {
    const UChar32 c = firstScalar(character);
    return isLetter(c) || isNumber(c);
}

std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::vector<std::string> pieces;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) pieces.push_back(std::move(word));
        word.clear();
    };
    // Example: "don't stop, 'twas" gives "don't", "stop", ",", "'twas". The inner apostrophe is
    // followed by a letter, the comma flushes the word and stands alone, and the leading
    // apostrophe starts a known word.
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        if (StringUtils::isWhiteSpace(static_cast<char32_t>(firstScalar(character)))) {
            flush();
        } else if (character == "'") {
            // An apostrophe joins a word only when a letter or number comes right after it. A
            // trailing one, as in "dogs'", ends the word and becomes a piece of its own.
            const bool followed = i + 1 < characters.size() && isLetterOrNumber(characters[i + 1]);
            if (!word.empty() && followed) {
                word += character;
            } else if (!word.empty()) {
                flush();
                pieces.push_back(character);
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                word += character;
            } else {
                pieces.push_back(character);
            }
        } else if (isLetterOrNumber(character) || character == "-") {
            word += character;
        } else {
            flush();
            pieces.push_back(character);
        }
    }
    flush();
    return pieces;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    std::string key;
    for (const char32_t c : VocabularyText::scalars(VocabularyText::lowercased(word))) {
        const auto scalar = static_cast<UChar32>(c);
        // Keeps only letters, decimal digits and the apostrophe, after lower-casing: "Well-Known"
        // → "wellknown", "Don't" → "don't".
        if (!isLetter(scalar) && u_charType(scalar) != U_DECIMAL_DIGIT_NUMBER && c != U'\'') continue;
        icu::UnicodeString(scalar).toUTF8String(key);
    }
    return key;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    // The custom lexicon is tried with the word as written first, then with its normalized key, so
    // an entry in either form overrides both lexicons.
    if (!customLexicon_.empty()) {
        if (const auto found = customLexicon_.find(word); found != customLexicon_.end()) return found->second;
        if (const auto found = customLexicon_.find(key); found != customLexicon_.end()) return found->second;
    }
    bool askFallback = false;
    if (!caseSensitiveWordToPhonemes_.empty()) {
        auto found = caseSensitiveWordToPhonemes_.find(word);
        if (found == caseSensitiveWordToPhonemes_.end()) found = caseSensitiveWordToPhonemes_.find(key);
        if (found != caseSensitiveWordToPhonemes_.end()) {
            // An empty token list in the case-sensitive lexicon sends the word straight to the
            // fallback, skipping the lower-case lexicon as well.
            if (!found->second.empty()) return joined(found->second);
            askFallback = true;
        }
    }
    if (!askFallback) {
        // An empty entry here counts as a miss and falls through to the fallback.
        if (const auto found = wordToPhonemes_.find(key); found != wordToPhonemes_.end() && !found->second.empty()) return joined(found->second);
    }
    // A word made only of symbols, such as "-", normalizes to nothing and is dropped without
    // calling the fallback.
    if (key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> tokens;
    try {
        tokens = fallback(key);
    } catch (const std::exception& error) {
        logger().warning("G2P failed on word '" + key + "': " + error.what());
        // The error is rethrown after logging, so one failing word aborts the whole phonemize
        // call.
        throw;
    }
    if (!tokens || tokens->empty()) {
        // A missing or empty result drops only this word; phonemize carries on with the rest of
        // the text.
        logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
        return std::nullopt;
    }
    return joined(*tokens);
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback, size_t characterLimit) const {
    const std::string trimmed(StringUtils::trimming(text, StringUtils::isWhiteSpace));
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::string out;
    // Characters of `out` as the sum of its pieces' counts, never below the exact count (a piece
    // may join the character before it), which is taken only when the sum passes the limit.
    size_t counted = 0;
    // Words are joined by a space, punctuation to what precedes it, even an empty word.
    bool started = false;
    const auto append = [&](std::string_view separator, const std::string& piece) {
        // No separator goes before the first piece, so the output never starts with a space, even
        // when punctuation comes first.
        const std::string_view joint = started ? separator : "";
        out.append(joint).append(piece);
        started = true;
        counted += joint.size() + StringUtils::characterCount(piece);
        // Worked case with limit 10: pieces counted 6 and 1 + 4 sum to 11, so the exact count is
        // taken. If the exact count is 10, the sum is reset to 10 and appending continues; if it
        // is 11, the call throws.
        if (counted <= characterLimit) return;
        const size_t exact = StringUtils::characterCount(out);
        if (exact > characterLimit) throw KokoroAneError::phonemeSequenceTooLong(static_cast<int64_t>(exact));
        counted = exact;
    };
    for (const std::string& piece : splitWords(trimmed)) {
        if (piece.empty()) continue;
        // A single character that is neither letter nor number is punctuation. It is kept only
        // when the allowed set holds it; otherwise it is dropped silently.
        if (StringUtils::characterCount(piece) == 1 && !isLetterOrNumber(piece)) {
            if (allowedPunctuation_.contains(piece)) append("", piece);
            continue;
        }
        if (auto resolved = resolveWord(piece, fallback)) append(" ", *resolved);
    }
    // Reached when every piece was dropped: only disallowed punctuation, or words that no source
    // could resolve.
    if (out.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return out;
}

}  // namespace vocalith
