/*
 * Turns text into speech with the model store bound to the calling thread, choosing between two
 * paths by the store's placement. With aneState placement, a state-mode session is built, fed the
 * whole text, finished, and its frame stream is returned. Otherwise the text is chunked and a
 * StreamingGenerator runs on its own jthread, pushing frames into a shared queue that the returned
 * stream reads. synthesize drains either kind of stream into one buffer, optionally runs the
 * rumble filter and de-esser, and packs the samples as WAV. makeSession and makeStateSession
 * return started sessions; in cache mode the voice is conditioned once, before the session starts.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsCachePipeline.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace vocalith::PocketTtsSynthesizer {

namespace {

namespace Constants = PocketTtsConstants;

// Formats for the timing and duration logs with printf's "%.2f", so 1.234 becomes "1.23".
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The one-shot's rumble filter and de-esser, in place. Frames that passed the decoder's check
// can still overflow in them when their samples come near the float limit.
void postFilter(std::vector<float>& samples) {
    constexpr float rate = Constants::audioSampleRate;
    AudioPostProcessor::removeRumble(samples, rate, 80.0f);
    AudioPostProcessor::deEss(samples, rate, 6000.0f, -3.0f);
    // firstOutside gives the index of the first offending sample, and describe puts it in the
    // message; the samples stay filtered in place even when this throws.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(samples)) {
        throw PocketTTSError::processingFailed("Rumble filter and de-esser gave audio whose " + SampleRange::describe(samples, *bad));
    }
}

// One streaming run: the chunk loop over fresh caches conditioned on voice and text, with the
// decoder state and generator carried across chunks.
class StreamingGenerator {
public:
    // Every argument is taken by value and moved in, so the generator owns its data on the
    // producer thread after the caller's copies are gone.
    StreamingGenerator(CacheModeModels models, PocketTtsVoiceData voice, std::vector<TextChunk> chunks, StreamState stream,
                       PocketTtsLanguage language)
        : models_(std::move(models)), voice_(std::move(voice)), chunks_(std::move(chunks)), stream_(std::move(stream)), language_(language) {}

    // Chunks run in order, and stop is checked between them as well as passed into each run.
    // finish is called after a stop too, so an early stop ends the stream like a normal end. Any
    // exception from a chunk goes to queue.fail, which hands it to the consumer instead of ending
    // the thread.
    void generate(PocketTtsFrameQueue& queue, const std::stop_token& stop) {
        try {
            for (std::size_t i = 0; i < chunks_.size() && !stop.stop_requested(); ++i) runChunk(queue, static_cast<int>(i), stop);
            queue.finish();
        } catch (...) {
            queue.fail(std::current_exception());
        }
    }

private:
    // Each chunk gets a fresh KV cache conditioned on the voice and then on this chunk's tokens.
    // runFrames gets a frame cap estimated from the raw chunk text, plus the normalizer's
    // frames-after-EOS count and the fixed extra. stream_ carries the decoder state and generator
    // from chunk to chunk. Each decoded frame goes to the queue with its step, chunk index and
    // chunk count.
    void runChunk(PocketTtsFrameQueue& queue, int index, const std::stop_token& stop) {
        const TextChunk& chunk = chunks_[static_cast<std::size_t>(index)];
        const int count = static_cast<int>(chunks_.size());
        const std::string label = "Stream chunk " + std::to_string(index + 1);
        const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
        synthesizerLogger().info(label + "/" + std::to_string(count) + ": '" + normalized.text + "'");
        // Empty normalized text gives no ids without calling the tokenizer.
        const auto ids = normalized.text.empty() ? std::vector<int32_t>{} : models_.constants.tokenizer->encode(normalized.text);
        KVCacheState cache = prefillKVCache(voice_, embedTokens(ids, models_.constants), models_.constants.bosBeforeVoice, *models_.condModel,
                                            models_.condLayerKeys, *models_.prefillModel, models_.condPrefillLayerKeys, models_.useCondPrefill);
        models_.runFrames(
            cache, estimateMaxFrames(chunk.text), normalized.framesAfterEos + Constants::extraFramesAfterDetection, stream_, label,
            [&](int step) { synthesizerLogger().info(label + " EOS at step " + std::to_string(step)); },
            [&](int step, std::vector<float> samples) { queue.yield({std::move(samples), step, index, count, std::nullopt}); }, stop);
    }

    CacheModeModels models_;
    PocketTtsVoiceData voice_;
    std::vector<TextChunk> chunks_;
    StreamState stream_;
    PocketTtsLanguage language_;
};

// The jthread starts at once, so generation begins before the caller reads anything. The lambda
// holds shared pointers to the generator and the queue, which keeps both alive while the thread
// runs. The stream's closure requests stop before joining, so the loop can leave at its next check
// rather than run every remaining chunk.
PocketTtsFrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto queue = std::make_shared<PocketTtsFrameQueue>();
    auto producer = std::make_shared<std::jthread>([generator, queue](const std::stop_token& stop) { generator->generate(*queue, stop); });
    return PocketTtsFrameStream(queue, [producer] {
        producer->request_stop();
        if (producer->joinable()) producer->join();
    });
}

// The braces fill Setup in its member order: stream, constants, mimi model, keys, language, chunk
// budget.
PocketTtsSession::Setup sessionSetup(PocketTtsConstantsBundle constants, std::shared_ptr<coreml::MLModel> mimiModel, PocketTtsMimiKeys mimiKeys,
                                     StreamState stream, PocketTtsLanguage language, int maxTokensPerChunk) {
    return {std::move(stream), std::move(constants), std::move(mimiModel), std::move(mimiKeys), language, maxTokensPerChunk};
}

// There are three cases. A stored cache snapshot is converted directly. A promptLength of zero or
// less gives an empty cache. Otherwise the voice's conditioning rows are run through a fresh cache
// for promptLength + 1 positions. splitKV follows whether the layer keys include separate
// value-cache keys.
KVCacheState voiceCache(const CacheModeModels& models, const PocketTtsVoiceData& voice) {
    const int layers = models.condLayerKeys.layerCount();
    const bool splitKV = models.condLayerKeys.vCacheKeys.has_value();
    if (voice.cacheSnapshot) return kvCacheStateFromSnapshot(*voice.cacheSnapshot, layers, splitKV);
    KVCacheState cache = emptyKVCacheState(layers, splitKV);
    if (voice.promptLength <= 0) return cache;
    const std::vector<float> tokens = voiceConditioning(voice, models.constants.bosBeforeVoice, missingBosBeforeVoiceMessage);
    models.conditionOn(cache, tokens, voice.promptLength + 1);
    return cache;
}

}  // namespace

// The slot is thread_local, so each thread sees only its own binding, and a new thread starts with
// an empty one. The producer jthread therefore gets models already fetched from the store rather
// than looking the store up itself.
std::shared_ptr<PocketTtsModelStore>& Context::modelStore() {
    thread_local std::shared_ptr<PocketTtsModelStore> store;
    return store;
}

std::shared_ptr<PocketTtsModelStore> boundModelStore() {
    // The pointer is copied, so the store stays alive for the caller even if withModelStore
    // restores an earlier binding meanwhile.
    auto store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

PocketTtsFrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature, std::optional<uint64_t> seed,
                                         int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = boundModelStore();
    return synthesizeStreaming(text, store->voiceData(voice), temperature, seed, maxTokensPerChunk, language);
}

PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = boundModelStore();
    synthesizerLogger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    checkTemperature(temperature);
    // In state mode the whole text is enqueued and the session finished at once, so the returned
    // frames end after this text.
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        const auto session = makeStateSession(voiceData, temperature, seed, language, maxTokensPerChunk);
        session->enqueue(text);
        session->finish();
        return session->frames();
    }
    CacheModeModels models = CacheModeModels::fromStore(*store);
    auto chunks = chunkTextWithMetadata(text, *models.constants.tokenizer, maxTokensPerChunk, language);
    // Without a seed, a fresh one is drawn, so the output is reproducible only when a seed is
    // given.
    StreamState stream = models.startStream(seed.value_or(SeededRNG::freshSeed()), temperature);
    return makeStream(std::make_shared<StreamingGenerator>(std::move(models), voiceData, std::move(chunks), std::move(stream), language));
}

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature, std::optional<uint64_t> seed, bool deEss,
                           int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = boundModelStore();
    return synthesize(text, store->voiceData(voice), temperature, seed, deEss, maxTokensPerChunk, language);
}

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                           bool deEss, int maxTokensPerChunk, PocketTtsLanguage language) {
    synthesizerLogger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result;
    {
        // The stream lives in its own block, so it is destroyed before post-filtering and before
        // the elapsed time is logged.
        PocketTtsFrameStream stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
        while (auto frame = stream.next()) {
            result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
            // frameCount counts the frames the stream yielded across all chunks; eosStep is left
            // unset.
            ++result.frameCount;
        }
    }
    synthesizerLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                             twoDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + "s");
    if (deEss) postFilter(result.samples);
    result.audio = AudioWAV::data(result.samples, Constants::audioSampleRate, true);
    // The duration is the sample count over the sample rate; for example, 48,000 samples at 24 kHz
    // log "2.00s".
    synthesizerLogger().info("Audio duration: " + twoDecimals(static_cast<double>(result.samples.size()) / Constants::audioSampleRate) + "s");
    return result;
}

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                                              PocketTtsLanguage language) {
    const auto store = boundModelStore();
    // In aneState placement the temperature is checked inside makeStateSession.
    if (store->placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language, Constants::maxTokensPerChunk);
    checkTemperature(temperature);
    CacheModeModels models = CacheModeModels::fromStore(*store);
    // Constants, mimi model and keys are copied into the setup here, before the models are moved
    // into the session below; doing it the other way round would read moved-from members.
    PocketTtsSession::Setup setup = sessionSetup(models.constants, models.mimiModel, models.mimiKeys,
                                                 models.startStream(seed.value_or(SeededRNG::freshSeed()), temperature), language,
                                                 Constants::maxTokensPerChunk);
    // This is the only voice conditioning in cache mode; the session then starts from this cache's
    // position.
    KVCacheState voice = voiceCache(models, voiceData);
    synthesizerLogger().info("Session voice prefill at position " + std::to_string(voice.position()));
    auto session = PocketTtsSession::makeCacheMode(std::move(setup), std::move(models), std::move(voice));
    session->start();
    return session;
}

// The voice is not conditioned here: voiceData goes to the session as is. The stream is started
// from the repository directory, mimi keys and BOS embedding, with the given seed or a fresh one.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk) {
    const auto store = boundModelStore();
    checkTemperature(temperature);
    PocketTtsConstantsBundle constants = store->constants();
    PocketTtsStateModels stateModels = store->stateModels();
    auto mimiModel = store->mimiDecoder();
    PocketTtsMimiKeys mimiKeys = store->mimiDecoderKeys();
    StreamState stream = startStream(store->repoDir(), mimiKeys, constants.bosEmbedding, seed.value_or(SeededRNG::freshSeed()), temperature);
    PocketTtsSession::Setup setup =
        sessionSetup(std::move(constants), std::move(mimiModel), std::move(mimiKeys), std::move(stream), language, maxTokensPerChunk);
    auto session = PocketTtsSession::makeStateMode(std::move(setup), std::move(stateModels), voiceData);
    session->start();
    return session;
}

}  // namespace vocalith::PocketTtsSynthesizer
