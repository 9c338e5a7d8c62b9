/*
 * Runs a session's generation thread and feeds its frame queue. start launches generateLoop on a
 * jthread. The loop takes texts from the texts_ channel, trims and chunks each one, and generates
 * every chunk either through the cache-mode models or through the stateful engine, pushing each
 * decoded frame into queue_. The first exception from a chunk fails the queue and closes the
 * input; otherwise the queue is finished once the input runs out or stop is requested. In state
 * mode the engine and the voice's fp16 snapshot are built on the first chunk and reused, while
 * setup_.stream (generator and decoder state) carries on across all chunks.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace {

using namespace PocketTtsSynthesizer;
namespace Constants = PocketTtsConstants;

const vocalith::AppLogger& logger() {
    static const vocalith::AppLogger instance("PocketTtsSession");
    return instance;
}

// Handed to voiceConditioning together with bosBeforeVoice when a voice with a prompt has to be
// prefilled in state mode; the text names the constant that must be present.
constexpr const char* stateMissingBos =
    "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack (Vocalith voice-cloning fix).";

}  // namespace

PocketTtsSession::PocketTtsSession(Setup setup) : setup_(std::move(setup)) {}

std::shared_ptr<PocketTtsSession> PocketTtsSession::makeCacheMode(Setup setup, CacheModeModels models, KVCacheState voiceKVSnapshot) {
    // Plain new because the constructor is private, which std::make_shared cannot reach; the
    // session must be owned by a shared_ptr for shared_from_this in frames.
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(setup)));
    session->cacheModels_ = std::move(models);
    session->voiceKVSnapshot_ = std::move(voiceKVSnapshot);
    return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSession::makeStateMode(Setup setup, PocketTtsStateModels stateModels, PocketTtsVoiceData voiceData) {
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(setup)));
    session->stateModels_ = std::move(stateModels);
    session->stateVoiceData_ = std::move(voiceData);
    return session;
}

// Cancelling here stops and joins the generation thread before any member it uses (queue_, texts_,
// the engine) is destroyed, since the thread's lambda captures this.
PocketTtsSession::~PocketTtsSession() { cancel(); }

// generationId_ records the new thread's id so that cancel can tell when it is running on the
// generation thread itself.
void PocketTtsSession::start() {
    generation_ = std::jthread([this](const std::stop_token& stop) { generateLoop(stop); });
    generationId_ = generation_.get_id();
}

PocketTtsFrameStream PocketTtsSession::frames() {
    std::lock_guard lock(mutex_);
    // The stream can be handed out once only; a second call throws without changing anything.
    if (framesTaken_) throw PocketTTSError::processingFailed("PocketTTS session frames were already taken");
    framesTaken_ = true;
    // The callback holds a shared_ptr to the session, so the session lives as long as the stream,
    // and dropping the stream calls cancel.
    return PocketTtsFrameStream(queue_, [self = shared_from_this()] { self->cancel(); });
}

void PocketTtsSession::enqueue(std::string text) { texts_.send(std::move(text)); }

void PocketTtsSession::finish() { texts_.close(); }

void PocketTtsSession::cancel() {
    // The stop request ends the chunk loops at their next check, and closing the input means later
    // enqueue calls are dropped.
    generation_.request_stop();
    texts_.close();
    // Any number of threads may cancel at once (a reader dropping the stream among them): one
    // joins, the others wait for it. The generation thread itself never joins itself.
    if (std::this_thread::get_id() == generationId_) return;
    // The joinable check sits inside the lock, so only the first cancelling thread joins and the
    // others block until that join is done.
    std::lock_guard lock(joinMutex_);
    if (generation_.joinable()) generation_.join();
}

void PocketTtsSession::generateLoop(const std::stop_token& stop) {
    int utterance = 0;
    // The loop ends when receive yields no text, which is when the input is closed or stop is
    // requested.
    while (auto text = texts_.receive(stop)) {
        // Checked again because a text can arrive just as stop is requested.
        if (stop.stop_requested()) break;
        const std::string trimmed = trimmedOfWhitespace(*text);
        // Whitespace-only texts produce no chunks and do not advance the utterance index.
        if (trimmed.empty()) continue;
        const auto chunks = chunkTextWithMetadata(trimmed, *setup_.constants.tokenizer, setup_.maxTokensPerChunk, setup_.language);
        logger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
        for (std::size_t i = 0; i < chunks.size() && !stop.stop_requested(); ++i) {
            try {
                generateChunk(chunks[i], static_cast<int>(i), static_cast<int>(chunks.size()), utterance, stop);
            } catch (...) {
                // A failing chunk ends generation: the exception reaches the reader through the
                // queue, and queue_->finish is never called on this path.
                queue_->fail(std::current_exception());
                texts_.close();
                return;
            }
        }
        // Counts each non-empty text, so frames can be grouped by the text they came from.
        ++utterance;
    }
    texts_.close();
    // Normal end, reached both after finish and after cancel, so the reader sees the stream end
    // without an error.
    queue_->finish();
}

FrameDelivery PocketTtsSession::delivery(int chunkIndex, int chunkCount, int utteranceIndex) {
    // Captures this; the session outlives every call because cancel joins this thread before
    // destruction.
    return [this, chunkIndex, chunkCount, utteranceIndex](int step, std::vector<float> samples) {
        queue_->yield({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
    };
}

void PocketTtsSession::generateChunk(const TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex, const std::stop_token& stop) {
    // State mode is chosen whenever state models are present; cache mode requires both the IO
    // models and the voice cache.
    if (stateModels_) {
        generateChunkStateful(chunk, chunkIndex, chunkCount, utteranceIndex, stop);
        return;
    }
    if (!cacheModels_ || !voiceKVSnapshot_) throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, setup_.language);
    const std::string index = std::to_string(chunkIndex);
    logger().info("Session chunk " + index + ": '" + normalized.text + "'");
    // An empty normalized text gives no token ids, so conditioning runs with a count of zero.
    const auto ids = normalized.text.empty() ? std::vector<int32_t>{} : setup_.constants.tokenizer->encode(normalized.text);
    // Each chunk works on a clone, so the voice snapshot stays unchanged for the next chunk.
    KVCacheState cache = cloneKVCacheState(*voiceKVSnapshot_);
    cacheModels_->conditionOn(cache, flatEmbedding(ids, setup_.constants), static_cast<int>(ids.size()));
    cacheModels_->runFrames(
        cache, estimateMaxFrames(chunk.text), normalized.framesAfterEos + Constants::extraFramesAfterDetection, setup_.stream,
        "Session chunk " + index, [&](int step) { logger().info("Session chunk " + index + " EOS at step " + std::to_string(step)); },
        delivery(chunkIndex, chunkCount, utteranceIndex), stop);
}

void PocketTtsSession::generateChunkStateful(const TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex,
                                             const std::stop_token& stop) {
    PocketTtsStateEngine& engine = stateEngine();
    const auto& voiceSnapshot = stateVoiceFp16Snapshot(engine);
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, setup_.language);
    const std::string index = std::to_string(chunkIndex);
    logger().info("Session chunk " + index + " (state): '" + normalized.text + "'");
    const auto ids = normalized.text.empty() ? std::vector<int32_t>{} : setup_.constants.tokenizer->encode(normalized.text);
    // The transformer restarts from the voice's snapshot for each chunk, and prefill then appends
    // this chunk's text tokens after the voice positions.
    engine.reset(voiceSnapshot);
    engine.prefill(flatEmbedding(ids, setup_.constants), static_cast<int>(ids.size()));
    logger().info("State KV prefilled to position " + std::to_string(static_cast<int>(engine.position())));

    // The first frame's input is the BOS embedding; emit replaces it with each delivered latent.
    std::vector<float> sequence(setup_.constants.bosEmbedding);
    StreamState& stream = setup_.stream;
    // Noise is drawn from this copy, so a frame that is never finished leaves stream.rng where it
    // was.
    SeededRNG tentative = stream.rng;
    PocketTtsStateEngine::Frame frame;
    FrameLoop loop;
    loop.maxFrames = estimateMaxFrames(chunk.text);
    loop.tailLength = normalized.framesAfterEos + Constants::extraFramesAfterDetection;
    // Each generated frame uses one cache position, so the frames left equal the capacity minus
    // the position reached after prefill.
    loop.positionsLeft = Constants::kvCacheMaxLen - static_cast<int>(engine.position());
    loop.label = "Session chunk " + index + " (state)";
    loop.onEndOfSpeech = [&](int step) { logger().info("Session chunk " + index + " (state) EOS at step " + std::to_string(step)); };
    // The frame's noise is drawn before the model runs but kept only when the frame is made,
    // so both modes consume the same noise per frame.
    loop.transformerStep = [&](int) {
        // Every step restarts from the committed generator state, not from the previous tentative
        // one.
        tentative = stream.rng;
        const Latent noise = drawNoise(tentative, stream.temperature);
        frame = engine.generateFrame(sequence, noise);
        return frame.eosLogit;
    };
    loop.finishStep = [&] {
        // Commits the noise draw only for a frame that is actually produced.
        stream.rng = tentative;
        Latent latent{};
        // Copies the first latent.size() values; frame.latent holds latentDim values, because
        // readFloatArray throws on fewer.
        std::copy_n(frame.latent.begin(), latent.size(), latent.begin());
        return latent;
    };
    const FrameDelivery deliver = delivery(chunkIndex, chunkCount, utteranceIndex);
    loop.emit = [&](int step, const Latent& latent) {
        // The decoder state lives in setup_.stream, so Mimi decoding continues across chunks and
        // texts.
        decodeAndDeliver(*setup_.mimiModel, setup_.mimiKeys, stream, step, latent, deliver);
        sequence.assign(latent.begin(), latent.end());
    };
    loop.run(stop);
}

// Built once and reused by all chunks; its layer count comes from the session's language.
PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (stateEngine_) return *stateEngine_;
    if (!stateModels_) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    stateEngine_ = std::make_unique<PocketTtsStateEngine>(*stateModels_, PocketTtsLanguages::transformerLayers(setup_.language));
    return *stateEngine_;
}

// Built once and cached. The snapshot comes from the voice's stored cache converted to fp16, from
// a zeroed state at position zero when there is no prompt, or from prefilling the voice
// conditioning (promptLength + 1 tokens, including bosBeforeVoice).
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
    if (!stateVoiceData_) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const PocketTtsVoiceData& voice = *stateVoiceData_;
    const int layers = PocketTtsLanguages::transformerLayers(setup_.language);
    if (voice.cacheSnapshot) {
        stateVoiceSnapshot_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, layers);
    } else if (voice.promptLength < 1) {
        // Leaves the engine at the snapshot's state; generateChunkStateful resets to the snapshot
        // anyway before each chunk.
        engine.resetToZero();
        stateVoiceSnapshot_ = engine.captureSnapshot();
    } else {
        const std::vector<float> tokens = voiceConditioning(voice, setup_.constants.bosBeforeVoice, stateMissingBos);
        engine.resetToZero();
        engine.prefill(tokens, voice.promptLength + 1);
        stateVoiceSnapshot_ = engine.captureSnapshot();
    }
    logger().info("Session state voice snapshot ready at position " + std::to_string(static_cast<int>(stateVoiceSnapshot_->position)));
    return *stateVoiceSnapshot_;
}

}  // namespace vocalith
