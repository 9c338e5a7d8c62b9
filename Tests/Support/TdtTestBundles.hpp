#pragma once

#include "Vocalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One stretch of test audio: `frames` encoder frames (1,280 samples each) that the toy
// transducer reads as `token` (a fractional value lies between two ids, which the top-K list
// then holds both) with duration class `durationClass`. Silence reads as blank.
struct TdtSegment {
    double token = 0;
    int frames = 1;
    int durationClass = 0;
};

// Tiny Parakeet TDT bundles with the real feature names, types and shapes (v2 and v3
// geometries: 240,000-sample preprocessor window, 1,024-wide encoder frames, a two-layer
// 640-wide LSTM prediction network, and the joint decision network; tdtCtc110m: one
// preprocessor that is also the encoder, 512-wide frames, a one-layer prediction network),
// whose weights make the decoding of known audio known:
//
// - The middle sample m of each frame's first half (640 samples) encodes a token value
//   x = blank − 10,000·m, that of its second half a duration value v = 10·m; silence is blank
//   with duration class 0.
// - The prediction network's "decoder" output carries the conditioning token in element 0; its
//   LSTM takes 0.001·token into unit 0 of the first layer's cell gate (input and output gates
//   open, forget gate 0.5), and the first layer's hidden unit 0 into the second layer's.
// - The joint's token logits are −(i − x)² over every id i, plus 10¹³·max(0, 0.5 − |x − y|) on
//   blank, y being the conditioning token, so a token held over several frames is emitted once,
//   also by the final flush that visits the last frames again (the bonus outweighs blank's own
//   logit for any |x − y| below one half); its duration logits are −(j − v)². "token_prob" is the
//   softmax maximum; v3 joints also give the top-K (K = 4) token ids and logits, v2 joints have
//   no top-K outputs.
// - The encoding needs float samples to be exact. A 16-bit WAV (written scaled by 32767 and
//   truncated, read back over 32768) raises a token value by up to one 1/32768 step plus the
//   scale gap: about 0.55 ids at v3's levels near 0.82, so a token may read as the next id (still
//   emitted once, but consecutive words of neighbouring ids can merge), and about 0.34 ids at
//   v2's levels near 0.1, which still read as the right ids.
class TdtTestBundles {
public:
    static constexpr int topK = 4;
    static constexpr int windowSamples = 240000;
    static constexpr int encoderFrames = 188;

    // How a joint deviates from the standard one (error paths of joint evaluation, and a joint
    // that emits a held token again at every visit).
    enum class JointShape { standard, withoutTopK, topKIdsOnly, wideTokenId, withoutRepeatSuppression };

    // Writes the version's preprocessor, encoder, decoder and joint bundles and vocabulary file
    // into `repositoryFolder` under their real file names. The v3 encoder reads the audio length
    // from the preprocessor's input, the v2 encoder from the preprocessor's output; tdtCtc110m
    // has no encoder, its preprocessor gives the encoder frames.
    static void write(const std::filesystem::path& repositoryFolder, vocalith::AsrModelVersion version);

    static void writePreprocessor(const std::filesystem::path& bundle,
                                  vocalith::AsrModelVersion version = vocalith::AsrModelVersion::v3);
    // `lengthInput` names the encoder's length input instead of the version's own choice
    // ("audio_length" is read as samples, any other name as frames).
    static void writeEncoder(const std::filesystem::path& bundle, vocalith::AsrModelVersion version,
                             const std::string& lengthInput = {});
    static void writeDecoder(const std::filesystem::path& bundle,
                             vocalith::AsrModelVersion version = vocalith::AsrModelVersion::v3);
    // A CTC head over the version's encoder frames ("encoder_output" [1, width, 188] to
    // "ctc_logits" [1, 188, blank + 1]); the transducer never reads it.
    static void writeCtcHead(const std::filesystem::path& bundle, vocalith::AsrModelVersion version);
    static void writeJoint(const std::filesystem::path& bundle, vocalith::AsrModelVersion version,
                           JointShape shape = JointShape::standard);
    static void writeVocabulary(const std::filesystem::path& file, vocalith::AsrModelVersion version);

    // Joint and prediction network of the published shapes (encoder width 1,024, projection 640,
    // blank + 1 token classes and 5 duration classes; a token embedding and two 640-wide LSTM
    // layers) with seeded random weights (fp16 in the prediction network), for measuring the
    // decoding loop. The joint's weights are also returned as fp32 (encoder projection [640, 1024], prediction projection
    // [640, 640], output [classes + 5, 640], biases) so a benchmark can redo its matrix work.
    struct FullSizeJointWeights {
        std::vector<float> encoderProjection, predictionProjection, output, hiddenBias, outputBias;
        int classes = 0;
    };
    // The published joint's shapes with random weights, its matrices stored as fp32 or as fp16.
    static FullSizeJointWeights writeFullSizeJoint(const std::filesystem::path& bundle, vocalith::AsrModelVersion version,
                                                   bool halfWeights = false);
    static void writeFullSizeDecoder(const std::filesystem::path& bundle, vocalith::AsrModelVersion version);

    // The bundles of `repositoryFolder` loaded straight from disk, without the hub.
    static vocalith::AsrModels load(const std::filesystem::path& repositoryFolder, vocalith::AsrModelVersion version);

    // Audio of the segments, in order, at 16 kHz.
    static std::vector<float> audio(const std::vector<TdtSegment>& segments, vocalith::AsrModelVersion version);

    // Token pieces: id i is "▁w<i>" except for these: 5 "▁hello", 6 "▁wor", 7 "ld", 8 "▁again",
    // 9 "" (empty), 10 "▁мир", 11 "▁monde", 12 "▁κόσμος", 505 "▁мы", 506 "▁the", 507 "▁le", and in
    // v3 7883 ".", 7948 "?", 7952 ",".
    static std::vector<std::string> vocabulary(vocalith::AsrModelVersion version);

    // The joint's "token_prob" for token value x when nothing is suppressed.
    static double tokenProbability(double x, vocalith::AsrModelVersion version);
};

}  // namespace testsupport
