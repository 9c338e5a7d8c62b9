#include "Support/DiarizerTestBundles.hpp"

#include "Support/ToyProgram.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int voices = 3;
constexpr int usedSamples = DiarizerTestBundles::frames * DiarizerTestBundles::frameSamples;  // 159,030


// Sine and cosine of each voice over one frame, scaled so a voice at full amplitude projects to
// a vector of length 1: rows (cos v, sin v) for v = 0, 1, 2.
std::vector<float> projectionWeights() {
    std::vector<float> weights;
    const double scale = 1.0 / (DiarizerTestBundles::amplitude * DiarizerTestBundles::frameSamples / 2.0);
    for (int v = 0; v < voices; ++v) {
        for (const bool sine : {false, true}) {
            for (int n = 0; n < DiarizerTestBundles::frameSamples; ++n) {
                const double phase = 2 * std::numbers::pi * DiarizerTestBundles::cycles(v) * n / DiarizerTestBundles::frameSamples;
                weights.push_back(static_cast<float>((sine ? std::sin(phase) : std::cos(phase)) * scale));
            }
        }
    }
    return weights;
}

// Adds each voice's cosine and sine projections squared.
std::vector<float> pairSums() {
    std::vector<float> weights(voices * 2 * voices, 0.0f);
    for (int v = 0; v < voices; ++v) weights[static_cast<size_t>(v * 2 * voices + 2 * v)] = weights[static_cast<size_t>(v * 2 * voices + 2 * v + 1)] = 1.0f;
    return weights;
}

// Columns of a 256 × 3 matrix: seeded random unit vectors.
std::vector<float> embeddingMatrix() {
    std::vector<float> matrix(256 * voices, 0.0f);
    for (int v = 0; v < voices; ++v) {
        const auto direction = DiarizerTestBundles::voiceDirection(v);
        for (int i = 0; i < 256; ++i) matrix[static_cast<size_t>(i * voices + v)] = direction[static_cast<size_t>(i)];
    }
    return matrix;
}

}  // namespace

int DiarizerTestBundles::cycles(int voice) {
    static constexpr int table[voices] = {3, 7, 13};
    if (voice < 0 || voice >= voices) throw std::out_of_range("no such test voice");
    return table[voice];
}

std::vector<float> DiarizerTestBundles::voiceDirection(int voice) {
    auto values = randomValues(256, 1.0f, 2024u + static_cast<uint32_t>(cycles(voice)));
    double norm = 0;
    for (const float v : values) norm += static_cast<double>(v) * v;
    for (float& v : values) v = static_cast<float>(v / std::sqrt(norm));
    return values;
}

std::string DiarizerTestBundles::voiceEnergies(ToyProgram& p, const std::string& signal, const std::vector<int64_t>& shape,
                                               const std::vector<float>& bias) {
    const std::vector<int64_t> begin(shape.size(), 0);
    std::vector<int64_t> end = shape;
    end.back() = usedSamples;
    // Leading dimensions are taken whole, so a flexible batch (−1) works too.
    std::vector<bool> endMask(shape.size(), true);
    endMask.back() = false;
    int64_t rows = 1;
    for (size_t d = 0; d + 1 < shape.size(); ++d) rows = shape[d] < 0 || rows < 0 ? -1 : rows * shape[d];
    const std::string used = p.op(fp32(end), "used", "slice_by_index",
                                  {{"x", signal}, {"begin", p.ints(begin)}, {"end", p.ints(end)}, {"end_mask", p.booleans(endMask)}});
    const std::string framed = p.op(fp32({rows, frames, frameSamples}), "framed", "reshape",
                                    {{"x", used}, {"shape", p.ints({rows, frames, frameSamples})}});
    const std::string projection = p.weight("projection", fp32({2 * voices, frameSamples}), projectionWeights());
    const std::string projected = p.op(fp32({rows, frames, 2 * voices}), "projected", "linear", {{"x", framed}, {"weight", projection}});
    const std::string squared = p.op(fp32({rows, frames, 2 * voices}), "squared", "mul", {{"x", projected}, {"y", projected}});
    const std::string sums = p.weight("pair_sums", fp32({voices, 2 * voices}), pairSums());
    const std::string offset = p.weight("energy_offset", fp32({voices}), bias);
    return p.op(fp32({rows, frames, voices}), "energies", "linear", {{"x", squared}, {"weight", sums}, {"bias", offset}});
}

