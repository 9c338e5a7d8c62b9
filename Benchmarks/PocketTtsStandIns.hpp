/*
 * Builds, once per build folder, a PocketTTS English pack whose transformer step, flow decoder and
 * Mimi decoder are graphs of seeded random fp16 weights, and gives benchmarks a loaded model store
 * over it. Builder emits weights and ops into a ToyProgram, adding the element count of every
 * weight made through weight() to a caller-owned counter; transformerLayer builds one cached
 * attention and feed-forward layer, which writeFlowlmStep chains six times in the joint-cache or
 * split-cache layout. pack() writes everything on its first call and records the count in
 * parameters.txt, the completion marker; store() and streamedFrames() then load the pack and drive
 * the synthesizer.
 */
#pragma once

// PocketTTS's models at the published shape, for benchmarks: a transformer step of 6 layers of
// width 1,024 (16 heads of 64, feed-forward 4,096) over the 512-position cache, with stand-ins of
// plausible size for the fused flow decoder (8 unrolled steps of a 32 → 512 → 32 network
// conditioned on the step's hidden state) and the Mimi decoder (32 → 512 → 1,920 with a streaming
// state); about 78 M random fp16 weights written into the build folder on first use, never
// committed.
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/SynthesisModelNames.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace benchsupport::pockettts {

using namespace vocalith;
using testsupport::PocketTtsTestBundles;
using testsupport::ToyProgram;
using testsupport::fp32;
namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
namespace Synthesizer = PocketTtsSynthesizer;

// 16 heads × 64 = 1,024 = width, which the head reshapes in transformerLayer rely on; positions is
// the length of every cache.
constexpr int64_t width = 1024, heads = 16, headWidth = 64, feedForward = 4096, positions = 512, layers = 6;
constexpr int64_t flowWidth = 512, flowSteps = 8, mimiWidth = 512;
// Six words: a budget of 100 frames (8 s of audio); the end-of-speech logit never crosses.
inline const std::string text = "one two three four five six";

// A program with seeded random fp16 weights, counting them.
struct Builder {
    ToyProgram p;
    // Incremented after each weight, so every weight in a program gets its own values; the models
    // start at 100, 200 and 300 to keep their seeds apart.
    uint32_t seed = 1;
    int64_t& parameters;

    // The count is the product of the dimensions, e.g. {4096, 1024} adds 4,194,304; an empty shape
    // counts as 1.
    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        parameters += count;
        return p.halfWeight(name, std::move(shape), testsupport::randomValues(static_cast<size_t>(count), scale, seed++));
    }
    std::string linear(const std::string& x, int64_t in, int64_t out, const std::string& name) {
        // Weights scale with one over the square root of the fan-in, e.g. 1/32 for 1,024 inputs.
        const std::string w = weight(name + "_w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        const std::string b = weight(name + "_b", {out}, 0.01f);
        // The output is always declared [1, out], so linear serves only single-row inputs.
        return p.op(fp32({1, out}), name, "linear", {{"x", x}, {"weight", w}, {"bias", b}});
    }
    std::string unary(const std::string& op, const std::string& x, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, op, {{"x", x}});
    }
    std::string binary(const std::string& op, const std::string& x, const std::string& y, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, op, {{"x", x}, {"y", y}});
    }
    std::string reshape(const std::string& x, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(shape), name, "reshape", {{"x", x}, {"shape", p.ints(shape)}});
    }
};

// One attention layer over a [512, 1024] key and value cache with this step's row written at
// `at`, then the feed-forward block; the new hidden state and the two written caches.
struct LayerResult {
    std::string hidden, keys, values;
};

