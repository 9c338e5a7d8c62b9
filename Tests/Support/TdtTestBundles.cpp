#include "Support/TdtTestBundles.hpp"

#include "Support/ToyProgram.hpp"
#include "Base/Json.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;
using mlbundle::ProgramBuilder;
using mlbundle::ValueType;
using vocalith::AsrModelVersion;

namespace {

// hidden is the decoder and joint width; halfFrame is the number of samples in each half of an
// audio frame.
constexpr int hidden = 640;
constexpr int halfFrame = 640;
constexpr int halfFrames = TdtTestBundles::windowSamples / halfFrame;  // 375
// audio() divides by these scales and the projection multiplies back, so the token value returns
// exactly to its id and the duration value to its class.
constexpr double tokenScale = 10000.0;
constexpr double durationScale = 10.0;


// The mel stand-in [1, 188, 2] of the 240,000-sample window: per frame the middle samples of
// its two halves.
std::string halfFrameLevels(ToyProgram& p) {
    // The 240,000-sample window is split into 375 rows of 640 samples.
    const std::string halves = p.op(fp32({1, halfFrames, halfFrame}), "halves", "reshape",
                                    {{"x", "audio_signal"}, {"shape", p.ints({1, halfFrames, halfFrame})}});
    // The middle sample of each half-frame: exact, and clear of whatever a converter does at the
    // segment edges.
    const std::string middle = p.weight("middle", fp32({1, halfFrame}), oneHot(halfFrame, halfFrame / 2));
    const std::string levels = p.op(fp32({1, halfFrames, 1}), "levels", "linear", {{"x", halves}, {"weight", middle}});
    const std::string flat = p.op(fp32({1, halfFrames}), "flat", "reshape", {{"x", levels}, {"shape", p.ints({1, halfFrames})}});
    const std::string zero = p.weight("zero", fp32({1, 1}), {0.0f});
    // Appending one zero makes 376 = 2 × 188 values, which the reshape needs to form pairs; the
    // last frame's second value is therefore always 0.
    const std::string all = p.op(fp32({1, 2 * TdtTestBundles::encoderFrames}), "all", "concat",
                                 {{"values", "(" + flat + ", " + zero + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    // Frame k holds the levels of half-frames 2k and 2k + 1.
    return p.op(fp32({1, TdtTestBundles::encoderFrames, 2}), "mel", "reshape",
                {{"x", all}, {"shape", p.ints({1, TdtTestBundles::encoderFrames, 2})}});
}

// "encoder" [1, width, 188] from the mel stand-in: unit 0 the token value, unit 1 the duration value.
void projectedFrames(ToyProgram& p, const std::string& mel, AsrModelVersion version) {
    const int64_t width = version.encoderHiddenSize();
    const int64_t frames = TdtTestBundles::encoderFrames;
    std::vector<float> weights(static_cast<size_t>(width) * 2, 0.0f);
    weights[0] = static_cast<float>(-tokenScale);
    // The weight is [width, 2] row-major, so index 0 maps mel column 0 to unit 0 and index 3 maps
    // column 1 to unit 1; every other unit stays 0.
    weights[3] = static_cast<float>(durationScale);
    const std::string w = p.weight("projection", fp32({width, 2}), weights);
    // The bias puts blankId on unit 0, so unit 0 = blankId − 10000 × level. With level (blankId −
    // 5) / 10000, unit 0 comes out as 5.
    const std::string b = p.weight("offset", fp32({width}), oneHot(static_cast<size_t>(width), 0, static_cast<float>(version.blankId())));
    const std::string projected = p.op(fp32({1, frames, width}), "frames", "linear", {{"x", mel}, {"weight", w}, {"bias", b}});
    p.op(fp32({1, width, frames}), "encoder", "transpose", {{"x", projected}, {"perm", p.ints({0, 2, 1})}});
}

}  // namespace

void TdtTestBundles::writePreprocessor(const fs::path& bundle, AsrModelVersion version) {
    ToyProgram p;
    p.input("audio_signal", fp32({1, windowSamples})).input("audio_length", int32({1}));
    const std::string mel = halfFrameLevels(p);
    // A fused version emits encoder frames straight from the preprocessor, so no separate encoder
    // bundle is read.
    if (version.hasFusedEncoder()) {
        projectedFrames(p, mel, version);
        encoderFramesFrom(p, "audio_length", "encoder_length");
        p.write(bundle, {"encoder", "encoder_length"});
        return;
    }
    // Otherwise the length output is named mel_length, for the encoder to take as its input.
    encoderFramesFrom(p, "audio_length", "mel_length");
    p.write(bundle, {"mel", "mel_length"});
}

void TdtTestBundles::writeEncoder(const fs::path& bundle, AsrModelVersion version, const std::string& lengthInput) {
    // v3 takes the length from the preprocessor's own input, so that the fallback road runs.
    const std::string length =
        !lengthInput.empty() ? lengthInput : version == AsrModelVersion::v3 ? "audio_length" : "mel_length";
    // A length read from audio_length is converted to frames; any other length passes through
    // unchanged via identity.
    const bool lengthFromInput = length == "audio_length";
    ToyProgram p;
    p.input("mel", fp32({1, encoderFrames, 2}));
    p.input(length, int32({1}));
    projectedFrames(p, "mel", version);
    if (lengthFromInput) {
        encoderFramesFrom(p, "audio_length", "encoder_length");
    } else {
        p.op(int32({1}), "encoder_length", "identity", {{"x", length}});
    }
    p.write(bundle, {"encoder", "encoder_length"});
}

void TdtTestBundles::writeCtcHead(const fs::path& bundle, AsrModelVersion version) {
    const int64_t width = version.encoderHiddenSize();
    const int64_t classes = version.blankId() + 1;
    ToyProgram p;
    p.input("encoder_output", fp32({1, width, encoderFrames}));
    const std::string frames = p.op(fp32({1, encoderFrames, width}), "frames", "transpose",
                                    {{"x", "encoder_output"}, {"perm", p.ints({0, 2, 1})}});
    // The zero weight is filled at run time, so every ctc_logits value is 0 whatever the encoder
    // output.
    const std::string weight = p.op(fp32({classes, width}), "weight", "fill",
                                    {{"shape", p.ints({classes, width})}, {"value", p.scalar(0.0)}});
    p.op(fp32({1, encoderFrames, classes}), "ctc_logits", "linear", {{"x", frames}, {"weight", weight}});
    p.write(bundle, {"ctc_logits"});
}

void TdtTestBundles::writeDecoder(const fs::path& bundle, AsrModelVersion version) {
    const int64_t layers = version.decoderLayers();
    ToyProgram p;
    p.input("targets", int32({1, 1})).input("target_length", int32({1}));
    p.input("h_in", fp32({layers, 1, hidden})).input("c_in", fp32({layers, 1, hidden}));
    const std::string token = p.op(fp32({1, 1}), "token", "cast", {{"x", "targets"}, {"dtype", p.text("fp32")}});
    const std::string unit = p.weight("unit", fp32({1, hidden}), oneHot(hidden, 0));
    // The fed token sits in unit 0 with every other unit 0; that unit is what the joint reads as
    // y.
    const std::string embedded = p.op(fp32({1, hidden}), "embedded", "mul", {{"x", token}, {"y", unit}});
    p.op(fp32({1, 1, hidden}), "decoder", "reshape", {{"x", embedded}, {"shape", p.ints({1, 1, hidden})}});
    // The LSTM reads the token scaled by 0.001, not the raw id.
    const std::string scaled = p.op(fp32({1, hidden}), "scaled", "mul", {{"x", embedded}, {"y", p.scalar(0.001)}});

    // Cell-gate unit 0 reads input 0; the big weights are built at run time so the bundle stays small.
    const std::string one = p.weight("one", fp32({1, 1}), {1.0f});
    // Padding the single 1 by 1920 rows before and 639 after, and 639 columns after, gives 1920 +
    // 1 + 639 = 2560 = 4 × 640 rows and 640 columns; the 1 sits at row 1920, column 0, the first
    // row of the fourth gate block.
    const std::string weightIh = p.op(fp32({4 * hidden, hidden}), "weight_ih", "pad",
                                      {{"x", one}, {"pad", p.ints({3 * hidden, hidden - 1, 0, hidden - 1})},
                                       {"mode", p.text("constant")}, {"constant_val", p.scalar(0.0)}});
    const std::string weightHh = p.op(fp32({4 * hidden, hidden}), "weight_hh", "fill",
                                      {{"shape", p.ints({4 * hidden, hidden})}, {"value", p.scalar(0.0)}});
    std::vector<float> bias(4 * hidden, 0.0f);
    std::fill(bias.begin(), bias.begin() + hidden, 20.0f);                   // input gate open
    // Rows 0–639 and 1280–1919 get bias 20; the other two blocks stay 0, so the zero-weight forget
    // block has no bias push.
    std::fill(bias.begin() + 2 * hidden, bias.begin() + 3 * hidden, 20.0f);  // output gate open
    const std::string b = p.weight("bias", fp32({4 * hidden}), bias);
    const auto [h1, c1] = lstmLayer(p, scaled, 0, hidden, weightIh, weightHh, b);
    if (layers == 1) {
        p.op(fp32({1, 1, hidden}), "h_out", "reshape", {{"x", h1}, {"shape", p.ints({1, 1, hidden})}});
        p.op(fp32({1, 1, hidden}), "c_out", "reshape", {{"x", c1}, {"shape", p.ints({1, 1, hidden})}});
    } else {
        // The second layer reuses the first layer's weights and bias and reads h1.
        const auto [h2, c2] = lstmLayer(p, h1, 1, hidden, weightIh, weightHh, b);
        stacked(p, h1, h2, hidden, "h_out");
        stacked(p, c1, c2, hidden, "c_out");
    }
    p.write(bundle, {"decoder", "h_out", "c_out"});
}

void TdtTestBundles::writeJoint(const fs::path& bundle, AsrModelVersion version, JointShape shape) {
    const int64_t classes = version.blankId() + 1;
    const int64_t encoderWidth = version.encoderHiddenSize();
    ToyProgram p;
    p.input("encoder_step", fp32({1, encoderWidth, 1})).input("decoder_step", fp32({1, hidden, 1}));
    const std::string frame = p.op(fp32({1, encoderWidth}), "frame", "reshape", {{"x", "encoder_step"}, {"shape", p.ints({1, encoderWidth})}});
    std::vector<float> pick(static_cast<size_t>(2 * encoderWidth), 0.0f);
    pick[0] = 1.0f;
    pick[static_cast<size_t>(encoderWidth) + 1] = 1.0f;
    // The pick weight is [2, width]: row 0 takes unit 0 (x, the token value) and row 1 takes unit
    // 1 (v, the duration value).
    const std::string picked = p.op(fp32({1, 2}), "picked", "linear", {{"x", frame}, {"weight", p.weight("pick", fp32({2, encoderWidth}), pick)}});
    const std::string x = p.op(fp32({1, 1}), "x", "slice_by_index", {{"x", picked}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 1})}});
    const std::string v = p.op(fp32({1, 1}), "v", "slice_by_index", {{"x", picked}, {"begin", p.ints({0, 1})}, {"end", p.ints({1, 2})}});
    const std::string projection = p.op(fp32({1, hidden}), "projection", "reshape", {{"x", "decoder_step"}, {"shape", p.ints({1, hidden})}});
    // y is unit 0 of the decoder step, i.e. the token the decoder was fed.
    const std::string y = p.op(fp32({1, 1}), "y", "linear", {{"x", projection}, {"weight", p.weight("unit", fp32({1, hidden}), oneHot(hidden, 0))}});

