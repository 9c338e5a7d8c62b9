#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// English text to a Kokoro phoneme string: words looked up in the user's overrides, the
// case-sensitive and the lower-case lexicon, the rest sent to a neural fallback; punctuation the
// model knows is kept, attached to the word before it.
class KokoroAneEnglishPhonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    // A word's phoneme tokens, or none; may throw.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    KokoroAneEnglishPhonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                               std::map<std::string, std::string> customLexicon, std::set<std::string> allowedPunctuation);

    // KokoroAneError.inputProcessingFailed for blank text or text that yields nothing; a
    // failing fallback ends the text with its error. KokoroAneError.phonemeSequenceTooLong as
    // soon as the phonemes pass `characterLimit` characters, leaving the rest of the text unread.
    std::string phonemize(std::string_view text, const Fallback& fallback,
                          size_t characterLimit = std::numeric_limits<size_t>::max()) const;

    // Words (letters, numbers, "-", inner apostrophes and a few leading ones such as 'twas) and
    // single punctuation characters, in order.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping letters, decimal digits and "'".
    static std::string normalizeKey(std::string_view word);
    // Whether a character (its first scalar) is a letter or has a numeric value.
    static bool isLetterOrNumber(const std::string& character);

private:
    std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;

    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    std::map<std::string, std::string> customLexicon_;
    std::set<std::string> allowedPunctuation_;
};

}  // namespace vocalith