// Keys and values for this step are written into row `at` of both caches, which then feed
// attention over all 512 positions with the additive mask.
inline LayerResult transformerLayer(Builder& b, const std::string& x, const std::string& keys, const std::string& values, const std::string& at,
                             const std::string& mask, int layer) {
    const std::string tag = "l" + std::to_string(layer);
    const std::string q = b.linear(x, width, width, tag + "_q");
    const std::string k = b.linear(x, width, width, tag + "_k");
    const std::string v = b.linear(x, width, width, tag + "_v");
    const std::string newKeys = PocketTtsTestBundles::writeRows(b.p, keys, k, 1, at, tag + "k");
    const std::string newValues = PocketTtsTestBundles::writeRows(b.p, values, v, 1, at, tag + "v");
    const std::string qh = b.reshape(q, {heads, 1, headWidth}, tag + "_qh");
    // [512, 1024] keys become [512, 16, 64], then perm (1, 2, 0) gives [16, 64, 512], so the query
    // matmul yields [16, 1, 512] scores.
    const std::string kh = b.p.op(fp32({heads, headWidth, positions}), tag + "_kh", "transpose",
                                  {{"x", b.reshape(newKeys, {positions, heads, headWidth}, tag + "_k3")}, {"perm", b.p.ints({1, 2, 0})}});
    const std::string vh = b.p.op(fp32({heads, positions, headWidth}), tag + "_vh", "transpose",
                                  {{"x", b.reshape(newValues, {positions, heads, headWidth}, tag + "_v3")}, {"perm", b.p.ints({1, 0, 2})}});
    const std::string scores = b.binary("matmul", qh, kh, {heads, 1, positions}, tag + "_scores");
    // 0.125 is one over the square root of the head width, 1/√64.
    const std::string scaled = b.binary("mul", scores, b.p.scalar(0.125), {heads, 1, positions}, tag + "_scaled");
    const std::string masked = b.binary("add", scaled, mask, {heads, 1, positions}, tag + "_masked");
    const std::string probs = b.p.op(fp32({heads, 1, positions}), tag + "_probs", "softmax", {{"x", masked}, {"axis", b.p.integer(-1)}});
    // The 16 heads of 64 are flattened back into one 1,024-wide row for the output projection.
    const std::string context = b.reshape(b.binary("matmul", probs, vh, {heads, 1, headWidth}, tag + "_ctx"), {1, width}, tag + "_ctxf");
    const std::string attended = b.binary("add", x, b.linear(context, width, width, tag + "_o"), {1, width}, tag + "_res1");
    const std::string up = b.unary("gelu", b.linear(attended, width, feedForward, tag + "_up"), {1, feedForward}, tag + "_act");
    return {b.binary("add", attended, b.linear(up, feedForward, width, tag + "_down"), {1, width}, tag + "_res2"), newKeys, newValues};
}

