#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One stretch of test audio: `frames` encoder frames (1,280 samples each) that the toy unified
// transducer reads as `token`; blank (1024) is silence.
struct UnifiedSegment {
    double token = 0;
    int frames = 1;
};

// Tiny unified-model bundles with the real file names and feature names, types and shapes
// (a preprocessor whose audio length is flexible, so the same bundle takes a 122,880-sample
// streaming window and a 240,000-sample offline one; streaming and offline encoders of
// 1,024-wide frames; the two-layer 640-wide LSTM prediction network with its kept state; the
// single-step joint decision), whose weights make the decoding of known audio known:
//
// - The middle sample m of each 1,280-sample frame encodes a token value x = 1024 − 10,000·m in
//   unit 0 of the encoder frame; silence is blank. Unit 1 carries the window's audio length,
//   which the standard joint ignores. Unit 0 depends on the frame's own audio only, so streaming
//   windows and offline windows give the same tokens.
// - The prediction network carries the conditioning token in element 0 of its "decoder" output
//   (the TDT toy's prediction network, whose LSTM state changes with every token).
// - The joint's token logits are −(i − x)² over every id i, plus a large bonus on blank while
//   the conditioning token is within one half of x, so a token held over several frames is
//   emitted once. "token_id" is the arg-max, "token_prob" the softmax maximum.
class UnifiedTestBundles {
public:
    static constexpr int blank = 1024;
    static constexpr int encoderWidth = 1024;
    static constexpr int frameSamples = 1280;

    // How a joint deviates from the standard one.
    enum class JointShape {
        standard,
        withoutTokenProb,
        withoutTokenId,
        withoutRepeatSuppression,  // emits a held token again at every attempt
        failingOnSomeWindows,      // fails in windows whose audio length is a multiple of 49,920
    };

    // Every bundle of the repository (both precisions of both encoders), "vocab.json" and
    // "metadata.json", into `folder`.
    static void write(const std::filesystem::path& folder, JointShape joint = JointShape::standard);

    static void writePreprocessor(const std::filesystem::path& bundle);
    static void writeEncoder(const std::filesystem::path& bundle);
    static void writeDecoder(const std::filesystem::path& bundle);
    static void writeJoint(const std::filesystem::path& bundle, JointShape shape = JointShape::standard);
    // An object keyed by decimal ids: the TDT toy's pieces ("▁hello" 5, "▁wor" 6, "ld" 7,
    // "▁again" 8, "" 9, "▁w<i>" for most others), without id 13, which has no piece.
    static void writeVocabulary(const std::filesystem::path& file);

    // Audio of the segments, in order, at 16 kHz.
    static std::vector<float> audio(const std::vector<UnifiedSegment>& segments);

    // The joint's "token_prob" for token value x when nothing is suppressed.
    static double tokenProbability(double x);
};

}  // namespace testsupport
