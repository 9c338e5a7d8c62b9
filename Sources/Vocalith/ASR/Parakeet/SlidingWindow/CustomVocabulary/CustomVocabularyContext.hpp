#pragma once

#include "Base/Json.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

// One term of a custom vocabulary: the text a transcript should show, other spellings of it,
// and its token ids (those of the auxiliary CTC model are preferred by spotting).
struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    // `text` with full Unicode lower-case mapping; derived, never read from or written to a file.
    std::string textLowercased;

    CustomVocabularyTerm() = default;
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    bool operator==(const CustomVocabularyTerm&) const = default;
};

// Keys "text", "weight", "aliases", "tokenIds", "ctcTokenIds"; optional keys written only when
// present, null read as absent; "text" required; a value of the wrong JSON type fails.
void to_json(Json& json, const CustomVocabularyTerm& term);
void from_json(const Json& json, CustomVocabularyTerm& term);

// One custom vocabulary: its terms in source order and the tuning values of spotting and
// rescoring.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    int minTermLength = 3;

    // A JSON vocabulary file ({"terms": [...], optional numbers}); terms are sanitised and the
    // warnings logged. Reading and decoding failures reach the caller unchanged.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // A UTF-8 text file: one term per line, "term: alias, alias", "#" comment lines; weight 10.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // Makes the variant's CTC model ready, reads the text vocabulary at `path` and gives each
    // term its CTC token ids (terms that encode to nothing are dropped).
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                          CtcModelVariant variant = CtcModelVariant::ctc110m);

    // The text with white space other than plain spaces removed when it holds control characters,
    // and the warnings it deserves. Never fails.
    static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(const std::string& text);
};

}  // namespace vocalith