inline void writeFlowlmStep(const fs::path& bundle, bool split, int64_t& parameters) {
    Builder b{{}, 100, parameters};
    b.p.input("sequence", fp32({1, 1, 32}));
    if (!split) b.p.input("bos_emb", fp32({32}));
    for (int i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        if (split) b.p.input("k_cache" + index, fp32({1, positions, heads, headWidth})).input("v_cache" + index, fp32({1, positions, heads, headWidth}));
        else b.p.input("cache" + index, fp32({2, 1, positions, heads, headWidth}));
        b.p.input("position" + index, fp32({1}));
    }
    std::string latent = "sequence";
    if (!split) {
        // A value differs from itself only when it is NaN, so select puts bos_emb in exactly the
        // NaN elements of the sequence and keeps the rest.
        const std::string missing = b.p.op({"bool", {1, 1, 32}}, "missing", "not_equal", {{"x", "sequence"}, {"y", "sequence"}});
        latent = b.p.op(fp32({1, 1, 32}), "latent", "select", {{"cond", missing}, {"a", "bos_emb"}, {"b", "sequence"}});
    }
    std::string x = b.linear(b.reshape(latent, {1, 32}, "latent_flat"), 32, width, "input");
    // Only position0 sets the write row and the mask; every layer uses it, while the other
    // position inputs only feed their own incremented outputs.
    const std::string at = b.p.op(testsupport::int32({1}), "at", "cast", {{"x", "position0"}, {"dtype", b.p.text("int32")}});
    // Holds 0 to 511; made with p.weight directly, so it does not enter the parameter count.
    const std::string range = b.p.weight("range", fp32({positions}), testsupport::iota(static_cast<int>(positions)));
    // −10⁴ or less on the positions after this step's, 0 up to it.
    const std::string ahead = b.binary("minimum", b.binary("sub", "position0", range, {positions}, "distance"), b.p.scalar(0), {positions}, "ahead");
    // With position0 = 5: range 3 gives min(2, 0) = 0, while range 7 gives −2, so −20,000.
    const std::string mask = b.binary("mul", ahead, b.p.scalar(1e4), {positions}, "mask");
    std::vector<std::string> outputs;
    for (int i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        std::string keys, values;
        if (split) {
            keys = b.reshape("k_cache" + index, {positions, width}, "keys" + index);
            values = b.reshape("v_cache" + index, {positions, width}, "values" + index);
        } else {
            // Slice 0 of the joint cache holds the keys and slice 1 the values, each reshaped to
            // [512, 1024].
            const auto half = [&](int64_t which, const std::string& name) {
                return b.reshape(b.p.op(fp32({1, 1, positions, heads, headWidth}), name + "5", "slice_by_index",
                                        {{"x", "cache" + index}, {"begin", b.p.ints({which, 0, 0, 0, 0})}, {"end", b.p.ints({which + 1, 1, positions, heads, headWidth})}}),
                                 {positions, width}, name);
            };
            keys = half(0, "keys" + index);
            values = half(1, "values" + index);
        }
        const LayerResult layer = transformerLayer(b, x, keys, values, at, mask, i);
        x = layer.hidden;
        if (split) {
            outputs.push_back(b.reshape(layer.keys, {1, positions, heads, headWidth}, "new_k_cache" + index));
            outputs.push_back(b.reshape(layer.values, {1, positions, heads, headWidth}, "new_v_cache" + index));
        } else {
            const std::string k5 = b.reshape(layer.keys, {1, 1, positions, heads, headWidth}, "k5_" + index);
            const std::string v5 = b.reshape(layer.values, {1, 1, positions, heads, headWidth}, "v5_" + index);
            // Output names run new_cache_1_kv, new_cache_3_kv up to new_cache_11_kv for layers 0
            // to 5.
            outputs.push_back(b.p.op(fp32({2, 1, positions, heads, headWidth}), "new_cache_" + std::to_string(2 * i + 1) + "_kv", "concat",
                                     {{"values", "(" + k5 + ", " + v5 + ")"}, {"axis", b.p.integer(0)}}));
        }
        outputs.push_back(b.binary("add", "position" + index, b.p.scalar(1), {1}, (split ? "new_position" : "step_position_") + index));
    }
    outputs.push_back(b.reshape(x, {1, 1, width}, split ? "transformer_out" : "var_hidden"));
    // x[0, 0] × 0 − 10 is always −10, yet the value still depends on the step's hidden state.
    const std::string eosFlat = b.binary("sub", b.binary("mul", b.p.op(fp32({1, 1}), "x0", "slice_by_index", {{"x", x}, {"begin", b.p.ints({0, 0})}, {"end", b.p.ints({1, 1})}}),
                                                        b.p.scalar(0), {1, 1}, "eos_zero"),
                                         b.p.scalar(10), {1, 1}, "eos_flat");
    outputs.push_back(b.reshape(eosFlat, {1, 1, 1}, split ? "is_eos" : "var_eos"));
    b.p.write(bundle, outputs);
}

