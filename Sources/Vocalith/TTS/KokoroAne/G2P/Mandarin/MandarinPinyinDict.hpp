#pragma once

#include "Base/Error.hpp"
#include "Vocalith/Shared/TextHash.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The two pronunciation dictionaries of the Mandarin front end: single characters (code point to
// toned pinyin readings, the default first) and phrases (text to one reading per character).
//
// Both files are headerless runs of little-endian records, a later record replacing an earlier
// one with the same key:
//   "pinyin_single.bin":  u32 code point, u8 count, count × (u8 length, UTF-8 reading)
//   "pinyin_phrases.bin": u16 key length, UTF-8 key, u8 count, count × (u8 length, UTF-8 reading)
class MandarinPinyinDict {
public:
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;
    using Phrases = TextMap<std::vector<std::string>>;

    // A damaged file, described as "Mandarin G2P dict " + label + " is truncated".
    class LoadError : public Error {
    public:
        static LoadError truncated(std::string label);
        const std::string& label() const noexcept { return label_; }
        std::string plainText() const override;

    private:
        explicit LoadError(std::string label);
        std::string label_;
    };

    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Reads and parses the singles file, then the phrases file; file-system errors pass through.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);
    // LoadError::truncated on the first fault; no partial table.
    static Singles parseSingles(std::string_view bytes);
    static Phrases parsePhrases(std::string_view bytes);

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    // The most characters of any phrase key, at least 1.
    size_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }
    // The distinct character counts of the phrase keys, longest first.
    const std::vector<size_t>& phraseCharCounts() const noexcept { return phraseCharCounts_; }

private:
    Phrases phrases_;
    Singles singles_;
    std::vector<size_t> phraseCharCounts_;
    size_t maxPhraseCharCount_ = 1;
};

}  // namespace vocalith
