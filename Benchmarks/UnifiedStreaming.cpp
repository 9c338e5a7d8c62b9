// The unified streaming road on the model's full-size shapes: preprocessor, a 24-layer
// 1,024-wide conformer encoder (8x convolutional subsampling, 8-head attention, 4,096-wide feed
// forward, depthwise convolution module) and the 640-wide prediction network with its joint,
// random fp16 weights (each layer reads one shared set, so the bundle stays small), written by
// the bundle writer into the build folder.
//
// BM_StreamingRoad feeds 250 ms buffers through the recognizer, as `engine stream` does, and
// reports seconds of audio per second of processing for one channel ("audio_per_s"), and the
// load two live channels would put on the machine ("two_channel_load", below 1 keeps up: each
// channel re-encodes a 7.68 s window for every 1.04 s of audio).
// BM_Encoder runs the encoder alone and reports its achieved GFLOPS against the raw cblas_sgemm
// product on its largest shape ([97 x 1024] x [1024 x 4096]) measured in the same run
// ("fraction_of_sgemm").
// BM_CacheAwareEncoderStep prints the same load for the end-of-utterance and the Nemotron
// streaming roads, whose cache-aware encoders run once per chunk: each chunk's encoder frames
// through a conformer of the road's full size (own weights per layer), once alone (a lower bound:
// the keys and values of the 70 frames of left context left out) and once with those frames
// computed in full (an upper bound). Its "channel_load" is the step's time over the chunk's audio;
// the decode that follows the encoder is not in it.
// BM_PocketTtsBesideTwoChannels streams PocketTTS frames (PocketTtsStandIns.hpp) while two
// channels run BM_StreamingRoad's feed flat out beside it in the same process.
// All run at 8 threads. The machine may be shared: ratios are noisy.
#include "Support/ConformerTestBundles.hpp"
#include "Support/TdtTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Support/UnifiedTestBundles.hpp"

#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ModelNames.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include "BenchmarkMain.hpp"
#include "PocketTtsStandIns.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::fp32;
using testsupport::int32;
using testsupport::randomValues;
using testsupport::ToyProgram;
namespace names = vocalith::ModelNames::ParakeetUnified;

// Both useThreads calls rely on this one count: it goes to the library through VOCALITH_THREADS
// and to OpenBLAS, so the encoder and the raw sgemm reference run on the same number of threads.
constexpr int threads = 8;
// One encoder window: 122,880 samples at 16 kHz is 7.68 s, the window each channel re-encodes.
constexpr int64_t windowSamples = 122880;
constexpr int64_t melBins = 128;
// The preprocessor's strided DFT pads 200 samples on each side of a 400-wide kernel with stride
// 160, so its output length is (122,880 + 400 - 400) / 160 + 1 = 769. The graph's mel_length
// formula gives the same count for a full window.
constexpr int64_t melFrames = windowSamples / 160 + 1;  // 769
constexpr int64_t width = 1024;
constexpr int64_t feedForward = 4096;
constexpr int64_t heads = 8;
constexpr int64_t layers = 24;
constexpr int64_t channels = 256;  // subsampling
// Each of the three stride-2, 3x3, pad-1 convolutions maps n to (n - 1) / 2 + 1 and halves the
// time and mel axes together. The 128 mel bins go to 64, 32 and 16, which is why the flattened
// subsampling output has channels x 16 features.
constexpr int64_t frames = 97;     // 769 -> 385 -> 193 -> 97
constexpr int64_t convKernel = 9;
constexpr int64_t predictionWidth = 640;
// The last class is the blank: writeJoint's bias raises only the final logit.
constexpr int64_t classes = 1025;


// A program under construction whose weights are random fp16 blobs, each stored once.
class Builder {
public:
    // Keeps a reference, so the ToyProgram must outlive the Builder; every op and constant it adds
    // goes into that one program.
    explicit Builder(ToyProgram& p) : p_(p) {}

