#pragma once

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/PendingPartials.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// English streaming recognizer for the cache-aware Nemotron RNN-T models (2240, 1120 or 560 ms
// chunks). Audio is converted to 16 kHz mono, buffered and cut into non-overlapping chunks of
// exactly `config().chunkSamples()` samples; each chunk runs through the preprocessor, the
// cache-aware encoder (its caches and the chunk's last mel frames carried to the next chunk) and
// a greedy RNN-T decoder (a fused decoder-joint model when the folder has one).
//
// Every operation holds this recognizer's lock for its whole length, so overlapping calls never
// take the same chunk. The partial-transcript callback is called after the lock is released, on
// the thread of the call that processed the chunks, once per chunk that emitted tokens.
class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    using ProgressHandler = DownloadUtils::ProgressHandler;

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    // What the chunk pipeline carries from chunk to chunk. The arrays are the ones held: the
    // pipeline replaces them with new ones and never writes them in place.
    struct DecodingState {
        coreml::MLMultiArrayPtr cacheChannel;
        coreml::MLMultiArrayPtr cacheTime;
        coreml::MLMultiArrayPtr cacheLen;
        coreml::MLMultiArrayPtr melCache;
        coreml::MLMultiArrayPtr hState;
        coreml::MLMultiArrayPtr cState;
        int32_t lastToken = 0;
        int64_t absoluteFrameBase = 0;
        int64_t processedChunks = 0;
    };

    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed.
    explicit StreamingNemotronAsrManager(const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

    // "Nemotron 0.6B (<chunk ms>ms)" of the loaded geometry (2240 before any load).
    std::string displayName() const override;

    void loadModels() override;
    // Makes sure the requested chunk size's folder below `modelsRoot` (default: the models root)
    // is complete through the hub client (a folder missing any required file is fetched again
    // unless offline, a damaged bundle repaired), then loads it. A given configuration replaces
    // the stored one for this and later loads.
    void loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                    const std::optional<coreml::MLModelConfiguration>& configuration,
                    const ProgressHandler& progressHandler);
    // Loads a model folder. Everything is loaded and checked (geometry, model dimensions) before
    // any of it replaces what the recognizer holds: a failed load leaves it as it was.
    void loadModelsFrom(const std::filesystem::path& folder);

    void appendAudio(const audio::PCMBuffer& buffer) override;
    void processBufferedAudio() override;
    // Appends and processes every complete chunk; always returns the empty text.
    std::string process(const audio::PCMBuffer& buffer);
    // Runs every complete chunk, then the zero-padded rest, and returns the transcript since the
    // last finish or reset; the token lists move to the last finish's timings.
    std::string finish() override;
    FinishResult finishWithTokenTimings();
    void reset() override;
    void cleanup() noexcept override;

    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    void setPartialCallback(PartialTranscriptCallback callback) { setPartialTranscriptCallback(std::move(callback)); }

    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;
    std::vector<int64_t> getTokenIds() const;
    DecodingState decodingState() const;

    NemotronStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }

private:
    using ModelPtr = std::shared_ptr<const coreml::MLModel>;
    using Lock = std::unique_lock<std::mutex>;

    struct Models {
        ModelPtr preprocessor;
        ModelPtr encoder;
        ModelPtr decoder;
        ModelPtr joint;
        ModelPtr decoderJoint;
        std::shared_ptr<const Tokenizer> tokenizer;
        NemotronStreamingConfig config;
        // Greedy decoding over the decode models, with its step inputs checked against them.
        std::unique_ptr<NemotronChunkDecoder> chunkDecoder;
    };

    struct StreamState {
        coreml::MLMultiArrayPtr cacheChannel;
        coreml::MLMultiArrayPtr cacheTime;
        coreml::MLMultiArrayPtr cacheLen;
        coreml::MLMultiArrayPtr melCache;
        NemotronChunkDecoder::State decoder;
    };

    // Everything of a folder, loaded and checked; bundles already loaded are taken by file name.
    Models loadFolder(const std::filesystem::path& folder, const coreml::MLModelConfiguration& configuration,
                      std::map<std::string, ModelPtr> preloaded) const;
    static void checkModelShapes(const Models& models);
    void commit(Models models);
    static StreamState freshState(const NemotronStreamingConfig& config);
    void resetStream();
    bool modelsLoaded() const;
    void processCompleteChunks(PendingPartials& partials);
    std::string transcript() const;

    // The chunk pipeline (StreamingNemotronAsrManagerChunk.cpp).
    void processChunk(std::span<const float> chunk, PendingPartials& partials);
    coreml::MLMultiArrayPtr encode(const coreml::MLMultiArray& mel);
    // Greedy decoding of the encoder frames; returns the frame count.
    int64_t decode(const coreml::MLMultiArrayPtr& encoded);
    void emit(int64_t token, int64_t frame);

    const AppLogger logger_;
    const AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    mutable std::mutex mutex_;
    Models models_;
    StreamState state_;
    coreml::MLModelConfiguration mlConfiguration_;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    int64_t processedChunks_ = 0;
    PartialTranscriptCallback partialCallback_;
};

}  // namespace vocalith