std::string DiarizerTestBundles::powersetScores(ToyProgram& p, const std::string& energies, int64_t rows, const std::string& name) {
    // Powerset classes: none, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
    const std::vector<float> classes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1};
    const std::string powerset = p.weight("powerset", fp32({7, voices}), classes);
    return p.op(fp32({rows, frames, 7}), name, "linear", {{"x", energies}, {"weight", powerset}});
}

void DiarizerTestBundles::writeSegmentation(const fs::path& bundle) {
    ToyProgram p;
    p.input("audio", fp32({1, 1, chunkSamples}));
    const std::string energies = voiceEnergies(p, "audio", {1, 1, chunkSamples}, std::vector<float>(voices, -activeEnergy));
    powersetScores(p, energies, 1, "segments");
    p.write(bundle, {"segments"});
}

void DiarizerTestBundles::writeEmbedding(const fs::path& bundle) {
    ToyProgram p;
    p.input("waveform", fp32({3, chunkSamples})).input("mask", fp32({3, frames}));
    const std::string energies = voiceEnergies(p, "waveform", {3, chunkSamples}, std::vector<float>(voices, 0.0f));
    const std::string mask = p.op(fp32({3, 1, frames}), "mask_rows", "reshape", {{"x", "mask"}, {"shape", p.ints({3, 1, frames})}});
    const std::string pooled = p.op(fp32({3, 1, voices}), "pooled", "matmul", {{"x", mask}, {"y", energies}});
    const std::string flat = p.op(fp32({3, voices}), "pooled_flat", "reshape", {{"x", pooled}, {"shape", p.ints({3, voices})}});
    const std::string directions = p.weight("directions", fp32({256, voices}), embeddingMatrix());
    p.op(fp32({3, 256}), "embedding", "linear", {{"x", flat}, {"weight", directions}});
    p.write(bundle, {"embedding"});
}

void DiarizerTestBundles::write(const fs::path& repositoryFolder) {
    fs::create_directories(repositoryFolder);
    writeSegmentation(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::segmentationFile));
    writeEmbedding(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::embeddingFile));
}

vocalith::DiarizerModels DiarizerTestBundles::load(const fs::path& repositoryFolder) {
    return vocalith::DiarizerModels::load(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::segmentationFile),
                                          repositoryFolder / std::string(vocalith::ModelNames::Diarizer::embeddingFile));
}

std::vector<float> DiarizerTestBundles::audio(const std::vector<DiarizerTurn>& turns) {
    std::vector<float> samples;
    for (const auto& turn : turns) {
        const auto count = static_cast<size_t>(std::llround(turn.seconds * 16000));
        for (size_t i = 0; i < count; ++i) {
            const size_t n = samples.size();
            if (turn.voice < 0) {
                samples.push_back(0.0f);
                continue;
            }
            const double phase = 2 * std::numbers::pi * cycles(turn.voice) * static_cast<double>(n % frameSamples) / frameSamples;
            samples.push_back(static_cast<float>(amplitude * std::sin(phase)));
        }
    }
    return samples;
}

}  // namespace testsupport

namespace testsupport {

namespace {

// Builds layers with unique names and seeded weights scaled to keep activations bounded.
class LayerBuilder {
public:
    explicit LayerBuilder(ToyProgram& program) : p_(program) {}

    std::string name(const std::string& kind) { return kind + "_" + std::to_string(counter_++); }

    std::string weight(std::vector<int64_t> shape, int64_t fanIn) {
        size_t count = 1;
        for (const int64_t d : shape) count *= static_cast<size_t>(d);
        const auto scale = static_cast<float>(std::sqrt(1.0 / static_cast<double>(fanIn)));
        return p_.weight(name("w"), fp32(std::move(shape)), randomValues(count, scale, static_cast<uint32_t>(counter_)));
    }