    // The first call with a given name fixes the blob's element count and random seed; the seed is
    // the number of distinct names written so far, so the first name gets 1. Every call, first or
    // not, adds a fresh constant that points at that blob. Because all 24 layers ask for the same
    // names, they read one blob per name, and the bundle holds one layer's worth of weights.
    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        if (written_.insert(name).second) {
            int64_t count = 1;
            for (int64_t d : shape) count *= d;
            p_.halfBlob(name, randomValues(static_cast<size_t>(count), scale, static_cast<uint32_t>(written_.size())));
        }
        return p_.halfConst(name + "_" + std::to_string(uses_++), std::move(shape), name);
    }

    // The weight is laid out [out, in] and scaled by 1 / sqrt(in), so a 1,024-wide input gets
    // weights of scale 1/32 and a 4,096-wide one 1/64. The caller gives the output shape, which
    // must agree with `out`.
    std::string linear(const std::string& x, std::vector<int64_t> outShape, const std::string& weightName, int64_t out, int64_t in) {
        return p_.op(fp32(std::move(outShape)), next("linear"), "linear",
                     {{"x", x}, {"weight", weight(weightName, {out, in}, 1.0f / std::sqrt(static_cast<float>(in)))}});
    }

    // The result's shape is whatever the caller passes; the op's name comes from next(), so two
    // ops of the same type never clash.
    std::string op(std::vector<int64_t> shape, const std::string& type, const mlbundle::ProgramBuilder::Arguments& arguments) {
        return p_.op(fp32(std::move(shape)), next(type), type, arguments);
    }

    // Normalises over the last axis only and always declares a {1, frames, width} result, so it
    // fits encoder activations only. A given prefix names the same gamma and beta in every layer.
    std::string layerNorm(const std::string& x, const std::string& prefix) {
        return op({1, frames, width}, "layer_norm",
                  {{"x", x}, {"axes", p_.ints({-1})}, {"gamma", weight(prefix + "_gamma", {width}, 1.0f)},
                   {"beta", weight(prefix + "_beta", {width}, 0.1f)}, {"epsilon", p_.scalar(1e-5)}});
    }

    // One counter serves all ops of this builder, giving names such as linear_0 and add_1 in
    // creation order.
    std::string next(const std::string& stem) { return stem + "_" + std::to_string(names_++); }
    ToyProgram& program() { return p_; }

private:
    ToyProgram& p_;
    // Blob names already written; a repeated name skips writing and only adds a constant.
    std::set<std::string> written_;
    // Suffix that keeps every constant's name unique even when many constants share one blob.
    int uses_ = 0;
    int names_ = 0;
};

// Audio to log-mel features: a 400-sample DFT as a strided convolution, power, 128 mel bins.
void writePreprocessor(const fs::path& bundle) {
    ToyProgram p;
    Builder b(p);
    // The graph takes exactly one 7.68 s window plus its valid length; the length only feeds
    // mel_length, not the features.
    p.input("audio_signal", fp32({1, windowSamples})).input("audio_length", int32({1}));
    // The 1-D convolution needs a channel axis, hence [1, 1, samples].
    const std::string signal = b.op({1, 1, windowSamples}, "reshape", {{"x", "audio_signal"}, {"shape", p.ints({1, 1, windowSamples})}});
    // The 514 output channels are read below as two halves of 257. With stride 160 and 200 samples
    // of padding on either side, this gives 769 frames.
    const std::string spectrum = b.op({1, 514, melFrames}, "conv",
                                      {{"x", signal}, {"weight", b.weight("dft", {514, 1, 400}, 0.05f)}, {"strides", p.ints({160})},
                                       {"pad_type", p.text("custom")}, {"pad", p.ints({200, 200})}});
    const std::string power = b.op({1, 514, melFrames}, "square", {{"x", spectrum}});
    // The squared outputs are split into their two 257-row halves and summed, giving one power
    // value per bin and frame.
    const std::string halves = b.op({1, 2, 257, melFrames}, "reshape", {{"x", power}, {"shape", p.ints({1, 2, 257, melFrames})}});
    const std::string magnitude = b.op({1, 257, melFrames}, "reduce_sum", {{"x", halves}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(false)}});
    // A random [128 x 257] filterbank times the [257 x 769] power gives [128 x 769] mel values.
    const std::string mel = b.op({1, melBins, melFrames}, "matmul", {{"x", b.weight("filterbank", {1, melBins, 257}, 0.05f)}, {"y", magnitude}});
    const std::string floored = b.op({1, melBins, melFrames}, "add", {{"x", mel}, {"y", p.scalar(1e-6)}});
    // The log is taken of the absolute value of the offset mel values, so a negative sum never
    // reaches the log as a negative argument.
    p.op(fp32({1, melBins, melFrames}), "mel", "log", {{"x", b.op({1, melBins, melFrames}, "abs", {{"x", floored}})}});
    // mel_length = floor(samples / 160) + 1, worked in fp32 and cast back: a full window of
    // 122,880 samples gives 768 + 1 = 769.
    const std::string samples = p.op(fp32({1}), "samples", "cast", {{"x", "audio_length"}, {"dtype", p.text("fp32")}});
    const std::string hops = p.op(fp32({1}), "hops", "floor_div", {{"x", samples}, {"y", p.scalar(160.0)}});
    const std::string count = p.op(fp32({1}), "count", "add", {{"x", hops}, {"y", p.scalar(1.0)}});
    p.op(int32({1}), "mel_length", "cast", {{"x", count}, {"dtype", p.text("int32")}});
    p.write(bundle, {"mel", "mel_length"});
}

