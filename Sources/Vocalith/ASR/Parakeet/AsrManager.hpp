#pragma once

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Language.hpp"
#include "Vocalith/Shared/ProgressEmitter.hpp"

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

// The batch transducer recognizer: holds one loaded Parakeet TDT bundle and turns samples,
// files or PCM buffers into an ASRResult.
//
// It keeps no per-transcription state of its own: everything a transcription changes lives in
// the caller's TdtDecoderState, so concurrent transcriptions need separately created states.
// Its stored fields are guarded by one mutex that is never held across a model prediction, so
// the long-audio chunker may run windows on this recognizer and its clones at the same time.
class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    using Vocabulary = AsrModels::Vocabulary;
    using ModelPtr = AsrModels::ModelPtr;

    struct InferenceResult {
        TdtHypothesis hypothesis;
        int encoderSequenceLength = 0;
    };

    struct FrameAligned {
        std::vector<float> samples;
        int frameAlignedLength = 0;
    };

    struct Deduplicated {
        std::vector<int> deduped;
        int removedCount = 0;
    };

    // One window of the inference road (see executeMLInferenceWithTimings).
    struct WindowRequest {
        std::optional<int> originalLength;
        std::optional<int> actualAudioFrames;
        int contextFrameAdjustment = 0;
        bool isLastChunk = true;
        int globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<int> emitTokensAfterGlobalFrame;
        std::optional<int> initialTimeIndexOverride;
    };

    // A recognizer over `models` (or none yet); prewarms the shared array cache and opens a
    // progress session in the background.
    static std::shared_ptr<AsrManager> make(ASRConfig config = ASRConfig::defaultConfig(),
                                            std::optional<AsrModels> models = std::nullopt);

    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;
    ~AsrManager();

    // Stored models and bundle.
    ModelPtr preprocessorModel() const;
    ModelPtr encoderModel() const;
    ModelPtr decoderModel() const;
    ModelPtr jointModel() const;
    std::optional<AsrModels> asrModels() const;
    void setPreprocessorModel(ModelPtr model);
    void setEncoderModel(ModelPtr model);
    void setDecoderModel(ModelPtr model);
    void setJointModel(ModelPtr model);
    void setAsrModels(std::optional<AsrModels> models);

    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency(); }
    bool melChunkContext() const { return config_.melChunkContext(); }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration(); }

    std::shared_ptr<const Vocabulary> vocabulary() const;
    void setVocabulary(std::shared_ptr<const Vocabulary> vocabulary);
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }

    // A recognizer sharing this one's models and vocabulary, with its own progress emitter and
    // prediction options; null when no bundle is loaded.
    std::shared_ptr<AsrManager> makeWorkerClone() const;

    // The current progress stream, or a new one.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    bool isAvailable() const;
    void loadModels(const AsrModels& models);

    static coreml::MLMultiArrayPtr createScalarArray(int32_t value, std::vector<int64_t> shape = {1},
                                                     coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::int32);

    // "audio_signal" [1, n] float32 (from the shared array cache) and "audio_length" [1] int32.
    std::shared_ptr<coreml::MLFeatureProvider> preparePreprocessorInput(const std::vector<float>& audio,
                                                                        std::optional<int> actualLength) const;

    // Clears the shared array cache in the background; models and decoder states stay.
    void reset();
    // Releases the models and clears the shared array cache in the background.
    void cleanup();

    // Transcription entry points; the decoder state is the caller's, read and updated.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    ASRResult transcribe(const audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});

    // One model window: preprocessor, encoder and TDT decoder.
    InferenceResult executeMLInferenceWithTimings(const std::vector<float>& paddedAudio, const WindowRequest& request,
                                                  TdtDecoderState& decoderState, const std::stop_token& stop = {});

    // The decoding step of the inference road on given encoder frames.
    TdtHypothesis tdtDecodeWithTimings(const coreml::MLMultiArrayPtr& encoderOutput, int encoderSequenceLength,
                                       int actualAudioFrames, const WindowRequest& request,
                                       TdtDecoderState& decoderState, const std::stop_token& stop = {});

    // Samples padded with zeros to a whole number of 1,280-sample frames when allowed and the
    // result stays within one window.
    static FrameAligned frameAlignedAudio(std::vector<float> samples, bool allowAlignment);

    // Token functions.
    static std::string normalizedTimingToken(const std::string& piece);
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    Deduplicated removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                              int maxOverlap) const;

    static coreml::MLMultiArrayPtr extractFeatureValue(const coreml::MLFeatureProvider& provider, const std::string& key,
                                                       const std::string& errorMessage);
    static std::map<std::string, coreml::MLMultiArrayPtr> extractFeatureValues(
        const coreml::MLFeatureProvider& provider, const std::vector<std::pair<std::string, std::string>>& keys);

private:
    struct Models {
        ModelPtr preprocessor;
        ModelPtr encoder;
        ModelPtr decoder;
        ModelPtr joint;
        std::optional<AsrModels> bundle;
        std::shared_ptr<const Vocabulary> vocabulary;
    };

    explicit AsrManager(ASRConfig config);

    Models snapshot() const;
    void install(const AsrModels& models);
    ASRResult transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                     const std::optional<Language>& language, const std::stop_token& stop);
    ASRResult transcribeLong(const std::vector<float>& samples, const std::optional<Language>& language,
                             const std::stop_token& stop);
    // Hands chunk progress to this recognizer's progress stream while it exists.
    std::function<void(double)> progressReporter();
    // A warning on the first token id the vocabulary lacks; later ones say nothing new.
    void reportUnknownToken(int id) const;

    const AppLogger logger_;
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    const coreml::MLPredictionOptions predictionOptions_;
    mutable std::mutex mutex_;
    Models models_;
    mutable std::atomic<bool> unknownTokenReported_{false};
};

}  // namespace vocalith
