#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith {

// Time geometry of segmentation frames: frame f starts at start + f × step and spans `duration`.
struct SlidingWindow {
    double start = 0;
    double duration = 0.0619375;
    double step = 0.016875;
};

// Per frame, which of the three local speakers of a chunk talk (1.0) or not (0.0).
using SpeakerFrames = std::vector<std::array<float, 3>>;

// Runs the speaker-segmentation model on one chunk and decodes its seven powerset classes
// (none, 0, 1, 2, 0+1, 0+2, 1+2) into three local-speaker tracks.
class SegmentationProcessor {
public:
    static constexpr int64_t powersetClasses = 7;
    static constexpr int64_t localSpeakers = 3;

    struct Result {
        std::vector<SpeakerFrames> segments;  // one entry per batch
        std::shared_ptr<coreml::MLFeatureProvider> featureProvider;
    };

    SegmentationProcessor();

    // The chunk is cut or zero-padded to `chunkSize` samples.
    Result getSegments(std::span<const float> audioChunk, const coreml::MLModel& segmentationModel, int64_t chunkSize);

    // Frame-major scores of one batch, `powersetClasses` per frame, to speaker tracks.
    static SpeakerFrames powersetConversion(std::span<const float> scores, int64_t frames);

private:
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace vocalith
