#pragma once

#include "Base/Json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Tiny Nemotron model bundles with the real file and feature names, types and shapes, a tiny
// geometry in their "metadata.json", and weights that make the decoding of known audio known:
//
// - The test audio is a run of constant levels; a level of k / 100 held for whole 80 ms encoder
//   frames (1,280 samples) stands for token k, silence for blank.
// - The preprocessor gives each 160-sample mel frame the mean sample value times (f + 1) in band f.
// - The encoder reads band 0 of the chunk's own 16 frames (after the 3 carried ones), averages
//   them over 8 frames per encoder frame and puts x = 100 · mean (the blank id for silence) in
//   unit 0 of each of its 2 frames. Its cache outputs advance visibly: the channel and time caches
//   grow by 1 per chunk and the length counts chunks.
// - The prediction network carries the fed token in element 0 of "decoder_out"; its h state
//   counts the tokens fed, its c state sums them.
// - The joint's logits are −(i − x)² plus a large bonus on blank while the fed token already is
//   x, so a level held over several frames is emitted once (the never-blank variant lacks the
//   bonus and so emits until the per-frame cap).
// - The vocabulary gives id k the piece "▁w<k>".
class NemotronTestBundles {
public:
    static constexpr int64_t melFeatures = 4;
    static constexpr int64_t chunkMelFrames = 16;
    static constexpr int64_t preEncodeCache = 3;
    static constexpr int64_t totalMelFrames = 19;
    static constexpr int64_t encoderDim = 8;
    static constexpr int64_t decoderHidden = 4;
    static constexpr int64_t decoderLayers = 2;
    static constexpr int64_t vocabSize = 16;
    static constexpr int64_t blank = 16;
    static constexpr int64_t framesPerChunk = 2;
    static constexpr int64_t samplesPerFrame = 1280;
    static constexpr int64_t projectionWidth = 640;
    static constexpr int64_t chunkSamples = chunkMelFrames * 160;
    static const std::vector<int64_t> channelShape;
    static const std::vector<int64_t> timeShape;

    struct Options {
        bool withCacheOutputs = true;
        bool withFused = true;
        bool neverBlank = false;
    };

    // An English model folder as published: "encoder/encoder_int8.mlmodelc", the decoder, joint,
    // fused decoder-joint (when asked), "tokenizer.json" and "metadata.json".
    static void writeEnglish(const std::filesystem::path& folder, const Options& options);
    static void writeEnglish(const std::filesystem::path& folder) { writeEnglish(folder, Options{}); }

    // A writer given `without` leaves that output out, to stand for a model that lacks it.
    static void writePreprocessor(const std::filesystem::path& bundle, const std::string& without = {});
    static void writeEncoder(const std::filesystem::path& bundle, bool withCacheOutputs);
    static void writeDecoder(const std::filesystem::path& bundle, const std::string& without = {});
    static void writeJoint(const std::filesystem::path& bundle, bool neverBlank, const std::string& without = {});
    static void writeFused(const std::filesystem::path& bundle, bool neverBlank, const std::string& without = {});
    // A multilingual model folder: the preprocessor (whose audio above 0.6 makes it fail, to
    // stand for a model error), a prompted encoder, the named decode bundles, "tokenizer.json"
    // (ids 13, 14, 15 are the tags <en>, <de>, <fr>) and "metadata.json" (prompts auto 0, en 0,
    // de 2). The encoder shifts every spoken token by the prompt id and by the number of wholly
    // silent chunks it has encoded before (counted in its time cache, or its state when it keeps
    // its caches as model state), so encoding a chunk the energy gate skips, or losing or sharing
    // the caches, shows in the text. It shifts them too by any gap between "cache_len" and the
    // chunks its channel cache counts, and between the last carried mel frame and the last mel
    // frame of the chunk it encoded before (kept in the time cache), so a wrong length or wrong
    // carried frames show as well. It also returns "encoder_proj" [1, 2, 640] (x in channel 0)
    // when asked.
    struct MultilingualOptions {
        bool stateful = false;
        bool withEncoderProj = true;
        bool withCacheTimeOut = true;
        std::vector<std::string> decodeModels = {"decoder", "joint", "decoder_joint"};
        // Models (by name) written as packages (".mlpackage") instead of compiled bundles.
        std::vector<std::string> packages = {};
        // One model (by name) written without one of its outputs.
        struct {
            std::string model;
            std::string output;
        } lacking = {};
    };
    static void writeMultilingual(const std::filesystem::path& folder, const MultilingualOptions& options);
    struct MultilingualEncoder {
        bool stateful = false;
        bool withEncoderProj = true;
        bool withCacheTimeOut = true;
        std::string without = {};
    };
    static void writeMultilingualEncoder(const std::filesystem::path& bundle, const MultilingualEncoder& options);
    static void writeDecodeModel(const std::filesystem::path& bundle, const std::string& name, const std::string& without = {});
    static vocalith::Json multilingualMetadata();
    static constexpr int64_t poisonToken = 99;

    // The multilingual decode models, fed the same x: "decoder_joint_argmax" returns the arg-max
    // as "token_id"; "decoder_joint_noencproj" reads x from channel 0 of a projected frame
    // [1, 1, 640]; "joint_noencproj_batched" scores a window [1, window, 640] of projected frames
    // against one decoder output, as logits [1, window, 1, classes].
    static void writeArgmaxFused(const std::filesystem::path& bundle, const std::string& without = {});
    static void writeProjectedFused(const std::filesystem::path& bundle, const std::string& without = {});
    // A flexible one declares its window as a range (1 to 16), with `window` the default; a half
    // one returns its logits as float16.
    static void writeBatchedJoint(const std::filesystem::path& bundle, int64_t window, bool flexible = false, bool half = false,
                                  const std::string& without = {});
    static void writeTokenizer(const std::filesystem::path& file);

    // Decode models of the published multilingual size (encoder 1,024, projection and decoder
    // 640, two LSTM layers, 13,087 tokens and blank 13,087, window 8) with random weights and a
    // blank bias that makes every frame blank: "decoder", "joint", "decoder_joint" and
    // "joint_noencproj_batched" bundles in `folder`.
    struct FullSize {
        static constexpr int64_t encoderDim = 1024;
        static constexpr int64_t hidden = 640;
        static constexpr int64_t blank = 13087;
        static constexpr int64_t classes = blank + 1;
        static constexpr int64_t window = 8;
    };
    static void writeFullSizeDecodeModels(const std::filesystem::path& folder);
    // The tiny geometry, with `overrides` merged over it.
    static void writeMetadata(const std::filesystem::path& file, const vocalith::Json& overrides = vocalith::Json::object());
    static vocalith::Json metadata();

    // One stretch of test audio: `frames` encoder frames of the level for `token` (blank: silence).
    struct Segment {
        int64_t token;
        int64_t frames;
    };
    static std::vector<float> audio(const std::vector<Segment>& segments);
};

}  // namespace testsupport
