#pragma once

#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The transformer's key-value cache carried as explicit model inputs and outputs: building it
// (empty, from a voice snapshot, as a copy), feeding it to the conditioning and generation
// models, and taking the models' updated arrays back.
namespace vocalith::PocketTtsSynthesizer {

using FeatureMap = std::map<std::string, coreml::MLFeatureValue>;

struct KVCacheState {
    // Combined layout: [2, 1, 512, 16, 64] per layer; split layout: the keys [1, 512, 16, 64].
    std::vector<coreml::MLMultiArrayPtr> caches;
    // Split layout only: the values [1, 512, 16, 64] per layer.
    std::optional<std::vector<coreml::MLMultiArrayPtr>> vCaches;
    // [1] per layer: the positions filled.
    std::vector<coreml::MLMultiArrayPtr> positions;

    // Layer 0's position, truncated.
    int position() const;
};

struct FlowLMStepResult {
    coreml::MLMultiArrayPtr transformerOut;
    float eosLogit = 0.0f;
};

KVCacheState emptyKVCacheState(int layers, bool splitKV);
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
KVCacheState cloneKVCacheState(const KVCacheState& state);
// float32 [1, 1, dim] of values[offset ..< offset + dim]; a range outside `values` fails.
coreml::MLMultiArrayPtr createConditioningToken(std::span<const float> values, std::size_t offset, int dim);
void addCacheInputs(FeatureMap& inputs, const KVCacheState& state, int layers);
void extractCacheOutputs(const coreml::MLFeatureProvider& output, KVCacheState& state, const PocketTtsLayerKeys& layerKeys,
                         const std::string& modelLabel);
// Fails with processingFailed, before any model call, when `tokenCount` more positions from
// `position` would pass the 512-position cache.
void checkCacheCapacity(int position, int64_t tokenCount);
void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state, const coreml::MLModel& model,
                    const PocketTtsLayerKeys& layerKeys);
// One "cond_step" call per 1024-float token of `tokens`.
void runCondSteps(std::span<const float> tokens, int tokenCount, KVCacheState& state, const coreml::MLModel& model,
                  const PocketTtsLayerKeys& layerKeys);
FlowLMStepResult runFlowLMStep(const coreml::MLMultiArrayPtr& sequence, const coreml::MLMultiArrayPtr& bosEmb, KVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
// The voice tokens (bos_before_voice, then the prompt frames) of a voice without a snapshot;
// processingFailed when the constant is missing or not 1024 floats, or the prompt is short.
std::vector<float> voiceConditioning(const PocketTtsVoiceData& voice, const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const std::string& missingBosMessage);
// The cache conditioned on the voice (snapshot or prompt), then the text rows.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
                            const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

// The text of the missing bos_before_voice constant in cache mode.
inline constexpr const char* missingBosBeforeVoiceMessage =
    "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
    "constants_bin/bos_before_voice.bin (added in the Vocalith voice-cloning fix).";

}  // namespace vocalith::PocketTtsSynthesizer
