/*
 * Writes model programs for diarizer tests through ToyProgram, along with the synthetic audio they
 * read and the checks tests run on their results. The small segmentation and embedding programs
 * compute a known answer: each frame is projected onto every voice's cosine and sine, so a voice's
 * energy picks its classes and its pooled embedding points along its seeded direction. The
 * full-size programs stack seeded random layers with the real input and output shapes. The
 * streaming Sortformer and LS-EEND programs first measure, once, the mel band where each voice
 * stands out, then turn band levels into slot logits through cache, FIFO or running-mean state,
 * with variants that fail or lay out their outputs differently. The last helpers build reference
 * and hypothesis segments, score them by DER and feed audio whole or in pieces.
 */
#include "Support/DiarizerTestBundles.hpp"

#include "Support/ConformerTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Each test voice is a sine with its own whole number of cycles per frame (see cycles), which
// keeps the voices apart within a frame.
constexpr int voices = 3;
// Only this many samples of a chunk are read, so the sliced signal reshapes exactly into frames of
// frameSamples; samples after it are ignored.
constexpr int usedSamples = DiarizerTestBundles::frames * DiarizerTestBundles::frameSamples;  // 159,030


// Sine and cosine of each voice over one frame, scaled so a voice at full amplitude projects to
// a vector of length 1: rows (cos v, sin v) for v = 0, 1, 2.
std::vector<float> projectionWeights() {
    // Rows go voice by voice, cosine then sine, each frameSamples long. A sine of amplitude A with
    // a whole number of cycles over N samples sums to A·N/2 against its own sine, so the scale
    // 1/(A·N/2) brings it to 1, while the other voices' rows give about 0. Pairing cosine with
    // sine makes the squared sum the same wherever in its cycle the voice starts.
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
    // Weight [voices, 2·voices]: row v has ones at columns 2v and 2v + 1, so the following linear
    // gives cos² + sin² of voice v, which is 1 for that voice at full amplitude whatever its
    // phase.
    std::vector<float> weights(voices * 2 * voices, 0.0f);
    for (int v = 0; v < voices; ++v) weights[static_cast<size_t>(v * 2 * voices + 2 * v)] = weights[static_cast<size_t>(v * 2 * voices + 2 * v + 1)] = 1.0f;
    return weights;
}

// Columns of a 256 × 3 matrix: seeded random unit vectors.
std::vector<float> embeddingMatrix() {
    // Laid out [256, voices] with entry (i, v) the i-th value of voice v's direction, so as a
    // linear weight it turns a per-voice energy vector e into the sum of e_v times direction v.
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
    // Only voices 0, 1 and 2 exist; audio checks for silence (voice < 0) before it calls this.
    if (voice < 0 || voice >= voices) throw std::out_of_range("no such test voice");
    return table[voice];
}

std::vector<float> DiarizerTestBundles::voiceDirection(int voice) {
    // Seeding by the voice's cycle count gives each voice its own direction, the same on every
    // run.
    auto values = randomValues(256, 1.0f, 2024u + static_cast<uint32_t>(cycles(voice)));
    double norm = 0;
    for (const float v : values) norm += static_cast<double>(v) * v;
    // Dividing by the Euclidean norm gives each direction unit length.
    for (float& v : values) v = static_cast<float>(v / std::sqrt(norm));
    return values;
}

std::string DiarizerTestBundles::voiceEnergies(ToyProgram& p, const std::string& signal, const std::vector<int64_t>& shape,
                                               const std::vector<float>& bias) {
    const std::vector<int64_t> begin(shape.size(), 0);
    std::vector<int64_t> end = shape;
    // Only the last axis is cut, to usedSamples; the end mask makes the ends of the leading axes
    // ignored.
    end.back() = usedSamples;
    // Leading dimensions are taken whole, so a flexible batch (−1) works too.
    std::vector<bool> endMask(shape.size(), true);
    endMask.back() = false;
    int64_t rows = 1;
    // rows is the product of the leading dimensions, or −1 once any is −1: {1, 1, chunk} gives 1,
    // {3, chunk} gives 3, {−1, 1, chunk} gives −1.
    for (size_t d = 0; d + 1 < shape.size(); ++d) rows = shape[d] < 0 || rows < 0 ? -1 : rows * shape[d];
    const std::string used = p.op(fp32(end), "used", "slice_by_index",
                                  {{"x", signal}, {"begin", p.ints(begin)}, {"end", p.ints(end)}, {"end_mask", p.booleans(endMask)}});
    // Reshaped to [rows, frames, frameSamples] so each frame is projected on its own.
    const std::string framed = p.op(fp32({rows, frames, frameSamples}), "framed", "reshape",
                                    {{"x", used}, {"shape", p.ints({rows, frames, frameSamples})}});
    const std::string projection = p.weight("projection", fp32({2 * voices, frameSamples}), projectionWeights());
    // linear against the [2·voices, frameSamples] projection gives each frame's cosine and sine
    // coefficients per voice; squaring and summing the pairs then gives the per-voice energy plus
    // `bias`.
    const std::string projected = p.op(fp32({rows, frames, 2 * voices}), "projected", "linear", {{"x", framed}, {"weight", projection}});
    const std::string squared = p.op(fp32({rows, frames, 2 * voices}), "squared", "mul", {{"x", projected}, {"y", projected}});
    const std::string sums = p.weight("pair_sums", fp32({voices, 2 * voices}), pairSums());
    const std::string offset = p.weight("energy_offset", fp32({voices}), bias);
    return p.op(fp32({rows, frames, voices}), "energies", "linear", {{"x", squared}, {"weight", sums}, {"bias", offset}});
}

std::string DiarizerTestBundles::powersetScores(ToyProgram& p, const std::string& energies, int64_t rows, const std::string& name) {
    // Powerset classes: none, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
    const std::vector<float> classes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1};
    // Each row is a class's membership over the voices, so its score is the sum of its members'
    // biased energies and "none" always scores 0. With bias −a, a lone voice at energy 1 scores 1
    // − a on its own class and 1 − 2a on each pair with a silent voice, so for 0 < a < 1 the
    // single class wins, and silence leaves "none" highest.
    const std::string powerset = p.weight("powerset", fp32({7, voices}), classes);
    return p.op(fp32({rows, frames, 7}), name, "linear", {{"x", energies}, {"weight", powerset}});
}

void DiarizerTestBundles::writeSegmentation(const fs::path& bundle) {
    ToyProgram p;
    p.input("audio", fp32({1, 1, chunkSamples}));
    // Biasing each energy by −activeEnergy makes a voice raise a class's score only once its
    // energy passes activeEnergy.
    const std::string energies = voiceEnergies(p, "audio", {1, 1, chunkSamples}, std::vector<float>(voices, -activeEnergy));
    // The scores are written without a softmax, as raw class scores.
    powersetScores(p, energies, 1, "segments");
    p.write(bundle, {"segments"});
}

void DiarizerTestBundles::writeEmbedding(const fs::path& bundle) {
    ToyProgram p;
    p.input("waveform", fp32({3, chunkSamples})).input("mask", fp32({3, frames}));
    const std::string energies = voiceEnergies(p, "waveform", {3, chunkSamples}, std::vector<float>(voices, 0.0f));
    // mask [3, frames] becomes [3, 1, frames] so the matmul with energies [3, frames, voices] sums
    // each row's per-frame energies weighted by its mask, giving [3, 1, voices].
    const std::string mask = p.op(fp32({3, 1, frames}), "mask_rows", "reshape", {{"x", "mask"}, {"shape", p.ints({3, 1, frames})}});
    const std::string pooled = p.op(fp32({3, 1, voices}), "pooled", "matmul", {{"x", mask}, {"y", energies}});
    const std::string flat = p.op(fp32({3, voices}), "pooled_flat", "reshape", {{"x", pooled}, {"shape", p.ints({3, voices})}});
    // The embedding mixes the voice directions by the pooled energies, so a row heard mostly as
    // one voice points close to that voice's direction; the mask's overall scale changes only its
    // length.
    const std::string directions = p.weight("directions", fp32({256, voices}), embeddingMatrix());
    p.op(fp32({3, 256}), "embedding", "linear", {{"x", flat}, {"weight", directions}});
    p.write(bundle, {"embedding"});
}

void DiarizerTestBundles::write(const fs::path& repositoryFolder) {
    // Both bundles go under the library's model file names, and load reads them back from the same
    // paths.
    fs::create_directories(repositoryFolder);
    writeSegmentation(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::segmentationFile));
    writeEmbedding(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::embeddingFile));
}

vocalith::DiarizerModels DiarizerTestBundles::load(const fs::path& repositoryFolder) {
    return vocalith::DiarizerModels::load(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::segmentationFile),
                                          repositoryFolder / std::string(vocalith::ModelNames::Diarizer::embeddingFile));
}

