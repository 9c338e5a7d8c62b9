#pragma once

#include "Vocalith/Diarizer/Diarizer.hpp"
#include "Vocalith/Diarizer/DiarizerAudioGuard.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vocalith {

// The Sortformer streaming diarizer: audio pushed in pieces of any size and rate becomes 16 kHz
// log-mel frames on one frame grid, cut into model chunks with left and right context; each chunk
// runs with the speaker cache and FIFO, and the chunk's final and look-ahead speaker
// probabilities go to the timeline. One lock serialises every operation; under it the diarizer
// takes the timeline's lock, never the reverse.
class SortformerDiarizer final : public Diarizer {
public:
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;
    std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / static_cast<double>(config_.frameDurationSeconds()); }
    std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const ProgressCallback& progressCallback = {}) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const ProgressCallback& progressCallback = {}) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName = false) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    // The chunks a streaming step completed, and the error that stopped it before the next one.
    struct StreamingStep {
        std::vector<float> confirmed;
        std::vector<float> tentative;
        int64_t chunks = 0;
        std::exception_ptr error;
    };
    struct ChunkWindow {
        int64_t start = 0;  // first mel frame (left context included) in the feature buffer
        int64_t end = 0;    // end of the core; the right context follows
    };

    // The caller's samples when they need no change, else a converted copy held in `storage`.
    std::span<const float> toModelRate(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                       std::vector<float>& storage) const;
    void appendAudioLocked(std::span<const float> samples);
    void preprocessAudioToFeatureTargetLocked(int64_t targetFrames);
    void runFeatureStepLocked();
    std::optional<ChunkWindow> peekNextChunkLocked() const;
    void consumeChunkLocked(const ChunkWindow& window);
    // One model step on a chunk of mel frames and the state update it brings.
    StreamingUpdateResult runChunkLocked(std::span<const float> chunk, int64_t melLength, int64_t leftContext,
                                         int64_t rightContext);
    StreamingStep makeStreamingChunkLocked();
    // Hands a step's chunks to the timeline as one result (nothing when it completed none).
    std::optional<DiarizerTimelineUpdate> deliverLocked(const StreamingStep& step);
    std::optional<DiarizerTimelineUpdate> processLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void clearStreamLocked();
    // Encoder frames that hold real audio: every sample received, in 80 ms frames rounded up.
    int64_t realFramesLocked() const;
    std::shared_ptr<DiarizerSpeaker> enrollLocked(std::span<const float> samples, const std::string& who,
                                                  const std::optional<std::string>& name, bool overwrite);
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback);

    mutable std::mutex lock_;
    AppLogger logger_;
    DiarizerAudioGuard audioGuard_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    int64_t numFramesProcessed_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    // Samples from the start of the next mel frame's window; before the first frame it begins
    // with the half-window of zeros that centres frame 0 on the first sample.
    std::vector<float> audioBuffer_;
    int64_t leadingSilence_ = 0;
    float lastAudioSample_ = 0;
    std::vector<float> featureBuffer_;
    int64_t startFeat_ = 0;
    int64_t diarizerChunkIndex_ = 0;
    // Samples received since the last reset, and those plus the silence that ends a session.
    int64_t samplesReceived_ = 0;
    int64_t samplesBuffered_ = 0;
};

}  // namespace vocalith
