#pragma once


#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Variants of the pair for the model contract's optional and faulty shapes.
struct CtcBundleShape {
    enum class Head { rank3, rank4, fallbackOnly, rank2, missing };
    bool halfAudio = false;          // "audio" declared fp16
    bool flatAudio = false;          // "audio" of rank 1, [240000]
    bool melRank4 = false;           // features [1, 1, 1504, 1]
    bool melLengthOutput = true;     // the mel model gives "mel_length"
    bool zeroMelLength = false;      // ... and it is 0
    bool melFeaturesOutput = true;   // false: the features come under another name
    Head head = Head::rank3;
};

// Tiny auxiliary CTC bundles with the real feature names and shapes, whose output for known
// audio is known:
//
// - "MelSpectrogram.mlmodelc" takes "audio" [1, 240000] and "audio_length" [1]; its
//   "melspectrogram_features" [1, 1, 1504] are the means of 160-sample hops (1,500 hops, zero
//   padded) and its "mel_length" is ceil(audio_length / 160).
// - "AudioEncoder.mlmodelc" takes those features, "mel_length" and "input_1" (fp16 [1, 1, 1, 1])
//   and averages 8 hops into each of 188 frames of 1,280 samples; its "ctc_head_raw_output"
//   [1, 188, classes] holds −20·(i − s)² for class i and frame mean s. A frame whose samples all
//   equal v therefore scores class v highest, so a test writes audio that spells any token
//   sequence; silence reads as class 0 ("<unk>"), the blank is the last class.
// - The vocabulary and a "tokenizer.json" of lower-case letters, "'", "-", the mark "▁" and a
//   few merges ("▁m", "on", "▁mon", "▁h", "el", "lo", "do", "de").
class CtcTestBundles {
public:
    static constexpr int windowSamples = 240000;
    static constexpr int frameSamples = 1280;
    static constexpr int encoderFrames = 188;
    // Steep enough that a neighbouring class costs about 20 nats a frame, so the rescorer's boost
    // of a few nats cannot turn a wrong token into a win.
    static constexpr double logitScale = 20.0;

    using Shape = CtcBundleShape;

    // Both bundles, "vocab.json" and "tokenizer.json" into `folder` under their real names.
    static void write(const std::filesystem::path& folder, const Shape& shape = {});
    static void writeMelSpectrogram(const std::filesystem::path& bundle, const Shape& shape = {});
    static void writeAudioEncoder(const std::filesystem::path& bundle, const Shape& shape = {});
    static void writeVocabulary(const std::filesystem::path& file);
    static void writeTokenizer(const std::filesystem::path& folder);

    // Token pieces by id; the blank id is their count.
    static const std::vector<std::string>& pieces();
    static int blankId() { return static_cast<int>(pieces().size()); }

    // Frame classes that spell the tokens, each held `framesPerToken` frames, with a blank frame
    // between two equal tokens.
    static std::vector<int> spelled(const std::vector<int>& tokens, int framesPerToken = 2);
    // Audio whose frame f reads as class frameClasses[f].
    static std::vector<float> audio(const std::vector<int>& frameClasses);
    // Audio of the toy transducer (TdtTestBundles) that the CTC bundles read as the given frame
    // classes: every sample takes the frame's class level except the middle sample of each
    // 640-sample half, which the transducer reads and which moves the frame mean by at most
    // 2/1280 of a level.
    static std::vector<float> overlaid(std::vector<float> transducerAudio, const std::vector<int>& frameClasses);
};

}  // namespace testsupport
