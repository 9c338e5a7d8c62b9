/*
 * Holds Sortformer streaming settings, clamping some in the constructor, derives the frame
 * duration and the mel-frame size of one chunk with its contexts, and compares configurations on
 * that size and the FIFO and speaker-cache lengths. Named presets come from Variant's default
 * configurations.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>

namespace vocalith {

// chunkLen is raised to at least 1, and spkcacheLen to at least (spkcacheSilFramesPerSpk + 1) × 4,
// which is 16 for 3. spkcacheUpdatePeriod is clamped into [chunkLen, fifoLen + chunkLen] using the
// already-clamped member through this->, which needs chunkLen declared before it. With chunkLen 6
// and fifoLen 40, a period of 100 becomes 46 and one of 2 becomes 6.
SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, int64_t chunkLen, int64_t chunkLeftContext,
                                   int64_t chunkRightContext, int64_t fifoLen, int64_t spkcacheLen,
                                   int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
    : modelVariant(modelVariant),
      chunkLen(std::max<int64_t>(chunkLen, 1)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(std::max<int64_t>(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4)),
      spkcacheUpdatePeriod(std::max(std::min(spkcacheUpdatePeriod, fifoLen + this->chunkLen), this->chunkLen)),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {}

float SortformerConfig::frameDurationSeconds() const {
    // Each factor is cast to float before dividing, so the result is a fraction of a second, not
    // an integer quotient.
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

std::optional<int64_t> SortformerConfig::checkedChunkMelFrames() const {
    int64_t sum = 0;
    int64_t product = 0;
    // GCC and Clang overflow builtins compute (chunkLen + chunkLeftContext + chunkRightContext) ×
    // subsamplingFactor, giving nothing if any step overflows.
    if (__builtin_add_overflow(chunkLen, chunkLeftContext, &sum) ||
        __builtin_add_overflow(sum, chunkRightContext, &sum) ||
        __builtin_mul_overflow(sum, subsamplingFactor, &product)) {
        return std::nullopt;
    }
    return product;
}

// -1 stands for an overflowing size.
int64_t SortformerConfig::chunkMelFrames() const { return checkedChunkMelFrames().value_or(-1); }

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    const auto mine = checkedChunkMelFrames();
    // Requiring `mine` makes two overflowing configurations incompatible, even though their empty
    // optionals compare equal.
    return mine && mine == other.checkedChunkMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
}

SortformerConfig SortformerConfig::defaultConfig() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() { return Variant(Variant::fastV2).defaultConfiguration(); }
SortformerConfig SortformerConfig::fastV2_1() { return Variant(Variant::fastV2_1).defaultConfiguration(); }
SortformerConfig SortformerConfig::balancedV2() { return Variant(Variant::balancedV2).defaultConfiguration(); }
SortformerConfig SortformerConfig::balancedV2_1() { return Variant(Variant::balancedV2_1).defaultConfiguration(); }
SortformerConfig SortformerConfig::highContextV2() { return Variant(Variant::highContextV2).defaultConfiguration(); }
SortformerConfig SortformerConfig::highContextV2_1() {
    return Variant(Variant::highContextV2_1).defaultConfiguration();
}

}  // namespace vocalith
