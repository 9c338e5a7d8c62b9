// The Kokoro stage chain on a 100-phoneme input with stages of the published size (a 12-layer
// text encoder of width 768, hidden width 512, style 128, a vocoder upsampling to 24 kHz; about
// 73 M random weights written into the build folder on first use): seconds of audio per second,
// and the chain's time against the seven bare stage predictions on the same inputs, measured
// back to back in the same run (the conversions, copies and duration work between the stages),
// and the text stages' GFLOPS against oneDNN's raw matmul on their largest layer, the vocoder's
// against raw convolution on its own.
// The thread budget is read once per process: run it with VOCALITH_THREADS=1 and =8.
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/KokoroTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include "ProgramFlops.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

using namespace vocalith;
using testsupport::KokoroTestBundles;
using testsupport::ToyProgram;
using testsupport::fp32;
using testsupport::int32;
namespace fs = std::filesystem;
namespace Arrays = KokoroAneArrays;

namespace {

// Builds seven full-size Kokoro stage programs with seeded random weights, then times the whole
// synthesizer chain against bare predictions of each stage on the same inputs. A Builder wraps one
// ToyProgram, and each write function adds its stage's ops to it. Every writer adds its weight
// count to one shared running total. published() writes all bundles and that count into a folder
// beside the executable once, and store() loads them, calling published() first through its path.
// stageInputs() runs the chain once by hand to record what each stage receives; the benchmark then
// alternates the real chain with those recorded bare predictions and turns the times into
// throughput and GFLOPS counters.
constexpr int64_t textWidth = 768, feedForward = 3072, layers = 12, hiddenWidth = 512, styleWidth = 128;
// Sets the embedding table's row count and bounds the ids made by hundredPhonemes(), which stay in
// 0..177.
constexpr int64_t vocabularySize = 178;

// Companion to testsupport's fp32 and int32 helpers; the stages declare fp16 inputs where the
// chain hands over half-precision arrays.
mlbundle::ValueType fp16(std::vector<int64_t> shape) { return {"fp16", std::move(shape)}; }

// Builds a stage program with seeded random weights, counting them.
struct Builder {
    // The program the current stage is written into; each writer creates its own Builder, so one
    // Builder holds one stage.
    ToyProgram p;
    // Incremented by every weight() call, so each tensor gets different random values; reordering
    // weight calls changes all later weights.
    uint32_t seed;
    // A reference to the caller's total, so all seven writers add to one parameter count in
    // published().
    int64_t& parameters;

