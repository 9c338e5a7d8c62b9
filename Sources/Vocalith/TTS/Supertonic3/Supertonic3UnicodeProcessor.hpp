#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Turns a chunk of text into the models' 128 text ids and mask: normalised (NFKD, emoji and
// decorative symbols removed, symbols and expressions replaced, spacing tidied, a closing full
// stop where the text has no closing mark), wrapped in its language's tags, and each code point
// v looked up as the indexer's element v (−1 beyond the table).
class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<int64_t>> ids;          // one row of 128 per text
        std::vector<std::vector<std::vector<float>>> mask;  // one [1][128] per text
    };

    explicit Supertonic3UnicodeProcessor(std::vector<int64_t> indexer) : indexer_(std::move(indexer)) {}

    // "unicode_indexer.json", a JSON array of integers; unicodeIndexerLoadFailed when the file
    // cannot be read or is anything else.
    static Supertonic3UnicodeProcessor load(const std::filesystem::path& file);

    // Texts and languages paired by position; std::invalid_argument when their counts differ,
    // unsupportedLanguage for a language outside the list (nothing is returned then). Code
    // points past the 128th are dropped: callers cut chunks to fit first (`fits`).
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // The normalised text in its language's tags, as the ids spell it.
    static std::string taggedText(std::string_view text, std::string_view language);
    // Whether the tagged form of the text has at most 128 code points.
    static bool fits(std::string_view text, std::string_view language);

    // One row of `maxLen` values per length: min(length, maxLen) ones, then zeros.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int64_t>& lengths, int64_t maxLen);

    const std::vector<int64_t>& indexer() const noexcept { return indexer_; }

private:
    std::vector<int64_t> indexer_;
};

}  // namespace vocalith