    // Large enough to outweigh blank's own distance logit (about −6.7·10⁷ in v3) for any gap below
    // one half, so a token value shifted by audio quantisation is still held, not repeated.
    const double suppression = shape == JointShape::withoutRepeatSuppression ? 0.0 : 1.0e13;
    const std::string logits = heldTokenLogits(p, x, y, classes, version.blankId(), suppression);

    const std::string probabilities = p.op(fp32({1, classes}), "probabilities", "softmax", {{"x", logits}, {"axis", p.integer(-1)}});
    p.op({{fp32({1, 1}), "best_p"}, {int32({1, 1}), "best_id"}}, "topk", {{"x", probabilities}, {"k", p.integer(1)}, {"axis", p.integer(-1)}});
    p.op(fp32({1, 1, 1}), "token_prob", "reshape", {{"x", "best_p"}, {"shape", p.ints({1, 1, 1})}});
    if (shape == JointShape::wideTokenId) {
        // The wide shape writes the same id twice into a [1, 2] output.
        p.op(int32({1, 2}), "token_id", "concat", {{"values", "(best_id, best_id)"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    } else {
        p.op(int32({1, 1, 1}), "token_id", "reshape", {{"x", "best_id"}, {"shape", p.ints({1, 1, 1})}});
    }
    const std::string classesRange = p.weight("durations", fp32({1, 5}), iota(5));
    // The five duration candidates 0…4 are scored against v, and topk takes the class with the
    // largest logit.
    const std::string durationLogits = squaredDistanceLogits(p, classesRange, v, 5, "duration_logits");
    p.op({{fp32({1, 1}), "best_d"}, {int32({1, 1}), "best_class"}}, "topk", {{"x", durationLogits}, {"k", p.integer(1)}, {"axis", p.integer(-1)}});
    p.op(int32({1, 1, 1}), "duration", "reshape", {{"x", "best_class"}, {"shape", p.ints({1, 1, 1})}});

    std::vector<std::string> outputs = {"token_id", "token_prob", "duration"};
    // v3 emits top-k unless the shape is withoutTopK; other versions emit it only for topKIdsOnly.
    const bool topKWanted = version == AsrModelVersion::v3 ? shape != JointShape::withoutTopK : shape == JointShape::topKIdsOnly;
    if (topKWanted) {
        // top-k is taken from the logits before softmax; top_k_logits is left out for topKIdsOnly.
        p.op({{fp32({1, topK}), "top_k_logits"}, {int32({1, topK}), "top_k_ids"}}, "topk", {{"x", logits}, {"k", p.integer(topK)}, {"axis", p.integer(-1)}});
        outputs.push_back("top_k_ids");
        if (shape != JointShape::topKIdsOnly) outputs.push_back("top_k_logits");
    }
    p.write(bundle, outputs);
}

TdtTestBundles::FullSizeJointWeights TdtTestBundles::writeFullSizeJoint(const fs::path& bundle, AsrModelVersion version,
                                                                         bool halfWeights) {
    FullSizeJointWeights w;
    const int64_t encoderWidth = version.encoderHiddenSize();
    w.classes = version.blankId() + 1;
    // One linear layer yields the class logits followed by five duration logits, which the slices
    // below split apart.
    const int64_t outputs = w.classes + 5;
    // Seeds 1–5 give each array its own values; the scale sets their spread.
    w.encoderProjection = randomValues(static_cast<size_t>(hidden) * encoderWidth, 0.03f, 1);
    w.predictionProjection = randomValues(static_cast<size_t>(hidden) * hidden, 0.04f, 2);
    w.output = randomValues(static_cast<size_t>(outputs) * hidden, 0.04f, 3);
    w.hiddenBias = randomValues(hidden, 0.1f, 4);
    w.outputBias = randomValues(static_cast<size_t>(outputs), 0.1f, 5);

    ToyProgram p;
    // The matrices as fp16 (their values rounded to it, so the returned ones are what is stored)
    // or as fp32.
    const auto matrix = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float>& values) {
        if (!halfWeights) return p.weight(name, fp32(std::move(shape)), values);
        for (float& v : values) v = coreml::halfToFloat(coreml::floatToHalf(v));
        return p.halfWeight(name, std::move(shape), values);
    };
    p.input("encoder_step", fp32({1, encoderWidth, 1})).input("decoder_step", fp32({1, hidden, 1}));
    const std::string e = p.op(fp32({1, encoderWidth}), "e", "reshape", {{"x", "encoder_step"}, {"shape", p.ints({1, encoderWidth})}});
    const std::string d = p.op(fp32({1, hidden}), "d", "reshape", {{"x", "decoder_step"}, {"shape", p.ints({1, hidden})}});
    const std::string ep = p.op(fp32({1, hidden}), "ep", "linear",
                                {{"x", e}, {"weight", matrix("we", {hidden, encoderWidth}, w.encoderProjection)},
                                 {"bias", p.weight("be", fp32({hidden}), w.hiddenBias)}});
    const std::string dp = p.op(fp32({1, hidden}), "dp", "linear",
                                {{"x", d}, {"weight", matrix("wd", {hidden, hidden}, w.predictionProjection)}});
    const std::string sum = p.op(fp32({1, hidden}), "sum", "add", {{"x", ep}, {"y", dp}});
    const std::string act = p.op(fp32({1, hidden}), "act", "relu", {{"x", sum}});
    const std::string logits = p.op(fp32({1, outputs}), "logits", "linear",
                                    {{"x", act}, {"weight", matrix("wo", {outputs, hidden}, w.output)},
                                     {"bias", p.weight("bo", fp32({outputs}), w.outputBias)}});
    const std::string tokens = p.op(fp32({1, w.classes}), "tokens", "slice_by_index",
                                    {{"x", logits}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, w.classes})}});
    const std::string durations = p.op(fp32({1, 5}), "durations", "slice_by_index",
                                       {{"x", logits}, {"begin", p.ints({0, w.classes})}, {"end", p.ints({1, outputs})}});
    const std::string probabilities = p.op(fp32({1, w.classes}), "probabilities", "softmax", {{"x", tokens}, {"axis", p.integer(-1)}});
    p.op({{fp32({1, 1}), "best_p"}, {int32({1, 1}), "best_id"}}, "topk", {{"x", probabilities}, {"k", p.integer(1)}, {"axis", p.integer(-1)}});
    p.op({{fp32({1, 1}), "best_d"}, {int32({1, 1}), "best_class"}}, "topk", {{"x", durations}, {"k", p.integer(1)}, {"axis", p.integer(-1)}});
    p.op(fp32({1, 1, 1}), "token_prob", "reshape", {{"x", "best_p"}, {"shape", p.ints({1, 1, 1})}});
    p.op(int32({1, 1, 1}), "token_id", "reshape", {{"x", "best_id"}, {"shape", p.ints({1, 1, 1})}});
    p.op(int32({1, 1, 1}), "duration", "reshape", {{"x", "best_class"}, {"shape", p.ints({1, 1, 1})}});
    p.write(bundle, {"token_id", "token_prob", "duration"});
    return w;
}