    // Counts elements as the product of the dimensions, e.g. {3072, 768} adds 2,359,296 to
    // parameters, then stores random fp32 values at the given scale.
    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        parameters += count;
        return p.weight(name, fp32(std::move(shape)), testsupport::randomValues(static_cast<size_t>(count), scale, seed++));
    }
    // Returns the cast op's output name; the output type is the requested dtype, which is also
    // passed as text to the op.
    std::string cast(const std::string& x, const std::string& type, std::vector<int64_t> shape, const std::string& name) {
        return p.op({type, std::move(shape)}, name, "cast", {{"x", x}, {"dtype", p.text(type)}});
    }
    // Weight is {out, in} scaled by 1/sqrt(in), e.g. about 0.036 for in = 768, plus a bias scaled
    // 0.01; two seeds are used per layer.
    std::string linear(const std::string& x, int64_t in, int64_t out, std::vector<int64_t> shape, const std::string& name) {
        const std::string w = weight(name + "_w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        const std::string b = weight(name + "_b", {out}, 0.01f);
        return p.op(fp32(std::move(shape)), name, "linear", {{"x", x}, {"weight", w}, {"bias", b}});
    }
    // Stride 1 with "same" padding leaves the length open as -1 and, for this count, unchanged;
    // the weight is {out, in, kernel} scaled by 1/sqrt(in*kernel).
    std::string conv(const std::string& x, int64_t in, int64_t out, int64_t kernel, const std::string& name) {
        const std::string w = weight(name + "_w", {out, in, kernel}, 1.0f / std::sqrt(static_cast<float>(in * kernel)));
        return p.op(fp32({1, out, -1}), name, "conv", {{"x", x}, {"weight", w}, {"strides", p.ints({1})}, {"pad_type", p.text("same")},
                                                      {"dilations", p.ints({1})}, {"groups", p.integer(1)}});
    }
    // The kernel is twice the stride, e.g. 20 taps for stride 10; vocoderMacsPerFrame() assumes
    // the output length is the input length times the stride.
    std::string upsample(const std::string& x, int64_t in, int64_t out, int64_t stride, const std::string& name) {
        const std::string w = weight(name + "_w", {in, out, 2 * stride}, 1.0f / std::sqrt(static_cast<float>(in * 2)));
        return p.op(fp32({1, out, -1}), name, "conv_transpose", {{"x", x}, {"weight", w}, {"strides", p.ints({stride})},
                                                                {"pad_type", p.text("same")}, {"dilations", p.ints({1})}, {"groups", p.integer(1)}});
    }
    std::string unary(const char* op, const std::string& x, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, op, {{"x", x}});
    }
    std::string binary(const char* op, const std::string& x, const std::string& y, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, op, {{"x", x}, {"y", y}});
    }
    // Declares an input whose only open axis is `axis`. For example, int32({1, -1}) with axis 1
    // gets a described shape of {1, 2} and ranges {1,1} and {1, open}.
    void flexible(const std::string& name, const mlbundle::ValueType& type, int64_t axis) {
        p.input(name, type);
        std::vector<int64_t> shape = type.shape;
        std::vector<mlbundle::SizeRange> ranges;
        for (size_t i = 0; i < shape.size(); ++i) {
            // Negative dimensions get a concrete default of 2 for the described shape, while the
            // range for that axis stays open.
            if (shape[i] < 0) shape[i] = 2;
            ranges.push_back(static_cast<int64_t>(i) == axis ? mlbundle::SizeRange{1, -1} : mlbundle::SizeRange{shape[i], shape[i]});
        }
        // The data type text is dereferenced without a check, so it must be one that
        // arrayDataTypeFromText recognizes.
        p.describeInput({.name = name, .dataType = *mlbundle::arrayDataTypeFromText(type.dataType), .shape = shape, .shapeRange = ranges});
    }
};

// Text encoder: embedding gather, masking, then twelve layers of linear, gelu, linear, residual
// add and tanh. Each layer holds 768*3072 + 3072 + 3072*768 + 768 weights.
void writeAlbert(const fs::path& bundle, int64_t& parameters) {
    // Seeds start at 1; the encoder uses 1 + 12*4 = 49 seeds, so they stay below the 100 where the
    // next writer starts.
    Builder b{{}, 1, parameters};
    b.flexible("input_ids", int32({1, -1}), 1);
    b.flexible("attention_mask", int32({1, -1}), 1);
    const std::string table = b.weight("embedding", {vocabularySize, textWidth}, 0.5f);
    std::string h = b.p.op(fp32({1, -1, textWidth}), "embedded", "gather", {{"x", table}, {"indices", "input_ids"}, {"axis", b.p.integer(0)}});
    // The mask becomes [1, T, 1] fp32, so multiplying by it broadcasts over all 768 widths and
    // zeroes masked positions.
    const std::string mask = b.p.op(fp32({1, -1, 1}), "mask", "expand_dims", {{"x", b.cast("attention_mask", "fp32", {1, -1}, "mask_f")}, {"axes", b.p.ints({2})}});
    h = b.binary("mul", h, mask, {1, -1, textWidth}, "masked");
    for (int64_t layer = 0; layer < layers; ++layer) {
        const std::string n = "layer" + std::to_string(layer);
        const std::string up = b.unary("gelu", b.linear(h, textWidth, feedForward, {1, -1, feedForward}, n + "_up"), {1, -1, feedForward}, n + "_act");
        const std::string down = b.linear(up, feedForward, textWidth, {1, -1, textWidth}, n + "_down");
        h = b.unary("tanh", b.binary("add", h, down, {1, -1, textWidth}, n + "_res"), {1, -1, textWidth}, n);
    }
    // The identity op gives the final hidden state the output name bert_dur, which the chain
    // reads.
    b.p.op(fp32({1, -1, textWidth}), "bert_dur", "identity", {{"x", h}});
    b.p.write(bundle, {"bert_dur"});
}

