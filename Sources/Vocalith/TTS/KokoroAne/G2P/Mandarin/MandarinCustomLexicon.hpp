#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCharacterText.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// User pronunciation overrides: a word to pinyin syllables with tone digits ("chong2") or to raw
// model symbols ("@ㄏㄤ2"), validated when built so that every syllable can be encoded and every
// symbol is in the Kokoro Mandarin vocabulary. Immutable.
//
// Text form, UTF-8: one entry a line ("重庆 chong2 qing4"), the word then its tokens separated by
// white space; blank lines and lines starting with "#" are skipped; a line may end in CR LF.
class MandarinCustomLexicon {
public:
    class Token {
    public:
        enum class Kind { syllable, bopomofo };

        static Token syllable(MandarinPinyinNormalizer::Syllable value) { return Token(Kind::syllable, std::move(value), {}); }
        // Symbols copied into the phoneme string as they are.
        static Token bopomofo(std::string symbols) { return Token(Kind::bopomofo, {}, std::move(symbols)); }

        Kind kind() const noexcept { return kind_; }
        const MandarinPinyinNormalizer::Syllable& syllableValue() const noexcept { return syllable_; }
        const std::string& symbols() const noexcept { return symbols_; }
        bool operator==(const Token&) const = default;

    private:
        Token(Kind kind, MandarinPinyinNormalizer::Syllable syllable, std::string symbols)
            : kind_(kind), syllable_(std::move(syllable)), symbols_(std::move(symbols)) {}

        Kind kind_;
        MandarinPinyinNormalizer::Syllable syllable_;
        std::string symbols_;
    };

    using Entries = std::map<std::string, std::vector<Token>, std::less<>>;

    struct Match {
        size_t length;  // characters
        const std::vector<Token>* tokens;
    };

    MandarinCustomLexicon() = default;
    // Taken without checks.
    explicit MandarinCustomLexicon(Entries entries);
    // Every token parsed and checked; KokoroAneError.inputProcessingFailed on the first fault.
    explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);

    static const MandarinCustomLexicon& empty();
    // KokoroAneError.inputProcessingFailed naming the line of the first fault.
    static MandarinCustomLexicon parse(std::string_view text);
    // The file's text parsed; file-system errors pass through, text that is not UTF-8 fails.
    static MandarinCustomLexicon load(const std::filesystem::path& file);

    // This lexicon's entries and `other`'s, `other`'s winning for a word in both.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    // The longest entry whose word is the characters from `start` on.
    std::optional<Match> longestMatch(const MandarinCharacterText& text, size_t start) const;

    const Entries& entries() const noexcept { return entries_; }
    size_t maxKeyCharCount() const noexcept { return keyCharCounts_.empty() ? 0 : keyCharCounts_.front(); }
    size_t count() const noexcept { return entries_.size(); }
    bool isEmpty() const noexcept { return entries_.empty(); }
    bool operator==(const MandarinCustomLexicon& other) const { return entries_ == other.entries_; }

private:
    Entries entries_;
    std::vector<size_t> keyCharCounts_;  // the distinct character counts of the words, longest first
};

}  // namespace vocalith
