#pragma once

#include "Base/Error.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace vocalith {

// A "vocab.json" that is valid JSON but not an object whose values are all texts.
class TokenizerError : public Error {
public:
    enum class Case { invalidVocabulary };

    static TokenizerError invalidVocabulary(const std::filesystem::path& file);
    // An object of no token pieces: every transcript would be silence that looks like success.
    static TokenizerError emptyVocabulary(const std::filesystem::path& file);

    Case errorCase() const { return Case::invalidVocabulary; }
    const std::filesystem::path& file() const { return file_; }
    std::string plainText() const override;

private:
    TokenizerError(std::string description, std::filesystem::path file);

    std::filesystem::path file_;
};

// Token ids back to text, from a model folder's "vocab.json": an object keyed by decimal ids
// whose values are the vocabulary pieces (a piece that starts a word carries the mark U+2581).
// Immutable once built, so one instance may be read from any thread.
class Tokenizer {
public:
    using Vocabulary = std::unordered_map<int64_t, std::string>;

    // Keys that are not decimal integers are skipped. A file that cannot be read throws
    // std::filesystem::filesystem_error, one that is not JSON the JSON parser's error, and one
    // whose top level is not an object of texts, or holds no piece, TokenizerError.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the known ids joined, every word-start mark a space, spaces and tabs at both
    // ends removed (line breaks stay). Unknown ids are skipped and reported.
    std::string decode(std::span<const int64_t> ids) const;
    // Logs one warning for the first id a model emits that the vocabulary does not hold (a
    // vocabulary of other ids gives empty transcripts); later ones stay quiet.
    void reportUnknown(int64_t id) const;

    // The piece as stored (word-start mark kept); absent for an unknown id.
    std::optional<std::string> piece(int64_t id) const;
    std::optional<std::string> rawToken(int64_t id) const { return piece(id); }

    const Vocabulary& vocabulary() const { return idToToken_; }

private:
    Vocabulary idToToken_;
    mutable std::atomic<bool> unknownReported_{false};
};

}  // namespace vocalith
