// PocketTTS's frame loop on models of the published shape: a transformer step of 6 layers of
// width 1,024 (16 heads of 64, feed-forward 4,096) over the 512-position cache, with stand-ins of
// plausible size for the fused flow decoder (8 unrolled steps of a 32 → 512 → 32 network
// conditioned on the step's hidden state) and the Mimi decoder (32 → 512 → 1,920 with a streaming
// state); about 78 M random fp16 weights written into the build folder on first use, never
// committed. For the separate-cache (gpu) and split-cache (ane) placements it reports the
// real-time factor of the frame loop and the loop's time against the bare predictions of the
// same models on the same number of frames, measured back to back in the same run (target ≥ 0.9:
// the loop's own work is the difference), each model's share of a frame, and the models'
// GFLOPS against oneDNN's raw matmul on their largest layer. Without VOCALITH_THREADS it runs itself at 1 and at 8
// threads.
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/SynthesisModelNames.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include "RawKernels.hpp"
#include "ThreadCountMain.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

using namespace vocalith;
using testsupport::PocketTtsTestBundles;
using testsupport::ToyProgram;
using testsupport::fp32;
namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
namespace Synthesizer = PocketTtsSynthesizer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t width = 1024, heads = 16, headWidth = 64, feedForward = 4096, positions = 512, layers = 6;
constexpr int64_t flowWidth = 512, flowSteps = 8, mimiWidth = 512;
// Six words: a budget of 100 frames (8 s of audio); the end-of-speech logit never crosses.
const std::string text = "one two three four five six";

