#pragma once

#include "Base/Error.hpp"
#include "Vocalith/Shared/TextHash.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

// Failures of reading an ARPA file; problems inside a readable file are logged and skipped.
class ARPAError : public Error {
public:
    enum class Case { cannotOpen };

    static ARPAError cannotOpen(std::string path);

    Case errorCase() const { return case_; }
    const std::string& path() const { return path_; }
    std::string plainText() const override;

private:
    ARPAError(Case c, std::string path);

    Case case_;
    std::string path_;
};

// A word bigram model from an ARPA file (unigram and bigram sections only), scores as natural
// logarithms. Words are compared exactly; sentence and unknown-word markers are plain words.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
    };

    // Lookups by string_view without building a string.
    template <typename Value>
    using WordMap = TextMap<Value>;

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;
    // Longest line read; a longer one is skipped with a warning, so a file without line breaks
    // cannot make the reader buffer it whole.
    static constexpr size_t maxLineBytes = 1 << 16;

    WordMap<Entry> unigrams;
    WordMap<WordMap<Entry>> bigrams;

    // Throws ARPAError::cannotOpen when the file cannot be opened for reading.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log-probability when the pair is known, else the previous word's back-off
    // plus the word's unigram log-probability (unkLogProb for an unknown word).
    float score(std::string_view word, std::optional<std::string_view> prev) const;
};

}  // namespace vocalith
