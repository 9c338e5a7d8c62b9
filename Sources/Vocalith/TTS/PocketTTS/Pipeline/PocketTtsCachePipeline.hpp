#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

class PocketTtsModelStore;

namespace PocketTtsSynthesizer {

// What carries on across the chunks of one audio stream: the decoder state, the generator,
// the BOS embedding input and the temperature.
struct StreamState {
    MimiState mimiState;
    SeededRNG rng;
    coreml::MLMultiArrayPtr bosEmb;
    float temperature = 0.0f;
};

// A stream's state at its start: the decoder's initial state from the language pack, the
// generator from the seed, the BOS embedding input.
StreamState startStream(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys, std::span<const float> bosEmbedding,
                        uint64_t seed, float temperature);

// Delivers one decoded frame: the step and its samples.
using FrameDelivery = std::function<void(int step, std::vector<float> samples)>;

// Decodes one latent through the Mimi decoder and delivers it: the last step of every loop.
void decodeAndDeliver(const coreml::MLModel& mimiModel, const PocketTtsMimiKeys& mimiKeys, StreamState& stream, int step,
                      const Latent& latent, const FrameDelivery& deliver);

// The separate models of the placements gpu and ane with their keys, read from the store in
// a fixed order: the first one missing fails with its modelNotFound message.
struct CacheModeModels {
    PocketTtsConstantsBundle constants;
    std::shared_ptr<coreml::MLModel> condModel;
    std::shared_ptr<coreml::MLModel> prefillModel;  // the cond-step model when batched prefill is off
    bool useCondPrefill = false;
    std::shared_ptr<coreml::MLModel> stepModel;
    std::shared_ptr<coreml::MLModel> flowModel;
    std::shared_ptr<coreml::MLModel> mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path languageRoot;

    static CacheModeModels fromStore(const PocketTtsModelStore& store);

    StreamState startStream(uint64_t seed, float temperature) const;
    // `count` rows of 1024 floats into the cache, batched or one step per row.
    void conditionOn(KVCacheState& cache, std::span<const float> rows, int count) const;
    // The frames of one chunk from a cache conditioned on voice and text.
    void runFrames(KVCacheState& cache, int maxFrames, int tailLength, StreamState& stream, const std::string& label,
                   const std::function<void(int step)>& onEndOfSpeech, const FrameDelivery& deliver, const std::stop_token& stop) const;
};

}  // namespace PocketTtsSynthesizer

}  // namespace vocalith
