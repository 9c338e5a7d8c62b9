#pragma once

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/VAD/VadConfig.hpp"
#include "Vocalith/VAD/VadSegment.hpp"
#include "Vocalith/VAD/VadSegmentationConfig.hpp"
#include "Vocalith/VAD/VadState.hpp"
#include "Vocalith/VAD/VadStream.hpp"

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vocalith {

// The voice activity detector: one recurrent speech model scoring 16 kHz mono audio in chunks
// of 4,096 samples (256 ms), each read with the last 64 samples of the chunk before it. It scores
// chunks and whole recordings, cuts recordings into speech segments and turns a stream of
// chunks into speech-start and speech-end events.
//
// The model's state travels in the callers' VadState and VadStreamState values, so one detector
// serves any number of recordings and streams. Its operations run one at a time under its own
// lock, which also guards the three model input buffers it reuses for every chunk.
class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;

    using ProgressHandler = DownloadUtils::ProgressHandler;

    // Loads (downloading when missing) the model from <data folder>/Vocalith/Models.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(), const ProgressHandler& progressHandler = {});
    // The same with the model cache in `modelDirectory`/Models.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory, const ProgressHandler& progressHandler = {});
    // Takes a loaded model; loads nothing.
    VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);
    // With `skipModelLoading` a detector without a model: unavailable, and every operation that
    // scores a chunk fails with notInitialized. Otherwise the default load.
    VadManager(bool skipModelLoading, VadConfig config);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // One chunk: cut or extended (by its last sample, zeros when empty) to 4,096 samples and
    // scored after `inputState`'s context with its recurrent state (the initial one when absent).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // Every 4,096-sample chunk in order, the state threaded from one to the next.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    std::vector<VadResult> process(std::span<const float> samples);
    // Converted to 16 kHz mono first; the converter's errors reach the caller unchanged.
    std::vector<VadResult> process(const audio::PCMBuffer& buffer);
    std::vector<VadResult> process(const std::filesystem::path& audioFile);

    // Speech segments of 16 kHz mono samples.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // Speech segments from chunk results of audio `totalSamples` long.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
    // The samples of each segment.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // Scores one chunk of a stream and moves its state on, reporting at most one event; event
    // times are in seconds rounded to `timeResolution` decimals when `returnSeconds` is set. On a
    // failure the caller's state stays as it was.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 1);

private:
    struct ModelOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    void loadUnifiedModel(const std::filesystem::path& baseDirectory, const ProgressHandler& progressHandler);
    void loadTimed(const std::filesystem::path& baseDirectory, const ProgressHandler& progressHandler);
    static std::filesystem::path getDefaultBaseDirectory();

    VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
    std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);
    std::vector<VadSegment> segmentSpeechLocked(std::span<const float> samples, const VadSegmentationConfig& config);
    ModelOutput processUnifiedModel(std::span<const float> chunk, const VadState& state, const coreml::MLModel& model);
    ModelOutput predict(std::span<const float> chunk, const VadState& state, const coreml::MLModel& model);
    // The output named exactly by one of `substrings`, else the first whose lower-cased name
    // contains one, tried in order; only multi-array outputs count.
    static coreml::MLMultiArrayPtr featureValue(const coreml::MLFeatureProvider& provider,
                                                std::initializer_list<std::string_view> matchingSubstrings);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace vocalith
