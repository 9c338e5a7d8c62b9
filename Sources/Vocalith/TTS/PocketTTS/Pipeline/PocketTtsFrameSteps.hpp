#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The per-frame work shared by streaming synthesis and both session modes.
namespace vocalith::PocketTtsSynthesizer {

using Latent = std::array<float, PocketTtsConstants::latentDim>;

// One frame's Gaussian noise in single precision: per value two bounded draws (k1, then k2, in
// 0 … 2^24), u1 = k1·2^-24 + 2^-149, u2 = k2·2^-24, sqrt(t)·sqrt(−2 ln u1)·cos(6.283185·u2).
Latent drawNoise(SeededRNG& rng, float temperature);
// processingFailed for a negative or non-finite temperature, whose noise would be NaN.
void checkTemperature(float temperature);
// The fused flow decoder: "transformer_out" [1, 1024] and the noise as "latent_init" [1, 32]
// to the 32 values of "latent_final".
Latent flowDecode(const coreml::MLMultiArray& transformerOut, float temperature, const coreml::MLModel& model, SeededRNG& rng);
// One 1024-float row per id; ids outside the table are clamped with a warning. processingFailed,
// before anything is built, for more ids than the cache has positions.
std::vector<std::vector<float>> embedTokens(const std::vector<int32_t>& ids, const PocketTtsConstantsBundle& constants);
// The rows of embedTokens one after another.
std::vector<float> flatEmbedding(const std::vector<int32_t>& ids, const PocketTtsConstantsBundle& constants);
// (words + 2) × 12.5 frames, truncated; words are the non-empty pieces between spaces.
int estimateMaxFrames(std::string_view text);
coreml::MLMultiArrayPtr createSequenceFromLatent(std::span<const float> latent);
coreml::MLMultiArrayPtr createNaNSequence();
coreml::MLMultiArrayPtr createBosEmbedding(std::span<const float> bosEmbedding);
// The first `dim` floats of an array as a new [1, dim] array; processingFailed when shorter.
coreml::MLMultiArrayPtr reshapeToFlat(const coreml::MLMultiArray& array, int dim);

// One chunk's frame loop. Each step runs the transformer (`transformerStep`, which gives the
// end-of-speech logit); the end-of-speech rule may end the chunk there, discarding the step;
// otherwise `finishStep` gives the latent and `emit` decodes and delivers the frame. The loop
// also stops at the cache positions left, with a warning, and on a stop request.
struct FrameLoop {
    int maxFrames = 0;
    int tailLength = 0;
    int positionsLeft = 0;
    std::function<float(int step)> transformerStep;
    std::function<Latent()> finishStep;
    std::function<void(int step, const Latent& latent)> emit;
    std::function<void(int step)> onEndOfSpeech;
    // How log lines name the chunk, e.g. "Stream chunk 2/3".
    std::string label;

    void run(const std::stop_token& stop) const;
};

// The logger of the synthesizer's operations.
const AppLogger& synthesizerLogger();

}  // namespace vocalith::PocketTtsSynthesizer
