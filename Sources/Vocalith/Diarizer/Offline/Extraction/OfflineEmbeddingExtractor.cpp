/*
 * Sets up and runs the two model stages that turn a window of audio into a speaker embedding. The
 * filter-bank model maps an `audio` multiarray to `fbank_features`, and the embedding model takes
 * those features plus a per-frame `weights` array and returns `embedding`. The constructor checks
 * the feature names both models expose and fixes input shapes and counts from their descriptions,
 * using the configured window and defaults where a dimension is flexible. Inputs are built by
 * filledInput as fresh aligned arrays, and the runners wrap them in zero-copy feature providers
 * and check every expected output.
 */
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace vocalith {

namespace {

using coreml::MLFeatureDescription;

// Weight frame count used only when the `weights` input's shape gives no positive trailing
// dimension (see resolveElementCount).
constexpr int64_t defaultWeightFrames = 589;

// Returns the named feature only when it exists and is a multiarray. A missing name or another
// feature type gives null, which the constructor turns into a modelNotLoaded error.
const MLFeatureDescription* arrayFeature(const std::map<std::string, MLFeatureDescription>& features, const std::string& name) {
    const auto found = features.find(name);
    return found != features.end() && found->second.type == coreml::MLFeatureType::multiArray ? &found->second : nullptr;
}

}  // namespace

// Takes the last dimension if it is positive, otherwise the one before it, otherwise `fallback`;
// flexible dimensions appear as values below 1. Example: shape [1, 80, 0] gives 80, while [1, 0,
// 0] and [] both give `fallback`.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const MLFeatureDescription& feature, int64_t fallback) {
    const auto& shape = feature.multiArrayShape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// The first enumerated shape's length wins, then the declared shape's length, then the number of
// size ranges. When all three are empty the rank is 0.
int64_t OfflineEmbeddingExtractor::dimensionHint(const MLFeatureDescription& feature) {
    const auto& enumerated = feature.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<int64_t>(enumerated.front().size());
    if (!feature.multiArrayShape.empty()) return static_cast<int64_t>(feature.multiArrayShape.size());
    return static_cast<int64_t>(feature.shapeConstraint.sizeRanges.size());
}

namespace {

// Uses the matching fallback entry, or the last one when `fallback` is shorter, and never goes
// below 1. An empty fallback gives 1. Example: fallback [1, 1, 400] at i = 5 gives 400.
int64_t fallbackAt(const std::vector<int64_t>& fallback, size_t i) {
    if (fallback.empty()) return 1;
    return std::max<int64_t>(1, i < fallback.size() ? fallback[i] : fallback.back());
}

// Positive dimensions are kept as declared; each non-positive one is replaced from the fallback.
std::vector<int64_t> sanitizedDimensions(std::vector<int64_t> shape, const std::vector<int64_t>& fallback) {
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 1) shape[i] = fallbackAt(fallback, i);
    }
    return shape;
}

}  // namespace

// Picks its source in the same order as dimensionHint: first enumerated shape, then declared
// shape, then size ranges by their lower bounds. Only when all three are empty is the fallback
// itself used, with each entry raised to at least 1.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const MLFeatureDescription& feature, const std::vector<int64_t>& fallback) {
    const auto& enumerated = feature.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedDimensions(enumerated.front(), fallback);
    if (!feature.multiArrayShape.empty()) return sanitizedDimensions(feature.multiArrayShape, fallback);
    const auto& ranges = feature.shapeConstraint.sizeRanges;
    std::vector<int64_t> shape;
    if (!ranges.empty()) {
        for (size_t i = 0; i < ranges.size(); ++i) shape.push_back(ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackAt(fallback, i));
        return shape;
    }
    for (const int64_t value : fallback) shape.push_back(std::max<int64_t>(1, value));
    return shape;
}