// A half-step feed-forward block: pre-norm, 1,024 up to 4,096, SiLU, back down to 1,024, then half
// the result added to the input. The prefix (ff1 or ff2) is the same in every layer, so all 24
// layers share its weights.
std::string feedForwardModule(Builder& b, const std::string& x, const std::string& prefix) {
    auto& p = b.program();
    const std::string normed = b.layerNorm(x, prefix + "_ln");
    const std::string up = b.linear(normed, {1, frames, feedForward}, prefix + "_up", feedForward, width);
    const std::string active = b.op({1, frames, feedForward}, "silu", {{"x", up}});
    const std::string down = b.linear(active, {1, frames, width}, prefix + "_down", width, feedForward);
    const std::string half = b.op({1, frames, width}, "mul", {{"x", down}, {"y", p.scalar(0.5)}});
    return b.op({1, frames, width}, "add", {{"x", x}, {"y", half}});
}

std::string attentionModule(Builder& b, const std::string& x) {
    auto& p = b.program();
    // 1,024 / 8 gives 128 values per head.
    const int64_t headWidth = width / heads;
    const std::string normed = b.layerNorm(x, "att_ln");
    // Each of q, k and v is projected from the same normalised input, then reshaped and transposed
    // to [1, heads, frames, headWidth] so the matmuls below run per head.
    const auto headsOf = [&](const std::string& name) {
        const std::string projected = b.linear(normed, {1, frames, width}, name, width, width);
        const std::string split = b.op({1, frames, heads, headWidth}, "reshape", {{"x", projected}, {"shape", p.ints({1, frames, heads, headWidth})}});
        return b.op({1, heads, frames, headWidth}, "transpose", {{"x", split}, {"perm", p.ints({0, 2, 1, 3})}});
    };
    const std::string q = headsOf("att_q");
    const std::string k = headsOf("att_k");
    const std::string v = headsOf("att_v");
    // Scores are [1, 8, 97, 97]: every frame attends to all 97 frames of the window. They are
    // scaled by 1 / sqrt(128), about 0.088, before the softmax over the key axis.
    const std::string scores = b.op({1, heads, frames, frames}, "matmul", {{"x", q}, {"y", k}, {"transpose_x", p.boolean(false)}, {"transpose_y", p.boolean(true)}});
    const std::string scaled = b.op({1, heads, frames, frames}, "mul", {{"x", scores}, {"y", p.scalar(1.0 / std::sqrt(static_cast<double>(headWidth)))}});
    const std::string weights = b.op({1, heads, frames, frames}, "softmax", {{"x", scaled}, {"axis", p.integer(-1)}});
    const std::string context = b.op({1, heads, frames, headWidth}, "matmul", {{"x", weights}, {"y", v}});
    // The heads are moved back next to each other and flattened to 1,024 values per frame before
    // the output projection and the residual add.
    const std::string joined = b.op({1, frames, heads, headWidth}, "transpose", {{"x", context}, {"perm", p.ints({0, 2, 1, 3})}});
    const std::string flat = b.op({1, frames, width}, "reshape", {{"x", joined}, {"shape", p.ints({1, frames, width})}});
    const std::string out = b.linear(flat, {1, frames, width}, "att_out", width, width);
    return b.op({1, frames, width}, "add", {{"x", x}, {"y", out}});
}

std::string convolutionModule(Builder& b, const std::string& x) {
    auto& p = b.program();
    const std::string normed = b.layerNorm(x, "conv_ln");
    // The pointwise projection doubles the width to 2,048 for the gated unit below.
    const std::string doubled = b.linear(normed, {1, frames, 2 * width}, "conv_pw1", 2 * width, width);
    // split has two outputs, which Builder::op cannot declare, so both result names are drawn from
    // next() and the op is added to the program directly. The first half becomes the value and the
    // second the gate.
    const std::string gate = b.next("gate");
    const std::string value = b.next("value");
    p.op({{fp32({1, frames, width}), value}, {fp32({1, frames, width}), gate}}, "split",
         {{"x", doubled}, {"num_splits", p.integer(2)}, {"axis", p.integer(-1)}});
    // value x sigmoid(gate) brings the width back to 1,024.
    const std::string gated = b.op({1, frames, width}, "mul", {{"x", value}, {"y", b.op({1, frames, width}, "sigmoid", {{"x", gate}})}});
    const std::string channelsFirst = b.op({1, width, frames}, "transpose", {{"x", gated}, {"perm", p.ints({0, 2, 1})}});
    // Depthwise: groups equals width, so each of the 1,024 channels has its own 9-tap filter.
    // Padding 4 on each side keeps the length at (97 + 8 - 9) + 1 = 97.
    const std::string depthwise = b.op({1, width, frames}, "conv",
                                       {{"x", channelsFirst}, {"weight", b.weight("conv_dw", {width, 1, convKernel}, 0.3f)},
                                        {"groups", p.integer(width)}, {"pad_type", p.text("custom")}, {"pad", p.ints({4, 4})}});
    // Batch norm with random mean, variance and affine parameters; epsilon 1.0 is added to the
    // variance.
    const std::string normalised = b.op({1, width, frames}, "batch_norm",
                                        {{"x", depthwise}, {"mean", b.weight("bn_mean", {width}, 0.1f)}, {"variance", b.weight("bn_var", {width}, 0.1f)},
                                         {"gamma", b.weight("bn_gamma", {width}, 1.0f)}, {"beta", b.weight("bn_beta", {width}, 0.1f)},
                                         {"epsilon", p.scalar(1.0)}});
    const std::string active = b.op({1, width, frames}, "silu", {{"x", normalised}});
    // Back to time-major [1, 97, 1,024] for the second pointwise projection and the residual add.
    const std::string back = b.op({1, frames, width}, "transpose", {{"x", active}, {"perm", p.ints({0, 2, 1})}});
    const std::string out = b.linear(back, {1, frames, width}, "conv_pw2", width, width);
    return b.op({1, frames, width}, "add", {{"x", x}, {"y", out}});
}

