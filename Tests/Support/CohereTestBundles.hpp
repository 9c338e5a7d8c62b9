#pragma once

#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

enum class CohereDecoderVariant { v2, v1 };

// Variants of the toy decoder for the contract's cache types and faulty outputs.
struct CohereDecoderShape {
    CohereDecoderVariant variant = CohereDecoderVariant::v2;
    std::string cacheType = "fp16";
    bool logitsOutput = true;
    int missingCacheLayer = -1;  // a layer whose value cache is not given back
    bool withKeyCache = true;    // false: no "k_cache_0" input at all
    bool endNeverWins = false;   // the end token never scores best, so only the step cap ends a decode
};

// Tiny Cohere bundles with the real feature names, types and shapes, whose transcript of known
// audio is known:
//
// - "cohere_encoder.mlmodelc": "input_features" [1, 128, 3500] and "feature_length" [1] to
//   "hidden_states" [1, 438, 128], each encoder frame the mean of 8 mel frames.
// - The decoders ("cohere_decoder_cache_external_v2.mlmodelc" with the static [1, 1, 1, 108]
//   self mask, "cohere_decoder_cache_external.mlmodelc" with the growing [1, 1, 1, step + 1]
//   one) take the eight key/value cache pairs [1, 8, 108, 128] in the cache type given and give
//   them back, the first key cache counting the steps. New token g reads encoder frame 5g + 3
//   (in the g-th 400 ms slot of audio) and scores each tone token by the mel bins around its
//   tone; a frame at or past those the cross-attention mask leaves open, or a step whose
//   position or self mask disagree with the counted steps, makes the end token win. A filler
//   token scores 0.5.
// - "vocab.json": pieces for the tone tokens (words, byte pieces, a control piece, letters).
//
// Audio: one tone per 6,400-sample slot (80 slots every 30 s window hop) spells any token sequence of the tone tokens.
class CohereTestBundles {
public:
    static constexpr int slotSamples = 6400;
    static constexpr int logitCount = 64;
    static constexpr int fillerToken = 40;

    using Decoder = CohereDecoderVariant;
    using DecoderShape = CohereDecoderShape;

    static vocalith::CohereMelSpectrogram::Config melConfig();

    // Encoder, both decoders and "vocab.json" into one folder.
    static void write(const std::filesystem::path& folder);
    static void writeEncoder(const std::filesystem::path& bundle);
    static void writeDecoder(const std::filesystem::path& bundle, const DecoderShape& shape = {});
    static void writeVocabulary(const std::filesystem::path& file);

    // Token ids with a tone, and their pieces.
    static const std::vector<int>& toneTokens();
    static std::string piece(int token);
    // One tone slot per token.
    static std::vector<float> audio(const std::vector<int>& tokens);
};

}  // namespace testsupport
