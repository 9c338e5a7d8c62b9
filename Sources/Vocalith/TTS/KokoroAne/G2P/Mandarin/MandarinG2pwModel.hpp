#pragma once

#include "Base/Error.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vocalith {

// Chooses the reading of polyphonic characters in context with the g2pW classifier: inputs
// "input_ids", "attention_mask", "token_type_ids" (int32 [1, maxLength]) and "target_position"
// (int32 [1]); output "logits", one score per catalogue label in label order, of any type.
// Immutable; calls may run at the same time.
class MandarinG2pwModel {
public:
    class InferenceError : public Error {
    public:
        enum class Case { missingOutput, shapeMismatch };
        // "g2pW model output '" + name + "' is missing"
        static InferenceError missingOutput(std::string name);
        // "g2pW shape mismatch: " + detail
        static InferenceError shapeMismatch(std::string detail);

        Case errorCase() const noexcept { return case_; }
        std::string plainText() const override;

    private:
        InferenceError(Case errorCase, std::string description, std::string payload);
        Case case_;
        std::string payload_;
    };

    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog, int maxLength)
        : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

    // Position to the chosen label (as the catalogue writes it) for each target the model can
    // decide: one prediction per target, the best-scoring candidate of the character winning
    // (ties to the one listed first). Targets out of range, cut off by the encoding or not in the
    // catalogue are skipped. A failed prediction fails the call.
    std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets) const;

    const MandarinBertTokenizer& tokenizer() const noexcept { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    int maxLength() const noexcept { return maxLength_; }

private:
    std::vector<float> logits(const MandarinBertTokenizer::Encoded& encoded, int targetPosition) const;
    // One warning per model when its "logits" length is not the catalogue's label count.
    void checkLogitsLength(size_t length) const;

    std::shared_ptr<coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
    mutable std::once_flag lengthWarning_;
};

}  // namespace vocalith
