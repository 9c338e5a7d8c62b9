#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include "Base/Error.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The auxiliary CTC model's tokenizer: the model folder's BPE tokenizer, with and without the
// word-boundary mark in front of the text.
class CtcTokenizer {
public:
    class Error : public vocalith::Error {
    public:
        enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        static Error tokenizerNotFound(std::filesystem::path folder);
        static Error missingFile(std::string name, std::filesystem::path folder);
        // Keeps the underlying error's description.
        static Error initializationFailed(const std::exception& underlying);
        static Error applicationSupportNotFound();

        Case errorCase() const { return case_; }
        const std::string& payload() const { return payload_; }
        std::string plainText() const override;

    private:
        Error(Case c, std::string description, std::string payload);
        Case case_;
        std::string payload_;
    };

    // `tokenizerNotFound` when the folder holds no "tokenizer.json"; every other failure of the
    // BPE loader wrapped in `initializationFailed`.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // From the folder of `getCtcModelDirectory()`.
    static std::shared_ptr<const CtcTokenizer> load();
    // The 110M variant's cache folder, whichever variant a caller uses.
    static std::filesystem::path getCtcModelDirectory();

    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // The encoding with the mark, then the one without when it differs.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpeTokenizer_(std::move(bpe)) {}

    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace vocalith
