/*
 * Builds the transformer's per-layer key-value cache and carries it between CoreML predictions. A
 * KVCacheState is made empty or from a voice snapshot, filled by prefillKVCache with the voice
 * tokens and then the text rows, and then advanced one frame at a time by runFlowLMStep. Every
 * model call follows the same path: addCacheInputs puts each layer's cache and position into the
 * input map, the model runs, and extractCacheOutputs swaps the state's arrays for the ones the
 * model returned, so the state always points at the latest outputs. The presence of vCaches or
 * vCacheKeys picks the layout: either one combined keys-and-values array per layer, or separate
 * key and value arrays.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith::PocketTtsSynthesizer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;
namespace Constants = PocketTtsConstants;

// Floats per token row; every flat token buffer here is read in steps of dim.
constexpr int64_t dim = Constants::transformerDim;

MLMultiArrayPtr zeros(std::vector<int64_t> shape) { return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32); }

// A one-element float32 array, used for the per-layer positions and for valid_len.
MLMultiArrayPtr scalar(float value) {
    auto array = zeros({1});
    array->data<float>()[0] = value;
    return array;
}

// Null when the provider yields no array under that name; each caller turns null into its own
// error naming the model and the key.
MLMultiArrayPtr outputArray(const coreml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// One half of the combined [2, 1, kvCacheMaxLen, 16, 64] layout: a layer's key array or value
// array in the split layout.
std::vector<int64_t> halfShape() { return {1, Constants::kvCacheMaxLen, 16, 64}; }

// Requires at least rows × dim floats and lets extra floats pass, because callers read only the
// first rows × dim; with rows 3, a span of 3 × dim − 1 floats throws.
void checkRows(std::span<const float> values, int64_t rows, const std::string& what) {
    if (static_cast<int64_t>(values.size()) < rows * dim)
        throw PocketTTSError::processingFailed(what + " holds " + std::to_string(values.size()) + " floats, expected " +
                                               std::to_string(rows * dim));
}

}  // namespace

// Reads only layer 0 and treats every layer as being at the same position; a state with no layers
// reports 0.
int KVCacheState::position() const {
    return positions.empty() ? 0 : static_cast<int>(positions.front()->floatValue(0));
}

// Each layer gets its own arrays and a position of 0. With splitKV the keys go in caches and the
// values in vCaches; otherwise one [2, …] array in caches holds both.
KVCacheState emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        state.caches.push_back(zeros(splitKV ? halfShape() : std::vector<int64_t>{2, 1, Constants::kvCacheMaxLen, 16, 64}));
        if (splitKV) state.vCaches->push_back(zeros(halfShape()));
        state.positions.push_back(scalar(0.0f));
    }
    return state;
}

// The layer count must match and cacheSeqLen must fit the cache before anything is allocated.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    if (static_cast<int>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    if (snapshot.cacheSeqLen > Constants::kvCacheMaxLen)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) + " exceeds model capacity " +
                                               std::to_string(Constants::kvCacheMaxLen));
    // Floats in the first cacheSeqLen rows of one half. Each snapshot layer stores keys and then
    // values, so it must hold twice this; for cacheSeqLen 10 that is 10 × dim per half and 20 ×
    // dim per layer.
    const int64_t rowsFloats = snapshot.cacheSeqLen * dim;
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    for (int i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
        if (static_cast<int64_t>(layer.cache.size()) != 2 * rowsFloats)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(layer.cache.size()) +
                                                   " floats, expected " + std::to_string(2 * rowsFloats));
        const auto bytes = static_cast<std::size_t>(rowsFloats) * sizeof(float);
        float* keys = state.caches[static_cast<std::size_t>(i)]->data<float>();
        // In the combined layout the values half starts cacheHalfElements floats into the same
        // array, past the keys; in the split layout it is the separate value array. Rows after
        // cacheSeqLen keep whatever the new array held.
        float* values = splitKV ? (*state.vCaches)[static_cast<std::size_t>(i)]->data<float>() : keys + Constants::cacheHalfElements;
        // A snapshot of no positions has no storage, and memcpy from null is undefined even for no bytes.
        if (bytes > 0) {
            std::memcpy(keys, layer.cache.data(), bytes);
            std::memcpy(values, layer.cache.data() + rowsFloats, bytes);
        }
        // The position comes from the layer's own recorded offset, not from cacheSeqLen.
        state.positions[static_cast<std::size_t>(i)]->data<float>()[0] = static_cast<float>(layer.offset);
    }
    return state;
}

namespace {

// Same shape and data type, in separate storage.
MLMultiArrayPtr copyOf(const MLMultiArray& source) {
    auto copy = MLMultiArray::make(source.shape(), source.dataType());
    copy->copyFrom(source);
    return copy;
}

std::vector<MLMultiArrayPtr> copiesOf(const std::vector<MLMultiArrayPtr>& arrays) {
    std::vector<MLMultiArrayPtr> copies;
    copies.reserve(arrays.size());
    for (const auto& array : arrays) copies.push_back(copyOf(*array));
    return copies;
}

}  // namespace

// Deep copy. runFlowLMStep has the model write its cache back into the state's own arrays, so a
// prefilled state must be cloned before stepping if it is to be reused.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches = copiesOf(state.caches);
    if (state.vCaches) copy.vCaches = copiesOf(*state.vCaches);
    copy.positions = copiesOf(state.positions);
    return copy;
}

// The offset check runs first so that values.size() − offset cannot wrap below zero. For a span of
// 3 × dim floats, offset 2 × dim with width dim passes, and offset 3 × dim fails.
MLMultiArrayPtr createConditioningToken(std::span<const float> values, std::size_t offset, int width) {
    if (offset > values.size() || values.size() - offset < static_cast<std::size_t>(width))
        throw PocketTTSError::processingFailed("conditioning token at " + std::to_string(offset) + " passes the " +
                                               std::to_string(values.size()) + " floats given");
    auto token = zeros({1, 1, width});
    std::memcpy(token->data<float>(), values.data() + offset, static_cast<std::size_t>(width) * sizeof(float));
    return token;
}

// The input names follow the state's layout (vCaches present or not), not the layer keys. The
// state must hold at least `layers` entries in each vector, and inputs of the same name already in
// the map are overwritten.
void addCacheInputs(FeatureMap& inputs, const KVCacheState& state, int layers) {
    for (int i = 0; i < layers; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const std::string index = std::to_string(i);
        if (state.vCaches) {
            inputs["k_cache" + index] = coreml::MLFeatureValue::multiArray(state.caches[k]);
            inputs["v_cache" + index] = coreml::MLFeatureValue::multiArray((*state.vCaches)[k]);
        } else {
            inputs["cache" + index] = coreml::MLFeatureValue::multiArray(state.caches[k]);
        }
        inputs["position" + index] = coreml::MLFeatureValue::multiArray(state.positions[k]);
    }
}

// Walks layerKeys.cacheKeys, so the state needs at least that many layers. Each layer's arrays are
// replaced by the model's output arrays, not copied into. A missing output throws after earlier
// layers were already replaced, leaving the state mixed. When the keys name v-cache outputs but
// the state has no vCaches, the values must still be present but are dropped.
void extractCacheOutputs(const coreml::MLFeatureProvider& output, KVCacheState& state, const PocketTtsLayerKeys& layerKeys,
                         const std::string& modelLabel) {
    for (std::size_t i = 0; i < layerKeys.cacheKeys.size(); ++i) {
        auto cache = outputArray(output, layerKeys.cacheKeys[i]);
        if (!cache) throw PocketTTSError::processingFailed("Missing " + modelLabel + " cache output: " + layerKeys.cacheKeys[i]);
        auto position = outputArray(output, layerKeys.positionKeys[i]);
        if (!position) throw PocketTTSError::processingFailed("Missing " + modelLabel + " position output: " + layerKeys.positionKeys[i]);
        state.caches[i] = std::move(cache);
        state.positions[i] = std::move(position);
        if (!layerKeys.vCacheKeys) continue;
        auto values = outputArray(output, (*layerKeys.vCacheKeys)[i]);
        if (!values) throw PocketTTSError::processingFailed("Missing " + modelLabel + " v-cache output: " + (*layerKeys.vCacheKeys)[i]);
        if (state.vCaches) (*state.vCaches)[i] = std::move(values);
    }
}

// The sum is computed in 64 bits. With a 512-position cache, position 500 plus 20 tokens gives 520
// and throws, while 12 tokens gives exactly 512 and passes.
void checkCacheCapacity(int position, int64_t tokenCount) {
    if (position + tokenCount > Constants::kvCacheMaxLen)
        throw PocketTTSError::processingFailed("PocketTTS conditioning of " + std::to_string(tokenCount) + " tokens from position " +
                                               std::to_string(position) + " would pass the " + std::to_string(Constants::kvCacheMaxLen) +
                                               "-position cache; use shorter chunks or a shorter voice");
}

void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state, const coreml::MLModel& model,
                    const PocketTtsLayerKeys& layerKeys) {
    // With no tokens there is no model call and no capacity check.
    if (tokenCount < 1) return;
    checkCacheCapacity(state.position(), tokenCount);
    const int layers = layerKeys.layerCount();
    // Runs in batches of at most condPrefillMaxTokens, and each call starts from the cache the
    // previous one returned. With 150 tokens and a limit of 64, the calls take 64, 64 and 22 rows.
    for (int offset = 0; offset < tokenCount;) {
        const int batch = std::min(tokenCount - offset, Constants::condPrefillMaxTokens);
        // The input is always full size; rows past `batch` are left as made, and valid_len tells
        // the model how many rows are real.
        auto conditioning = zeros({1, Constants::condPrefillMaxTokens, dim});
        const int64_t start = int64_t{offset} * dim;
        // available can fall below batch × dim, or below zero, when the span holds fewer than
        // tokenCount rows; then only the floats that exist are copied, or none.
        const int64_t available = static_cast<int64_t>(flatConditioning.size()) - start;
        const int64_t n = std::min(available, int64_t{batch} * dim);
        if (n > 0) std::memcpy(conditioning->data<float>(), flatConditioning.data() + start, static_cast<std::size_t>(n) * sizeof(float));
        FeatureMap inputs{{"conditioning", coreml::MLFeatureValue::multiArray(conditioning)},
                          {"valid_len", coreml::MLFeatureValue::multiArray(scalar(static_cast<float>(batch)))}};
        addCacheInputs(inputs, state, layers);
        const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        extractCacheOutputs(*output, state, layerKeys, "cond_prefill");
        offset += batch;
    }
}

// One token per call with no valid_len input. It does no capacity check of its own; prefillKVCache
// checks the total first. createConditioningToken throws if tokens holds fewer than tokenCount ×
// dim floats.
void runCondSteps(std::span<const float> tokens, int tokenCount, KVCacheState& state, const coreml::MLModel& model,
                  const PocketTtsLayerKeys& layerKeys) {
    for (int t = 0; t < tokenCount; ++t) {
        FeatureMap inputs{{"conditioning", coreml::MLFeatureValue::multiArray(
                                               createConditioningToken(tokens, static_cast<std::size_t>(t) * dim, static_cast<int>(dim)))}};
        addCacheInputs(inputs, state, layerKeys.layerCount());
        const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        extractCacheOutputs(*output, state, layerKeys, "cond_step");
    }
}

namespace {

// Each layer's cache written back into the array it was read from: the state's arrays are its
// own, so the step updates them in place instead of returning fresh copies of 2-4 MB each.
coreml::MLPredictionOptions cacheBackings(const KVCacheState& state, const PocketTtsLayerKeys& layerKeys) {
    coreml::MLPredictionOptions options;
    // Bounded by both the key list and the state, so an index past either one is never used.
    for (std::size_t i = 0; i < layerKeys.cacheKeys.size() && i < state.caches.size(); ++i) {
        options.outputBackings[layerKeys.cacheKeys[i]] = state.caches[i];
        if (layerKeys.vCacheKeys && state.vCaches && i < state.vCaches->size())
            options.outputBackings[(*layerKeys.vCacheKeys)[i]] = (*state.vCaches)[i];
    }
    return options;
}

}  // namespace

FlowLMStepResult runFlowLMStep(const MLMultiArrayPtr& sequence, const MLMultiArrayPtr& bosEmb, KVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    // Only keys discovered or built for the flowlm kind carry these two names.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    FeatureMap inputs{{"sequence", coreml::MLFeatureValue::multiArray(sequence)}};
    // bos_emb is passed only to combined-layout models; with split-layout keys it is left out.
    if (!layerKeys.vCacheKeys) inputs["bos_emb"] = coreml::MLFeatureValue::multiArray(bosEmb);
    addCacheInputs(inputs, state, layerKeys.layerCount());
    // The cache outputs land in the state's own arrays through the output backings; positions have
    // no backing and are taken from the output.
    const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), cacheBackings(state, layerKeys));
    auto transformerOut = outputArray(*output, *layerKeys.transformerOut);
    if (!transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = outputArray(*output, *layerKeys.eosLogit);
    if (!eos || eos->count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    // Only the first element is used as the logit.
    const float logit = eos->floatValue(0);
    // Runs after the outputs above are read; afterwards the state points at this step's caches and
    // positions.
    extractCacheOutputs(*output, state, layerKeys, "flowlm_step");
    return {std::move(transformerOut), logit};
}

std::vector<float> voiceConditioning(const PocketTtsVoiceData& voice, const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const std::string& missingBosMessage) {
    if (!bosBeforeVoice) throw PocketTTSError::processingFailed(missingBosMessage);
    if (static_cast<int64_t>(bosBeforeVoice->size()) != dim)
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) + " floats, expected " +
                                               std::to_string(dim));
    checkRows(voice.audioPrompt, voice.promptLength, "voice prompt of " + std::to_string(voice.promptLength) + " frames");
    // bos_before_voice comes first, then promptLength rows of the prompt, so promptLength 3 gives
    // 4 × dim floats. Prompt floats beyond promptLength rows are not used.
    std::vector<float> tokens(*bosBeforeVoice);
    tokens.insert(tokens.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + int64_t{voice.promptLength} * dim);
    return tokens;
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
                            const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    const int layers = layerKeys.layerCount();
    const bool splitKV = layerKeys.vCacheKeys.has_value();
    const bool fast = useFastPrefill && prefillLayerKeys.has_value();
    std::vector<float> voiceTokens;
    // A snapshot takes the place of the voice prompt: when one is present, the prompt tokens are
    // never run.
    KVCacheState state = voiceData.cacheSnapshot ? kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV)
                                                 : emptyKVCacheState(layers, splitKV);
    // A voice with no snapshot and promptLength 0 is conditioned on text alone and does not need
    // bos_before_voice.
    if (!voiceData.cacheSnapshot && voiceData.promptLength >= 1)
        voiceTokens = voiceConditioning(voiceData, bosBeforeVoice, missingBosBeforeVoiceMessage);
    std::vector<float> text;
    text.reserve(textEmbeddings.size() * static_cast<std::size_t>(dim));
    // Each row must hold at least dim floats, and only its first dim are used.
    for (const auto& row : textEmbeddings) {
        checkRows(row, 1, "text embedding row");
        text.insert(text.end(), row.begin(), row.begin() + dim);
    }
    const int voiceCount = static_cast<int>(voiceTokens.size() / static_cast<std::size_t>(dim));
    const int textCount = static_cast<int>(textEmbeddings.size());
    // One check covers voice and text together before any model call, so an overlong request fails
    // without running part of the prefill.
    checkCacheCapacity(state.position(), int64_t{voiceCount} + textCount);
    // Voice tokens go in before the text. The fast path needs both useFastPrefill and the prefill
    // model's keys; otherwise each token goes through `model` in its own call.
    for (const auto& [tokens, count] : {std::pair<std::span<const float>, int>{voiceTokens, voiceCount}, {text, textCount}}) {
        if (fast) runCondPrefill(tokens, count, state, prefillModel, *prefillLayerKeys);
        else runCondSteps(tokens, count, state, model, layerKeys);
    }
    synthesizerLogger().info("KV cache prefilled to position " + std::to_string(state.position()));
    return state;
}

}  // namespace vocalith::PocketTtsSynthesizer
