#pragma once

#include "Base/Error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocalith {

// Byte-pair-encoding tokenizer of the auxiliary CTC model, read from the "tokenizer.json" of a
// model folder. Text is lower-cased, NFKC-normalised and split into characters; adjacent pieces
// are merged by rank until no ranked pair is left. Immutable after loading.
class BpeTokenizer {
public:
    class Error : public vocalith::Error {
    public:
        enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        static Error fileNotFound(std::filesystem::path file);
        static Error invalidJSON(std::string message);
        static Error missingField(std::string field);
        static Error unsupportedTokenizerType(std::string type);

        Case errorCase() const { return case_; }
        // The file's path, the message, the field or the type.
        const std::string& payload() const { return payload_; }
        std::string plainText() const override;

    private:
        Error(Case c, std::string description, std::string payload);
        Case case_;
        std::string payload_;
    };

    // Reads `folder`/tokenizer.json. A file that cannot be read and JSON syntax errors come as
    // they were raised; the shape of the document is checked with the errors above.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // Token ids of the text; `addSpecialTokens` adds nothing (no begin or end tokens exist).
    // Unknown pieces become the id of "<unk>", else 0.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens = false, bool prependWordBoundary = true) const;

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& pair) const;
    };

    BpeTokenizer() = default;
    std::vector<std::string> mergePieces(std::vector<std::string> pieces) const;
    int idOf(const std::string& piece) const;

    std::unordered_map<std::string, int> vocab_;
    std::unordered_map<std::string, int> addedTokens_;
    // Rank of each merge pair: its first position in the file's merge list.
    std::unordered_map<std::pair<std::string, std::string>, int, PairHash> ranks_;
};

}  // namespace vocalith
