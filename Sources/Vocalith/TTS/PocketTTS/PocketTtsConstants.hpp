/*
 * Holds compile-time numbers shared across the PocketTTS pipeline: audio rate and frame size,
 * model and cache dimensions, sampling and end-of-speech settings, the chunk token budget and
 * default names.
 */
#pragma once

#include <cstdint>

// The fixed numbers of the PocketTTS model family.
namespace vocalith::PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;
// At 24000 samples per second, a 1920-sample frame is 80 ms, so 12.5 frames make one second of
// audio.
inline constexpr int samplesPerFrame = 1920;
inline constexpr int latentDim = 32;
inline constexpr int transformerDim = 1024;
inline constexpr int embeddingDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int numLsdSteps = 8;
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
// The manager's synthesis calls use this as their default per-chunk token budget.
inline constexpr int maxTokensPerChunk = 50;
inline constexpr const char* defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;
inline constexpr const char* defaultModelsSubdirectory = "Models";

// Elements of one layer's key (or value) half: 512 positions of 16 heads × 64.
inline constexpr int64_t cacheHalfElements = int64_t{kvCacheMaxLen} * transformerDim;

}  // namespace vocalith::PocketTtsConstants