namespace {

// `hint` (at least `minimumRank`) ones with the last replaced by `count`.
std::vector<int64_t> fallbackShape(const MLFeatureDescription& feature, int64_t minimumRank, int64_t count) {
    // A hint of 0 still yields `minimumRank` entries, so back() exists for the ranks 3 and 2 the
    // constructor passes.
    std::vector<int64_t> shape(static_cast<size_t>(std::max(OfflineEmbeddingExtractor::dimensionHint(feature), minimumRank)), 1);
    shape.back() = count;
    return shape;
}

std::string dimensionsText(const std::vector<int64_t>& shape) {
    std::string text;
    // Example: [1, 2, 3] becomes "1×2×3" for the debug log.
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
    return text;
}

// A null provider, a missing feature or a non-multiarray value all give null; callers turn that
// into processingFailed.
coreml::MLMultiArrayPtr arrayOutput(const coreml::MLFeatureProvider* provider, const std::string& name) {
    if (!provider) return nullptr;
    const auto value = provider->featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                                                     std::shared_ptr<coreml::MLModel> embeddingModel, PLDATransform pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)), pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)), logger_("OfflineEmbedding"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs each validation failure and then returns the error for the caller to throw.
    const auto fail = [this](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::modelNotLoaded(message);
    };
    const auto& fbankDescription = fbankModel_->modelDescription();
    const auto& embeddingDescription = embeddingModel_->modelDescription();

    const MLFeatureDescription* audio = arrayFeature(fbankDescription.inputDescriptionsByName, "audio");
    if (!audio) throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    // The sample count is the model's declared trailing length, capped at one configured window
    // and at least 1; a flexible input falls back to the whole window. Example: window 32000 with
    // input [1, 1, 16000] gives 16000, and with [1, 1, 0] gives 32000.
    const int64_t window = config_.samplesPerWindow();
    audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(*audio, window), window));
    // Flexible audio dimensions are filled from a shape of ones (rank at least 3) that ends in the
    // sample count.
    fbankInputShape_ = sanitizedShape(*audio, fallbackShape(*audio, 3, audioSampleCount_));

    if (!arrayFeature(fbankDescription.outputDescriptionsByName, "fbank_features")) {
        throw fail("FBANK model missing `fbank_features` multiarray output");
    }
    // The feature map goes straight from one model to the other, so both ends must use the name
    // `fbank_features`.
    if (!arrayFeature(embeddingDescription.inputDescriptionsByName, "fbank_features")) {
        throw fail("Embedding model missing `fbank_features` multiarray input");
    }
    const MLFeatureDescription* weights = arrayFeature(embeddingDescription.inputDescriptionsByName, "weights");
    if (!weights) throw fail("Embedding model missing `weights` multiarray input");
    // Works like the audio count but without the window cap.
    weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(*weights, defaultWeightFrames));
    weightInputShape_ = sanitizedShape(*weights, fallbackShape(*weights, 2, weightFrameCount_));
    // Keeps the configured batch size between 1 and the PLDA transform's batch maximum.
    modelBatchLimit_ = std::clamp<int64_t>(config_.embedding.batchSize, 1, PLDATransform::maxBatchSize);
    // Only checks that the name is present, not the multiarray type; runEmbeddingModel rejects a
    // non-array value at prediction time.
    if (!embeddingDescription.outputDescriptionsByName.contains("embedding")) {
        throw fail("Embedding model missing `embedding` multiarray output");
    }

    logger_.debug("Offline embedding configured with FBANK input audio[" + dimensionsText(fbankInputShape_) +
                  "] \u2192 fbank_features; embedding consumes fbank_features + weights[" + dimensionsText(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=embedding");
}

coreml::MLMultiArrayPtr OfflineEmbeddingExtractor::filledInput(const std::vector<int64_t>& shape, std::span<const float> values) const {
    auto array = memoryOptimizer_->createAlignedArray(shape, coreml::MLMultiArrayDataType::float32);
    const auto n = std::min<size_t>(values.size(), static_cast<size_t>(array->count()));
    // With nothing to copy, the new array is returned as allocated, with nothing written to it.
    if (n == 0) return array;
    // Contiguous storage takes a straight copy into its buffer.
    if (array->isContiguous()) {
        std::copy_n(values.begin(), n, array->data<float>());
        return array;
    }
    // Padded rows: the values go in logical order, row by row at the array's strides.
    std::vector<float> logical(static_cast<size_t>(array->count()), 0.0f);
    // The zero-initialised logical buffer supplies zeros for every element past the given values.
    std::copy_n(values.begin(), n, logical.begin());
    array->copyFromFloats(logical.data());
    return array;
}

coreml::MLMultiArrayPtr OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, int64_t length) const {
    // A negative length is clamped to 0 and a long one to the model's sample count, so a short
    // final chunk leaves the rest of the input to filledInput's padding.
    const int64_t n = std::max<int64_t>(0, std::min(audioSampleCount_, length));
    return filledInput(fbankInputShape_, {chunk, static_cast<size_t>(n)});
}

coreml::MLMultiArrayPtr OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    // Frames beyond the model's weight frame count are dropped.
    return filledInput(weightInputShape_, weights.first(std::min<size_t>(weights.size(), static_cast<size_t>(weightFrameCount_))));
}

std::vector<coreml::MLMultiArrayPtr> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<coreml::MLMultiArrayPtr>& audioArrays) const {
    // An empty batch returns without calling the model.
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> providers;
    providers.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{{"audio", coreml::MLFeatureValue::multiArray(array)}}));
    }
    // One prediction call covers the whole batch, and results are read back by index. The count
    // check below ensures each input has an output.
    const coreml::MLArrayBatchProvider results = fbankModel_->predictions(coreml::MLArrayBatchProvider(std::move(providers)));
    if (results.count() != static_cast<int64_t>(audioArrays.size())) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.count()) + " outputs for " +
                                                        std::to_string(audioArrays.size()) + " inputs");
    }
    std::vector<coreml::MLMultiArrayPtr> outputs;
    outputs.reserve(audioArrays.size());
    for (int64_t i = 0; i < results.count(); ++i) {
        auto features = arrayOutput(results.features(i).get(), "fbank_features");
        if (!features) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing fbank_features output at batch index " + std::to_string(i));
        }
        outputs.push_back(std::move(features));
    }
    return outputs;
}

coreml::MLMultiArrayPtr OfflineEmbeddingExtractor::runFbankModel(const coreml::MLMultiArrayPtr& audioArray) const {
    // A single-item batch goes through the same path, so it gets the same output checks.
    auto outputs = runFbankBatch({audioArray});
    if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const coreml::MLMultiArrayPtr& fbankFeatures,
                                                                const coreml::MLMultiArrayPtr& weightsArray) const {
    // Both inputs are passed by name in one prediction.
    const ZeroCopyDiarizerFeatureProvider input({{"fbank_features", coreml::MLFeatureValue::multiArray(fbankFeatures)},
                                                 {"weights", coreml::MLFeatureValue::multiArray(weightsArray)}});
    const auto output = embeddingModel_->prediction(input);
    const auto embedding = arrayOutput(output.get(), "embedding");
    if (!embedding) throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
    // Logical order, whatever the output's strides.
    return embedding->toFloatVector();
}

void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    // The warm-up runs both models once. The audio array is passed as filledInput allocates it,
    // because an empty span writes nothing, and the weights are all zeros. The embedding result is
    // discarded.
    const auto features = runFbankModel(filledInput(fbankInputShape_, {}));
    const std::vector<float> zeros(static_cast<size_t>(weightFrameCount_), 0.0f);
    runEmbeddingModel(features, prepareWeightsInput(zeros));
}

}  // namespace vocalith
