#pragma once

#include "Vocalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace testsupport {

// Tiny Supertonic3 bundles with the engine's feature names, types and shapes (the latent has 144
// channels and 128 text positions) whose results are known functions of the input:
//
// - the duration predictor gives 0.05 s per text position under the mask plus style_dp[0];
// - the text encoder gathers rows of a 16 × 8 table by text_ids (an id of −1 takes the last);
// - the vector estimator gives noisy × latent_mask × 0.5 × (current_step + 1) / total_step, its
//   0.5 a weight stored in fp16, or quantized to 8 bits (affine) or 6 and 4 bits (lookup keys)
//   that the runtime dequantizes, plus 1000 × the sum of squares of the noise where the mask is
//   0, which is 0 unless noise reaches past the latent's length;
// - the vocoder gives 3072 samples per latent frame, each Σc latent[c, f] × (c + 1) / 144.
class Supertonic3TestBundles {
public:
    static constexpr int64_t channels = 144;
    static constexpr int64_t samplesPerFrame = 3072;
    static constexpr float secondsPerPosition = 0.05f;

    static void writeTextEncoder(const std::filesystem::path& bundle);
    static void writeDurationPredictor(const std::filesystem::path& bundle);
    static void writeVocoder(const std::filesystem::path& bundle);
    // Any length without a bucket, else [1, 144, bucket]; fp16 weights without a quantization.
    static void writeVectorEstimator(const std::filesystem::path& bundle, std::optional<vocalith::Supertonic3Quantization> quantization,
                                     std::optional<int> bucket);

    // A whole model folder as the hub holds it: the three fixed bundles, "VectorEstimator.mlmodelc",
    // every variant under "VectorEstimatorVariants", "tts.json", "unicode_indexer.json" and the ten
    // voices under "voice_styles" (voice i of F1 ... M5 with style_dp[0] = i / 10).
    static void writeRepository(const std::filesystem::path& folder);

    // The small indexer: code point v < 256 is id v mod 16.
    static std::vector<int64_t> indexer();
    // A style of the right shapes whose style_dp[0] is `dpFirst`.
    static vocalith::Supertonic3VoiceStyle voiceStyle(float dpFirst = 0.0f);
    static void writeVoiceStyle(const std::filesystem::path& file, float dpFirst);

    // The vocoder's samples for a latent of 144 rows of `length` frames.
    static std::vector<float> vocoderSamples(const std::vector<float>& latent, int64_t length);
};

}  // namespace testsupport
