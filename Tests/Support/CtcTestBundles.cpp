/*
 * Writes toy CTC bundles for tests: a mel program that averages each 160-sample hop of a window
 * into one feature and zero-pads to 1504, and an encoder that averages groups of 8 features into a
 * level per frame and scores class c by −logitScale × (c − level)², so the class equal to the
 * level wins. vocab.json and a BPE tokenizer.json share the pieces list. spelled(), audio() and
 * overlaid() build audio whose constant levels spell a class sequence. Shape flags choose input
 * types, ranks and output names.
 */
#include "Support/CtcTestBundles.hpp"

#include "Base/Json.hpp"
#include "MLBundleWriter/MLBundleWriter.hpp"

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;
using mlbundle::ProgramBuilder;
using mlbundle::ValueType;

namespace {

constexpr int hopSamples = 160;
constexpr int hops = CtcTestBundles::windowSamples / hopSamples;  // 1,500
constexpr int paddedHops = CtcTestBundles::encoderFrames * 8;     // 1,504
constexpr int halfFrame = 640;

ValueType fp32(std::vector<int64_t> shape) { return {"fp32", std::move(shape)}; }
ValueType int32(std::vector<int64_t> shape) { return {"int32", std::move(shape)}; }

// Renders values as "[a, b, c]"; an empty vector gives "[]".
std::string list(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

std::string ints(const ProgramBuilder& p, const std::vector<int64_t>& values) {
    return p.literal(int32({static_cast<int64_t>(values.size())}), list(values));
}

// std::to_string keeps six decimals, so 1/160 is written "0.006250".
std::string scalar(const ProgramBuilder& p, double value) { return p.literal(fp32({}), std::to_string(value)); }

std::vector<int64_t> melShape(const CtcTestBundles::Shape& shape) {
    return shape.melRank4 ? std::vector<int64_t>{1, 1, paddedHops, 1} : std::vector<int64_t>{1, 1, paddedHops};
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

const char* mark = "\xE2\x96\x81";

}  // namespace

// Ids follow list order: 0 "<unk>", 1 the mark alone, 2–27 the letters, 28–29 apostrophe and
// hyphen, 30–37 the merged pieces, 38 in all.
const std::vector<std::string>& CtcTestBundles::pieces() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> p{"<unk>", mark};
        for (char c = 'a'; c <= 'z'; ++c) p.emplace_back(1, c);
        for (const char* extra : {"'", "-"}) p.emplace_back(extra);
        for (const std::string& merged : {std::string(mark) + "m", std::string("on"), std::string(mark) + "mon", std::string(mark) + "h",
                                         std::string("el"), std::string("lo"), std::string("do"), std::string("de")})
            p.push_back(merged);
        return p;
    }();
    return all;
}