void writeEncoder(const fs::path& bundle) {
    ToyProgram p;
    Builder b(p);
    p.input("mel", fp32({1, melBins, melFrames})).input("mel_length", int32({1}));
    // The mel features become a one-channel image of 769 time rows by 128 mel columns, so the 2-D
    // subsampling convolutions halve time and frequency together.
    const std::string timeMajor = b.op({1, melFrames, melBins}, "transpose", {{"x", "mel"}, {"perm", p.ints({0, 2, 1})}});
    const std::string image = b.op({1, 1, melFrames, melBins}, "expand_dims", {{"x", timeMajor}, {"axes", p.ints({1})}});
    // These are 3x3 stride-2 convolutions with one pixel of padding. With groups equal to channels
    // they are depthwise, which is why the sub1 and sub3 weights have one input channel.
    const auto stride2 = [&](const std::string& x, std::vector<int64_t> out, const std::string& weightName, std::vector<int64_t> weightShape, int64_t groups) {
        return b.op(std::move(out), "conv", {{"x", x}, {"weight", b.weight(weightName, std::move(weightShape), 0.2f)}, {"strides", p.ints({2, 2})},
                                              {"groups", p.integer(groups)}, {"pad_type", p.text("custom")}, {"pad", p.ints({1, 1, 1, 1})}});
    };
    // A 1x1 convolution mixing all 256 channels, then ReLU; it is paired with each depthwise step.
    const auto pointwise = [&](const std::string& x, std::vector<int64_t> shape, const std::string& weightName) {
        const std::string mixed = b.op(shape, "conv", {{"x", x}, {"weight", b.weight(weightName, {channels, channels, 1, 1}, 0.06f)}});
        return b.op(std::move(shape), "relu", {{"x", mixed}});
    };
    // The first step turns the single input channel into 256 ([1, 256, 385, 64]). The next two are
    // each a depthwise step plus a pointwise mix, ending at [1, 256, 97, 16].
    std::string x = b.op({1, channels, 385, 64}, "relu", {{"x", stride2(image, {1, channels, 385, 64}, "sub0", {channels, 1, 3, 3}, 1)}});
    x = pointwise(stride2(x, {1, channels, 193, 32}, "sub1", {channels, 1, 3, 3}, channels), {1, channels, 193, 32}, "sub2");
    x = pointwise(stride2(x, {1, channels, frames, 16}, "sub3", {channels, 1, 3, 3}, channels), {1, channels, frames, 16}, "sub4");
    // Channels and the remaining mel columns are gathered per frame: 256 x 16 = 4,096 features,
    // projected to the 1,024-wide model.
    const std::string rows = b.op({1, frames, channels, 16}, "transpose", {{"x", x}, {"perm", p.ints({0, 2, 1, 3})}});
    const std::string flat = b.op({1, frames, channels * 16}, "reshape", {{"x", rows}, {"shape", p.ints({1, frames, channels * 16})}});
    x = b.linear(flat, {1, frames, width}, "sub_out", width, channels * 16);
    // Every layer uses the same weight names, so the bundle stores one layer of weights while the
    // program runs 24 layers of ops.
    for (int64_t layer = 0; layer < layers; ++layer) {
        x = feedForwardModule(b, x, "ff1");
        x = attentionModule(b, x);
        x = convolutionModule(b, x);
        x = feedForwardModule(b, x, "ff2");
        x = b.layerNorm(x, "out_ln");
    }
    // The output is channels-first, [1, 1024, 97].
    p.op(fp32({1, width, frames}), "encoder", "transpose", {{"x", x}, {"perm", p.ints({0, 2, 1})}});
    const std::string melCount = p.op(fp32({1}), "mel_count", "cast", {{"x", "mel_length"}, {"dtype", p.text("fp32")}});
    // The valid length is the input mel_length divided by 8 for the 8x subsampling. It is computed
    // from the input value, not from the tensor's fixed 97 frames.
    const std::string encoded = p.op(fp32({1}), "encoded_count", "floor_div", {{"x", melCount}, {"y", p.scalar(8.0)}});
    p.op(int32({1}), "encoder_length", "cast", {{"x", encoded}, {"dtype", p.text("int32")}});
    p.write(bundle, {"encoder", "encoder_length"});
}

