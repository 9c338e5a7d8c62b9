#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The English pronunciation lexicon ("us_lexicon_cache.json") that synthesis engines consult
// before their neural grapheme-to-phoneme model, kept to the phoneme tokens the engine can
// speak. Thread-safe; each engine owns one.
class LexiconAssetCache {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    struct Lexicons {
        Lexicon word;           // lower-cased word -> tokens
        Lexicon caseSensitive;  // word whose case matters -> tokens
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    // Reads the file from `kokoroDirectory` unless a load with a non-empty case-sensitive map
    // already succeeded; throws TTSError.processingFailed.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);
    Lexicons lexicons() const;

private:
    void load(const std::filesystem::path& file, const std::set<std::string>& allowedTokens);

    mutable std::mutex mutex_;
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace vocalith