// Two layers are built whatever the version; the version sets only the number of embedding rows.
void TdtTestBundles::writeFullSizeDecoder(const fs::path& bundle, AsrModelVersion version) {
    const int64_t classes = version.blankId() + 1;
    ToyProgram p;
    p.input("targets", int32({1, 1})).input("target_length", int32({1}));
    p.input("h_in", fp32({2, 1, hidden})).input("c_in", fp32({2, 1, hidden}));
    const std::string table = p.halfWeight("embedding", {classes, hidden}, randomValues(static_cast<size_t>(classes) * hidden, 0.5f, 6));
    const std::string index = p.op(int32({1}), "index", "reshape", {{"x", "targets"}, {"shape", p.ints({1})}});
    const std::string embedded = p.op(fp32({1, hidden}), "embedded", "gather", {{"x", table}, {"indices", index}, {"axis", p.integer(0)}});
    const auto layerWeights = [&](int layer) {
        const std::string l = std::to_string(layer);
        // Layer 0 uses seeds 10–12 and layer 1 uses 13–15, apart from each other and from the
        // joint's 1–6.
        const auto seed = static_cast<uint32_t>(10 + layer * 3);
        return std::make_tuple(
            p.halfWeight("wih" + l, {4 * hidden, hidden}, randomValues(4 * hidden * hidden, 0.04f, seed)),
            p.halfWeight("whh" + l, {4 * hidden, hidden}, randomValues(4 * hidden * hidden, 0.04f, seed + 1)),
            p.weight("b" + l, fp32({4 * hidden}), randomValues(4 * hidden, 0.1f, seed + 2)));
    };
    const auto [wih0, whh0, b0] = layerWeights(0);
    const auto [wih1, whh1, b1] = layerWeights(1);
    const auto [h1, c1] = lstmLayer(p, embedded, 0, hidden, wih0, whh0, b0);
    const auto [h2, c2] = lstmLayer(p, h1, 1, hidden, wih1, whh1, b1);
    p.op(fp32({1, 1, hidden}), "decoder", "reshape", {{"x", h2}, {"shape", p.ints({1, 1, hidden})}});
    stacked(p, h1, h2, hidden, "h_out");
    stacked(p, c1, c2, hidden, "c_out");
    p.write(bundle, {"decoder", "h_out", "c_out"});
}

