#pragma once

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronTensors.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/PendingPartials.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// Streaming recognizer for the multilingual, prompted, cache-aware Nemotron RNN-T models. The
// language chooses the encoder's prompt, and an optional forced prefix seeds the decoder with the
// language's tag token. Audio is cut into chunks; while a chunk is decoded, the next one (when
// already buffered) is preprocessed and encoded on a second thread, and the chunk after takes
// those outputs instead of running its own encoder.
//
// Every operation holds this recognizer's lock for its whole length, so overlapping calls never
// take the same chunk; the partial-transcript callback runs after the lock is released, on the
// calling thread. Several recognizers may share one model set, each with its own stream state.
class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string& transcript)>;

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    struct DecodeStats {
        int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        int64_t processedChunks = 0;
    };

    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed.
    explicit StreamingNemotronMultilingualAsrManager(
        const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // "latin" for codes starting with en, es, fr, it, pt or de (any case), else "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    // Makes sure the variant folder <base>/nemotron-multilingual/<group>/<chunkMs>ms (base: the
    // models root) is complete, fetching the variant's compiled bundles and files from the hub
    // when any required file is missing (unless offline), and returns it.
    static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& baseFolder = std::nullopt,
                                                 const DownloadUtils::ProgressHandler& progressHandler = {});
    static std::shared_ptr<const SharedNemotronMultilingualModels> downloadAndPreloadShared(
        const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& baseFolder = std::nullopt,
        const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    // Loads a variant folder ("metadata.json", "tokenizer.json", the preprocessor and encoder,
    // the optional decode models) into a set that recognizers attach to. Refuses a folder without
    // a decode path, or with a batched joint but no bare decoder and joint.
    static std::shared_ptr<const SharedNemotronMultilingualModels> preloadShared(
        const std::filesystem::path& folder, const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);

    // Loads a variant folder for this recognizer alone: "metadata.json", "tokenizer.json", the
    // preprocessor and encoder, and whichever decode models are there (a package is compiled
    // once and kept beside it as a compiled bundle), each model with the compute units its
    // "VOCALITH_*_CU" variable names; then warms the models. A folder without a decode path
    // loads, and its first chunk reports it. A failed load leaves the recognizer as it was.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Attaches to a shared set: its models and tokenizer, a fresh stream state of this
    // recognizer's own, the default prompt.
    void loadFromShared(std::shared_ptr<const SharedNemotronMultilingualModels> models);

    // The configuration of one model: `base` itself unless the variable `name` names compute units
    // ("CPU" or "CPU_ONLY", "CPU_AND_NE", "CPU_AND_GPU", "ALL", in any case), which give a fresh
    // configuration with only those units; an unknown value is warned about and ignored.
    static coreml::MLModelConfiguration computeUnitOverride(const std::string& name, const coreml::MLModelConfiguration& base,
                                                            const AppLogger& logger);
    // Fresh output arrays for every fixed-shape output of the model that is not fed back as state
    // (decoder states and caches); none for an absent model or one without such an output.
    static std::optional<coreml::MLPredictionOptions> makePredictionOptions(const std::shared_ptr<const coreml::MLModel>& model);

    void setPartialCallback(PartialCallback callback);
    // The prompt for the language (the default for none); seeds the decoder when the forced
    // prefix is on.
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    void setPromptId(int64_t promptId);
    int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    void setAppendTerminalPunctuation(bool enabled);

    void appendAudio(const audio::PCMBuffer& buffer);
    std::string process(const audio::PCMBuffer& buffer);
    // Buffers 16 kHz mono samples and runs every complete chunk, each with the next one as its
    // look-ahead when that is buffered too; always returns the empty text.
    std::string process(std::span<const float> samples);
    // Runs every complete chunk, then the zero-padded rest, and returns the stream's text.
    std::string finish();
    FinishResult finishWithTokenTimings();
    DecodeStats lastDecodeStats() const;
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    std::vector<int64_t> getTokenIds() const;
    void reset();
    void cleanup() noexcept;

    NemotronMultilingualStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    int64_t processedChunks() const;
    // Counters over the recognizer's life (loads, resets and cleanup keep them): speculative
    // windows, chunks handed to the pipeline, chunks the energy gate skipped, and the nanoseconds
    // spent preprocessing, encoding and decoding.
    NemotronChunkDecoder::WindowCounts speculativeWindowCounts() const;
    int64_t chunkCount() const;
    int64_t vadSkipCount() const;
    struct StageNanos {
        uint64_t preprocess = 0;
        uint64_t encode = 0;
        uint64_t decode = 0;
    };
    StageNanos stageNanos() const;

    // The energy gate: "VOCALITH_VAD_RMS_THRESHOLD" when strictly between 0 and 1 (else 0, gate
    // off), and "VOCALITH_VAD_HANGOVER_CHUNKS" when 1 or more (else 2): from the hangover-th quiet
    // chunk in a row on, quiet chunks are skipped.
    static float vadRmsThreshold();
    static int64_t vadHangoverChunks();
    // Whether "VOCALITH_ENABLE_SMART_SPECULATIVE" (read anew every chunk) names "0", "false" or
    // "no", in any case: the speculative decode is on otherwise.
    static bool speculativeSwitchedOff();

    // First character upper-cased, and a full stop ("。" for zh and ja) unless the text already
    // ends with a terminal mark; blank text unchanged.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

private:
    using Lock = std::unique_lock<std::mutex>;
    struct EncoderOutputs;
    struct LookAhead;

    // This recognizer's own load of a folder (StreamingNemotronMultilingualAsrManagerLoading.cpp).
    std::shared_ptr<const SharedNemotronMultilingualModels> loadFolder(const std::filesystem::path& folder,
                                                                       const coreml::MLModelConfiguration& base) const;
    void attach(std::shared_ptr<const SharedNemotronMultilingualModels> models);
    // Keeps the counts of the decoder about to be replaced or dropped.
    void retireDecoder();
    void resetStates();
    void resetStream();
    void applyForcedPrefixIfNeeded();
    void requireReady() const;
    void processBuffered(PendingPartials& partials);
    void recordDetectedLanguage(const std::string& language);
    std::string finishLocked(PendingPartials& partials);

    // The chunk pipeline (StreamingNemotronMultilingualAsrManagerChunk.cpp).
    void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> next, PendingPartials& partials);
    EncoderOutputs encodeCurrent(std::span<const float> chunk);
    // Whether the next chunk may be encoded ahead: given, a stateless encoder, the switch
    // "VOCALITH_DISABLE_TRIPLE_STAGE" absent, and with the energy gate on, not quiet.
    bool lookAheadWanted(const std::optional<std::span<const float>>& next) const;
    void emit(int64_t token, int64_t frame, std::vector<int64_t>& newTokens);
    // Whether the energy gate skips the chunk (and counts it).
    bool gateSkips(std::span<const float> chunk);
    void warmUp();

    const AppLogger logger_;
    const AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    coreml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<const SharedNemotronMultilingualModels> models_;
    std::unique_ptr<NemotronChunkDecoder> decoder_;
    NemotronMultilingualStreamingConfig config_;
    // This recognizer's own output arrays for the encoder (the decode models' are its decoder's),
    // and its reusable preprocessor inputs, made only by its own load.
    std::optional<coreml::MLPredictionOptions> encoderOptions_;
    NemotronTensors::AudioInput audioInput_;

    coreml::MLMultiArrayPtr cacheChannel_;
    coreml::MLMultiArrayPtr cacheTime_;
    coreml::MLMultiArrayPtr cacheLen_;
    std::shared_ptr<coreml::MLState> encoderState_;
    coreml::MLMultiArrayPtr melCache_;
    coreml::MLMultiArrayPtr prefetchedEncoded_;
    coreml::MLMultiArrayPtr prefetchedEncoderProj_;
    NemotronChunkDecoder::State decoderState_;

    int32_t currentPromptId_;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    bool appendTerminalPunctuation_ = false;
    PartialCallback partialCallback_;

    std::vector<float> audioBuffer_;
    size_t audioBufferOffset_ = 0;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    std::optional<std::string> firstDetectedLanguage_;
    int64_t processedChunks_ = 0;
    int64_t chunkCount_ = 0;
    int64_t vadSkipCount_ = 0;
    StageNanos stageNanos_;
    // Windows of decoders this recognizer has replaced or dropped.
    NemotronChunkDecoder::WindowCounts retiredWindowCounts_;
    int64_t vadConsecutiveLowChunks_ = 0;
    DecodeStats lastFinish_;
};

}  // namespace vocalith