// Multiply-adds x 2 of the encoder's matrix work per window.
double encoderFlops() {
    // All counts are multiply-adds doubled; layer norms, softmax, activations and elementwise ops
    // are left out. Per layer, the two feed-forward blocks come to 2 x 2 x (2 x 97 x 1,024 x
    // 4,096), about 3.25 GFLOP; attention adds about 0.85 and convolution about 0.61. With the
    // subsampling's roughly 2, a window totals about 115 GFLOP.
    const double t = frames;
    // The six terms follow writeEncoder's subsampling in order: sub0, the depthwise sub1, the
    // pointwise sub2, sub3, sub4, and the final linear from 4,096 features to 1,024.
    const double subsampling = 2.0 * (channels * 9 * 385 * 64 + channels * 9 * 193 * 32 + channels * channels * 193 * 32 +
                                      channels * 9 * t * 16 + channels * channels * t * 16 + t * width * channels * 16);
    const double feedForwards = 2 * 2.0 * (2 * t * width * feedForward);
    // Four 1,024-square projections per frame, plus the scores and the context, each heads x t x t
    // x headWidth.
    const double attention = 2.0 * (4 * t * width * width + 2 * heads * t * t * (width / heads));
    // The first pointwise projection to 2,048, the depthwise 9-tap filter and the second pointwise
    // projection.
    const double convolution = 2.0 * (t * width * 2 * width + width * convKernel * t + t * width * width);
    return subsampling + layers * (feedForwards + attention + convolution);
}

// The single-step joint: both projections, ReLU, 1,025 classes with blank favoured, so that most
// frames are blank as in speech.
void writeJoint(const fs::path& bundle) {
    ToyProgram p;
    Builder b(p);
    // Each call takes one encoder frame [1, 1024, 1] and one prediction-network output [1, 1,
    // 640].
    p.input("encoder_step", fp32({1, width, 1})).input("decoder_step", fp32({1, 1, predictionWidth}));
    const std::string e = b.op({1, width}, "reshape", {{"x", "encoder_step"}, {"shape", p.ints({1, width})}});
    const std::string d = b.op({1, predictionWidth}, "reshape", {{"x", "decoder_step"}, {"shape", p.ints({1, predictionWidth})}});
    // Both inputs are projected to 640, summed and passed through ReLU before the 1,025-way output
    // projection.
    const std::string sum = b.op({1, predictionWidth}, "add", {{"x", b.linear(e, {1, predictionWidth}, "enc", predictionWidth, width)},
                                                              {"y", b.linear(d, {1, predictionWidth}, "pred", predictionWidth, predictionWidth)}});
    const std::string logits = b.linear(b.op({1, predictionWidth}, "relu", {{"x", sum}}), {1, classes}, "out", classes, predictionWidth);
    std::vector<float> blankBias(classes, 0.0f);
    // Only the last class, the blank, gets +6 on its logit; the softmax multiplies its weight by
    // e^6, about 403, relative to a zero bias.
    blankBias.back() = 6.0f;
    const std::string biased = b.op({1, classes}, "add", {{"x", logits}, {"y", p.weight("blank_bias", fp32({1, classes}), blankBias)}});
    const std::string probabilities = b.op({1, classes}, "softmax", {{"x", biased}, {"axis", p.integer(-1)}});
    // topk with k = 1 gives the most probable class and its probability, which are then reshaped
    // to [1, 1, 1] for the token_id and token_prob outputs.
    p.op({{fp32({1, 1}), "best_p"}, {int32({1, 1}), "best_id"}}, "topk", {{"x", probabilities}, {"k", p.integer(1)}, {"axis", p.integer(-1)}});
    p.op(fp32({1, 1, 1}), "token_prob", "reshape", {{"x", "best_p"}, {"shape", p.ints({1, 1, 1})}});
    p.op(int32({1, 1, 1}), "token_id", "reshape", {{"x", "best_id"}, {"shape", p.ints({1, 1, 1})}});
    p.write(bundle, {"token_id", "token_prob"});
}