std::vector<std::string> TdtTestBundles::vocabulary(AsrModelVersion version) {
    const std::string mark = "\xE2\x96\x81";
    // One piece per id below blankId; the blank itself gets no entry.
    std::vector<std::string> pieces(static_cast<size_t>(version.blankId()));
    for (size_t id = 0; id < pieces.size(); ++id) pieces[id] = mark + "w" + std::to_string(id);
    const std::map<int, std::string> special = {
        {5, mark + "hello"}, {6, mark + "wor"}, {7, "ld"}, {8, mark + "again"}, {9, ""},
        {10, mark + "\xD0\xBC\xD0\xB8\xD1\x80"}, {11, mark + "monde"},
        {12, mark + "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82"},
        {505, mark + "\xD0\xBC\xD1\x8B"}, {506, mark + "the"}, {507, mark + "le"},
        {7883, "."}, {7948, "?"}, {7952, ","},
    };
    // A special piece is kept only when its id falls inside the vocabulary, so the three high ids
    // appear only when blankId exceeds them. Id 9 is an empty piece.
    for (const auto& [id, piece] : special) {
        if (static_cast<size_t>(id) < pieces.size()) pieces[static_cast<size_t>(id)] = piece;
    }
    return pieces;
}

void TdtTestBundles::writeVocabulary(const fs::path& file, AsrModelVersion version) {
    std::ofstream out(file, std::ios::binary);
    out << vocalith::dumpJson(vocalith::Json(vocabulary(version)));
    // Any failure of the stream to open or write is raised as an error naming the file.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void TdtTestBundles::write(const fs::path& repositoryFolder, AsrModelVersion version) {
    fs::create_directories(repositoryFolder);
    writePreprocessor(repositoryFolder / version.preprocessorFile(), version);
    // An encoder bundle is written only when the version names an int8 encoder file.
    if (const auto encoder = version.encoderFile(vocalith::ParakeetEncoderPrecision::int8)) {
        writeEncoder(repositoryFolder / *encoder, version);
    }
    writeDecoder(repositoryFolder / version.decoderFile(), version);
    // The joint is written with its default shape.
    writeJoint(repositoryFolder / version.jointFile(), version);
    writeVocabulary(repositoryFolder / version.vocabularyFile(), version);
}

