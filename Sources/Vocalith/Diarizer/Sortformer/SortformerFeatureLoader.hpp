#pragma once

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// The log-mel front end of the Sortformer model: 128 bands of 25 ms Hann windows every 10 ms at
// 16 kHz, pre-emphasis 0.97, natural log of the power plus 2^-24.
std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram();

// A whole recording's log-mel frames cut into model chunks (in mel frames: `lc` left context,
// `chunkLen` core, `rc` right context). A chunk is produced only while its whole right context
// exists. `trailingSilence` zero samples follow the audio (a finished recording made up to whole
// chunks).
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;
        int64_t chunkLength = 0;
        int64_t leftOffset = 0;
        int64_t rightOffset = 0;
    };

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio, int64_t trailingSilence = 0);

    std::optional<Chunk> next();

    int64_t numChunks = 0;
    int64_t lc = 0;
    int64_t rc = 0;
    int64_t chunkLen = 0;
    int64_t melFeatures = 0;
    std::vector<float> featSeq;
    int64_t featLength = 0;
    int64_t featSeqLength = 0;
    int64_t startFeat = 0;
    int64_t endFeat = 0;
};

}  // namespace vocalith
