/*
 * Computes the log-mel features of a whole recording once, at construction, and then hands them
 * out chunk by chunk. Every size is a config value in model frames multiplied by the subsampling
 * factor, giving mel frames. Each next() call starts where the previous core ended, so chunks come
 * out in order and calls depend on the ones before.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram() {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio,
                                                 int64_t trailingSilence)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    auto result = makeSortformerMelSpectrogram()->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                                        std::nullopt, trailingSilence);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    // Example: featLength 1000, rc 56 and chunkLen 48 give (1000 - 56) / 48 = 19. A recording
    // shorter than the right context gives a negative quotient, which is clamped to 0.
    numChunks = std::max<int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    // A core cut short by the end of the features is returned only when rc is 0. Otherwise endFeat
    // + rc exceeds featLength and the call returns nullopt.
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat || endFeat + rc > featLength) return std::nullopt;
    // The left context shrinks at the start: the first chunk has none, and the second has
    // min(chunkLen, lc).
    const int64_t leftOffset = std::min(startFeat, lc);
    const int64_t first = startFeat - leftOffset;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + (endFeat + rc) * melFeatures);
    // Counts frames from the first context frame through the right context, capped at
    // featSeqLength - first. The result is clamped at 0.
    chunk.chunkLength = std::max<int64_t>(0, std::min(endFeat + rc - first, featSeqLength - startFeat + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace vocalith