vocalith::AsrModels TdtTestBundles::load(const fs::path& repositoryFolder, AsrModelVersion version) {
    vocalith::AsrModels models;
    models.version = version;
    models.configuration = vocalith::AsrModels::defaultConfiguration();
    const auto open = [&](const std::string& file) { return coreml::MLModel::load(repositoryFolder / file, models.configuration); };
    models.preprocessor = open(version.preprocessorFile());
    if (const auto encoder = version.encoderFile(vocalith::ParakeetEncoderPrecision::int8)) models.encoder = open(*encoder);
    models.decoder = open(version.decoderFile());
    models.joint = open(version.jointFile());
    std::ifstream in(repositoryFolder / version.vocabularyFile());
    const auto pieces = vocalith::AsrModels::vocabularyFromJson(vocalith::Json::parse(in));
    // value() is taken on the parsed vocabulary, and the result is shared as const.
    models.vocabulary = std::make_shared<const vocalith::AsrModels::Vocabulary>(pieces.value());
    return models;
}

// Each frame is 640 samples at the token level, then 640 at the duration level. Token 5 with class
// 2 gives levels (blankId − 5) / 10000 and 0.2, which the bundles read back as 5 and 2.
std::vector<float> TdtTestBundles::audio(const std::vector<TdtSegment>& segments, AsrModelVersion version) {
    std::vector<float> samples;
    for (const TdtSegment& segment : segments) {
        const auto tokenLevel = static_cast<float>((version.blankId() - segment.token) / tokenScale);
        const auto durationLevel = static_cast<float>(segment.durationClass / durationScale);
        for (int frame = 0; frame < segment.frames; ++frame) {
            samples.insert(samples.end(), halfFrame, tokenLevel);
            samples.insert(samples.end(), halfFrame, durationLevel);
        }
    }
    return samples;
}

// The top probability of a softmax over −(i − x)² for i from 0 to blankId. For x = 3 and blankId ≥
// 6 the sum is about 1.7726, giving about 0.564.
double TdtTestBundles::tokenProbability(double x, AsrModelVersion version) {
    double sum = 0;
    double best = 0;
    for (int i = 0; i <= version.blankId(); ++i) {
        const double value = std::exp(-(i - x) * (i - x));
        sum += value;
        best = std::max(best, value);
    }
    return best / sum;
}

}  // namespace testsupport