    // conv over [B, C, (H,) W] with "same" or "valid" padding.
    std::string conv(const std::string& x, std::vector<int64_t> outShape, std::vector<int64_t> weightShape, std::vector<int64_t> strides,
                     const std::string& padType) {
        int64_t fanIn = 1;
        for (size_t d = 1; d < weightShape.size(); ++d) fanIn *= weightShape[d];
        const std::string w = weight(weightShape, fanIn);
        return p_.op(fp32(std::move(outShape)), name("conv"), "conv",
                     {{"x", x}, {"weight", w}, {"strides", p_.ints(strides)}, {"pad_type", p_.text(padType)}});
    }

    std::string unary(const std::string& x, const std::vector<int64_t>& shape, const std::string& op) {
        return p_.op(fp32(shape), name(op), op, {{"x", x}});
    }

    std::string binary(const std::string& x, const std::string& y, const std::vector<int64_t>& shape, const std::string& op) {
        return p_.op(fp32(shape), name(op), op, {{"x", x}, {"y", y}});
    }

    std::string maxPool3(const std::string& x, std::vector<int64_t> outShape) {
        return p_.op(fp32(std::move(outShape)), name("pool"), "max_pool",
                     {{"x", x}, {"kernel_sizes", p_.ints({3})}, {"strides", p_.ints({3})}, {"pad_type", p_.text("valid")}});
    }

    std::string linear(const std::string& x, std::vector<int64_t> outShape, int64_t in, int64_t out) {
        const std::string w = weight({out, in}, in);
        return p_.op(fp32(std::move(outShape)), name("linear"), "linear", {{"x", x}, {"weight", w}});
    }

    std::string reshape(const std::string& x, const std::vector<int64_t>& shape) {
        return p_.op(fp32(shape), name("reshape"), "reshape", {{"x", x}, {"shape", p_.ints(shape)}});
    }

    // A bidirectional LSTM layer over [T, batch, input], giving [T, batch, 2 × hidden].
    std::string bidirectionalLstm(const std::string& x, int64_t steps, int64_t batch, int64_t input, int64_t hidden) {
        // Zero initial states of the batch's size: the first step's input through zero weights.
        const std::string step = p_.op(fp32({1, batch, input}), name("first_step"), "slice_by_index",
                                       {{"x", x}, {"begin", p_.ints({0, 0, 0})}, {"end", p_.ints({1, 0, 0})}, {"end_mask", p_.booleans({false, true, true})}});
        const std::string rows = reshape(step, {-1, input});
        const std::string none = p_.weight(name("zero_weight"), fp32({2 * hidden, input}), std::vector<float>(static_cast<size_t>(2 * hidden * input), 0.0f));
        const std::string zeros = p_.op(fp32({batch, 2 * hidden}), name("zeros"), "linear", {{"x", rows}, {"weight", none}});
        const std::string out = name("lstm");
        p_.op({{fp32({steps, batch, 2 * hidden}), out}, {fp32({batch, 2 * hidden}), out + "_h"}, {fp32({batch, 2 * hidden}), out + "_c"}}, "lstm",
              {{"x", x},
               {"initial_h", zeros},
               {"initial_c", zeros},
               {"weight_ih", weight({4 * hidden, input}, input)},
               {"weight_hh", weight({4 * hidden, hidden}, hidden)},
               {"weight_ih_back", weight({4 * hidden, input}, input)},
               {"weight_hh_back", weight({4 * hidden, hidden}, hidden)},
               {"direction", p_.text("bidirectional")},
               {"output_sequence", p_.boolean(true)},
               {"recurrent_activation", p_.text("sigmoid")},
               {"cell_activation", p_.text("tanh")},
               {"activation", p_.text("tanh")}});
        return out;
    }