// Inputs are declared fp16 as the chain passes them. The duration is (sigmoid(logit)*4 + 1)/speed,
// so at speed 1 each phoneme gets between 1 and 5 frames before integer rounding.
void writePostAlbert(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 100, parameters};
    b.flexible("bert_dur", fp16({1, -1, textWidth}), 1);
    b.flexible("input_ids", int32({1, -1}), 1);
    b.p.input("style_s", fp16({1, styleWidth})).input("speed", fp16({1}));
    b.flexible("attention_mask", int32({1, -1}), 1);
    const std::string bert = b.cast("bert_dur", "fp32", {1, -1, textWidth}, "bert_f");
    const std::string style = b.linear(b.cast("style_s", "fp32", {1, styleWidth}, "style_f"), styleWidth, hiddenWidth, {1, hiddenWidth}, "style");
    const std::string encoded = b.unary("relu", b.binary("add", b.linear(bert, textWidth, hiddenWidth, {1, -1, hiddenWidth}, "encode"),
                                                         style, {1, -1, hiddenWidth}, "styled"), {1, -1, hiddenWidth}, "encoded");
    const std::string d = b.linear(encoded, hiddenWidth, 640, {1, -1, 640}, "d_f");
    // The fp16 output named "d" is the 640-wide feature that the alignment stage receives.
    b.cast(d, "fp16", {1, -1, 640}, "d");
    // Channels-first [1, 512, T], as the alignment stage declares t_en with its open axis at 2.
    b.p.op(fp32({1, hiddenWidth, -1}), "t_en", "transpose", {{"x", encoded}, {"perm", b.p.ints({0, 2, 1})}});
    const std::string logit = b.p.op(fp32({1, -1}), "duration_logit", "squeeze",
                                     {{"x", b.linear(encoded, hiddenWidth, 1, {1, -1, 1}, "duration_head")}, {"axes", b.p.ints({2})}});
    const std::string frames = b.binary("add", b.binary("mul", b.unary("sigmoid", logit, {1, -1}, "duration_unit"), b.p.scalar(4.0), {1, -1}, "duration_scaled"),
                                        b.p.scalar(1.0), {1, -1}, "duration_frames");
    b.binary("real_div", frames, b.cast("speed", "fp32", {1}, "speed_f"), {1, -1}, "duration");
    b.p.write(bundle, {"duration", "d", "t_en"});
}

// Expands the phoneme axis to the frame axis: both outputs are channels-first features multiplied
// by the alignment matrix built from pred_dur.
void writeAlignment(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 200, parameters};
    b.flexible("pred_dur", int32({1, -1}), 1);
    b.flexible("d", fp16({1, -1, 640}), 1);
    b.flexible("t_en", fp16({1, hiddenWidth, -1}), 2);
    ToyProgram& p = b.p;
    const std::string aligned = KokoroTestBundles::alignmentMatrix(p, "pred_dur");
    const std::string dT = p.op(fp32({1, 640, -1}), "d_t", "transpose", {{"x", b.cast("d", "fp32", {1, -1, 640}, "d_f")}, {"perm", p.ints({0, 2, 1})}});
    p.op(fp32({1, 640, -1}), "en", "matmul", {{"x", dT}, {"y", aligned}});
    p.op(fp32({1, hiddenWidth, -1}), "asr", "matmul", {{"x", b.cast("t_en", "fp32", {1, hiddenWidth, -1}, "t_en_f")}, {"y", aligned}});
    p.write(bundle, {"en", "asr"});
}

// [1, 2, F] -> [1, 2F], frame-major.
std::string interleaved(Builder& b, const std::string& x, const std::string& name) {
    // Transposes [1, 2, F] to [1, F, 2] and flattens it, so the two heads alternate per frame: a0
    // b0 a1 b1 and so on.
    const std::string t = b.p.op(fp32({1, -1, 2}), name + "_t", "transpose", {{"x", x}, {"perm", b.p.ints({0, 2, 1})}});
    return b.p.op(fp32({1, -1}), name, "reshape", {{"x", t}, {"shape", b.p.ints({1, -1})}});
}