// A program with seeded random fp16 weights, counting them.
struct Builder {
    ToyProgram p;
    uint32_t seed = 1;
    int64_t& parameters;

    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        parameters += count;
        return p.halfWeight(name, std::move(shape), testsupport::randomValues(static_cast<size_t>(count), scale, seed++));
    }
    std::string linear(const std::string& x, int64_t in, int64_t out, const std::string& name) {
        const std::string w = weight(name + "_w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        const std::string b = weight(name + "_b", {out}, 0.01f);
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

LayerResult transformerLayer(Builder& b, const std::string& x, const std::string& keys, const std::string& values, const std::string& at,
                             const std::string& mask, int layer) {
    const std::string tag = "l" + std::to_string(layer);
    const std::string q = b.linear(x, width, width, tag + "_q");
    const std::string k = b.linear(x, width, width, tag + "_k");
    const std::string v = b.linear(x, width, width, tag + "_v");
    const std::string newKeys = PocketTtsTestBundles::writeRows(b.p, keys, k, 1, at, tag + "k");
    const std::string newValues = PocketTtsTestBundles::writeRows(b.p, values, v, 1, at, tag + "v");
    const std::string qh = b.reshape(q, {heads, 1, headWidth}, tag + "_qh");
    const std::string kh = b.p.op(fp32({heads, headWidth, positions}), tag + "_kh", "transpose",
                                  {{"x", b.reshape(newKeys, {positions, heads, headWidth}, tag + "_k3")}, {"perm", b.p.ints({1, 2, 0})}});
    const std::string vh = b.p.op(fp32({heads, positions, headWidth}), tag + "_vh", "transpose",
                                  {{"x", b.reshape(newValues, {positions, heads, headWidth}, tag + "_v3")}, {"perm", b.p.ints({1, 0, 2})}});
    const std::string scores = b.binary("matmul", qh, kh, {heads, 1, positions}, tag + "_scores");
    const std::string scaled = b.binary("mul", scores, b.p.scalar(0.125), {heads, 1, positions}, tag + "_scaled");
    const std::string masked = b.binary("add", scaled, mask, {heads, 1, positions}, tag + "_masked");
    const std::string probs = b.p.op(fp32({heads, 1, positions}), tag + "_probs", "softmax", {{"x", masked}, {"axis", b.p.integer(-1)}});
    const std::string context = b.reshape(b.binary("matmul", probs, vh, {heads, 1, headWidth}, tag + "_ctx"), {1, width}, tag + "_ctxf");
    const std::string attended = b.binary("add", x, b.linear(context, width, width, tag + "_o"), {1, width}, tag + "_res1");
    const std::string up = b.unary("gelu", b.linear(attended, width, feedForward, tag + "_up"), {1, feedForward}, tag + "_act");
    return {b.binary("add", attended, b.linear(up, feedForward, width, tag + "_down"), {1, width}, tag + "_res2"), newKeys, newValues};
}

void writeFlowlmStep(const fs::path& bundle, bool split, int64_t& parameters) {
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
        const std::string missing = b.p.op({"bool", {1, 1, 32}}, "missing", "not_equal", {{"x", "sequence"}, {"y", "sequence"}});
        latent = b.p.op(fp32({1, 1, 32}), "latent", "select", {{"cond", missing}, {"a", "bos_emb"}, {"b", "sequence"}});
    }
    std::string x = b.linear(b.reshape(latent, {1, 32}, "latent_flat"), 32, width, "input");
    const std::string at = b.p.op(testsupport::int32({1}), "at", "cast", {{"x", "position0"}, {"dtype", b.p.text("int32")}});
    const std::string range = b.p.weight("range", fp32({positions}), testsupport::iota(static_cast<int>(positions)));
    // −10⁴ or less on the positions after this step's, 0 up to it.
    const std::string ahead = b.binary("minimum", b.binary("sub", "position0", range, {positions}, "distance"), b.p.scalar(0), {positions}, "ahead");
    const std::string mask = b.binary("mul", ahead, b.p.scalar(1e4), {positions}, "mask");
    std::vector<std::string> outputs;
    for (int i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        std::string keys, values;
        if (split) {
            keys = b.reshape("k_cache" + index, {positions, width}, "keys" + index);
            values = b.reshape("v_cache" + index, {positions, width}, "values" + index);
        } else {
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
            outputs.push_back(b.p.op(fp32({2, 1, positions, heads, headWidth}), "new_cache_" + std::to_string(2 * i + 1) + "_kv", "concat",
                                     {{"values", "(" + k5 + ", " + v5 + ")"}, {"axis", b.p.integer(0)}}));
        }
        outputs.push_back(b.binary("add", "position" + index, b.p.scalar(1), {1}, (split ? "new_position" : "step_position_") + index));
    }
    outputs.push_back(b.reshape(x, {1, 1, width}, split ? "transformer_out" : "var_hidden"));
    const std::string eosFlat = b.binary("sub", b.binary("mul", b.p.op(fp32({1, 1}), "x0", "slice_by_index", {{"x", x}, {"begin", b.p.ints({0, 0})}, {"end", b.p.ints({1, 1})}}),
                                                        b.p.scalar(0), {1, 1}, "eos_zero"),
                                         b.p.scalar(10), {1, 1}, "eos_flat");
    outputs.push_back(b.reshape(eosFlat, {1, 1, 1}, split ? "is_eos" : "var_eos"));
    b.p.write(bundle, outputs);
}

void writeFlowDecoder(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 200, parameters};
    b.p.input("transformer_out", fp32({1, width})).input("latent_init", fp32({1, 32}));
    const std::string condition = b.linear("transformer_out", width, flowWidth, "condition");
    std::string z = "latent_init";
    for (int64_t step = 0; step < flowSteps; ++step) {
        const std::string tag = "s" + std::to_string(step);
        const std::string h = b.unary("silu", b.binary("add", b.linear(z, 32, flowWidth, tag + "_in"), condition, {1, flowWidth}, tag + "_sum"),
                                      {1, flowWidth}, tag + "_act");
        const std::string delta = b.binary("mul", b.linear(h, flowWidth, 32, tag + "_out"), b.p.scalar(1.0 / flowSteps), {1, 32}, tag + "_delta");
        z = b.binary("add", z, delta, {1, 32}, step + 1 == flowSteps ? "latent_final" : tag + "_z");
    }
    b.p.write(bundle, {"latent_final"});
}