void CtcTestBundles::writeMelSpectrogram(const fs::path& bundle, const Shape& shape) {
    ProgramBuilder p(mlbundle::ProgramSyntax::compact, "ios17");
    // A flat [windowSamples] input still reshapes into [1, hops, 160].
    const std::vector<int64_t> audioShape = shape.flatAudio ? std::vector<int64_t>{windowSamples} : std::vector<int64_t>{1, windowSamples};
    p.input("audio", {shape.halfAudio ? "fp16" : "fp32", audioShape}).input("audio_length", int32({1}));
    p.op(fp32(audioShape), "samples", "cast", {{"x", "audio"}, {"dtype", p.stringLiteral("fp32")}});
    p.op(fp32({1, hops, hopSamples}), "hops", "reshape", {{"x", "samples"}, {"shape", ints(p, {1, hops, hopSamples})}});
    p.op(fp32({1, hops}), "means", "reduce_mean", {{"x", "hops"}, {"axes", ints(p, {2})}, {"keep_dims", p.literal({"bool", {}}, "false")}});
    p.op(fp32({1, paddedHops}), "padded", "pad",
         {{"x", "means"}, {"pad", ints(p, {0, 0, 0, paddedHops - hops})}, {"mode", p.stringLiteral("constant")}, {"constant_val", scalar(p, 0)}});
    const std::string features = shape.melFeaturesOutput ? "melspectrogram_features" : "features";
    p.op(fp32(melShape(shape)), features, "reshape", {{"x", "padded"}, {"shape", ints(p, melShape(shape))}});
    p.output(features);
    // mel_length = floor((length + 159) / 160), a rounded-up hop count: 16000 gives 100 and 16001
    // gives 101; zeroMelLength multiplies by 0 and yields 0.
    if (shape.melLengthOutput) {
        p.op(fp32({1}), "length_f", "cast", {{"x", "audio_length"}, {"dtype", p.stringLiteral("fp32")}});
        p.op(fp32({1}), "length_p", "add", {{"x", "length_f"}, {"y", scalar(p, hopSamples - 1)}});
        p.op(fp32({1}), "length_s", "mul", {{"x", "length_p"}, {"y", scalar(p, shape.zeroMelLength ? 0.0 : 1.0 / hopSamples)}});
        p.op(fp32({1}), "length_w", "floor", {{"x", "length_s"}});
        p.op(int32({1}), "mel_length", "cast", {{"x", "length_w"}, {"dtype", p.stringLiteral("int32")}});
        p.output("mel_length");
    }
    mlbundle::MLBundleWriter writer;
    writer.setProgram(p);
    writer.write(bundle);
}

void CtcTestBundles::writeAudioEncoder(const fs::path& bundle, const Shape& shape) {
    // One class per id up to and including the blank id.
    const int64_t classes = blankId() + 1;
    ProgramBuilder p(mlbundle::ProgramSyntax::compact, "ios17");
    p.input("melspectrogram_features", fp32(melShape(shape))).input("mel_length", int32({1})).input("input_1", {"fp16", {1, 1, 1, 1}});
    p.op(fp32({1, encoderFrames, 8}), "frames", "reshape", {{"x", "melspectrogram_features"}, {"shape", ints(p, {1, encoderFrames, 8})}});
    p.op(fp32({1, encoderFrames, 1}), "levels", "reduce_mean", {{"x", "frames"}, {"axes", ints(p, {2})}, {"keep_dims", p.literal({"bool", {}}, "true")}});
    std::vector<float> ids(static_cast<size_t>(classes));
    for (int64_t i = 0; i < classes; ++i) ids[static_cast<size_t>(i)] = static_cast<float>(i);
    p.weight("ids", fp32({1, 1, classes}), "ids");
    // The [1, 1, classes] ids broadcast against the [1, 188, 1] levels to give each frame's
    // distance to every class.
    p.op(fp32({1, encoderFrames, classes}), "distance", "sub", {{"x", "ids"}, {"y", "levels"}});
    p.op(fp32({1, encoderFrames, classes}), "square", "mul", {{"x", "distance"}, {"y", "distance"}});
    const bool fallback = shape.head == CtcBundleShape::Head::fallbackOnly;
    // Head::missing names the output "logits", fallbackOnly "ctc_head_output", the rest
    // "ctc_head_raw_output".
    const std::string head = shape.head == CtcBundleShape::Head::missing ? "logits" : fallback ? "ctc_head_output" : "ctc_head_raw_output";
    // Rank-3, fallback and missing heads take the scores directly; rank 4 and rank 2 write them to
    // "logits3" and reshape that into the head below.
    const std::string logits = shape.head == CtcBundleShape::Head::rank3 || fallback || shape.head == CtcBundleShape::Head::missing ? head : "logits3";
    p.op(fp32({1, encoderFrames, classes}), logits, "mul", {{"x", "square"}, {"y", scalar(p, -CtcTestBundles::logitScale)}});
    if (shape.head == CtcBundleShape::Head::rank4) {
        p.op(fp32({1, classes, encoderFrames}), "by_class", "transpose", {{"x", logits}, {"perm", ints(p, {0, 2, 1})}});
        p.op(fp32({1, classes, 1, encoderFrames}), head, "reshape", {{"x", "by_class"}, {"shape", ints(p, {1, classes, 1, encoderFrames})}});
    } else if (shape.head == CtcBundleShape::Head::rank2) {
        p.op(fp32({encoderFrames, classes}), head, "reshape", {{"x", logits}, {"shape", ints(p, {encoderFrames, classes})}});
    }
    p.output(head);
    mlbundle::MLBundleWriter writer;
    writer.setProgram(p);
    // The "ids" weight gets its values 0 … classes − 1 here, under the same name the program
    // references.
    writer.weights().addFloat32("ids", ids);
    writer.write(bundle);
}

