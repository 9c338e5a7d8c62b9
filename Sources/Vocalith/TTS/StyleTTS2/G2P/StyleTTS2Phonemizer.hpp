#pragma once

#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// English text to the IPA string of the StyleTTS2 engine: each word looked up in the
// case-sensitive and lower-case lexicon first, the rest sent to the grapheme-to-phoneme model;
// the lexicon's one-letter shorthands are expanded; punctuation marks stand alone. Immutable;
// usable from any thread.
class StyleTTS2Phonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    // A word's phoneme tokens, or none; may throw. The default is the shared English model.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, Fallback fallback = {});

    // The words' pronunciations joined by single spaces; blank text gives "". Words nothing
    // resolves pass through as written; when no word resolves at all, phonemizationFailed.
    // Fallback failures are logged and absorbed.
    std::string phonemize(std::string_view text) const;
    std::vector<int32_t> encode(std::string_view text) const;

    // White space separates words; letters, numbers, "'" and "-" build them; any other character
    // is a word of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping letters, marks, decimal digits and "'".
    static std::string normalizeKey(std::string_view word);
    // Each shorthand letter (A, I, O, W, Y) replaced by its two-symbol diphthong.
    static std::string expandLexiconShorthand(std::string_view phonemes);

private:
    const std::vector<std::string>* lookupLexicon(const std::string& word) const;
    std::optional<std::string> fromFallback(const std::string& word) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    Fallback fallback_;
};

}  // namespace vocalith