std::vector<float> DiarizerTestBundles::audio(const std::vector<DiarizerTurn>& turns, int sampleRate) {
    // The period scales frameSamples to the sample rate, so at any rate each voice still makes
    // cycles(voice) cycles per frame: at 48000 the period is 3 × frameSamples. The division is
    // integral, so a rate that doesn't divide evenly rounds the period down.
    const int period = frameSamples * sampleRate / 16000;
    std::vector<float> samples;
    for (const auto& turn : turns) {
        // Each turn lasts its seconds rounded to whole samples, and turns follow each other with
        // no gap.
        const auto count = static_cast<size_t>(std::llround(turn.seconds * sampleRate));
        for (size_t i = 0; i < count; ++i) {
            const size_t n = samples.size();
            // A negative voice marks silence: zero samples.
            if (turn.voice < 0) {
                samples.push_back(0.0f);
                continue;
            }
            // The phase follows the sample's position in the whole recording, not in the turn, so
            // a voice's cycle restarts at every multiple of the period from the start, whichever
            // turn it falls in.
            const double phase = 2 * std::numbers::pi * cycles(turn.voice) * static_cast<double>(n % static_cast<size_t>(period)) / period;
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

    // A running counter makes every layer name in a program unique.
    std::string name(const std::string& kind) { return kind + "_" + std::to_string(counter_++); }

    // Values are drawn with scale √(1/fanIn) and seeded from the running counter, so each weight
    // gets its own draw.
    std::string weight(std::vector<int64_t> shape, int64_t fanIn) {
        size_t count = 1;
        for (const int64_t d : shape) count *= static_cast<size_t>(d);
        const auto scale = static_cast<float>(std::sqrt(1.0 / static_cast<double>(fanIn)));
        return p_.weight(name("w"), fp32(std::move(shape)), randomValues(count, scale, static_cast<uint32_t>(counter_)));
    }

    // conv over [B, C, (H,) W] with "same" or "valid" padding.
    std::string conv(const std::string& x, std::vector<int64_t> outShape, std::vector<int64_t> weightShape, std::vector<int64_t> strides,
                     const std::string& padType, int64_t groups = 1) {
        int64_t fanIn = 1;
        // Fan-in is the product of the weight dimensions after the output channels: {80, 1, 251}
        // gives 251, {60, 80, 5} gives 400.
        for (size_t d = 1; d < weightShape.size(); ++d) fanIn *= weightShape[d];
        const std::string w = weight(weightShape, fanIn);
        return p_.op(fp32(std::move(outShape)), name("conv"), "conv",
                     {{"x", x}, {"weight", w}, {"strides", p_.ints(strides)}, {"pad_type", p_.text(padType)}, {"groups", p_.integer(groups)}});
    }

    std::string unary(const std::string& x, const std::vector<int64_t>& shape, const std::string& op) {
        return p_.op(fp32(shape), name(op), op, {{"x", x}});
    }

    std::string binary(const std::string& x, const std::string& y, const std::vector<int64_t>& shape, const std::string& op) {
        return p_.op(fp32(shape), name(op), op, {{"x", x}, {"y", y}});
    }

    std::string maxPool3(const std::string& x, std::vector<int64_t> outShape) {
        // Kernel and stride 3 with valid padding divide the length by 3, rounding down: 15975
        // gives 5325.
        return p_.op(fp32(std::move(outShape)), name("pool"), "max_pool",
                     {{"x", x}, {"kernel_sizes", p_.ints({3})}, {"strides", p_.ints({3})}, {"pad_type", p_.text("valid")}});
    }

    std::string linear(const std::string& x, std::vector<int64_t> outShape, int64_t in, int64_t out) {
        // Weight [out, in] with fan-in `in`; the op works on the last axis, so the leading axes of
        // outShape pass through.
        const std::string w = weight({out, in}, in);
        return p_.op(fp32(std::move(outShape)), name("linear"), "linear", {{"x", x}, {"weight", w}});
    }

    std::string layerNorm(const std::string& x, const std::vector<int64_t>& shape) {
        // Normalises over the last axis only.
        return p_.op(fp32(shape), name("norm"), "layer_norm", {{"x", x}, {"axes", p_.ints({-1})}, {"epsilon", p_.scalar(1e-5)}});
    }

    std::string reshape(const std::string& x, const std::vector<int64_t>& shape) {
        return p_.op(fp32(shape), name("reshape"), "reshape", {{"x", x}, {"shape", p_.ints(shape)}});
    }

    // A bidirectional LSTM layer over [T, batch, input], giving [T, batch, 2 × hidden].
    std::string bidirectionalLstm(const std::string& x, int64_t steps, int64_t batch, int64_t input, int64_t hidden) {
        // Zero initial states of the batch's size: the first step's input through zero weights.
        const std::string step = p_.op(fp32({1, batch, input}), name("first_step"), "slice_by_index",
                                       {{"x", x}, {"begin", p_.ints({0, 0, 0})}, {"end", p_.ints({1, 0, 0})}, {"end_mask", p_.booleans({false, true, true})}});
        // Flattening with −1 keeps a flexible batch working; the zero weight then gives zeros of
        // [batch, 2 × hidden], one state width covering both directions.
        const std::string rows = reshape(step, {-1, input});
        const std::string none = p_.weight(name("zero_weight"), fp32({2 * hidden, input}), std::vector<float>(static_cast<size_t>(2 * hidden * input), 0.0f));
        const std::string zeros = p_.op(fp32({batch, 2 * hidden}), name("zeros"), "linear", {{"x", rows}, {"weight", none}});
        const std::string out = name("lstm");
        // Each direction has its own input and recurrent weights of 4 × hidden rows, one block per
        // gate; only the sequence output, both directions side by side, is returned to the caller.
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
        // Ceiling division: with stride 2, H 80 gives 40 and W 125 gives 63; stride 1 leaves both
        // as they are.
        const int64_t oh = (h + stride - 1) / stride, ow = (w + stride - 1) / stride;
        const std::vector<int64_t> shape = {batch, out, oh, ow};
        const std::string a = unary(conv(x, shape, {out, in, 3, 3}, {stride, stride}, "same"), shape, "relu");
        const std::string b = conv(a, shape, {out, out, 3, 3}, {1, 1}, "same");
        // The input serves as the shortcut only when the shape doesn't change; otherwise a strided
        // 1 × 1 convolution brings it to the block's shape.
        const std::string shortcut = stride == 1 && in == out ? x : conv(x, shape, {out, in, 1, 1}, {stride, stride}, "same");
        // h and w are updated for the caller, which threads them through every block.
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
    // Time-major [frames, rows, 60] for the LSTM layers.
    x = p.op(fp32({frames, rows, 60}), "sequence", "transpose", {{"x", x}, {"perm", p.ints({2, 0, 1})}});
    int64_t width = 60;
    // The first layer takes the 60 convolution channels; each later one takes the 256 = 2 × 128 of
    // the bidirectional output before it.
    for (int layer = 0; layer < 4; ++layer) {
        x = l.bidirectionalLstm(x, frames, rows, width, 128);
        width = 256;
    }
    // Back to window-major [rows, frames, 256] for the per-frame classifier.
    x = p.op(fp32({rows, frames, 256}), "windows", "transpose", {{"x", x}, {"perm", p.ints({1, 0, 2})}});
    x = l.unary(l.linear(x, {rows, frames, 128}, 256, 128), {rows, frames, 128}, "leaky_relu");
    x = l.unary(l.linear(x, {rows, frames, 128}, 128, 128), {rows, frames, 128}, "leaky_relu");
    x = l.linear(x, {rows, frames, 7}, 128, 7);
    // A bias of 0 leaves out the extra add.
    if (speechBias != 0) {
        const std::string bias = p.weight("speech_bias", fp32({7}), {0, speechBias, speechBias, 0, 0, 0, 0});
        x = l.binary(x, bias, {rows, frames, 7}, "add");
    }
    // softmax over the last axis turns the seven scores of each frame into probabilities.
    p.op(fp32({rows, frames, 7}), "segments", "softmax", {{"x", x}, {"axis", p.integer(-1)}});
}

// A learned 80-band filter bank over rows of 160,000 samples ([rows, 1, 160000]): 400 taps,
// stride 160, log-compressed, [rows, 80, 998].
std::string filterBank(ToyProgram& p, LayerBuilder& l, const std::string& audio, int64_t rows) {
    // (160000 − 400) / 160 + 1 = 998 frames; the absolute value plus 1 before the log keeps every
    // level finite and non-negative, 0 for a silent input.
    const std::string x = l.unary(l.conv(audio, {rows, 80, 998}, {80, 1, 400}, {160}, "valid"), {rows, 80, 998}, "abs");
    return l.unary(p.op(fp32({rows, 80, 998}), "offset", "add", {{"x", x}, {"y", p.scalar(1.0)}}), {rows, 80, 998}, "log");
}

// The 34-layer residual network over filter-bank rows [rows, 80, 998] (32 to 256 channels,
// blocks 3, 4, 6, 3), pooled by `mask` ([rows, 589], brought to the feature frame rate) into
// mean and standard deviation and projected to 256 values, named "embedding".
void residualEmbedding(ToyProgram& p, LayerBuilder& l, const std::string& features, const std::string& mask, int64_t rows) {
    // One input channel of bands by frames.
    std::string x = l.reshape(features, {rows, 1, 80, 998});
    int64_t h = 80, w = 998;
    x = l.unary(l.conv(x, {rows, 32, h, w}, {32, 1, 3, 3}, {1, 1}, "same"), {rows, 32, h, w}, "relu");
    int64_t channels = 32;
    const struct {
        int blocks;
        int64_t channels;
        int64_t stride;
    } stages[] = {{3, 32, 1}, {4, 64, 2}, {6, 128, 2}, {3, 256, 2}};
    // The first block of each later stage runs at stride 2, so H goes 80 → 40 → 20 → 10 and W 998
    // → 499 → 250 → 125.
    for (const auto& stage : stages) {
        for (int b = 0; b < stage.blocks; ++b) {
            x = l.residualBlock(x, rows, channels, stage.channels, h, w, b == 0 ? stage.stride : 1);
            channels = stage.channels;
        }
    }
    const int64_t featureCount = channels * h;  // 256 × 10
    x = l.reshape(x, {rows, featureCount, w});
    // The mask's per-frame values go through a learned linear to the 125 frames of the features.
    const std::string weights = l.linear(mask, {rows, w}, DiarizerTestBundles::frames, w);
    const std::string weightRows = l.reshape(weights, {rows, 1, w});
    // Each feature frame is scaled by its weight, so the mean over frames is a weighted mean.
    const std::string weighted = l.binary(x, weightRows, {rows, featureCount, w}, "mul");
    const std::string mean = p.op(fp32({rows, featureCount}), "mean", "reduce_mean", {{"x", weighted}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    // weighted × x is weight × x², whose mean over frames is the weighted mean square; abs before
    // sqrt keeps the root defined when negative weights make it negative.
    const std::string squares = l.binary(weighted, x, {rows, featureCount, w}, "mul");
    const std::string power = p.op(fp32({rows, featureCount}), "power", "reduce_mean", {{"x", squares}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    const std::string deviation = l.unary(l.unary(power, {rows, featureCount}, "abs"), {rows, featureCount}, "sqrt");
    // Mean, then deviation, along axis 1 gives 2 × 2560 = 5120 statistics per row.
    const std::string statistics = p.op(fp32({rows, 2 * featureCount}), "statistics", "concat",
                                        {{"values", "(" + mean + ", " + deviation + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    const std::string projected = l.linear(statistics, {rows, 256}, 2 * featureCount, 256);
    // identity gives the result the output name "embedding".
    p.op(fp32({rows, 256}), "embedding", "identity", {{"x", projected}});
}

}  // namespace

void DiarizerTestBundles::writeFullSizeSegmentation(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("audio", fp32({1, 1, chunkSamples}));
    // One window, no speech bias.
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
    // Declared with a flexible batch and described as 1 to 32 windows, 1 by default.
    p.describeInput({.name = "audio", .shape = {1, 1, chunkSamples}, .shapeRange = {{1, 32}, {1, 1}, {chunkSamples, chunkSamples}}});
    segmentationNetwork(p, l, -1, speechBias);
    p.write(bundle, {"segments"});
}

void DiarizerTestBundles::writeFullSizeFBank(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("audio", fp32({1, 1, chunkSamples}));
    // identity names the filter bank's result as the output.
    p.op(fp32({1, 80, 998}), "fbank_features", "identity", {{"x", filterBank(p, l, "audio", 1)}});
    p.write(bundle, {"fbank_features"});
}

void DiarizerTestBundles::writeFullSizeOfflineEmbedding(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    // Filter-bank features and frame weights come in directly, for one row.
    p.input("fbank_features", fp32({1, 80, 998})).input("weights", fp32({1, frames}));
    residualEmbedding(p, l, "fbank_features", "weights", 1);
    p.write(bundle, {"embedding"});
}

void DiarizerTestBundles::writeFullSizePldaRho(const fs::path& bundle) {
    ToyProgram p;
    LayerBuilder l(p);
    p.input("embeddings", fp32({-1, 256}));
    // A flexible batch of 1 to 32 embeddings, each of 256 values.
    p.describeInput({.name = "embeddings", .shape = {1, 256}, .shapeRange = {{1, 32}, {256, 256}}});
    const std::string hidden = l.linear("embeddings", {-1, 256}, 256, 256);
    // rho holds 128 values per embedding after two linear layers.
    p.op(fp32({-1, 128}), "rho", "linear", {{"x", hidden}, {"weight", l.weight({128, 256}, 256)}});
    p.write(bundle, {"rho"});
}

}  // namespace testsupport

namespace testsupport {

namespace {

// Slots in a streaming model's output; only the first streamingVoices are tied to a voice.
constexpr int streamingSlots = 4;
constexpr int streamingVoices = 3;

// Where a voice shows in a log-mel front end: its band, and the logistic that turns that band's
// level into the voice's probability.
struct VoiceBand {
    // Mel band where the voice stands out most.
    int band = 0;
    // Slope of the logistic: logit = gain × (level − threshold).
    float gain = 0;
    // Band level midway between the voice and the loudest other sound in that band.
    float threshold = 0;
};

// Mean level per band of one second of each voice and of silence, through `mel` (frame-major
// frames of `bands` values).
std::vector<VoiceBand> measureVoiceBands(const std::function<std::vector<float>(const std::vector<float>&)>& mel,
                                         int bands) {
    std::vector<std::vector<float>> levels;
    // v = −1 measures silence, so levels[v + 1] holds silence first, then voices 0, 1 and 2.
    for (int v = -1; v < streamingVoices; ++v) {
        const auto frames = mel(DiarizerTestBundles::audio({{v, 1.0}}));
        // frames is frame-major, so this is the number of frames.
        const size_t count = frames.size() / static_cast<size_t>(bands);
        std::vector<float> mean(static_cast<size_t>(bands), 0.0f);
        // The middle half: away from the edges of the second.
        for (size_t f = count / 4; f < 3 * count / 4; ++f) {
            for (int b = 0; b < bands; ++b) mean[static_cast<size_t>(b)] += frames[f * static_cast<size_t>(bands) + static_cast<size_t>(b)];
        }
        // Divides by the number of frames summed, count / 2 when count is a multiple of 4.
        for (float& m : mean) m /= static_cast<float>(3 * count / 4 - count / 4);
        levels.push_back(std::move(mean));
    }
    std::vector<VoiceBand> result;
    for (int v = 0; v < streamingVoices; ++v) {
        const auto& own = levels[static_cast<size_t>(v + 1)];
        // The voice's band is where its own mean level is highest.
        const int band = static_cast<int>(std::max_element(own.begin(), own.end()) - own.begin());
        // others becomes the highest level that silence or any other voice reaches in that band.
        float others = -std::numeric_limits<float>::infinity();
        for (int w = -1; w < streamingVoices; ++w) {
            if (w != v) others = std::max(others, levels[static_cast<size_t>(w + 1)][static_cast<size_t>(band)]);
        }
        const float level = own[static_cast<size_t>(band)];
        // A margin below 2 throws, so no bundle is built on voices the front end can't tell apart.
        if (level - others < 2.0f) throw std::logic_error("test voices are not separable in the mel bands");
        // gain 16 / margin and the midpoint threshold put the voice's own level at logit +8 and
        // the loudest other sound at −8: level 5 over others 1 gives gain 4, threshold 3 and logit
        // 4 × (5 − 3) = 8.
        result.push_back({band, 16.0f / (level - others), (level + others) / 2});
    }
    return result;
}

const std::vector<VoiceBand>& sortformerVoiceBands() {
    // Measured once, through the library's Sortformer mel front end with 128 bands, and kept for
    // every later bundle.
    static const std::vector<VoiceBand> bands = measureVoiceBands(
        [](const std::vector<float>& audio) { return vocalith::makeSortformerMelSpectrogram()->computeFlatTransposed(audio, 0.0f).mel; },
        128);
    return bands;
}

// Rows of `values` (shape [rows, columns]) as a weight of ones at (slot, band of its voice).
std::vector<float> bandSelection(const std::vector<VoiceBand>& voices, int64_t rows, int64_t columns) {
    // Weight [rows, columns]: row v has a single 1 at voice v's band, so a linear over mel means
    // gives dimension v that band's level; rows past the voices stay zero and read 0.
    std::vector<float> weight(static_cast<size_t>(rows * columns), 0.0f);
    for (size_t v = 0; v < voices.size(); ++v) weight[v * static_cast<size_t>(columns) + static_cast<size_t>(voices[v].band)] = 1.0f;
    return weight;
}

// Logits of the four slots from embeddings whose first dimensions hold the band levels; slot 3
// is always far below its threshold.
std::string slotLogits(ToyProgram& p, const std::string& embeddings, std::vector<int64_t> shape,
                       const std::vector<VoiceBand>& voices, int64_t width) {
    // Slot v weighs only dimension v, by gain, with bias −gain × threshold, making its logit gain
    // × (level − threshold); slot 3 keeps zero weights and bias −16.
    std::vector<float> weight(static_cast<size_t>(streamingSlots * width), 0.0f);
    std::vector<float> bias(streamingSlots, -16.0f);
    for (size_t v = 0; v < voices.size(); ++v) {
        weight[v * static_cast<size_t>(width) + v] = voices[v].gain;
        bias[v] = -voices[v].gain * voices[v].threshold;
    }
    // The output keeps the input's leading shape with the slots as last axis.
    shape.back() = streamingSlots;
    return p.op(fp32(shape), "slot_logits", "linear",
                {{"x", embeddings},
                 {"weight", p.weight("slot_weight", fp32({streamingSlots, width}), weight)},
                 {"bias", p.weight("slot_bias", fp32({streamingSlots}), bias)}});
}

// Integer [1] input as fp32 [1].
std::string asFloat(ToyProgram& p, const std::string& input) {
    // Casting lets the integer lengths take part in fp32 arithmetic.
    return p.op(fp32({1}), input + "_f", "cast", {{"x", input}, {"dtype", p.text("fp32")}});
}

// 1 where x ≥ y for integral values, else 0.
std::string atLeast(ToyProgram& p, const std::string& x, const std::string& y, int64_t n, const std::string& name) {
    // x − y + 1 clipped to [0, 1] is 1 for x − y ≥ 0 and 0 for x − y ≤ −1, the only cases for
    // whole numbers: x = 3, y = 3 gives 1, x = 2, y = 3 gives 0.
    const std::string diff = p.op(fp32({n}), name + "_d", "sub", {{"x", x}, {"y", y}});
    const std::string shifted = p.op(fp32({n}), name + "_s", "add", {{"x", diff}, {"y", p.scalar(1.0)}});
    return p.op(fp32({n}), name, "clip", {{"x", shifted}, {"alpha", p.scalar(0.0)}, {"beta", p.scalar(1.0)}});
}

// A gather that fails (index out of range) when voice 2's band rises above its threshold
// anywhere in `levels` ([1, frames, …], band levels in the first dimensions); its zero result
// is added to `value` so that it always runs.
std::string failWhenVoice2(ToyProgram& p, const std::string& levels, int64_t frames, const std::string& validFrames,
                           const VoiceBand& voice, const std::string& value, const std::vector<int64_t>& shape) {
    // Dimension 2 of the levels is voice 2's band level in each frame.
    const std::string raw = p.op(fp32({1, frames, 1}), "mark_raw", "slice_by_index",
                                 {{"x", levels}, {"begin", p.ints({0, 0, 2})}, {"end", p.ints({1, frames, 3})}});
    // Frames past the valid ones (zero-filled input) count as silent.
    const std::string valid = atLeast(p, validFrames, p.weight("frame_numbers", fp32({frames}), iota(static_cast<int>(frames))), frames, "mark_valid");
    const std::string validColumn = p.op(fp32({1, frames, 1}), "mark_valid_column", "reshape", {{"x", valid}, {"shape", p.ints({1, frames, 1})}});
    const std::string kept = p.op(fp32({1, frames, 1}), "mark_kept", "mul", {{"x", raw}, {"y", validColumn}});
    // Invalid frames get (0 − 1) × 100 = −100 in place of their level, so they never become the
    // loudest.
    const std::string floor = p.op(fp32({1, frames, 1}), "mark_floor", "mul",
                                   {{"x", p.op(fp32({1, frames, 1}), "mark_invalid", "sub", {{"x", validColumn}, {"y", p.scalar(1.0)}})}, {"y", p.scalar(100.0)}});
    const std::string level = p.op(fp32({1, frames, 1}), "mark_level", "add", {{"x", kept}, {"y", floor}});
    const std::string loudest = p.op(fp32({1}), "mark_max", "reduce_max", {{"x", level}, {"axes", p.ints({1, 2})}, {"keep_dims", p.boolean(false)}});
    const std::string above = p.op(fp32({1}), "mark_above", "sub", {{"x", loudest}, {"y", p.scalar(voice.threshold)}});
    // Scaled by 1000 and clipped, the step is 0 at or below the threshold and 1 once the level
    // passes it by 0.001.
    const std::string step = p.op(fp32({1}), "mark_step", "clip",
                                  {{"x", p.op(fp32({1}), "mark_scaled", "mul", {{"x", above}, {"y", p.scalar(1000.0)}})},
                                   {"alpha", p.scalar(0.0)}, {"beta", p.scalar(1.0)}});
    // The index is 0 or 1000; the table has two entries, so any index above 1 makes the gather
    // fail.
    const std::string index = p.op(int32({1}), "mark_index", "cast",
                                   {{"x", p.op(fp32({1}), "mark_far", "mul", {{"x", step}, {"y", p.scalar(1000.0)}})}, {"dtype", p.text("int32")}});
    const std::string zero = p.op(fp32({1}), "mark_zero", "gather",
                                  {{"x", p.weight("mark_table", fp32({2}), {0.0f, 0.0f})}, {"indices", index}, {"axis", p.integer(0)}});
    return p.op(fp32(shape), value + "_checked", "add", {{"x", value}, {"y", zero}});
}

// How much a remembered voice raises its slot's logits.
constexpr float memoryBonus = 6.0f;

// Per voice, 1 when one of the first `length` rows of `memory` ([1, count, …], band levels in the
// first dimensions) holds it above its threshold, else 0: [1, 3].
std::string remembered(ToyProgram& p, const std::string& memory, int64_t count, const std::string& length,
                       const std::vector<VoiceBand>& voices, const std::string& name) {
    // The first three dimensions of each row: one level per voice.
    const std::string levels = p.op(fp32({1, count, streamingVoices}), name + "_levels", "slice_by_index",
                                    {{"x", memory}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({1, count, streamingVoices})}});
    const std::string last = p.op(fp32({1}), name + "_last", "sub", {{"x", length}, {"y", p.scalar(1.0)}});
    // Comparing length − 1 with each row number marks the rows below length as valid; length 0
    // marks none.
    const std::string valid = atLeast(p, last, p.weight(name + "_row_numbers", fp32({count}), iota(static_cast<int>(count))), count, name + "_valid");
    const std::string validColumn = p.op(fp32({1, count, 1}), name + "_valid_column", "reshape", {{"x", valid}, {"shape", p.ints({1, count, 1})}});
    const std::string kept = p.op(fp32({1, count, streamingVoices}), name + "_kept", "mul", {{"x", levels}, {"y", validColumn}});
    // Invalid rows drop to −1000, below any threshold.
    const std::string floor = p.op(fp32({1, count, 1}), name + "_floor", "mul",
                                   {{"x", p.op(fp32({1, count, 1}), name + "_invalid", "sub", {{"x", validColumn}, {"y", p.scalar(1.0)}})},
                                    {"y", p.scalar(1000.0)}});
    const std::string level = p.op(fp32({1, count, streamingVoices}), name + "_level", "add", {{"x", kept}, {"y", floor}});
    const std::string loudest = p.op(fp32({1, streamingVoices}), name + "_loudest", "reduce_max",
                                     {{"x", level}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(false)}});
    std::vector<float> thresholds;
    for (const auto& voice : voices) thresholds.push_back(voice.threshold);
    const std::string above = p.op(fp32({1, streamingVoices}), name + "_above", "sub",
                                   {{"x", loudest}, {"y", p.weight(name + "_thresholds", fp32({streamingVoices}), thresholds)}});
    // The same steep clip as in failWhenVoice2: 1 once the loudest valid row passes the voice's
    // threshold by 0.001, else 0; with no valid rows every voice reads 0.
    return p.op(fp32({1, streamingVoices}), name + "_remembered", "clip",
                {{"x", p.op(fp32({1, streamingVoices}), name + "_steep", "mul", {{"x", above}, {"y", p.scalar(1000.0)}})},
                 {"alpha", p.scalar(0.0)}, {"beta", p.scalar(1.0)}});
}

// `logits` ([1, rows, 4]) with the memory bonus added to the slot of every voice the valid cache
// or FIFO rows hold: a quieter stretch of a voice heard before is still attributed to it.
std::string withMemory(ToyProgram& p, const std::string& logits, int64_t rows, const vocalith::SortformerConfig& config,
                       const std::string& cached, const std::string& queued, const std::vector<VoiceBand>& voices) {
    const std::string inCache = remembered(p, "spkcache", config.spkcacheLen, cached, voices, "cache");
    const std::string inFifo = remembered(p, "fifo", config.fifoLen, queued, voices, "fifo");
    // A voice counts as remembered when either the cache or the FIFO holds it.
    const std::string either = p.op(fp32({1, streamingVoices}), "remembered", "maximum", {{"x", inCache}, {"y", inFifo}});
    std::vector<float> spread(static_cast<size_t>(streamingSlots * streamingVoices), 0.0f);
    // spread [slots, voices] gives slot v the bonus for voice v; slot 3 gets none.
    for (int v = 0; v < streamingVoices; ++v) spread[static_cast<size_t>(v * streamingVoices + v)] = memoryBonus;
    const std::string bonus = p.op(fp32({1, streamingSlots}), "memory_bonus", "linear",
                                   {{"x", either}, {"weight", p.weight("memory_spread", fp32({streamingSlots, streamingVoices}), spread)}});
    // Reshaped to [1, 1, slots], the bonus broadcasts over every row of the logits, chunk rows
    // included.
    const std::string column = p.op(fp32({1, 1, streamingSlots}), "memory_bonus_rows", "reshape",
                                    {{"x", bonus}, {"shape", p.ints({1, 1, streamingSlots})}});
    return p.op(fp32({1, rows, streamingSlots}), "remembered_logits", "add", {{"x", logits}, {"y", column}});
}

// The six inputs of a Sortformer model over `config`'s shapes.
void sortformerInputs(ToyProgram& p, const vocalith::SortformerConfig& config) {
    // Lengths are int32 [1]; cache and FIFO rows have preEncoderDims values, the width of the
    // embeddings.
    p.input("chunk", fp32({1, config.chunkMelFrames(), config.melFeatures}))
        .input("chunk_lengths", int32({1}))
        .input("spkcache", fp32({1, config.spkcacheLen, config.preEncoderDims}))
        .input("spkcache_lengths", int32({1}))
        .input("fifo", fp32({1, config.fifoLen, config.preEncoderDims}))
        .input("fifo_lengths", int32({1}));
}

}  // namespace

void StreamingDiarizerTestBundles::writeSortformer(const fs::path& bundle, const vocalith::SortformerConfig& config,
                                                   SortformerVariant variant) {
    // The measured bands are shared by every Sortformer bundle.
    const auto& voices = sortformerVoiceBands();
    const int64_t sub = config.subsamplingFactor;
    const int64_t melFrames = config.chunkMelFrames();
    const int64_t frames = melFrames / sub;
    const int64_t width = config.preEncoderDims;
    const int64_t cache = config.spkcacheLen;
    const int64_t fifo = config.fifoLen;
    // Prediction rows cover the cache, the FIFO and the chunk's encoder frames, in that order.
    const int64_t rows = cache + fifo + frames;
    const bool plain = variant == SortformerVariant::plainNames;
    // plainNames drops the "_out" suffix from the output names.
    const std::string suffix = plain ? "" : "_out";

    ToyProgram p;
    sortformerInputs(p, config);

    // Encoder frames: the mean of 8 mel frames; embedding dimension v the level of voice v's band.
    const std::string grouped = p.op(fp32({1, frames, sub, config.melFeatures}), "grouped", "reshape",
                                     {{"x", "chunk"}, {"shape", p.ints({1, frames, sub, config.melFeatures})}});
    const std::string means = p.op(fp32({1, frames, config.melFeatures}), "frame_means", "reduce_mean",
                                   {{"x", grouped}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    const std::string embeddingsName = "chunk_pre_encoder_embs" + suffix;
    // For halfEmbeddings the fp32 result stays an inner value and an fp16 cast carries the output
    // name; the rest of the graph reads the fp32 one.
    const std::string embeddings = p.op(fp32({1, frames, width}), variant == SortformerVariant::halfEmbeddings ? "embs_f32" : embeddingsName,
                                        "linear",
                                        {{"x", means}, {"weight", p.weight("band_selection", fp32({width, config.melFeatures}), bandSelection(voices, width, config.melFeatures))}});
    if (variant == SortformerVariant::halfEmbeddings) {
        p.op({"fp16", {1, frames, width}}, embeddingsName, "cast", {{"x", embeddings}, {"dtype", p.text("fp16")}});
    }

    const std::string lengthsName = encoderFramesFrom(p, "chunk_lengths", "chunk_pre_encoder_lengths" + suffix, sub);
    const std::string lengthFrames = p.op(fp32({1}), "length_frames", "cast", {{"x", lengthsName}, {"dtype", p.text("fp32")}});
    // length_minus_one is the last valid encoder frame index, which failWhenVoice2 reads.
    p.op(fp32({1}), "length_minus_one", "sub", {{"x", lengthFrames}, {"y", p.scalar(1.0)}});

    // Row r of the predictions reads cache row r, then FIFO rows, then chunk rows, then a silent row.
    const std::string silentRow = p.weight("silent_row", fp32({1, 1, width}), std::vector<float>(static_cast<size_t>(width), -30.0f));
    const std::string all = p.op(fp32({1, rows + 1, width}), "all_rows", "concat",
                                 {{"values", "(spkcache, fifo, " + embeddings + ", " + silentRow + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    const std::string r = p.weight("row_numbers", fp32({rows}), iota(static_cast<int>(rows)));
    const std::string cached = asFloat(p, "spkcache_lengths");
    const std::string queued = asFloat(p, "fifo_lengths");
    // Row r reads index r + [r ≥ cached]·(cache − cached) + [r ≥ cached + queued]·(fifo − queued),
    // capped at rows: valid cache rows first, then valid FIFO rows, then the chunk, then the
    // silent row. With cache 4, FIFO 3, 2 frames, cached 1 and queued 2, rows 0 to 8 read 0, 4, 5,
    // 7, 8, 9, 9, 9, 9.
    const std::string pastCache = atLeast(p, r, cached, rows, "past_cache");
    const std::string bothLengths = p.op(fp32({1}), "both_lengths", "add", {{"x", cached}, {"y", queued}});
    const std::string pastFifo = atLeast(p, r, bothLengths, rows, "past_fifo");
    const std::string cacheGap = p.op(fp32({1}), "cache_gap", "sub", {{"x", p.scalar(static_cast<double>(cache))}, {"y", cached}});
    const std::string fifoGap = p.op(fp32({1}), "fifo_gap", "sub", {{"x", p.scalar(static_cast<double>(fifo))}, {"y", queued}});
    const std::string skipCache = p.op(fp32({rows}), "skip_cache", "mul", {{"x", pastCache}, {"y", cacheGap}});
    const std::string skipFifo = p.op(fp32({rows}), "skip_fifo", "mul", {{"x", pastFifo}, {"y", fifoGap}});
    const std::string shifted = p.op(fp32({rows}), "shifted", "add",
                                     {{"x", p.op(fp32({rows}), "shifted_cache", "add", {{"x", r}, {"y", skipCache}})}, {"y", skipFifo}});
    // The cap sends every row past the packed ones to the silent row at index rows.
    const std::string capped = p.op(fp32({rows}), "capped", "minimum", {{"x", shifted}, {"y", p.scalar(static_cast<double>(rows))}});
    const std::string indices = p.op(int32({rows}), "row_indices", "cast", {{"x", capped}, {"dtype", p.text("int32")}});
    const std::string ordered = p.op(fp32({1, rows, width}), "ordered_rows", "gather", {{"x", all}, {"indices", indices}, {"axis", p.integer(1)}});
    // The memory bonus takes the same cache and FIFO lengths, so only valid rows count as
    // remembered.
    std::string logits = withMemory(p, slotLogits(p, ordered, {1, rows, width}, voices, width), rows, config, cached, queued, voices);
    if (variant == SortformerVariant::failsOnVoice2) {
        // The check reads the chunk's own embeddings, so it trips when voice 2 is loud in this
        // chunk, not in remembered rows.
        logits = failWhenVoice2(p, embeddings, frames, "length_minus_one", voices[2], logits, {1, rows, streamingSlots});
    }
    const std::string predsName = "speaker_preds" + suffix;
    p.op(fp32({1, rows, streamingSlots}), predsName, "sigmoid", {{"x", logits}});

    std::vector<std::string> outputs = {predsName, lengthsName};
    // missingEmbeddings leaves the embeddings out of the outputs.
    if (variant != SortformerVariant::missingEmbeddings) outputs.push_back(embeddingsName);
    p.write(bundle, outputs);
}

float StreamingDiarizerTestBundles::sortformerQuietScale(int voice) {
    // A voice's level sits half its margin (gain 16 over the margin) above the threshold, a logit
    // of 8; scaling the samples by s moves the level by 2 ln s.
    const float gain = sortformerVoiceBands().at(static_cast<size_t>(voice)).gain;
    // Solving gain × 2 ln s = −(8 + memoryBonus / 2) for s: the quiet voice's logit falls from 8
    // to 8 − 11 = −3, below 0 alone, and the bonus of 6 lifts it to +3 once the voice is in the
    // cache or FIFO.
    return std::exp(-(8.0f + memoryBonus / 2) / (2 * gain));
}

void StreamingDiarizerTestBundles::writeFullSizeSortformer(const fs::path& bundle, const vocalith::SortformerConfig& config) {
    const int64_t width = config.preEncoderDims, channels = 256;
    int64_t frames = config.chunkMelFrames(), bands = config.melFeatures;
    // rows uses the configured mel frames, before the loop reuses `frames` for the halved length.
    const int64_t rows = config.spkcacheLen + config.fifoLen + frames / config.subsamplingFactor;

    ToyProgram p;
    LayerBuilder l(p);
    sortformerInputs(p, config);

    // Pre-encoder: each stride-2 convolution halves time and bands (8× in all).
    std::string x = l.reshape("chunk", {1, 1, frames, bands});
    for (int stage = 0; stage < 3; ++stage) {
        // Each stride-2 "same" convolution halves with rounding up: 128 bands become 64, 32 and
        // 16.
        frames = (frames + 1) / 2;
        bands = (bands + 1) / 2;
        const std::vector<int64_t> shape = {1, channels, frames, bands};
        if (stage == 0) {
            x = l.conv(x, shape, {channels, 1, 3, 3}, {2, 2}, "same");
        } else {
            // After the first stage each step is a depthwise convolution (groups = channels, one
            // input channel per filter) followed by a 1 × 1 one.
            x = l.conv(x, shape, {channels, 1, 3, 3}, {2, 2}, "same", channels);
            x = l.conv(x, shape, {channels, channels, 1, 1}, {1, 1}, "valid");
        }
        x = l.unary(x, shape, "relu");
    }
    // Time-major, then each frame's channels and bands flattened and projected to preEncoderDims.
    x = p.op(fp32({1, frames, channels, bands}), "time_major", "transpose", {{"x", x}, {"perm", p.ints({0, 2, 1, 3})}});
    x = l.linear(l.reshape(x, {1, frames, channels * bands}), {1, frames, width}, channels * bands, width);
    const std::string embeddings = p.op(fp32({1, frames, width}), "chunk_pre_encoder_embs_out", "identity", {{"x", x}});
    const std::string lengths = encoderFramesFrom(p, "chunk_lengths", "chunk_pre_encoder_lengths_out", config.subsamplingFactor);

    // The sequence is the cache, the FIFO and the chunk's embeddings, rows long.
    x = p.op(fp32({1, rows, width}), "sequence", "concat",
             {{"values", "(spkcache, fifo, " + embeddings + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    x = EncoderLayerWriter(p, {.layers = 17, .model = width, .heads = 8, .feedForward = 2048, .kernel = 9, .frames = rows}, "fc").conformer(x);
    // A 192-wide linear joins the conformer stack's width to the transformer stack's.
    x = l.linear(x, {1, rows, 192}, width, 192);
    x = EncoderLayerWriter(p, {.layers = 18, .model = 192, .heads = 8, .feedForward = 768, .kernel = 9, .frames = rows}, "tf").transformer(x);
    x = l.linear(x, {1, rows, config.numSpeakers}, 192, config.numSpeakers);
    p.op(fp32({1, rows, config.numSpeakers}), "speaker_preds_out", "sigmoid", {{"x", x}});
    p.write(bundle, {"speaker_preds_out", lengths, embeddings});
}

}  // namespace testsupport

namespace testsupport {

namespace {

const vocalith::LSEENDMetadata& lseendMetadata() {
    // Parsed once from lseendConfig and shared by the LS-EEND bundle writers.
    static const vocalith::LSEENDMetadata metadata = vocalith::LSEENDMetadata::fromJSON(StreamingDiarizerTestBundles::lseendConfig());
    return metadata;
}

// Voice bands in base-10 log-mel levels, as the LS-EEND front end computes them before it
// normalises them.
const std::vector<VoiceBand>& lseendVoiceBands() {
    static const std::vector<VoiceBand> bands = [] {
        const auto& m = lseendMetadata();
        return measureVoiceBands(
            [&m](const std::vector<float>& audio) {
                // The mel parameters come from the metadata; each call builds its own front end.
                vocalith::AudioMelSpectrogram mel(static_cast<int>(m.sampleRate), static_cast<int>(m.nMels), static_cast<int>(m.nFFT()),
                                                  static_cast<int>(m.hopLength), static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
                                                  vocalith::AudioMelSpectrogram::LogFloorMode::clamped, true);
                auto frames = mel.computeFlatTransposed(audio, 0.0f).mel;
                // 0.4342945 is log10(e): it turns natural-log levels into base 10.
                for (float& value : frames) value *= 0.4342945f;
                return frames;
            },
            static_cast<int>(m.nMels));
    }();
    return bands;
}

// The frames' levels before the front end subtracted their running mean. "dec_kv" carries the
// mean so far (its first n_mels values) and the number of frames behind it (the next value):
// frame i of the stream was normalised by μ_i = μ_{i−1} + (x_i − μ_{i−1}) / i, so
// μ_i = μ_{i−1} + x̂_i / (i − 1) and x_i = μ_i + x̂_i. The first frame's own level is lost to
// the normalisation; streams here start in digital silence, the floor of −10.
std::string unnormalised(ToyProgram& p, const std::string& frames, int64_t count, int64_t bands,
                         const std::vector<int64_t>& decKv) {
    int64_t stateSize = 1;
    for (const int64_t d : decKv) stateSize *= d;
    // The running mean comes from dec_kv flattened: its first `bands` values, then the frame
    // count.
    const std::string flat = p.op(fp32({stateSize}), "mean_state", "reshape", {{"x", "dec_kv"}, {"shape", p.ints({stateSize})}});
    const std::string mean = p.op(fp32({bands}), "mean_before", "slice_by_index", {{"x", flat}, {"begin", p.ints({0})}, {"end", p.ints({bands})}});
    const std::string seen = p.op(fp32({1}), "frames_before", "slice_by_index", {{"x", flat}, {"begin", p.ints({bands})}, {"end", p.ints({bands + 1})}});
    // fresh is 1 only when no frames were seen (clip of 1 − seen), which moves the starting mean
    // to the silence floor −10.
    const std::string fresh = p.op(fp32({1}), "fresh_stream", "clip",
                                   {{"x", p.op(fp32({1}), "fresh_d", "sub", {{"x", p.scalar(1.0)}, {"y", seen}})}, {"alpha", p.scalar(0.0)}, {"beta", p.scalar(1.0)}});
    const std::string start = p.op(fp32({bands}), "mean_start", "add",
                                   {{"x", mean}, {"y", p.op(fp32({1}), "silence_floor", "mul", {{"x", fresh}, {"y", p.scalar(-10.0)}})}});
    // Frame k of this call has stream index i = seen + k + 1, so its divisor i − 1 is seen + k;
    // the maximum with 1 covers the first frame of a fresh stream, where seen + k is 0. For a
    // fresh stream μ_1 = −10 + x̂_1 and μ_2 = μ_1 + x̂_2.
    const std::string index = p.op(fp32({count}), "frame_index", "add",
                                   {{"x", p.weight("frame_offsets", fp32({count}), iota(static_cast<int>(count)))}, {"y", seen}});
    const std::string divisor = p.op(fp32({count}), "mean_divisor", "maximum", {{"x", index}, {"y", p.scalar(1.0)}});
    const std::string weights = p.op(fp32({1, count, 1}), "mean_weights", "reshape",
                                     {{"x", p.op(fp32({count}), "mean_weights_flat", "real_div", {{"x", p.scalar(1.0)}, {"y", divisor}})}, {"shape", p.ints({1, count, 1})}});
    const std::string steps = p.op(fp32({1, count, bands}), "mean_steps", "mul", {{"x", frames}, {"y", weights}});
    // A cumulative sum of x̂ / (i − 1) over the call's frames gives each μ_i less the start mean;
    // adding the start gives the running means.
    const std::string sums = p.op(fp32({1, count, bands}), "mean_sums", "cumsum", {{"x", steps}, {"axis", p.integer(1)}});
    const std::string means = p.op(fp32({1, count, bands}), "running_means", "add", {{"x", sums}, {"y", start}});
    const std::string last = p.op(fp32({1, 1, bands}), "mean_last", "slice_by_index",
                                  {{"x", means}, {"begin", p.ints({0, count - 1, 0})}, {"end", p.ints({1, count, bands})}});
    const std::string lastFlat = p.op(fp32({bands}), "mean_after", "reshape", {{"x", last}, {"shape", p.ints({bands})}});
    const std::string seenAfter = p.op(fp32({1}), "frames_after", "add", {{"x", seen}, {"y", p.scalar(static_cast<double>(count))}});
    const std::string rest = p.op(fp32({stateSize - bands - 1}), "state_rest", "slice_by_index",
                                  {{"x", flat}, {"begin", p.ints({bands + 1})}, {"end", p.ints({stateSize})}});
    // The new state holds the last running mean and seen + count in place of the old ones and
    // passes every other value of dec_kv through, so the next call continues the same stream.
    const std::string next = p.op(fp32({stateSize}), "mean_state_after", "concat",
                                  {{"values", "(" + lastFlat + ", " + seenAfter + ", " + rest + ")"}, {"axis", p.integer(0)}, {"interleave", p.boolean(false)}});
    p.op(fp32(decKv), "dec_kv_new", "reshape", {{"x", next}, {"shape", p.ints(decKv)}});
    // x_i = μ_i + x̂_i.
    return p.op(fp32({1, count, bands}), "levels_raw", "add", {{"x", means}, {"y", frames}});
}

// The state shapes an LS-EEND description implies.
struct LSEENDShapes {
    // Retention states have one row for the encoder and maxNspks for the decoder; scales hold one
    // value per layer; the convolution cache keeps convKernelSize frames and the CNN window 2 ×
    // convDelay.
    explicit LSEENDShapes(const vocalith::LSEENDMetadata& m)
        : encKv{m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()},
          encScale{m.encNLayers, 1},
          encConv{m.encNLayers, 1, m.convKernelSize, m.nUnits},
          window{1, m.nUnits, 2 * m.convDelay},
          decKv{m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()},
          decScale{m.decNLayers, 1} {}

    std::vector<int64_t> encKv, encScale, encConv, window, decKv, decScale;
};

// The eight inputs of an LS-EEND model.
void lseendInputs(ToyProgram& p, const vocalith::LSEENDMetadata& m, const LSEENDShapes& shapes) {
    // features hold melFrames() frames of nMels bands; valid_mask has one value per output frame
    // of the chunk.
    p.input("features", fp32({1, m.melFrames(), m.nMels}))
        .input("enc_kv", fp32(shapes.encKv))
        .input("enc_scale", fp32(shapes.encScale))
        .input("enc_conv_cache", fp32(shapes.encConv))
        .input("cnn_window", fp32(shapes.window))
        .input("dec_kv", fp32(shapes.decKv))
        .input("dec_scale", fp32(shapes.decScale))
        .input("valid_mask", fp32({m.chunkSize}));
}

}  // namespace

std::string StreamingDiarizerTestBundles::lseendConfig() {
    // n_units 4 is the number of slots the logits cover; each call reads chunk_size × subsampling
    // = 50 of its own mel frames.
    return R"({"chunk_size": 5, "frame_duration_seconds": 0.1, "max_speakers": 4, "sample_rate": 16000,
               "max_nspks": 4, "hop_length": 160, "win_length": 400, "n_mels": 32, "context_size": 9,
               "subsampling": 10, "conv_delay": 2, "n_units": 4, "n_heads": 2, "enc_n_layers": 2,
               "dec_n_layers": 2, "conv_kernel_size": 3})";
}

void StreamingDiarizerTestBundles::writeLSEEND(const fs::path& bundle, LSEENDVariant variant) {
    const auto& m = lseendMetadata();
    const auto& voices = lseendVoiceBands();
    const int64_t c = m.chunkSize;
    const int64_t units = m.nUnits;
    const int64_t delay = m.convDelay;
    const LSEENDShapes shapes(m);
    const auto& [encKv, encScale, encConv, window, decKv, decScale] = shapes;

    ToyProgram p;
    lseendInputs(p, m, shapes);
    // noConfig writes the bundle without its "config" metadata.
    if (variant != LSEENDVariant::noConfig) p.userDefined("config", lseendConfig());

    // The call's own mel frames, 10 per output frame, averaged; then each slot's band level.
    const int64_t own = c * m.subsampling;
    // The call's own frames start after contextSize leading frames of features.
    const std::string frames = p.op(fp32({1, own, m.nMels}), "own_frames", "slice_by_index",
                                    {{"x", "features"}, {"begin", p.ints({0, m.contextSize, 0})}, {"end", p.ints({1, m.contextSize + own, m.nMels})}});
    // unnormalised also writes dec_kv_new, the running mean carried between calls.
    const std::string raw = unnormalised(p, frames, own, m.nMels, decKv);
    const std::string grouped = p.op(fp32({1, c, m.subsampling, m.nMels}), "grouped", "reshape",
                                     {{"x", raw}, {"shape", p.ints({1, c, m.subsampling, m.nMels})}});
    const std::string means = p.op(fp32({1, c, m.nMels}), "frame_means", "reduce_mean", {{"x", grouped}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    // A linear over the means with `units` rows: dimensions 0 to 2 are the voices' band levels and
    // dimension 3 reads 0.
    const std::string levels = p.op(fp32({1, c, units}), "levels", "linear",
                                    {{"x", means}, {"weight", p.weight("band_selection", fp32({units, m.nMels}), bandSelection(voices, units, m.nMels))}});
    std::string logits = slotLogits(p, levels, {1, c, units}, voices, units);
    // dec_scale[0, 0] is added to every logit; the normal outputs pass dec_scale through
    // unchanged, so the bias holds from call to call.
    const std::string bias = p.op(fp32({1, 1}), "state_bias", "slice_by_index", {{"x", "dec_scale"}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 1})}});
    logits = p.op(fp32({1, c, units}), "biased_logits", "add", {{"x", logits}, {"y", bias}});
    if (variant == LSEENDVariant::failsOnVoice2) {
        // last_frame c − 1 marks every frame of the chunk valid for the check.
        logits = failWhenVoice2(p, levels, c, p.weight("last_frame", fp32({1}), {static_cast<float>(c - 1)}), voices[2], logits, {1, c, units});
    }

    // Delay line: the window's 2 × delay earlier frames, then this call's; the output starts
    // `delay` frames back, and the window keeps the last 2 × delay.
    const std::string past = p.op(fp32({1, 2 * delay, units}), "past", "transpose", {{"x", "cnn_window"}, {"perm", p.ints({0, 2, 1})}});
    // With delay 2 and c 5 the line has 9 rows: the window's 4, then this call's 5. Output rows 2
    // to 6 put the output 2 frames behind the input, and rows 5 to 8 become the next window.
    const std::string line = p.op(fp32({1, 2 * delay + c, units}), "line", "concat",
                                  {{"values", "(" + past + ", " + logits + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    const std::string delayed = p.op(fp32({1, c, units}), "delayed", "slice_by_index",
                                     {{"x", line}, {"begin", p.ints({0, delay, 0})}, {"end", p.ints({1, delay + c, units})}});
    // probsTooLong appends a zero row, c + 1 frames, and "probs" goes last among the outputs;
    // otherwise it comes first.
    if (variant == LSEENDVariant::probsTooLong) {
        const std::string probs = p.op(fp32({1, c, units}), "probs_short", "sigmoid", {{"x", delayed}});
        p.op(fp32({1, c + 1, units}), "probs", "concat",
             {{"values", "(" + probs + ", " + p.weight("extra_frame", fp32({1, 1, units}), std::vector<float>(static_cast<size_t>(units), 0.0f)) + ")"},
              {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    } else {
        p.op(fp32({1, c, units}), "probs", "sigmoid", {{"x", delayed}});
    }
    const std::string kept = p.op(fp32({1, 2 * delay, units}), "kept", "slice_by_index",
                                  {{"x", line}, {"begin", p.ints({0, c, 0})}, {"end", p.ints({1, c + 2 * delay, units})}});
    // Transposed back to the window's [1, units, 2 × delay] layout.
    p.op(fp32(window), "cnn_window_new", "transpose", {{"x", kept}, {"perm", p.ints({0, 2, 1})}});

    // Passes a state input to its "_new" output, adding a constant.
    const auto same = [&](const std::string& input, const std::vector<int64_t>& shape, double add) {
        p.op(fp32(shape), input + "_new", "add", {{"x", input}, {"y", p.scalar(add)}});
    };
    same("enc_kv", encKv, 0.0);
    same("enc_conv_cache", encConv, 0.0);
    // swappedScales writes each scale's new value from the other scale's input.
    if (variant == LSEENDVariant::swappedScales) {
        p.op(fp32(encScale), "enc_scale_new", "add", {{"x", "dec_scale"}, {"y", p.scalar(0.0)}});
        p.op(fp32(decScale), "dec_scale_new", "add", {{"x", "enc_scale"}, {"y", p.scalar(0.0)}});
    } else {
        // enc_scale grows by 1 per call; dec_scale stays as given.
        same("enc_scale", encScale, 1.0);
        same("dec_scale", decScale, 0.0);
    }
    std::vector<std::string> outputs = {"enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new", "dec_kv_new", "dec_scale_new"};
    outputs.insert(variant == LSEENDVariant::probsTooLong ? outputs.end() : outputs.begin(), "probs");
    p.write(bundle, outputs);
}

namespace {

// Writes the full-size LS-EEND's layers over rows of `units` values, collecting each layer's new
// state slices for the "…_new" outputs.
class RetentionWriter {
public:
    RetentionWriter(ToyProgram& p, LayerBuilder& l, const vocalith::LSEENDMetadata& m) : p_(p), l_(l), m_(m) {}

    // Layer `layer` of the retention state `kv` ([layers, rows, heads, head, head]) and `scale`
    // ([layers, 1]): the state decays, takes in this call's key-value product, and each row reads
    // it with its query, normalised by the decayed count of products taken in.
    std::string retention(const std::string& x, int64_t rows, int64_t layer, const std::string& kv, const std::string& scale) {
        const int64_t heads = m_.nHeads, head = m_.headDim(), units = m_.nUnits;
        const std::vector<int64_t> state = {rows, heads, head, head};
        const std::string normed = l_.layerNorm(x, {rows, units});
        const auto project = [&](const std::vector<int64_t>& shape) { return l_.reshape(l_.linear(normed, {rows, units}, units, units), shape); };
        // k [.., head, 1] times v [.., 1, head] is the outer product, a head × head matrix per
        // head, added to the decayed state.
        const std::string q = project({rows, heads, 1, head}), k = project({rows, heads, head, 1}), v = project({rows, heads, 1, head});
        const std::string old = l_.reshape(slice(kv, layer, {rows, heads, head, head}), state);
        const std::string product = l_.binary(k, v, state, "matmul");
        const std::string updated = l_.binary(l_.binary(old, p_.scalar(decay), state, "mul"), product, state, "add");
        // New states are recorded per input name in layer order, which is the order writeNewState
        // stacks them along the layer axis.
        newStates_[kv].push_back(l_.reshape(updated, {1, rows, heads, head, head}));
        // count = decay × scale + 1, the decayed number of products taken in: 1 from a state of 0,
        // then 1.96, tending to 1 / (1 − 0.96) = 25.
        const std::string count = l_.binary(l_.binary(slice(scale, layer, {1}), p_.scalar(decay), {1, 1}, "mul"), p_.scalar(1.0), {1, 1}, "add");
        newStates_[scale].push_back(count);
        // The query reads the updated state; 1 / √count keeps the read's size steady as the state
        // fills.
        const std::string read = l_.reshape(l_.binary(q, updated, {rows, heads, 1, head}, "matmul"), {rows, units});
        const std::string normalised = l_.binary(read, l_.unary(count, {1, 1}, "rsqrt"), {rows, units}, "mul");
        return l_.binary(x, l_.linear(normalised, {rows, units}, units, units), {rows, units}, "add");
    }

    // A depthwise convolution over the layer's cache of earlier frames ([layers, 1, kernel, units])
    // and this one.
    std::string convolution(const std::string& x, int64_t layer, const std::string& cache) {
        const int64_t kernel = m_.convKernelSize, units = m_.nUnits;
        const std::string normed = l_.layerNorm(x, {1, units});
        const std::string old = l_.reshape(slice(cache, layer, {1, kernel, units}), {kernel, units});
        // The cache's oldest frame is dropped and this frame's normalised row appended, so the
        // window holds the last kernel frames and becomes the new cache.
        const std::string kept = p_.op(fp32({kernel - 1, units}), l_.name("cache_tail"), "slice_by_index",
                                       {{"x", old}, {"begin", p_.ints({1, 0})}, {"end", p_.ints({kernel, units})}});
        const std::string window = p_.op(fp32({kernel, units}), l_.name("cache_window"), "concat",
                                         {{"values", "(" + kept + ", " + normed + ")"}, {"axis", p_.integer(0)}, {"interleave", p_.boolean(false)}});
        newStates_[cache].push_back(l_.reshape(window, {1, 1, kernel, units}));
        // Per-unit taps summed over time make a depthwise convolution; silu and a linear follow
        // before the residual add.
        const std::string taps = l_.binary(window, l_.weight({kernel, units}, kernel), {kernel, units}, "mul");
        const std::string summed = p_.op(fp32({1, units}), l_.name("depthwise"), "reduce_sum",
                                         {{"x", taps}, {"axes", p_.ints({0})}, {"keep_dims", p_.boolean(true)}});
        return l_.binary(x, l_.linear(l_.unary(summed, {1, units}, "silu"), {1, units}, units, units), {1, units}, "add");
    }

    std::string feedForward(const std::string& x, int64_t rows) {
        const int64_t units = m_.nUnits;
        // Pre-norm feed-forward with a 4 × units hidden layer and a residual add.
        const std::string hidden = l_.unary(l_.linear(l_.layerNorm(x, {rows, units}), {rows, 4 * units}, units, 4 * units), {rows, 4 * units}, "relu");
        return l_.binary(x, l_.linear(hidden, {rows, units}, 4 * units, units), {rows, units}, "add");
    }

    // The new slices of `input` stacked as its output "<input>_new" of `shape`.
    void writeNewState(const std::string& input, const std::vector<int64_t>& shape) {
        std::string values;
        // at() throws out_of_range for an input no layer has written.
        for (const auto& slice : newStates_.at(input)) values += (values.empty() ? "" : ", ") + slice;
        p_.op(fp32(shape), input + "_new", "concat", {{"values", "(" + values + ")"}, {"axis", p_.integer(0)}, {"interleave", p_.boolean(false)}});
    }

private:
    // Per-call decay of the retention state and of its count.
    static constexpr double decay = 0.96;

    // Row `layer` of a state input, without its first dimension (`shape`).
    std::string slice(const std::string& input, int64_t layer, std::vector<int64_t> shape) {
        // begin and end pick index `layer` on the first axis and all of each other axis, and the
        // result keeps a leading 1: shape {1} gives begin {layer, 0}, end {layer + 1, 1} and a [1,
        // 1] result.
        std::vector<int64_t> begin(shape.size() + 1, 0), end = shape;
        begin[0] = layer;
        end.insert(end.begin(), layer + 1);
        shape.insert(shape.begin(), 1);
        return p_.op(fp32(shape), l_.name(input + "_layer"), "slice_by_index", {{"x", input}, {"begin", p_.ints(begin)}, {"end", p_.ints(end)}});
    }

    ToyProgram& p_;
    LayerBuilder& l_;
    const vocalith::LSEENDMetadata& m_;
    std::map<std::string, std::vector<std::string>> newStates_;
};

}  // namespace

std::string StreamingDiarizerTestBundles::fullSizeLSEENDConfig() {
    return R"({"chunk_size": 1, "frame_duration_seconds": 0.1, "max_speakers": 4, "sample_rate": 8000,
               "max_nspks": 6, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7,
               "subsampling": 10, "conv_delay": 9, "n_units": 256, "n_heads": 4, "enc_n_layers": 4,
               "dec_n_layers": 2, "conv_kernel_size": 15})";
}

void StreamingDiarizerTestBundles::writeFullSizeLSEEND(const fs::path& bundle) {
    const auto m = vocalith::LSEENDMetadata::fromJSON(fullSizeLSEENDConfig());
    // spliced is every feature value of the call, flattened into one row.
    const int64_t units = m.nUnits, window = 2 * m.convDelay, spliced = m.melFrames() * m.nMels;
    const LSEENDShapes shapes(m);

    ToyProgram p;
    LayerBuilder l(p);
    lseendInputs(p, m, shapes);
    p.userDefined("config", fullSizeLSEENDConfig());
    RetentionWriter layers(p, l, m);

    // The spliced frames of the call, masked while the model warms up.
    std::string x = l.linear(l.reshape("features", {1, spliced}), {1, units}, spliced, units);
    // The single mask value broadcasts over the whole row.
    x = l.binary(x, "valid_mask", {1, units}, "mul");
    // Each encoder layer runs retention, then convolution, then feed-forward, recording its new
    // states in layer order.
    for (int64_t layer = 0; layer < m.encNLayers; ++layer) {
        x = layers.retention(x, 1, layer, "enc_kv", "enc_scale");
        x = layers.feedForward(layers.convolution(x, layer, "enc_conv_cache"), 1);
    }

    // The CNN window takes in the frame and gives the one `convDelay` frames back.
    const std::string kept = p.op(fp32({1, units, window - 1}), "window_tail", "slice_by_index",
                                  {{"x", "cnn_window"}, {"begin", p.ints({0, 0, 1})}, {"end", p.ints({1, units, window})}});
    // The oldest column drops out and this frame's encoding enters last; a valid convolution as
    // wide as the window then gives one column.
    const std::string shifted = p.op(fp32({1, units, window}), "cnn_window_new", "concat",
                                     {{"values", "(" + kept + ", " + l.reshape(x, {1, units, 1}) + ")"}, {"axis", p.integer(2)}, {"interleave", p.boolean(false)}});
    const std::string frame = l.reshape(l.unary(l.conv(shifted, {1, units, 1}, {units, units, window}, {1}, "valid"), {1, units, 1}, "relu"), {1, units});

    // One attractor row per speaker slot, refined by the decoder; a slot's logit is its row's
    // product with the frame.
    std::string attractors = l.binary(frame, l.weight({m.maxNspks, units}, 1), {m.maxNspks, units}, "add");
    for (int64_t layer = 0; layer < m.decNLayers; ++layer) {
        attractors = layers.feedForward(layers.retention(attractors, m.maxNspks, layer, "dec_kv", "dec_scale"), m.maxNspks);
    }
    // frame × attractorsᵀ gives one product per slot, [1, maxNspks]; the first maxSpeakers are
    // kept and scaled by 1 / √units.
    const std::string products = p.op(fp32({1, m.maxNspks}), "slot_products", "matmul",
                                      {{"x", frame}, {"y", attractors}, {"transpose_x", p.boolean(false)}, {"transpose_y", p.boolean(true)}});
    const std::string logits = p.op(fp32({1, m.maxSpeakers}), "slot_logits", "slice_by_index",
                                    {{"x", products}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, m.maxSpeakers})}});
    const std::string scaled = l.binary(logits, p.scalar(1.0 / std::sqrt(static_cast<double>(units))), {1, m.maxSpeakers}, "mul");
    // The reshape to [1, chunkSize, maxSpeakers] needs chunkSize 1, as fullSizeLSEENDConfig sets.
    p.op(fp32({1, m.chunkSize, m.maxSpeakers}), "probs", "sigmoid", {{"x", l.reshape(scaled, {1, m.chunkSize, m.maxSpeakers})}});

    // cnn_window_new was written as an op above; the other states are stacked from the recorded
    // layer slices.
    layers.writeNewState("enc_kv", shapes.encKv);
    layers.writeNewState("enc_scale", shapes.encScale);
    layers.writeNewState("enc_conv_cache", shapes.encConv);
    layers.writeNewState("dec_kv", shapes.decKv);
    layers.writeNewState("dec_scale", shapes.decScale);
    p.write(bundle, {"probs", "enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new", "dec_kv_new", "dec_scale_new"});
}

}  // namespace testsupport

namespace testsupport {

// Turns follow each other from time 0; a silent turn (voice < 0) moves time on without a segment,
// and labels are "voice" plus the index.
std::vector<vocalith::DERSpeakerSegment> StreamingDiarizerTestBundles::referenceSegments(const std::vector<DiarizerTurn>& turns) {
    std::vector<vocalith::DERSpeakerSegment> segments;
    double t = 0;
    for (const auto& turn : turns) {
        if (turn.voice >= 0) segments.push_back({"voice" + std::to_string(turn.voice), t, t + turn.seconds});
        t += turn.seconds;
    }
    return segments;
}

// One segment per finalized segment of each slot, labelled "slot" plus the slot number.
std::vector<vocalith::DERSpeakerSegment> StreamingDiarizerTestBundles::timelineSegments(const vocalith::DiarizerTimeline& timeline) {
    std::vector<vocalith::DERSpeakerSegment> segments;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& s : speaker->finalizedSegments()) segments.push_back({"slot" + std::to_string(slot), s.startTime(), s.endTime()});
    }
    return segments;
}

void expectVoicesAtTheirTurns(const vocalith::DiarizerTimeline& timeline, const std::vector<DiarizerTurn>& turns) {
    const auto result = vocalith::DiarizationDER::compute(StreamingDiarizerTestBundles::referenceSegments(turns),
                                                          StreamingDiarizerTestBundles::timelineSegments(timeline), 0.01, 0.5);
    // DER must stay under 3 %, and a failure prints its three parts.
    EXPECT_LT(result.der, 0.03) << "confusion " << result.confusion << ", miss " << result.miss << ", false alarm "
                                << result.falseAlarm;
    // Exactly two slots must map, slot 0 to voice 0 and slot 1 to voice 1; a slot without a
    // mapping compares as an empty string and fails.
    EXPECT_EQ(result.mapping.size(), 2u);
    EXPECT_EQ(result.mapping.count("slot0") ? result.mapping.at("slot0") : "", "voice0");
    EXPECT_EQ(result.mapping.count("slot1") ? result.mapping.at("slot1") : "", "voice1");
}

void streamInPieces(vocalith::Diarizer& diarizer, const std::vector<float>& audio, size_t piece, std::optional<double> rate) {
    // Pieces of `piece` samples, the last one shorter when the length isn't a multiple;
    // finalizeSession runs once after all of them.
    for (size_t at = 0; at < audio.size(); at += piece) {
        diarizer.process(std::span(audio).subspan(at, std::min(piece, audio.size() - at)), rate);
    }
    diarizer.finalizeSession();
}

std::vector<float> withNonAudioSamples(std::vector<float> audio) {
    const float kinds[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1e30f};
    // From sample 500, every 1000th sample is replaced, cycling NaN, +∞, −∞ and 1e30; audio of 500
    // samples or fewer comes back unchanged.
    for (size_t at = 500, k = 0; at < audio.size(); at += 1000, ++k) audio[at] = kinds[k % 4];
    return audio;
}

void expectNonAudioTakenAsSilence(const std::function<std::unique_ptr<vocalith::Diarizer>()>& make,
                                  const std::vector<DiarizerTurn>& turns) {
    const std::vector<float> spoiled = withNonAudioSamples(DiarizerTestBundles::audio(turns));
    // Every finalized prediction must be finite, at least one must exist, and the voices must
    // still be found at their turns.
    const auto expectFinite = [&](const vocalith::DiarizerTimeline& timeline) {
        const std::vector<float> predictions = timeline.finalizedPredictions();
        EXPECT_FALSE(predictions.empty());
        EXPECT_TRUE(std::ranges::all_of(predictions, [](float p) { return std::isfinite(p); }));
        expectVoicesAtTheirTurns(timeline, turns);
    };
    {
        // Four runs, each on a fresh diarizer: whole and in pieces, at the default rate and at 48
        // kHz, with pieces of 1600 and 4800 samples.
        SCOPED_TRACE("whole recording");
        expectFinite(*make()->processComplete(spoiled, std::nullopt, std::nullopt, true, {}));
    }
    {
        SCOPED_TRACE("whole recording at 48 kHz");
        expectFinite(*make()->processComplete(withNonAudioSamples(DiarizerTestBundles::audio(turns, 48000)), 48000.0,
                                              std::nullopt, true, {}));
    }
    {
        SCOPED_TRACE("in pieces");
        const auto diarizer = make();
        streamInPieces(*diarizer, spoiled, 1600);
        expectFinite(*diarizer->timeline());
    }
    {
        SCOPED_TRACE("in pieces at 48 kHz");
        const auto diarizer = make();
        streamInPieces(*diarizer, withNonAudioSamples(DiarizerTestBundles::audio(turns, 48000)), 4800, 48000.0);
        expectFinite(*diarizer->timeline());
    }
}

}  // namespace testsupport
