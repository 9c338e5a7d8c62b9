/*
 * Runs cache-mode synthesis on the separate models that fromStore reads once from the store. A
 * stream begins with startStream, and conditionOn fills the key-value cache with voice and text
 * rows. runFrames then drives a FrameLoop whose steps run the FlowLM step, the flow decoder and
 * the Mimi decoder in that order, feeding each latent back as the next step's input. The cache
 * position and the StreamState (generator, decoder state, BOS input, temperature) are shared by
 * these calls and carry from chunk to chunk.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsCachePipeline.hpp"

#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith::PocketTtsSynthesizer {

void decodeAndDeliver(const coreml::MLModel& mimiModel, const PocketTtsMimiKeys& mimiKeys, StreamState& stream, int step,
                      const Latent& latent, const FrameDelivery& deliver) {
    // The decoded samples go to deliver together with the step number.
    deliver(step, runMimiDecoder(latent, stream.mimiState, mimiModel, mimiKeys));
}

CacheModeModels CacheModeModels::fromStore(const PocketTtsModelStore& store) {
    CacheModeModels models;
    models.constants = store.constants();
    models.condModel = store.condStep();
    models.stepModel = store.flowlmStep();
    models.flowModel = store.flowDecoder();
    models.mimiModel = store.mimiDecoder();
    models.condLayerKeys = store.condStepLayerKeys();
    models.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // Batched prefill is used only when the store has both the model and its layer keys. Otherwise
    // prefillModel is the cond-step model and condPrefill() is never read, so its absence fails
    // nothing.
    models.useCondPrefill = store.hasCondPrefill() && models.condPrefillLayerKeys.has_value();
    models.prefillModel = models.useCondPrefill ? store.condPrefill() : models.condModel;
    models.flowlmLayerKeys = store.flowLMStepLayerKeys();
    models.mimiKeys = store.mimiDecoderKeys();
    models.languageRoot = store.repoDir();
    return models;
}

StreamState startStream(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys, std::span<const float> bosEmbedding,
                        uint64_t seed, float temperature) {
    return {loadMimiInitialState(languageRoot, mimiKeys), SeededRNG(seed), createBosEmbedding(bosEmbedding), temperature};
}

StreamState CacheModeModels::startStream(uint64_t seed, float temperature) const {
    return PocketTtsSynthesizer::startStream(languageRoot, mimiKeys, constants.bosEmbedding, seed, temperature);
}

void CacheModeModels::conditionOn(KVCacheState& cache, std::span<const float> rows, int count) const {
    if (count < 1) return;
    // Capacity is checked before either model runs, so an overflowing count fails before the cache
    // receives any row; a count below one has already returned with the cache untouched.
    checkCacheCapacity(cache.position(), count);
    if (useCondPrefill && condPrefillLayerKeys) runCondPrefill(rows, count, cache, *prefillModel, *condPrefillLayerKeys);
    else runCondSteps(rows, count, cache, *condModel, condLayerKeys);
}

void CacheModeModels::runFrames(KVCacheState& cache, int maxFrames, int tailLength, StreamState& stream, const std::string& label,
                                const std::function<void(int step)>& onEndOfSpeech, const FrameDelivery& deliver,
                                const std::stop_token& stop) const {
    // The first step's input is the BOS latent when the step model's keys include vCacheKeys, and
    // otherwise a sequence of NaNs.
    coreml::MLMultiArrayPtr sequence = flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(constants.bosEmbedding) : createNaNSequence();
    coreml::MLMultiArrayPtr transformerOut;
    FrameLoop loop;
    loop.maxFrames = maxFrames;
    loop.tailLength = tailLength;
    // The loop may not run past the cache, so positions already taken by conditioning shorten it.
    loop.positionsLeft = PocketTtsConstants::kvCacheMaxLen - cache.position();
    loop.label = label;
    loop.onEndOfSpeech = onEndOfSpeech;
    // These lambdas capture locals by reference and run only inside loop.run. transformerStep
    // stores its output for finishStep, which the loop calls after it within the same step.
    loop.transformerStep = [&](int) {
        FlowLMStepResult result = runFlowLMStep(sequence, stream.bosEmb, cache, *stepModel, flowlmLayerKeys);
        transformerOut = std::move(result.transformerOut);
        return result.eosLogit;
    };
    loop.finishStep = [&] { return flowDecode(*transformerOut, stream.temperature, *flowModel, stream.rng); };
    loop.emit = [&](int step, const Latent& latent) {
        decodeAndDeliver(*mimiModel, mimiKeys, stream, step, latent, deliver);
        // The emitted latent becomes the next step's input sequence.
        sequence = createSequenceFromLatent(latent);
    };
    loop.run(stop);
}

}  // namespace vocalith::PocketTtsSynthesizer
