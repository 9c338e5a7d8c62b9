#pragma once

#include "Vocalith/Diarizer/DiarizerAudioGuard.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// The LS-EEND front end: audio becomes base-10 log-mel frames normalised by their running mean,
// queued with context and handed to the model one chunk at a time in the one model input, which
// also holds the recurrent state. Every operation holds the provider's lock.
class LSEENDFeatureProvider {
public:
    // Queues, normalisation, mask position and a deep copy of the recurrent state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        int64_t cmnCount = 0;
        int64_t decoderMaskEnd = 0;
    };

    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);

    int64_t readyChunks() const;
    // Samples at `sampleRate` (the model's rate when absent), converted first when it differs;
    // samples that are no audio are taken as silence (the first of a stream logged).
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Samples at the model's rate, samples that are no audio silenced before any conversion: the
    // caller's own when they need neither, else a copy held in `storage`.
    std::span<const float> atModelRate(std::span<const float> samples, std::optional<double> sampleRate,
                                       std::vector<float>& storage) const;
    // The whole file decoded at the model's rate, samples that are no audio silenced.
    std::vector<float> modelRateAudioFile(const std::filesystem::path& file) const;
    // Audio already at the model's rate and silenced where it is no audio, made into features a
    // chunk at a time, so the queue never holds a second copy of a whole recording.
    void enqueueModelRateAudio(std::span<const float> audio);
    // The whole file at the model's rate; returns its sample count.
    int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Silence that gives the last real frames their right context and pushes the model's delay
    // out, made up to whole chunks.
    void drainRightContextWithSilence(bool flush);
    // The next chunk loaded into the model input, or nothing; it stays queued until `consumeChunk`,
    // so a chunk whose prediction fails is offered again.
    LSEENDInput* emitNextChunk();
    void consumeChunk();
    Snapshot takeSnapshot() const;
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

private:
    void processAudioLocked();

    mutable std::mutex lock_;
    LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    DiarizerAudioGuard audioGuard_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    int64_t cmnCount_ = 0;
    int64_t decoderMaskEnd_ = 0;
    std::vector<float> decoderMask_;
    int64_t flushSampleCount_;
    // The mask window of the chunk emitted last, applied when it is consumed.
    int64_t pendingMaskEnd_ = 0;
};

}  // namespace vocalith
