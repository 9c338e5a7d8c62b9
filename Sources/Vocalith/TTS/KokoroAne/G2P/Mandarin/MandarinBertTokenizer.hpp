#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The g2pW model's character-level BERT inputs, from the vocabulary "vocab.txt" (one token a
// line, the id its zero-based line number; CR LF tolerated).
class MandarinBertTokenizer {
public:
    static constexpr int defaultMaxLength = 512;

    // "BERT vocab is missing required special token '" + token + "'"
    class LoadError : public Error {
    public:
        static LoadError missingSpecialToken(std::string token);
        const std::string& token() const noexcept { return token_; }
        std::string plainText() const override;

    private:
        explicit LoadError(std::string token);
        std::string token_;
    };

    struct Encoded {
        std::vector<int32_t> inputIds;       // [CLS], one id per kept character, [SEP], [PAD]s
        std::vector<int32_t> attentionMask;  // 1 up to [SEP], 0 for padding
        std::vector<int32_t> tokenTypeIds;   // all 0
        std::vector<int> tokenPositionForChar;  // character i sits at i + 1

        bool operator==(const Encoded&) const = default;
    };

    // File-system and decoding errors pass through; LoadError when a special token is missing.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);
    // LoadError naming the first of "[CLS]", "[SEP]", "[PAD]", "[UNK]" that is absent.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);

    // The vocabulary of a "vocab.txt" text.
    static std::unordered_map<std::string, int32_t> parseVocabulary(std::string_view text);

    // The first maxLength − 2 characters as exactly maxLength tokens (no windowing); maxLength
    // below 2 is a caller error (std::invalid_argument).
    Encoded encode(const std::vector<std::string>& chars, int maxLength) const;

    const std::unordered_map<std::string, int32_t>& vocab() const noexcept { return vocab_; }
    int32_t clsId() const noexcept { return clsId_; }
    int32_t sepId() const noexcept { return sepId_; }
    int32_t padId() const noexcept { return padId_; }
    int32_t unkId() const noexcept { return unkId_; }

private:
    std::unordered_map<std::string, int32_t> vocab_;
    int32_t clsId_ = 0;
    int32_t sepId_ = 0;
    int32_t padId_ = 0;
    int32_t unkId_ = 0;
};

}  // namespace vocalith
