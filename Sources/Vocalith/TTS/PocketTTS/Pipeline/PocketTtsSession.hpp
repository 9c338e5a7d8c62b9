#pragma once

#include "Vocalith/Shared/Channel.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsCachePipeline.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextChunker.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace vocalith {

// Text in, audio out, piece by piece: texts enqueued over time are spoken in order into one
// frame stream, with one voice, temperature and seed. The decoder state and the generator run
// on across everything spoken; the transformer restarts from the voice's conditioning at every
// chunk. Made and started by the session factories of PocketTtsSynthesizer. Thread-safe.
class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    // What both modes share.
    struct Setup {
        PocketTtsSynthesizer::StreamState stream;
        PocketTtsConstantsBundle constants;
        std::shared_ptr<coreml::MLModel> mimiModel;
        PocketTtsMimiKeys mimiKeys;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        int maxTokensPerChunk = 50;
    };

    // Cache mode: separate models, every chunk starting from a copy of the voice's cache.
    static std::shared_ptr<PocketTtsSession> makeCacheMode(Setup setup, PocketTtsSynthesizer::CacheModeModels models,
                                                           PocketTtsSynthesizer::KVCacheState voiceKVSnapshot);
    // State mode: the stateful bundle; the voice becomes an fp16 snapshot on the first chunk.
    static std::shared_ptr<PocketTtsSession> makeStateMode(Setup setup, PocketTtsStateModels stateModels, PocketTtsVoiceData voiceData);

    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The session's one stream, taken once; it keeps the session alive, and dropping it
    // cancels the session. processingFailed when taken again.
    PocketTtsFrameStream frames();
    // Queues a text and returns at once; dropped once the input is closed.
    void enqueue(std::string text);
    // Closes the input: queued texts are still spoken, then the stream ends normally.
    void finish();
    // Stops generation at its next step, drops the queued texts and waits for the generation
    // thread; the stream ends normally.
    void cancel();
    // Starts the generation thread; the factories call it once.
    void start();

private:
    explicit PocketTtsSession(Setup setup);

    void generateLoop(const std::stop_token& stop);
    void generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex,
                       const std::stop_token& stop);
    void generateChunkStateful(const PocketTtsSynthesizer::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex,
                               const std::stop_token& stop);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
    PocketTtsSynthesizer::FrameDelivery delivery(int chunkIndex, int chunkCount, int utteranceIndex);

    Setup setup_;
    std::optional<PocketTtsSynthesizer::CacheModeModels> cacheModels_;
    std::optional<PocketTtsSynthesizer::KVCacheState> voiceKVSnapshot_;
    std::optional<PocketTtsStateModels> stateModels_;
    std::optional<PocketTtsVoiceData> stateVoiceData_;
    std::unique_ptr<PocketTtsStateEngine> stateEngine_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;
    Channel<std::string> texts_;
    std::shared_ptr<PocketTtsFrameQueue> queue_ = std::make_shared<PocketTtsFrameQueue>();
    std::mutex mutex_;
    bool framesTaken_ = false;
    std::mutex joinMutex_;
    std::jthread generation_;
    std::thread::id generationId_;
};

}  // namespace vocalith
