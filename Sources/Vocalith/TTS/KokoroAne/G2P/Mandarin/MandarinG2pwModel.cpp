/*
 * Runs the g2pW classifier through Core ML. disambiguate encodes the characters once with the BERT
 * tokenizer. For each usable target it makes one prediction through logits, which packs the ids,
 * mask and type ids as int32 [1, length] arrays along with the target's token position. The
 * highest-scoring catalogue candidate for that character becomes its label. A missing output or a
 * bad shape throws InferenceError, while a logits length that differs from the catalogue's label
 * count only logs a warning once per model.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <limits>

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2pwModel");
    return instance;
}

std::string bracketed(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// The product of the dimensions must equal the value count: shape [1, 7] needs exactly 7 values.
// Otherwise shapeMismatch is thrown before any array is made.
coreml::MLFeatureValue int32Array(std::vector<int64_t> shape, const std::vector<int32_t>& values) {
    int64_t product = 1;
    for (const int64_t dimension : shape) product *= dimension;
    if (product != static_cast<int64_t>(values.size())) {
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) + " elements for shape " + bracketed(shape) +
                                                               ", got " + std::to_string(values.size()));
    }
    coreml::MLMultiArrayPtr array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::int32);
    array->copyFromInt32(values.data());
    return coreml::MLFeatureValue::multiArray(std::move(array));
}

}  // namespace

MandarinG2pwModel::InferenceError::InferenceError(Case errorCase, std::string description, std::string payload)
    : Error(std::move(description)), case_(errorCase), payload_(std::move(payload)) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    return {Case::missingOutput, "g2pW model output '" + name + "' is missing", std::move(name)};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string detail) {
    return {Case::shapeMismatch, "g2pW shape mismatch: " + detail, std::move(detail)};
}

std::string MandarinG2pwModel::InferenceError::plainText() const {
    // The case name goes with its payload, which is the output name for missingOutput or the
    // mismatch detail for shapeMismatch.
    return caseWithString(case_ == Case::missingOutput ? "missingOutput" : "shapeMismatch", payload_);
}

std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets) const {
    std::map<int, std::string> decisions;
    if (targets.empty()) return decisions;
    // The text is encoded once for every target. tokenPositionForChar can be shorter than chars
    // when the encoding is cut at maxLength_, and targets past its end are skipped below.
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    const size_t encodedChars = encoded.tokenPositionForChar.size();
    for (const int target : targets) {
        if (target < 0 || static_cast<size_t>(target) >= chars.size() || static_cast<size_t>(target) >= encodedChars) continue;
        const std::vector<int>* candidates = catalog_.candidates(chars[static_cast<size_t>(target)]);
        if (candidates == nullptr || candidates->empty()) continue;
        // The model gets the target's token position, not its character index.
        const std::vector<float> scores = logits(encoded, encoded.tokenPositionForChar[static_cast<size_t>(target)]);
        checkLogitsLength(scores.size());
        // best starts at the first candidate, so it is still chosen when every candidate index
        // falls outside the scores. The strict > keeps the earliest of equal scores.
        int best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const int candidate : *candidates) {
            if (candidate < 0 || static_cast<size_t>(candidate) >= scores.size()) continue;
            if (scores[static_cast<size_t>(candidate)] > bestScore) {
                best = candidate;
                bestScore = scores[static_cast<size_t>(candidate)];
            }
        }
        // A winner the catalogue has no bopomofo label for adds no entry, so the caller leaves
        // that character's segment as it was.
        if (std::optional<std::string> label = catalog_.bopomofo(best)) decisions.emplace(target, std::move(*label));
    }
    return decisions;
}

void MandarinG2pwModel::checkLogitsLength(size_t length) const {
    const size_t labels = catalog_.labels().size();
    if (length == labels) return;
    // The mutable once_flag lets concurrent const calls log this only once.
    std::call_once(lengthWarning_, [&] {
        logger().warning("g2pW logits hold " + std::to_string(length) + " scores for " + std::to_string(labels) +
                         " catalogue labels; labels without a score are never chosen");
    });
}

std::vector<float> MandarinG2pwModel::logits(const MandarinBertTokenizer::Encoded& encoded, int targetPosition) const {
    const auto length = static_cast<int64_t>(encoded.inputIds.size());
    const coreml::MLDictionaryFeatureProvider inputs({
        {"input_ids", int32Array({1, length}, encoded.inputIds)},
        {"attention_mask", int32Array({1, length}, encoded.attentionMask)},
        {"token_type_ids", int32Array({1, length}, encoded.tokenTypeIds)},
        {"target_position", int32Array({1}, {targetPosition})},
    });
    // Any error thrown by prediction passes through and fails the whole disambiguate call.
    const std::shared_ptr<coreml::MLFeatureProvider> outputs = model_->prediction(inputs);
    const std::optional<coreml::MLFeatureValue> value = outputs->featureValue("logits");
    // An absent "logits" feature and one whose multiArrayValue is null both end in missingOutput.
    const coreml::MLMultiArrayPtr array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw InferenceError::missingOutput("logits");
    return array->toFloatVector();
}

}  // namespace vocalith