// The bundle folder below the benchmark program's own folder, written on first use.
fs::path modelsRoot() {
    // The lambda runs once per process; the bundles go under bench-unified-models next to the
    // executable, whose path is read through /proc/self/exe.
    static const fs::path root = [] {
        const fs::path base = fs::read_symlink("/proc/self/exe").parent_path() / "bench-unified-models";
        const fs::path folder = base / "parakeet-unified-en-0.6b";
        // The encoder file's presence is the only check, and that file is written last. A run
        // stopped partway therefore leaves it missing, and the next run deletes the folder and
        // writes every file again.
        if (!fs::exists(folder / names::streamingEncoderInt8File)) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            writePreprocessor(folder / names::preprocessorFile);
            testsupport::TdtTestBundles::writeFullSizeDecoder(folder / names::decoderFile, vocalith::AsrModelVersion::v2);
            writeJoint(folder / names::jointDecisionFile);
            testsupport::UnifiedTestBundles::writeVocabulary(folder / names::vocab);
            std::ofstream(folder / names::metadata) << R"({"benchmark":true})";
            writeEncoder(folder / names::streamingEncoderInt8File);
        }
        // The base folder is returned, not the model folder: loadModels is given the base, and
        // BM_Encoder appends the model folder name itself.
        return base;
    }();
    return root;
}

void useThreads() {
    // Overwrites any VOCALITH_THREADS value the process was started with.
    setenv("VOCALITH_THREADS", std::to_string(threads).c_str(), 1);
    openblas_set_num_threads(threads);
}

double sgemmGflops() {
    // The encoder's largest product: [97 x 1,024] times [1,024 x 4,096]. The second operand is
    // stored 4,096 x 1,024 and read transposed, with leading dimension k.
    const int m = frames, n = feedForward, k = width;
    const auto a = randomValues(static_cast<size_t>(m) * k, 0.05f, 1);
    const auto bw = randomValues(static_cast<size_t>(k) * n, 0.05f, 2);
    std::vector<float> c(static_cast<size_t>(m) * n);
    const auto run = [&] { cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1, a.data(), k, bw.data(), k, 0, c.data(), n); };
    // One untimed call comes first, so the 20 timed calls do not pay for first use.
    run();
    constexpr int repeats = 20;
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / repeats;
    // Each call is 2 x 97 x 4,096 x 1,024, about 0.81 GFLOP, so calls averaging 5 ms report about
    // 163 GFLOPS.
    return 2.0 * m * n * k / seconds * 1e-9;
}

void BM_Encoder(benchmark::State& state) {
    useThreads();
    // The encoder is loaded alone, without the recognizer; modelsRoot writes the bundles first if
    // they are missing.
    const auto encoder = coreml::MLModel::load(modelsRoot() / "parakeet-unified-en-0.6b" / names::streamingEncoderInt8File);
    const auto mel = coreml::MLMultiArray::make({1, melBins, melFrames}, coreml::MLMultiArrayDataType::float32);
    const auto values = randomValues(static_cast<size_t>(mel->count()), 1.0f, 9);
    mel->copyFromFloats(values.data());
    const auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    // The length marks the whole window as valid: 769 frames.
    length->data<int32_t>()[0] = static_cast<int32_t>(melFrames);
    const coreml::MLDictionaryFeatureProvider input(
        {{"mel", coreml::MLFeatureValue::multiArray(mel)}, {"mel_length", coreml::MLFeatureValue::multiArray(length)}});
    // An untimed first prediction, so the measurement leaves out preparing kernels.
    encoder->prediction(input);
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(encoder->prediction(input));
    // Timed with this function's own clock over all iterations and divided by their count, giving
    // the mean per pass. At about 115 GFLOP per window, a 0.5 s pass reports about 230 GFLOPS.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    const double achieved = encoderFlops() / seconds * 1e-9;
    // The reference is measured after the encoder's loop, in the same process and at the same
    // thread count.
    const double reference = sgemmGflops();
    state.counters["encoder_GFLOPS"] = achieved;
    state.counters["sgemm_GFLOPS"] = reference;
    state.counters["fraction_of_sgemm"] = achieved / reference;
}

// A recognizer loaded from the benchmark's models.
std::unique_ptr<vocalith::StreamingUnifiedAsrManager> loadedManager() {
    // The standard config with the int8 encoder, matching the file name under which modelsRoot
    // writes the encoder.
    auto manager = std::make_unique<vocalith::StreamingUnifiedAsrManager>(std::nullopt, vocalith::UnifiedConfig::standard(),
                                                                          vocalith::UnifiedEncoderPrecision::int8);
    // Loads from the base folder; the first caller in the process triggers writing the bundles.
    manager->loadModels(modelsRoot(), std::nullopt, {});
    return manager;
}

// The first window and five steady ones (6.24 s of audio past the first window's 2.08 s).
const std::vector<float>& channelAudio() {
    // 33,280 samples are the first window's 2.08 s and each 16,640 a steady window's 1.04 s, so
    // the clip is 116,480 samples, or 7.28 s. The clip is static, so every channel reads the same
    // audio.
    constexpr int64_t steadyWindows = 5;
    static const auto audio = randomValues(33280 + steadyWindows * 16640, 0.3f, 11);
    return audio;
}