void CtcTestBundles::writeVocabulary(const fs::path& file) {
    vocalith::Json vocabulary = vocalith::Json::object();
    for (size_t id = 0; id < pieces().size(); ++id) vocabulary[std::to_string(id)] = pieces()[id];
    writeText(file, vocalith::dumpJson(vocabulary));
}

void CtcTestBundles::writeTokenizer(const fs::path& folder) {
    vocalith::Json vocab = vocalith::Json::object();
    // The tokenizer maps each piece to its id, the reverse of vocab.json.
    for (size_t id = 0; id < pieces().size(); ++id) vocab[pieces()[id]] = id;
    const std::string m = mark;
    // Each merge joins its two space-separated halves into one of the merged pieces, e.g. "o n"
    // into "on".
    const vocalith::Json merges = {m + " m", "o n", m + "m on", m + " h", "e l", "l o", "d o", "d e"};
    const vocalith::Json document = {
        {"version", "1.0"},
        {"added_tokens", vocalith::Json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}}})},
        {"normalizer", nullptr},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"unk_token", "<unk>"}}},
    };
    writeText(folder / "tokenizer.json", vocalith::dumpJson(document));
}

void CtcTestBundles::write(const fs::path& folder, const Shape& shape) {
    fs::create_directories(folder);
    writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc", shape);
    writeAudioEncoder(folder / "AudioEncoder.mlmodelc", shape);
    writeVocabulary(folder / "vocab.json");
    writeTokenizer(folder);
}

// Equal neighbours get a blank between them so CTC collapsing keeps both: {5, 5, 7} with 2 frames
// each gives 5, 5, blank, 5, 5, 7, 7.
std::vector<int> CtcTestBundles::spelled(const std::vector<int>& tokens, int framesPerToken) {
    std::vector<int> frames;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0 && tokens[i] == tokens[i - 1]) frames.push_back(blankId());
        frames.insert(frames.end(), static_cast<size_t>(framesPerToken), tokens[i]);
    }
    return frames;
}

// Each frame becomes frameSamples samples held at the class id as level, which the mel and encoder
// means return unchanged.
std::vector<float> CtcTestBundles::audio(const std::vector<int>& frameClasses) {
    std::vector<float> samples;
    samples.reserve(frameClasses.size() * frameSamples);
    for (int level : frameClasses) samples.insert(samples.end(), frameSamples, static_cast<float>(level));
    return samples;
}

// The audio is zero-extended to cover every frame; within the frames, all samples except those at
// index ≡ 320 mod 640 take the class level, so only those keep the transducer audio. Samples past
// the frames are left alone.
std::vector<float> CtcTestBundles::overlaid(std::vector<float> transducerAudio, const std::vector<int>& frameClasses) {
    transducerAudio.resize(std::max(transducerAudio.size(), frameClasses.size() * frameSamples), 0.0f);
    for (size_t i = 0; i < transducerAudio.size(); ++i) {
        const size_t frame = i / frameSamples;
        if (frame < frameClasses.size() && i % halfFrame != halfFrame / 2) transducerAudio[i] = static_cast<float>(frameClasses[frame]);
    }
    return transducerAudio;
}

}  // namespace testsupport
