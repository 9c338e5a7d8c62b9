#pragma once

#include "Vocalith/SpeakerModelNames.hpp"

#include <cstdint>
#include <optional>

namespace vocalith {

// Settings of the Sortformer streaming diarizer: chunk and memory geometry (in 80 ms encoder
// frames), front-end constants and the speaker-cache compression thresholds.
struct SortformerConfig {
    using Variant = ModelNames::Sortformer::Variant;

    // The arguments are stored with three corrections: a chunk of at least one frame, a speaker
    // cache large enough for its reserved silence frames, and an update period between one chunk
    // and the FIFO plus one chunk.
    SortformerConfig(std::optional<Variant> modelVariant, int64_t chunkLen = 6, int64_t chunkLeftContext = 1,
                     int64_t chunkRightContext = 7, int64_t fifoLen = 40, int64_t spkcacheLen = 188,
                     int64_t spkcacheUpdatePeriod = 31, float silenceThreshold = 0.2f,
                     int64_t spkcacheSilFramesPerSpk = 3, float predScoreThreshold = 0.25f,
                     float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                     float minPosScoresRate = 0.5f, bool debugMode = false);

    std::optional<Variant> modelVariant;
    int64_t numSpeakers = 4;
    int64_t preEncoderDims = 512;
    int64_t subsamplingFactor = 8;
    int64_t chunkLen;
    int64_t chunkLeftContext;
    int64_t chunkRightContext;
    int64_t fifoLen;
    int64_t spkcacheLen;
    int64_t spkcacheUpdatePeriod;
    int64_t spkcacheSilFramesPerSpk;
    bool debugMode;
    int64_t sampleRate = 16000;
    int64_t melWindow = 400;
    int64_t melStride = 160;
    int64_t melFeatures = 128;
    float silenceThreshold;
    float predScoreThreshold;
    float scoresBoostLatest;
    float strongBoostRate;
    float weakBoostRate;
    float minPosScoresRate;
    int64_t maxIndex = 99999;

    float frameDurationSeconds() const;
    // Mel frames of one full model input; nothing when the product does not fit in 64 bits.
    std::optional<int64_t> checkedChunkMelFrames() const;
    int64_t chunkMelFrames() const;
    int64_t coreFrames() const { return subsamplingFactor * chunkLen; }

    // Same model input shapes: chunk mel frames, FIFO and speaker-cache lengths.
    bool isCompatible(const SortformerConfig& other) const;

    static SortformerConfig defaultConfig();
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
};

}  // namespace vocalith