    // A basic residual block over [B, C, H, W]; a stride of 2 halves H and W (rounding up) and
    // the shortcut then goes through a 1 × 1 convolution.
    std::string residualBlock(const std::string& x, int64_t batch, int64_t in, int64_t out, int64_t& h, int64_t& w, int64_t stride) {
        const int64_t oh = (h + stride - 1) / stride, ow = (w + stride - 1) / stride;
        const std::vector<int64_t> shape = {batch, out, oh, ow};
        const std::string a = unary(conv(x, shape, {out, in, 3, 3}, {stride, stride}, "same"), shape, "relu");
        const std::string b = conv(a, shape, {out, out, 3, 3}, {1, 1}, "same");
        const std::string shortcut = stride == 1 && in == out ? x : conv(x, shape, {out, in, 1, 1}, {stride, stride}, "same");
        h = oh;
        w = ow;
        return unary(binary(b, shortcut, shape, "add"), shape, "relu");
    }

    ToyProgram& program() { return p_; }

private:
    ToyProgram& p_;
    int counter_ = 0;
};

}  // namespace

namespace {

// The segmentation network over `rows` windows (−1: a flexible batch) of "audio", ending in the
// seven class probabilities named "segments"; `speechBias` is added to the scores of the two
// single-speaker classes first.
void segmentationNetwork(ToyProgram& p, LayerBuilder& l, int64_t rows, float speechBias) {
    constexpr int64_t frames = DiarizerTestBundles::frames;
    // (160000 − 251) / 10 + 1 = 15975 → 5325 → 5321 → 1773 → 1769 → 589 frames.
    std::string x = l.unary(l.conv("audio", {rows, 80, 15975}, {80, 1, 251}, {10}, "valid"), {rows, 80, 15975}, "abs");
    x = l.unary(l.maxPool3(x, {rows, 80, 5325}), {rows, 80, 5325}, "leaky_relu");
    x = l.unary(l.maxPool3(l.conv(x, {rows, 60, 5321}, {60, 80, 5}, {1}, "valid"), {rows, 60, 1773}), {rows, 60, 1773}, "leaky_relu");
    x = l.unary(l.maxPool3(l.conv(x, {rows, 60, 1769}, {60, 60, 5}, {1}, "valid"), {rows, 60, frames}), {rows, 60, frames}, "leaky_relu");
    x = p.op(fp32({frames, rows, 60}), "sequence", "transpose", {{"x", x}, {"perm", p.ints({2, 0, 1})}});
    int64_t width = 60;
    for (int layer = 0; layer < 4; ++layer) {
        x = l.bidirectionalLstm(x, frames, rows, width, 128);
        width = 256;
    }
    x = p.op(fp32({rows, frames, 256}), "windows", "transpose", {{"x", x}, {"perm", p.ints({1, 0, 2})}});
    x = l.unary(l.linear(x, {rows, frames, 128}, 256, 128), {rows, frames, 128}, "leaky_relu");
    x = l.unary(l.linear(x, {rows, frames, 128}, 128, 128), {rows, frames, 128}, "leaky_relu");
    x = l.linear(x, {rows, frames, 7}, 128, 7);
    if (speechBias != 0) {
        const std::string bias = p.weight("speech_bias", fp32({7}), {0, speechBias, speechBias, 0, 0, 0, 0});
        x = l.binary(x, bias, {rows, frames, 7}, "add");
    }
    p.op(fp32({rows, frames, 7}), "segments", "softmax", {{"x", x}, {"axis", p.integer(-1)}});
}

// A learned 80-band filter bank over rows of 160,000 samples ([rows, 1, 160000]): 400 taps,
// stride 160, log-compressed, [rows, 80, 998].
std::string filterBank(ToyProgram& p, LayerBuilder& l, const std::string& audio, int64_t rows) {
    const std::string x = l.unary(l.conv(audio, {rows, 80, 998}, {80, 1, 400}, {160}, "valid"), {rows, 80, 998}, "abs");
    return l.unary(p.op(fp32({rows, 80, 998}), "offset", "add", {{"x", x}, {"y", p.scalar(1.0)}}), {rows, 80, 998}, "log");
}

// The 34-layer residual network over filter-bank rows [rows, 80, 998] (32 to 256 channels,
// blocks 3, 4, 6, 3), pooled by `mask` ([rows, 589], brought to the feature frame rate) into
// mean and standard deviation and projected to 256 values, named "embedding".
void residualEmbedding(ToyProgram& p, LayerBuilder& l, const std::string& features, const std::string& mask, int64_t rows) {
    std::string x = l.reshape(features, {rows, 1, 80, 998});
    int64_t h = 80, w = 998;
    x = l.unary(l.conv(x, {rows, 32, h, w}, {32, 1, 3, 3}, {1, 1}, "same"), {rows, 32, h, w}, "relu");
    int64_t channels = 32;
    const struct {
        int blocks;
        int64_t channels;
        int64_t stride;
    } stages[] = {{3, 32, 1}, {4, 64, 2}, {6, 128, 2}, {3, 256, 2}};
    for (const auto& stage : stages) {
        for (int b = 0; b < stage.blocks; ++b) {
            x = l.residualBlock(x, rows, channels, stage.channels, h, w, b == 0 ? stage.stride : 1);
            channels = stage.channels;
        }
    }
    const int64_t featureCount = channels * h;  // 256 × 10
    x = l.reshape(x, {rows, featureCount, w});
    const std::string weights = l.linear(mask, {rows, w}, DiarizerTestBundles::frames, w);
    const std::string weightRows = l.reshape(weights, {rows, 1, w});
    const std::string weighted = l.binary(x, weightRows, {rows, featureCount, w}, "mul");
    const std::string mean = p.op(fp32({rows, featureCount}), "mean", "reduce_mean", {{"x", weighted}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    const std::string squares = l.binary(weighted, x, {rows, featureCount, w}, "mul");
    const std::string power = p.op(fp32({rows, featureCount}), "power", "reduce_mean", {{"x", squares}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    const std::string deviation = l.unary(l.unary(power, {rows, featureCount}, "abs"), {rows, featureCount}, "sqrt");
    const std::string statistics = p.op(fp32({rows, 2 * featureCount}), "statistics", "concat",
                                        {{"values", "(" + mean + ", " + deviation + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    const std::string projected = l.linear(statistics, {rows, 256}, 2 * featureCount, 256);
    p.op(fp32({rows, 256}), "embedding", "identity", {{"x", projected}});
}

}  // namespace

void DiarizerTestBundles::writeFullSizeSegmentation(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("audio", fp32({1, 1, chunkSamples}));
    segmentationNetwork(p, l, 1, 0.0f);
    p.write(bundle, {"segments"});
}

void DiarizerTestBundles::writeFullSizeEmbedding(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("waveform", fp32({3, chunkSamples})).input("mask", fp32({3, frames}));
    residualEmbedding(p, l, filterBank(p, l, l.reshape("waveform", {3, 1, chunkSamples}), 3), "mask", 3);
    p.write(bundle, {"embedding"});
}

void DiarizerTestBundles::writeFullSizeOfflineSegmentation(const fs::path& bundle, float speechBias) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("audio", fp32({-1, 1, chunkSamples}));
    p.describeInput({.name = "audio", .shape = {1, 1, chunkSamples}, .shapeRange = {{1, 32}, {1, 1}, {chunkSamples, chunkSamples}}});
    segmentationNetwork(p, l, -1, speechBias);
    p.write(bundle, {"segments"});
}

void DiarizerTestBundles::writeFullSizeFBank(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("audio", fp32({1, 1, chunkSamples}));
    p.op(fp32({1, 80, 998}), "fbank_features", "identity", {{"x", filterBank(p, l, "audio", 1)}});
    p.write(bundle, {"fbank_features"});
}

void DiarizerTestBundles::writeFullSizeOfflineEmbedding(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("fbank_features", fp32({1, 80, 998})).input("weights", fp32({1, frames}));
    residualEmbedding(p, l, "fbank_features", "weights", 1);
    p.write(bundle, {"embedding"});
}

void DiarizerTestBundles::writeFullSizePldaRho(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("embeddings", fp32({-1, 256}));
    p.describeInput({.name = "embeddings", .shape = {1, 256}, .shapeRange = {{1, 32}, {256, 256}}});
    const std::string hidden = l.linear("embeddings", {-1, 256}, 256, 256);
    p.op(fp32({-1, 128}), "rho", "linear", {{"x", hidden}, {"weight", l.weight({128, 256}, 256)}});
    p.write(bundle, {"rho"});
}

}  // namespace testsupport
