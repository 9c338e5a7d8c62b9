#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vocalith {

// The first offline stage: a window slides over the whole recording, windows go through the
// segmentation model in batches of up to 32, and each window's powerset scores become log
// probabilities and the on/off activity of three local speakers.
class OfflineSegmentationProcessor {
public:
    static constexpr int64_t maxBatchWindows = 32;
    static constexpr int64_t localSpeakers = 3;

    // Called in window order with each decoded window, as soon as it is decoded, and the number
    // of windows the run cuts, the same in every call.
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk& chunk, int64_t windowCount)>;

    OfflineSegmentationProcessor();

    // Every window of the recording, `samplesPerStep` apart but never closer than one model frame,
    // also handed one by one to `chunkHandler` until it answers stop. Fails with noSpeechDetected
    // for empty audio, invalidConfiguration for a window other than the one the model's "audio"
    // input is bound to (before any audio is read), processingFailed for an output it cannot
    // read, the model's or source's error, or CancellationError once `stop` is requested.
    SegmentationOutput process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               const std::stop_token& stop = {}) const;

private:
    // Runs one silent window; the model's frames per window when it answered.
    std::optional<int64_t> performWarmup(const coreml::MLModel& model, int64_t chunkSize) const;

    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