void writeMimiDecoder(const fs::path& bundle, int64_t& parameters) {
    Builder b{{}, 300, parameters};
    b.p.input("latent", fp32({1, 32})).input("conv0_prev", fp32({1, mimiWidth}));
    const std::string h = b.unary("silu", b.linear("latent", 32, mimiWidth, "up"), {1, mimiWidth}, "act");
    const std::string mixed = b.binary("add", h, b.binary("mul", "conv0_prev", b.p.scalar(0.5), {1, mimiWidth}, "carried"), {1, mimiWidth}, "var_12");
    b.reshape(b.linear(mixed, mimiWidth, 1920, "samples"), {1, 1, 1920}, "audio");
    b.p.write(bundle, {"audio", "var_12"});
}

struct Pack {
    fs::path root;
    int64_t parameters = 0;
};

// The two placements' bundles of published size in one language pack, written once.
const Pack& pack() {
    static const Pack made = [] {
        Pack out{fs::canonical("/proc/self/exe").parent_path() / "bench-models" / "pocket-tts-full-size"};
        const fs::path language = out.root / "Models" / "pocket-tts" / "v2.1" / "english";
        const fs::path done = language / "parameters.txt";
        if (!fs::exists(done)) {
            fs::remove_all(language);
            PocketTtsTestBundles::writeConstants(language, {.eosPosition = 10000, .voicePositions = 8});
            PocketTtsTestBundles::writeCondPrefill(language / Names::condPrefillFile, false);
            PocketTtsTestBundles::writeCondPrefill(language / Names::condPrefillAneFile, true);
            int64_t ignored = 0;
            writeFlowlmStep(language / Names::flowlmStepFile, false, out.parameters);
            writeFlowlmStep(language / Names::flowlmStepAneFile, true, ignored);
            writeFlowDecoder(language / Names::flowDecoderFusedFile, out.parameters);
            writeMimiDecoder(language / Names::mimiDecoderFile, out.parameters);
            std::ofstream(done) << out.parameters;
        }
        std::ifstream(done) >> out.parameters;
        return out;
    }();
    return made;
}

std::shared_ptr<PocketTtsModelStore> store(PocketTtsModelPlacement placement) {
    auto made = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, pack().root, PocketTtsPrecision::fp16, placement);
    made->loadIfNeeded();
    return made;
}

// Multiply-adds of one frame's predictions, from the stand-ins' shapes: the step's products
// (attention over the whole cache, as the mask leaves its length to the data), the flow
// decoder's and the Mimi decoder's.
constexpr int64_t stepMacs = 32 * width + layers * (4 * width * width + 2 * width * feedForward + 2 * positions * width);
constexpr int64_t flowMacs = width * flowWidth + flowSteps * 2 * 32 * flowWidth;
constexpr int64_t mimiMacs = 32 * mimiWidth + mimiWidth * 1920;

// Time in each model's bare predictions.
struct BareTimes {
    Clock::duration step{}, flow{}, mimi{};
};

// The bare predictions of one chunk: the text prefill, then per frame the transformer step on
// the cache it returned, the flow decoder and the Mimi decoder on fixed inputs.
int bareChunk(PocketTtsModelStore& models, int frames, BareTimes& times) {
    const auto constants = models.constants();
    const auto keys = models.flowLMStepLayerKeys();
    auto cache = Synthesizer::kvCacheStateFromSnapshot(*models.voiceData("alba").cacheSnapshot, layers, keys.vCacheKeys.has_value());
    const auto ids = constants.tokenizer->encode(text);
    std::vector<float> rows(ids.size() * width, 0.01f);
    Synthesizer::runCondPrefill(rows, static_cast<int>(ids.size()), cache, *models.condPrefill(), *models.condPrefillStepLayerKeys());
    const auto sequence = Synthesizer::createSequenceFromLatent(constants.bosEmbedding);
    const auto bos = Synthesizer::createBosEmbedding(constants.bosEmbedding);
    const auto flow = models.flowDecoder();
    const auto mimi = models.mimiDecoder();
    const auto hidden = coreml::MLMultiArray::make({1, width}, coreml::MLMultiArrayDataType::float32);
    const auto latent = coreml::MLMultiArray::make({1, 32}, coreml::MLMultiArrayDataType::float32);
    const auto carried = coreml::MLMultiArray::make({1, mimiWidth}, coreml::MLMultiArrayDataType::float32);
    const coreml::MLDictionaryFeatureProvider flowInput({{"transformer_out", coreml::MLFeatureValue::multiArray(hidden)},
                                                         {"latent_init", coreml::MLFeatureValue::multiArray(latent)}});
    const coreml::MLDictionaryFeatureProvider mimiInput({{"latent", coreml::MLFeatureValue::multiArray(latent)},
                                                         {"conv0_prev", coreml::MLFeatureValue::multiArray(carried)}});
    const auto step = models.flowlmStep();
    for (int frame = 0; frame < frames; ++frame) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(Synthesizer::runFlowLMStep(sequence, bos, cache, *step, keys));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(flow->prediction(flowInput));
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(mimi->prediction(mimiInput));
        const auto t3 = Clock::now();
        times.step += t1 - t0;
        times.flow += t2 - t1;
        times.mimi += t3 - t2;
    }
    return frames;
}

