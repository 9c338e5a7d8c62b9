#pragma once

#include "Vocalith/Diarizer/Diarizer.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace vocalith {

// The LS-EEND streaming diarizer: audio through the LS-EEND front end and model, each chunk's
// probabilities handed to the timeline as final frames. One lock serialises every call (two
// overlapping calls would run chunks from one queue at once); under it the diarizer takes the
// timeline's lock, never the reverse.
class LSEENDDiarizer final : public Diarizer {
public:
    // One slot of 0.1 s frames until a model says otherwise; its thresholds and pads stay.
    static DiarizerTimelineConfig defaultTimelineConfig();

    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // The published variant from the default models folder, on the CPU.
    static std::unique_ptr<LSEENDDiarizer> fromHub(ModelNames::LSEEND::Variant variant,
                                                   ModelNames::LSEEND::StepSize stepSize,
                                                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory, coreml::MLComputeUnits computeUnits,
                    const DownloadUtils::ProgressHandler& progressHandler = {});

    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;
    std::optional<int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);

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
    // Runs every ready chunk and hands their probabilities to the timeline as final frames. A
    // failing chunk stays queued; the chunks before it are delivered first.
    std::optional<DiarizerTimelineUpdate> runChunks(bool recordFrames, const ProgressCallback& progressCallback = {});
    void requireSession() const;
    void resetStream();
    std::shared_ptr<DiarizerTimeline> processWhole(const std::function<void()>& enqueue,
                                                   std::optional<bool> keepingEnrolledSpeakers,
                                                   bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enroll(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                            const std::optional<std::string>& name, bool overwrite);

    // Recursive: a progress callback may ask the diarizer how far it is.
    mutable std::recursive_mutex lock_;
    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::optional<int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int64_t> numSpeakers_;
    int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_;
};

}  // namespace vocalith
