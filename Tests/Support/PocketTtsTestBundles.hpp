#pragma once

#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ToyProgram;

// What a test language pack varies.
struct PocketTtsPackOptions {
    int eosPosition = 40;
    // Mimi audio in fp16 instead of fp32.
    bool halfAudio = false;
    // Leave "bos_before_voice.bin" out of the pack.
    bool withoutBosBeforeVoice = false;
    // The shipped voice "alba": cached positions (its offset too).
    int voicePositions = 4;
};

// Tiny PocketTTS bundles of 6 layers with the published feature names, types and shapes, whose
// results are known functions of their inputs (p is the cache position a step runs at):
//
// - the conditioning models write their rows into the key half of every layer's cache at the
//   position and move it on by "valid_len"; the generation step writes its output row there
//   and moves it on by 1;
// - the generation step's hidden state is the input latent (a NaN latent read as "bos_emb")
//   repeated 32 times plus p / 64, and its end-of-speech logit is p − eosPosition − 3.5, so it
//   crosses −4 exactly when p reaches eosPosition;
// - the flow decoder gives half the hidden state's first 32 values plus the noise, so a frame's
//   latent is 0.5 · (latent + p / 64) + noise in every placement, the stateful one included;
// - the Mimi decoder repeats the latent 60 times and adds its frame counter (state
//   "attn0_offset", starting from the pack's initial state) to every sample.
class PocketTtsTestBundles {
public:
    static constexpr int layers = 6;
    static constexpr float initialFrameCounter = 100.0f;

    using Options = PocketTtsPackOptions;

    // A whole language pack: "constants_bin" (constants, tokenizer, voice "alba", Mimi initial
    // state) and the bundles of the placement (for gpu those of both precisions).
    static void writeLanguagePack(const std::filesystem::path& languageRoot, vocalith::PocketTtsModelPlacement placement,
                                  const Options& options = {});
    static void writeConstants(const std::filesystem::path& languageRoot, const Options& options = {});

    static void writeCondPrefill(const std::filesystem::path& bundle, bool splitCache);
    static void writeFlowlmStep(const std::filesystem::path& bundle, bool splitCache, int eosPosition, bool int8Weights = false);
    static void writeFlowDecoder(const std::filesystem::path& bundle);
    static void writeMimiDecoder(const std::filesystem::path& bundle, bool halfAudio);
    static void writePocketState(const std::filesystem::path& bundle, int eosPosition);
    // The voice encoder: conditioning frame f is the first 1024 samples of the audio's f-th frame of
    // 1920, in a batch of `batch` (0: an output without a frame), in fp16 when `halfConditioning`.
    static void writeMimiEncoder(const std::filesystem::path& bundle, int batch = 1, bool halfConditioning = false);

    // The test tokenizer model: control pieces, "▁", letters, punctuation, "▁hello", "▁world".
    static std::string tokenizerModel();
    // A protobuf SentencePiece model of the given pieces and scores.
    static std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces);
    // A safetensors voice of `positions` cached positions over `layerCount` layers.
    static std::string safetensorsVoice(int positions, int layerCount = layers, std::optional<int64_t> offset = std::nullopt);
    // A safetensors file of a raw header and data area.
    static std::string safetensors(const std::string& header, const std::string& data);

    // `keys` [512, 1024] with `rows` [n, 1024] written from the int32 [1] row `at` on (rows
    // past 512 fall away); the name of the result.
    static std::string writeRows(ToyProgram& p, const std::string& keys, const std::string& rows, int64_t n, const std::string& at,
                                 const std::string& prefix);

    // A frame's latent and samples as the toy models compute them.
    static std::vector<float> expectedLatent(const std::vector<float>& previous, int position, const std::vector<float>& noise);
};

}  // namespace testsupport
