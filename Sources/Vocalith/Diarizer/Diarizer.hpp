#pragma once

#include "Vocalith/Diarizer/DiarizerTimeline.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vocalith {

// A streaming end-to-end diarizer: mono audio pushed in pieces becomes per-frame speaker
// probabilities that its timeline turns into speaker segments. Every call that moves the stream
// reports what changed.
class Diarizer {
public:
    // (samples processed so far, total samples, chunks processed so far), called on the caller's
    // thread; it must not call back into the diarizer.
    using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    // Model output frames committed as final in the current stream.
    virtual int64_t numFramesProcessed() const = 0;
    virtual std::optional<int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers audio (converted from `sourceSampleRate` when given); the timeline is untouched.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the complete chunks buffered; nothing when no chunk is ready.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // Diarizes a whole recording from a fresh stream and returns the timeline.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    virtual void reset() = 0;
    virtual void cleanup() = 0;
    // Names the slot the model puts this voice in; nothing when no slot could be assigned.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Ends the stream: the rest of the audio padded with silence, processed and finalized.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace vocalith