// The frames of one streamed run of the text.
int streamedFrames(const std::shared_ptr<PocketTtsModelStore>& models) {
    int frames = 0;
    auto stream = Synthesizer::withModelStore(models, [&] {
        return Synthesizer::synthesizeStreaming(text, std::string("alba"), 0.7f, 1, 50, PocketTtsLanguage::english);
    });
    while (stream.next()) ++frames;
    return frames;
}

void runPlacement(benchmark::State& state, PocketTtsModelPlacement placement) {
    const auto models = store(placement);
    // One untimed round first: the models' first predictions prepare their kernels.
    BareTimes untimed;
    bareChunk(*models, streamedFrames(models), untimed);
    Clock::duration inLoop{}, inBare{};
    BareTimes bareTimes;
    double frames = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int streamed = streamedFrames(models);
        const auto t1 = Clock::now();
        bareChunk(*models, streamed, bareTimes);
        const auto t2 = Clock::now();
        inLoop += t1 - t0;
        inBare += t2 - t1;
        frames += streamed;
    }
    const auto perFrame = [&](Clock::duration d) { return 1000 * std::chrono::duration<double>(d).count() / frames; };
    const double loop = std::chrono::duration<double>(inLoop).count(), bare = std::chrono::duration<double>(inBare).count();
    const double audioSeconds = frames * 0.08;
    state.counters["parameters_M"] = static_cast<double>(pack().parameters) / 1e6;
    state.counters["real_time_factor"] = loop / audioSeconds;
    state.counters["loop_ms_per_frame"] = perFrame(inLoop);
    // The bare predictions' time as a share of the loop's (1 would be a free loop; target ≥ 0.9).
    state.counters["bare_vs_loop"] = bare / loop;
    // Where a frame goes: each model's bare prediction.
    state.counters["step_ms"] = perFrame(bareTimes.step);
    state.counters["flow_ms"] = perFrame(bareTimes.flow);
    state.counters["mimi_ms"] = perFrame(bareTimes.mimi);
    // The three models' GFLOPS against oneDNN's raw matmul on the largest layer (the
    // feed-forward's 1024 → 4096 for one row, a matrix-vector product bound by memory).
    const double modelSeconds = std::chrono::duration<double>(bareTimes.step + bareTimes.flow + bareTimes.mimi).count();
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = benchsupport::rawMatmulGflops(1, width, feedForward);
    const double gflops = 2.0 * static_cast<double>(stepMacs + flowMacs + mimiMacs) * frames / modelSeconds * 1e-9;
    state.counters["model_GFLOPS"] = gflops;
    state.counters["raw_matmul_GFLOPS"] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
}

void BM_GpuFrameLoop(benchmark::State& state) { runPlacement(state, PocketTtsModelPlacement::gpu); }
void BM_AneFrameLoop(benchmark::State& state) { runPlacement(state, PocketTtsModelPlacement::ane); }

}  // namespace

BENCHMARK(BM_GpuFrameLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_AneFrameLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