// Feeds the 250 ms buffer of `audio` from `at` through the recognizer, as `engine stream` does;
// the samples fed.
size_t feedPiece(vocalith::StreamingUnifiedAsrManager& manager, const std::vector<float>& audio, size_t at) {
    // 4,000 samples at 16 kHz are 250 ms. The last piece is shorter: 116,480 samples make 29 full
    // pieces and one of 480. Callers keep `at` below the clip's size.
    constexpr size_t piece = 4000;
    static const auto format = *audio::AudioFormat::standard(16000, 1);
    const auto count = static_cast<uint32_t>(std::min(piece, audio.size() - at));
    const auto buffer = audio::PCMBuffer::make(format, count);
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), count, buffer->floatChannelData()[0]);
    buffer->setFrameLength(count);
    // Audio is appended and processed at once, so each piece's work lands inside the caller's
    // timing. The token timings are taken every piece and kept from being optimised away.
    manager.appendAudio(*buffer);
    manager.processBufferedAudio();
    benchmark::DoNotOptimize(manager.consumeTokenTimings());
    return count;
}

void BM_StreamingRoad(benchmark::State& state) {
    useThreads();
    const auto loaded = loadedManager();
    auto& manager = *loaded;
    const auto& audio = channelAudio();
    double streamedSeconds = 0;
    double processingSeconds = 0;
    for (auto _ : state) {
        // Each iteration starts a fresh stream, so each one times the first window plus five
        // steady ones.
        manager.reset();
        const auto start = Clock::now();
        for (size_t at = 0; at < audio.size();) at += feedPiece(manager, audio, at);
        processingSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        // 116,480 / 16,000 = 7.28 s of audio per iteration.
        streamedSeconds += static_cast<double>(audio.size()) / 16000.0;
    }
    const double audioPerSecond = streamedSeconds / processingSeconds;
    state.counters["audio_per_s"] = audioPerSecond;
    // two_channel_load = 2 / audio_per_s: a channel streaming 4 s of audio per second gives 0.5.
    state.counters["two_channel_load"] = 2.0 / audioPerSecond;
    // Read once, after the last iteration, from the manager's own count.
    state.counters["windows"] = static_cast<double>(manager.processedChunks());
}