// Convolution stack with a style bias on the first layer, then two 1-wide heads. F0 stays fp32 and
// N is cast to fp16, each of length 2F for F frames of en.
void writeProsody(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 300, parameters};
    b.flexible("en", fp16({1, 640, -1}), 2);
    b.p.input("style_s", fp16({1, styleWidth}));
    const std::string style = b.linear(b.cast("style_s", "fp32", {1, styleWidth}, "style_f"), styleWidth, hiddenWidth, {1, hiddenWidth}, "style");
    // [1, 512, 1] broadcasts the style over every frame of the first convolution.
    const std::string bias = b.p.op(fp32({1, hiddenWidth, 1}), "style_bias", "expand_dims", {{"x", style}, {"axes", b.p.ints({2})}});
    std::string h = b.conv(b.cast("en", "fp32", {1, 640, -1}, "en_f"), 640, hiddenWidth, 3, "conv0");
    h = b.unary("relu", b.binary("add", h, bias, {1, hiddenWidth, -1}, "conv0_styled"), {1, hiddenWidth, -1}, "conv0_act");
    for (int i = 1; i <= 2; ++i) h = b.unary("relu", b.conv(h, hiddenWidth, hiddenWidth, 3, "conv" + std::to_string(i)), {1, hiddenWidth, -1}, "act" + std::to_string(i));
    b.p.op(fp32({1, -1}), "F0", "identity", {{"x", interleaved(b, b.conv(h, hiddenWidth, 2, 1, "f0_head"), "f0_pairs")}});
    b.cast(interleaved(b, b.conv(h, hiddenWidth, 2, 1, "n_head"), "n_pairs"), "fp16", {1, -1}, "N");
    b.p.write(bundle, {"F0", "N"});
}

// Frames at 120 per acoustic frame: 60 per F0 value.
constexpr int64_t sourceRate = 60;

// Harmonic source: each F0 value is repeated 60 times, and the phase steps by (|f0| + 100)*2π/2400
// per sample. For f0 = 140 the step is 0.2π, a 10-sample period; the sine is scaled by the first
// style value.
void writeNoise(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 400, parameters};
    b.flexible("F0_curve", fp32({1, -1}), 1);
    b.p.input("style_timbre", fp32({1, styleWidth}));
    ToyProgram& p = b.p;
    const std::string column = p.op(fp32({1, -1, 1}), "f0_column", "expand_dims", {{"x", "F0_curve"}, {"axes", p.ints({2})}});
    // Tiling along a new last axis before flattening keeps each F0 value's 60 copies next to each
    // other.
    const std::string spread = p.op(fp32({1, -1, sourceRate}), "f0_spread", "tile", {{"x", column}, {"reps", p.ints({1, 1, sourceRate})}});
    const std::string hz = p.op(fp32({1, 1, -1}), "f0_hz", "reshape", {{"x", spread}, {"shape", p.ints({1, 1, -1})}});
    const std::string step = b.binary("mul", b.binary("add", b.unary("abs", hz, {1, 1, -1}, "f0_abs"), p.scalar(100.0), {1, 1, -1}, "f0_voiced"),
                                      p.scalar(2.0 * M_PI / 2400.0), {1, 1, -1}, "phase_step");
    const std::string phase = p.op(fp32({1, 1, -1}), "phase", "cumsum", {{"x", step}, {"axis", p.integer(2)}});
    // The gain is style_timbre[0, 0], reshaped to [1, 1, 1] to broadcast over the whole phase
    // track.
    const std::string gain = p.op(fp32({1, 1, 1}), "gain", "reshape",
                                  {{"x", p.op(fp32({1, 1}), "timbre0", "slice_by_index", {{"x", "style_timbre"}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 1})}})},
                                   {"shape", p.ints({1, 1, 1})}});
    b.binary("mul", b.unary("sin", phase, {1, 1, -1}, "sine"), gain, {1, 1, -1}, "x_source_0");
    b.cast(b.unary("cos", phase, {1, 1, -1}, "cosine"), "fp16", {1, 1, -1}, "x_source_1");
    p.write(bundle, {"x_source_0", "x_source_1"});
}

// The vocoder's geometry: two upsamplings, each followed by residual 3-wide convolutions, between
// 7-wide ones at either end.
constexpr int64_t vocoderUp1 = 10, vocoderUp2 = 12, vocoderBlocks = 3, vocoderNarrow = 256, vocoderEdge = 7, vocoderOut = 22;