inline void writeFlowDecoder(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 200, parameters};
    b.p.input("transformer_out", fp32({1, width})).input("latent_init", fp32({1, 32}));
    const std::string condition = b.linear("transformer_out", width, flowWidth, "condition");
    std::string z = "latent_init";
    for (int64_t step = 0; step < flowSteps; ++step) {
        const std::string tag = "s" + std::to_string(step);
        const std::string h = b.unary("silu", b.binary("add", b.linear(z, 32, flowWidth, tag + "_in"), condition, {1, flowWidth}, tag + "_sum"),
                                      {1, flowWidth}, tag + "_act");
        // Each of the 8 steps adds an eighth of its network's output to z, with the conditioning
        // row computed once and added at every step.
        const std::string delta = b.binary("mul", b.linear(h, flowWidth, 32, tag + "_out"), b.p.scalar(1.0 / flowSteps), {1, 32}, tag + "_delta");
        z = b.binary("add", z, delta, {1, 32}, step + 1 == flowSteps ? "latent_final" : tag + "_z");
    }
    b.p.write(bundle, {"latent_final"});
}

inline void writeMimiDecoder(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 300, parameters};
    b.p.input("latent", fp32({1, 32})).input("conv0_prev", fp32({1, mimiWidth}));
    const std::string h = b.unary("silu", b.linear("latent", 32, mimiWidth, "up"), {1, mimiWidth}, "act");
    // The carried input enters at half weight; var_12, the mix of it and the new activation, is
    // output next to the audio.
    const std::string mixed = b.binary("add", h, b.binary("mul", "conv0_prev", b.p.scalar(0.5), {1, mimiWidth}, "carried"), {1, mimiWidth}, "var_12");
    b.reshape(b.linear(mixed, mimiWidth, 1920, "samples"), {1, 1, 1920}, "audio");
    b.p.write(bundle, {"audio", "var_12"});
}

struct Pack {
    fs::path root;
    int64_t parameters = 0;
};

// The two placements' bundles of published size in one language pack, written once.
inline const Pack& pack() {
    // The function-local static runs the lambda on the first call only; later calls return the
    // same Pack.
    static const Pack made = [] {
        Pack out{fs::canonical("/proc/self/exe").parent_path() / "bench-models" / "pocket-tts-full-size"};
        const fs::path language = out.root / "Models" / "pocket-tts" / "v2.1" / "english";
        const fs::path done = language / "parameters.txt";
        if (!fs::exists(done)) {
            // Clears anything a run stopped before parameters.txt left behind, then rewrites the
            // whole language folder.
            fs::remove_all(language);
            PocketTtsTestBundles::writeConstants(language, {.eosPosition = 10000, .voicePositions = 8});
            PocketTtsTestBundles::writeCondPrefill(language / Names::condPrefillFile, false);
            PocketTtsTestBundles::writeCondPrefill(language / Names::condPrefillAneFile, true);
            // The ane step's weights go to a throwaway counter, so the recorded count covers one
            // step variant plus both decoders, and neither prefill bundle.
            int64_t ignored = 0;
            writeFlowlmStep(language / Names::flowlmStepFile, false, out.parameters);
            writeFlowlmStep(language / Names::flowlmStepAneFile, true, ignored);
            writeFlowDecoder(language / Names::flowDecoderFusedFile, out.parameters);
            writeMimiDecoder(language / Names::mimiDecoderFile, out.parameters);
            // The count is written last, so the file exists only once every bundle is written.
            std::ofstream(done) << out.parameters;
        }
        // Read back on every path, so a first run and later runs report the same figure.
        std::ifstream(done) >> out.parameters;
        return out;
    }();
    return made;
}

inline std::shared_ptr<PocketTtsModelStore> store(PocketTtsModelPlacement placement) {
    // The store loads English fp16 models at the chosen placement before it is returned.
    auto made = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, pack().root, PocketTtsPrecision::fp16, placement);
    made->loadIfNeeded();
    return made;
}

// The frames of one streamed run of the text.
inline int streamedFrames(const std::shared_ptr<PocketTtsModelStore>& models) {
    // Counts the frames one streamed synthesis of the fixed text yields by pulling the stream
    // until next() returns false.
    int frames = 0;
    auto stream = Synthesizer::withModelStore(models, [&] {
        return Synthesizer::synthesizeStreaming(text, std::string("alba"), 0.7f, 1, 50, PocketTtsLanguage::english);
    });
    while (stream.next()) ++frames;
    return frames;
}

}  // namespace benchsupport::pockettts