// PocketTTS's live stream of one chunk (8 s of audio) while two live channels, each its own
// recognizer, take their audio as fast as they can in the same process, all on the one thread
// budget: the stream's real-time factor beside them (below 1 keeps ahead of playback) and alone
// just before, and each channel's seconds of audio per second. state.range(0): 0 for the
// combined-cache step model, 1 for the separate caches.
void BM_PocketTtsBesideTwoChannels(benchmark::State& state) {
    useThreads();
    namespace speech = benchsupport::pockettts;
    // Argument 0 picks the gpu placement, labelled combined cache; 1 picks the ane placement,
    // labelled separate caches.
    const auto models = speech::store(state.range(0) == 0 ? vocalith::PocketTtsModelPlacement::gpu : vocalith::PocketTtsModelPlacement::ane);
    // Each channel has its own recognizer, and both are loaded from the same bundles.
    std::array<std::unique_ptr<vocalith::StreamingUnifiedAsrManager>, 2> channels{loadedManager(), loadedManager()};
    const auto& audio = channelAudio();
    // The first predictions of every model prepare their kernels.
    speech::streamedFrames(models);
    // For the same reason, each channel streams the whole clip once untimed.
    for (auto& channel : channels)
        for (size_t at = 0; at < audio.size();) at += feedPiece(*channel, audio, at);
    // This `frames` counts streamed speech frames; within this function it shadows the encoder's
    // frames constant.
    double aloneSeconds = 0, besideSeconds = 0, frames = 0;
    std::array<double, 2> heard{}, listening{};
    for (auto _ : state) {
        const auto alone = Clock::now();
        // The stream is first timed with nothing running beside it; the time is divided by the
        // frame count, giving seconds per frame.
        const int aloneFrames = speech::streamedFrames(models);
        aloneSeconds += std::chrono::duration<double>(Clock::now() - alone).count() / aloneFrames;
        std::atomic<bool> spoken{false};
        {
            // The listeners are std::jthread, joined when this block closes. Each iteration's
            // heard and listening sums are therefore complete before the next iteration and before
            // they are read at the end.
            std::vector<std::jthread> listeners;
            for (std::size_t c = 0; c < channels.size(); ++c)
                listeners.emplace_back([&, c] {
                    auto& channel = *channels[c];
                    channel.reset();
                    const auto start = Clock::now();
                    size_t at = 0, fed = 0;
                    // The flag is checked once per piece, so a listener finishes its current 250
                    // ms piece after the speech ends, and that tail counts in its listening time.
                    while (!spoken.load()) {
                        // At the clip's end the channel restarts from a fresh stream, so it keeps
                        // feeding for as long as the speech lasts.
                        if (at == audio.size()) {
                            channel.reset();
                            at = 0;
                        }
                        const size_t count = feedPiece(channel, audio, at);
                        at += count;
                        fed += count;
                    }
                    listening[c] += std::chrono::duration<double>(Clock::now() - start).count();
                    heard[c] += static_cast<double>(fed) / 16000.0;
                });
            const auto beside = Clock::now();
            // Timed on this thread while both listeners run.
            const int besideFrames = speech::streamedFrames(models);
            besideSeconds += std::chrono::duration<double>(Clock::now() - beside).count() / besideFrames;
            frames += besideFrames;
            // Set only after the timed stream ends; the listeners stop on it.
            spoken = true;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    constexpr double frameSeconds = 0.08;
    state.SetLabel(state.range(0) == 0 ? "combined cache" : "separate caches");
    // The real-time factor is the mean seconds per frame over 0.08 s of audio per frame: 0.04 s
    // per frame gives 0.5.
    state.counters["speech_real_time_factor"] = besideSeconds / iterations / frameSeconds;
    state.counters["speech_alone_real_time_factor"] = aloneSeconds / iterations / frameSeconds;
    state.counters["frames"] = frames / iterations;
    // Each channel's audio heard over its time spent listening, both summed over all iterations.
    for (std::size_t c = 0; c < channels.size(); ++c) state.counters["channel" + std::to_string(c + 1) + "_audio_per_s"] = heard[c] / listening[c];
}

// A cache-aware streaming road: its encoder's size and the encoder frames and audio of one chunk.
struct CacheAwareRoad {
    const char* name;
    // Geometry passed to the conformer writer; its frames field is set per case from chunkFrames
    // and the left context.
    testsupport::ConformerTestBundles::Geometry encoder;  // frames set per case
    // Encoder frames in one chunk.
    int64_t chunkFrames;
    // Seconds of audio in one chunk. Both roads come to 0.08 s per frame (2 frames in 0.16 s, 14
    // in 1.12 s).
    double chunkSeconds;
};

// Frames added to a chunk in the case that computes the left context in full.
constexpr int64_t leftContext = 70;  // frames of the channel cache
// Index 0 is the end-of-utterance road and 1 the Nemotron one; state.range(0) picks by this index.
constexpr CacheAwareRoad cacheAwareRoads[] = {
    {"end_of_utterance", {.layers = 17, .model = 512, .heads = 8, .feedForward = 2048, .kernel = 9}, 2, 0.16},
    {"nemotron", {.layers = 24, .model = 1024, .heads = 8, .feedForward = 4096, .kernel = 9}, 14, 1.12},
};

// state.range(0): the road; state.range(1): 1 with the left context computed in full.
void BM_CacheAwareEncoderStep(benchmark::State& state) {
    useThreads();
    // state.range(0) must be 0 or 1, the two entries above.
    const CacheAwareRoad& road = cacheAwareRoads[state.range(0)];
    testsupport::ConformerTestBundles::Geometry geometry = road.encoder;
    // For example, the Nemotron road runs 14 + 70 = 84 frames with the left context and 14 without
    // it.
    geometry.frames = road.chunkFrames + (state.range(1) != 0 ? leftContext : 0);
    // The file name carries the road and the frame count, so each of the four cases has its own
    // bundle, e.g. cache-aware-nemotron-84.mlmodelc.
    const fs::path bundle = benchsupport::bundleOnce("cache-aware-" + std::string(road.name) + "-" + std::to_string(geometry.frames) + ".mlmodelc",
                                                     [&](const fs::path& path) { testsupport::ConformerTestBundles::write(path, geometry); });
    const auto encoder = coreml::MLModel::load(bundle);
    const auto x = coreml::MLMultiArray::make({1, geometry.frames, geometry.model}, coreml::MLMultiArrayDataType::float32);
    const auto values = randomValues(static_cast<size_t>(x->count()), 1.0f, 13);
    x->copyFromFloats(values.data());
    const coreml::MLDictionaryFeatureProvider input({{"x", coreml::MLFeatureValue::multiArray(x)}});
    // An untimed first prediction, kept out of the measurement.
    encoder->prediction(input);
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(encoder->prediction(input));
    const double step = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    state.SetLabel(std::string(road.name) + (state.range(1) != 0 ? ", left context in full" : ", chunk alone"));
    // The step time over the chunk's audio: a 0.2 s step on a 1.12 s chunk gives about 0.18, and
    // two channels double it.
    state.counters["channel_load"] = step / road.chunkSeconds;
    state.counters["two_channel_load"] = 2.0 * step / road.chunkSeconds;
}

}  // namespace

// Fixed iteration counts keep each run short; the encoder's GFLOPS are averaged over these 3
// passes.
BENCHMARK(BM_Encoder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamingRoad)->Unit(benchmark::kMillisecond)->Iterations(2);
// Runs once with each placement argument.
BENCHMARK(BM_PocketTtsBesideTwoChannels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
// ArgsProduct gives four cases: each road, once with the chunk alone and once with the left
// context in full.
BENCHMARK(BM_CacheAwareEncoderStep)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(20);

VOCALITH_BENCHMARK_MAIN()