// The vocoder's multiply-adds per frame of asr: its lengths grow layer by layer, which a count
// from its program (one open length) cannot follow.
double vocoderMacsPerFrame() {
    // 120 output samples per asr frame after both upsamplings; the 2F F0 values times 60 also give
    // 120 samples per frame.
    constexpr int64_t fine = vocoderUp1 * vocoderUp2;
    // One term per vocoder layer, each scaled by the rate its length runs at relative to asr
    // frames: pre conv, up1, three res1 blocks at 10x, up2, source_in and three res2 blocks and
    // post at 120x. The sum is 137,713,664 per frame, and it must change with writeVocoder's
    // geometry.
    const int64_t macs = (hiddenWidth + 4) * hiddenWidth * vocoderEdge + hiddenWidth * hiddenWidth * 2 * vocoderUp1 +
                         vocoderBlocks * hiddenWidth * hiddenWidth * 3 * vocoderUp1 + hiddenWidth * vocoderNarrow * 2 * vocoderUp2 * vocoderUp1 +
                         2 * vocoderNarrow * fine + vocoderBlocks * vocoderNarrow * vocoderNarrow * 3 * fine + vocoderNarrow * vocoderOut * vocoderEdge * fine;
    return static_cast<double>(macs);
}

// Rebuilds the interleaved F0 and N tracks into [1, 2, F] and concatenates them with asr into 516
// channels. It upsamples by 10 and then 12 and adds the 2-channel source, whose length is 120F and
// matches.
void writeVocoder(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 500, parameters};
    ToyProgram& p = b.p;
    b.flexible("asr", fp16({1, hiddenWidth, -1}), 2);
    for (const char* name : {"F0_curve", "N_pred"}) b.flexible(name, fp16({1, -1}), 1);
    for (const char* name : {"x_source_0", "x_source_1"}) b.flexible(name, fp16({1, 1, -1}), 2);
    p.input("style_timbre", fp16({1, styleWidth}));
    const auto pairs = [&](const char* name) {
        // Reshaping to [1, F, 2] then transposing to [1, 2, F] undoes interleaved(), giving two
        // channels aligned with asr's frames.
        const std::string rows = p.op(fp32({1, -1, 2}), std::string(name) + "_rows", "reshape", {{"x", b.cast(name, "fp32", {1, -1}, std::string(name) + "_f")}, {"shape", p.ints({1, -1, 2})}});
        return p.op(fp32({1, 2, -1}), std::string(name) + "_pairs", "transpose", {{"x", rows}, {"perm", p.ints({0, 2, 1})}});
    };
    const std::string joined = p.op(fp32({1, hiddenWidth + 4, -1}), "joined", "concat",
                                    {{"values", "(" + b.cast("asr", "fp32", {1, hiddenWidth, -1}, "asr_f") + ", " + pairs("F0_curve") + ", " + pairs("N_pred") + ")"},
                                     {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    const auto act = [&](const std::string& x, int64_t channels, const std::string& name) {
        return p.op(fp32({1, channels, -1}), name, "leaky_relu", {{"x", x}, {"alpha", p.scalar(0.1)}});
    };
    std::string h = act(b.conv(joined, hiddenWidth + 4, hiddenWidth, vocoderEdge, "pre"), hiddenWidth, "pre_act");
    h = act(b.upsample(h, hiddenWidth, hiddenWidth, vocoderUp1, "up1"), hiddenWidth, "up1_act");
    for (int i = 0; i < vocoderBlocks; ++i) {
        const std::string n = "res1_" + std::to_string(i);
        h = b.binary("add", h, act(b.conv(h, hiddenWidth, hiddenWidth, 3, n), hiddenWidth, n + "_act"), {1, hiddenWidth, -1}, n + "_sum");
    }
    constexpr int64_t narrow = vocoderNarrow;
    h = act(b.upsample(h, hiddenWidth, narrow, vocoderUp2, "up2"), narrow, "up2_act");
    const std::string sources = p.op(fp32({1, 2, -1}), "sources", "concat",
                                     {{"values", "(" + b.cast("x_source_0", "fp32", {1, 1, -1}, "s0") + ", " + b.cast("x_source_1", "fp32", {1, 1, -1}, "s1") + ")"},
                                      {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    h = b.binary("add", h, b.conv(sources, 2, narrow, 1, "source_in"), {1, narrow, -1}, "with_source");
    for (int i = 0; i < vocoderBlocks; ++i) {
        const std::string n = "res2_" + std::to_string(i);
        h = b.binary("add", h, act(b.conv(h, narrow, narrow, 3, n), narrow, n + "_act"), {1, narrow, -1}, n + "_sum");
    }
    // 22 output channels in fp16; the tail stage declares x_pre with 22 channels, and the chain
    // converts it to fp32.
    b.cast(b.conv(h, narrow, vocoderOut, vocoderEdge, "post"), "fp16", {1, vocoderOut, -1}, "x_pre");
    p.write(bundle, {"x_pre"});
}

// A 1-wide convolution to 5 channels, transposed and flattened, emits 5 samples per x_pre step;
// tanh bounds the audio to (-1, 1).
void writeTail(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 600, parameters};
    b.flexible("x_pre", fp32({1, 22, -1}), 2);
    const std::string frames = b.conv("x_pre", 22, 5, 1, "synthesis");
    const std::string t = b.p.op(fp32({1, -1, 5}), "frames_t", "transpose", {{"x", frames}, {"perm", b.p.ints({0, 2, 1})}});
    b.unary("tanh", b.p.op(fp32({1, -1}), "flat", "reshape", {{"x", t}, {"shape", b.p.ints({1, -1})}}), {1, -1}, "audio");
    b.p.write(bundle, {"audio"});
}

struct Published {
    // The models root passed to the store; the stage bundles live under kokoro-82m-coreml/ANE
    // inside it.
    fs::path models;
    // The weight count from all stages, read back from parameters.txt so runs that skip writing
    // still report it.
    int64_t parameters = 0;
};

// The models root with the English repository of full-size stages, written once.
const Published& published() {
    static const Published made = [] {
        // Resolved from /proc/self/exe, so the folder sits beside the running binary whatever the
        // working directory is.
        Published out{fs::canonical("/proc/self/exe").parent_path() / "bench-models" / "kokoro-full-size"};
        const fs::path repo = out.models / "kokoro-82m-coreml" / "ANE";
        const fs::path done = repo / "parameters.txt";
        // parameters.txt is written last and serves as the completion marker. If a run stopped
        // partway, it is missing, and the whole folder is removed and rebuilt.
        if (!fs::exists(done)) {
            fs::remove_all(repo);
            fs::create_directories(repo);
            writeAlbert(repo / "KokoroAlbert.mlmodelc", out.parameters);
            writePostAlbert(repo / "KokoroPostAlbert.mlmodelc", out.parameters);
            writeAlignment(repo / "KokoroAlignment.mlmodelc", out.parameters);
            writeProsody(repo / "KokoroProsody.mlmodelc", out.parameters);
            writeNoise(repo / "KokoroNoise_v2.mlmodelc", out.parameters);
            writeVocoder(repo / "KokoroVocoder.mlmodelc", out.parameters);
            writeTail(repo / "KokoroTail.mlmodelc", out.parameters);
            KokoroTestBundles::writeVocabulary(repo / "vocab.json");
            KokoroTestBundles::writeVoicePack(repo / "af_heart.bin");
            std::ofstream(done) << out.parameters;
        }
        // Read back in both cases, so the count always comes from the marker file.
        std::ifstream(done) >> out.parameters;
        return out;
    }();
    return made;
}

// The loaded store is a function-local static, built on first call with CPU-only compute units;
// the load cost stays out of the timed loop if stageInputs() calls it first.
KokoroAneModelStore& store() {
    static const std::unique_ptr<KokoroAneModelStore> loaded = [] {
        auto made = std::make_unique<KokoroAneModelStore>(published().models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
        made->loadIfNeeded();
        return made;
    }();
    return *loaded;
}

// 102 ids: 0 at both ends around 100 ids in 1..177, from 1 + (i*37) mod 177; e.g. i = 5 gives 185
// mod 177 = 8, so id 9.
std::vector<int32_t> hundredPhonemes() {
    std::vector<int32_t> ids{0};
    for (int i = 0; i < 100; ++i) ids.push_back(1 + (i * 37) % (static_cast<int>(vocabularySize) - 1));
    ids.push_back(0);
    return ids;
}

using Inputs = std::map<std::string, coreml::MLMultiArrayPtr>;

coreml::MLDictionaryFeatureProvider provider(const Inputs& inputs) {
    std::map<std::string, coreml::MLFeatureValue> features;
    // Wraps each array as a multi-array feature under its input name.
    for (const auto& [name, array] : inputs) features.emplace(name, coreml::MLFeatureValue::multiArray(array));
    return coreml::MLDictionaryFeatureProvider(std::move(features));
}

// Each stage's inputs as the chain hands them over, collected once.
std::vector<std::pair<KokoroAneStage, coreml::MLDictionaryFeatureProvider>> stageInputs(const std::vector<int32_t>& ids,
                                                                                       const std::vector<float>& style) {
    const auto t = static_cast<int64_t>(ids.size());
    // An all-ones attention mask, one entry per id.
    const std::vector<int32_t> ones(ids.size(), 1);
    const auto idArray = Arrays::int32Array({1, t}, ids), mask = Arrays::int32Array({1, t}, ones);
    const auto style16 = Arrays::float16Array({1, styleWidth}, style), style32 = Arrays::float32Array({1, styleWidth}, style);
    const float speed = 1.0f;
    const auto speedArray = Arrays::float16Array({1}, std::span<const float>(&speed, 1));
    std::vector<std::pair<KokoroAneStage, coreml::MLDictionaryFeatureProvider>> all;
    // The provider is stored before predicting, so the returned list follows chain order and the
    // prediction reads the stored copy that later benchmark iterations reuse.
    const auto run = [&](KokoroAneStage stage, const Inputs& inputs) {
        all.emplace_back(stage, provider(inputs));
        return store().model(stage)->prediction(all.back().second);
    };
    const auto out = [](const std::shared_ptr<coreml::MLFeatureProvider>& o, const char* key) { return arrayOutput(*o, key); };
    // Converts each handed-over output to fp16 with the same shape, matching the fp16 inputs the
    // later stages declare.
    const auto half = [&](const coreml::MLMultiArrayPtr& a) { return Arrays::float16Array(a->shape(), *a); };
    const auto albert = run(KokoroAneStage::albert, {{"input_ids", idArray}, {"attention_mask", mask}});
    const auto post = run(KokoroAneStage::postAlbert, {{"bert_dur", half(out(albert, "bert_dur"))}, {"input_ids", idArray}, {"style_s", style16},
                                                       {"speed", speedArray}, {"attention_mask", mask}});
    // The float durations become integers through the synthesizer's own conversion, so alignment
    // sees what the chain would pass.
    const auto durations = KokoroAneSynthesizer::integerDurations(Arrays::readFloats(*out(post, "duration")));
    const auto aligned = run(KokoroAneStage::alignment, {{"pred_dur", Arrays::int32Array({1, t}, durations)}, {"d", half(out(post, "d"))}, {"t_en", half(out(post, "t_en"))}});
    const auto prosody = run(KokoroAneStage::prosody, {{"en", half(out(aligned, "en"))}, {"style_s", style16}});
    const auto f0 = out(prosody, "F0"), n = out(prosody, "N");
    // The noise stage declares F0_curve as fp32, while the vocoder below takes the same F0 as
    // fp16.
    const auto noise = run(KokoroAneStage::noise, {{"F0_curve", Arrays::float32Array(f0->shape(), *f0)}, {"style_timbre", style32}});
    const auto vocoder = run(KokoroAneStage::vocoder, {{"asr", half(out(aligned, "asr"))}, {"F0_curve", half(f0)}, {"N_pred", half(n)},
                                                       {"x_source_0", half(out(noise, "x_source_0"))}, {"x_source_1", half(out(noise, "x_source_1"))},
                                                       {"style_timbre", style16}});
    const auto xPre = out(vocoder, "x_pre");
    // The tail's output is discarded; only its input is needed for the bare timings.
    run(KokoroAneStage::tail, {{"x_pre", Arrays::float32Array(xPre->shape(), *xPre)}});
    return all;
}

// Each iteration runs the chain and then the seven bare predictions on the same inputs.
void BM_ChainAgainstBareStages(benchmark::State& state) {
    // The same ids and style as stageInputs() received, so the chain and the bare predictions work
    // on the same shapes.
    const std::vector<int32_t> ids = hundredPhonemes();
    const std::vector<float> style(styleWidth, 0.1f);
    const auto inputs = stageInputs(ids, style);
    using Clock = std::chrono::steady_clock;
    // Accumulated over all iterations: the whole chain, all bare stages, the two text stages and
    // the vocoder alone.
    Clock::duration inChain{}, inStages{}, inTextStages{}, inVocoder{};
    int64_t asrFrames = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The same style vector is passed twice, matching how stageInputs() uses it for both
        // style_s and style_timbre.
        const KokoroAneSynthesisResult result = KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, store());
        const auto t1 = Clock::now();
        for (const auto& [stage, input] : inputs) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(store().model(stage)->prediction(input));
            // Only the albert and postAlbert bare timings feed the text-stage GFLOPS below.
            if (stage == KokoroAneStage::albert || stage == KokoroAneStage::postAlbert) inTextStages += Clock::now() - start;
            if (stage == KokoroAneStage::vocoder) {
                inVocoder += Clock::now() - start;
                // The asr length is the frame count that sets the vocoder's work; it is the same
                // every iteration because the inputs are fixed.
                asrFrames = input.featureValue("asr")->multiArrayValue()->shape().back();
            }
        }
        const auto t2 = Clock::now();
        inChain += t1 - t0;
        inStages += t2 - t1;
        audioSeconds += result.durationSeconds();
    }
    const double chain = std::chrono::duration<double>(inChain).count(), stages = std::chrono::duration<double>(inStages).count();
    state.counters["parameters_M"] = static_cast<double>(published().parameters) / 1e6;
    state.counters["audio_s_per_s"] = audioSeconds / chain;
    state.counters["chain_ms"] = 1000 * chain / static_cast<double>(state.iterations());
    state.counters["stages_ms"] = 1000 * stages / static_cast<double>(state.iterations());
    // The chain's own work as a share of the stages' time (0 would be free; the target is 0.05).
    state.counters["overhead_vs_stages"] = (chain - stages) / stages;
    // The text stages (ALBERT and the one after it, whose shapes follow the phoneme count) in
    // GFLOPS against oneDNN's raw matmul on their largest layer; the later stages' lengths
    // follow the durations, which their programs leave open.
    const fs::path repo = published().models / "kokoro-82m-coreml" / "ANE";
    // 102 tokens, the length that the text stages' open axes take in the FLOP count.
    const auto tokens = static_cast<int64_t>(ids.size());
    const auto albert = benchsupport::programFlops(repo / "KokoroAlbert.mlmodelc", tokens);
    const auto post = benchsupport::programFlops(repo / "KokoroPostAlbert.mlmodelc", tokens);
    // Gives OpenMP the same thread budget as the stages before the raw kernels are timed, so both
    // sides use equal threads.
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = albert.rawGflops();
    // Both stages' FLOPs per run, times iterations, divided by the bare text-stage seconds and
    // scaled by 1e-9.
    const double gflops = (albert.total + post.total) * static_cast<double>(state.iterations()) / std::chrono::duration<double>(inTextStages).count() * 1e-9;
    state.counters["text_stages_GFLOPS"] = gflops;
    state.counters[albert.rawCounter()] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
    // The vocoder's, counted per asr frame, against oneDNN's raw convolution on its largest
    // layer (one of the 3-wide convolutions after the second upsampling).
    const double vocoderRaw = benchsupport::rawConvolutionGflops(vocoderNarrow, vocoderNarrow, 3, asrFrames * vocoderUp1 * vocoderUp2);
    // Two FLOPs per multiply-add; e.g. with 137.7 M MACs per frame and 1,000 asr frames, one run
    // is about 275 GFLOP.
    const double vocoderGflops = 2.0 * vocoderMacsPerFrame() * static_cast<double>(asrFrames) * static_cast<double>(state.iterations()) /
                                 std::chrono::duration<double>(inVocoder).count() * 1e-9;
    state.counters["vocoder_GFLOPS"] = vocoderGflops;
    state.counters["vocoder_raw_conv_GFLOPS"] = vocoderRaw;
    state.counters["vocoder_fraction_of_raw"] = vocoderGflops / vocoderRaw;
}

}  // namespace

// Each run lasts at least 5 s, so even slow iterations give several timings.
BENCHMARK(BM_ChainAgainstBareStages)->Unit(benchmark::kMillisecond)->MinTime(5.0);

BENCHMARK_MAIN();
