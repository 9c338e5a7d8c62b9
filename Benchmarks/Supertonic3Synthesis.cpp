// Supertonic3 synthesis with stand-in models of the published geometry (144 latent channels,
// 128 text positions, 3072 samples per latent frame at 44.1 kHz): a vector estimator of about
// 25 M random weights (eight convolution and feed-forward blocks of width 512 with attention over
// the text embedding), stored in fp16 and, for the bucketed form, palettized to 4 bits, and an
// upsampling vocoder to 44.1 kHz; written into the build folder on first use. Prints the real-time
// factor with the fp16 any-length and the int4 bucketed estimator, and the chunk loop's time
// against the bare predictions of the same models on the same inputs in the same run, and the
// estimator's and the vocoder's GFLOPS against oneDNN's raw kernel on each one's largest layer.
// Runs itself at 1 and at 8 threads.
#include "ProgramFlops.hpp"
#include "ThreadCountMain.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/Supertonic3TestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include "RecordedOpTimes.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

using namespace vocalith;
using testsupport::Supertonic3TestBundles;
using testsupport::ToyProgram;
using testsupport::fp32;
namespace fs = std::filesystem;

namespace {

constexpr int64_t channels = 144, positions = 128, textWidth = 256, width = 512, feedForward = 2048, blocks = 8;

// Builds a program with seeded random weights in fp16, or palettized to 4 bits, counting them.
struct Builder {
    ToyProgram p;
    bool palettized;
    uint32_t seed;
    int64_t parameters = 0;

    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        parameters += count;
        const std::vector<float> values = testsupport::randomValues(static_cast<size_t>(count), scale, seed++);
        if (!palettized) return p.halfWeight(name, std::move(shape), values);
        // Sixteen levels spread over the weights' range; keys packed two to a byte.
        std::vector<uint8_t> keys(static_cast<size_t>((count + 1) / 2), 0);
        for (int64_t i = 0; i < count; ++i) {
            const auto key = static_cast<uint8_t>(std::clamp(std::lround((values[static_cast<size_t>(i)] / scale + 1.0f) * 7.5f), 0L, 15L));
            keys[static_cast<size_t>(i / 2)] |= static_cast<uint8_t>(key << (4 * (i % 2)));
        }
        p.uint8Blob(name + "_keys", keys);
        std::string lut = "[";
        for (int k = 0; k < 16; ++k) lut += (k ? ", " : "") + std::to_string(scale * (static_cast<float>(k) / 7.5f - 1.0f));
        std::string dims;
        for (size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
        return p.op(fp32(shape), name, "constexpr_lut_to_dense",
                    {{"indices", p.builder().literal({"uint8", {static_cast<int64_t>(keys.size())}}, mlbundle::ProgramBuilder::blobPlaceholder(name + "_keys"))},
                     {"lut", p.builder().literal(fp32({16}), lut + "]")},
                     {"shape", p.builder().literal({"uint32", {static_cast<int64_t>(shape.size())}}, "[" + dims + "]")}});
    }
    std::string conv(const std::string& x, int64_t in, int64_t out, int64_t kernel, int64_t length, const std::string& name) {
        const std::string w = weight(name + "_w", {out, in, kernel}, 1.0f / std::sqrt(static_cast<float>(in * kernel)));
        return p.op(fp32({1, out, length}), name, "conv", {{"x", x}, {"weight", w}, {"strides", p.ints({1})}, {"pad_type", p.text("same")},
                                                          {"dilations", p.ints({1})}, {"groups", p.integer(1)}});
    }
    std::string upsample(const std::string& x, int64_t in, int64_t out, int64_t stride, const std::string& name) {
        const std::string w = weight(name + "_w", {in, out, 2 * stride}, 1.0f / std::sqrt(static_cast<float>(in * 2)));
        return p.op(fp32({1, out, -1}), name, "conv_transpose", {{"x", x}, {"weight", w}, {"strides", p.ints({stride})},
                                                                {"pad_type", p.text("same")}, {"dilations", p.ints({1})}, {"groups", p.integer(1)}});
    }
    std::string linear(const std::string& x, int64_t in, int64_t out, std::vector<int64_t> shape, const std::string& name) {
        const std::string w = weight(name + "_w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        return p.op(fp32(std::move(shape)), name, "linear", {{"x", x}, {"weight", w}});
    }
    std::string op(const char* type, const std::string& x, const std::string& y, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, type, {{"x", x}, {"y", y}});
    }
    std::string unary(const char* type, const std::string& x, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, type, {{"x", x}});
    }
    void latentInput(const std::string& name, int64_t rows, int64_t length) {
        p.input(name, fp32({1, rows, length}));
        if (length < 0) {
            p.describeInput({.name = name, .shape = {1, rows, 1}, .shapeRange = {{1, 1}, {rows, rows}, {1, -1}}});
        }
    }
};

// noisy + mask × (a network of the noise conditioned on the text embedding) / total_step.
int64_t writeEstimator(const fs::path& bundle, std::optional<int> bucket) {
    const int64_t length = bucket ? *bucket : -1;
    Builder b{{}, bucket.has_value(), 1};
    b.latentInput("noisy_latent", channels, length);
    b.p.input("text_emb", fp32({1, positions, textWidth}));
    b.p.input("style_ttl", fp32({1, 50, 256}));
    b.latentInput("latent_mask", 1, length);
    b.p.input("text_mask", fp32({1, 1, positions}));
    b.p.input("current_step", fp32({1})).input("total_step", fp32({1}));
    const std::string keys = b.linear("text_emb", textWidth, width, {1, positions, width}, "keys");
    const std::string values = b.linear("text_emb", textWidth, width, {1, positions, width}, "values");
    std::string h = b.conv("noisy_latent", channels, width, 1, length, "in");
    for (int64_t i = 0; i < blocks; ++i) {
        const std::string n = "block" + std::to_string(i);
        const std::string mixed = b.unary("silu", b.conv(h, width, width, 3, length, n + "_conv"), {1, width, length}, n + "_conv_act");
        h = b.op("add", h, mixed, {1, width, length}, n + "_mixed");
        const std::string rows = b.p.op(fp32({1, length, width}), n + "_rows", "transpose", {{"x", h}, {"perm", b.p.ints({0, 2, 1})}});
        const std::string scores = b.p.op(fp32({1, length, positions}), n + "_scores", "matmul",
                                          {{"x", b.linear(rows, width, width, {1, length, width}, n + "_query")}, {"y", keys}, {"transpose_y", b.p.boolean(true)}});
        const std::string weights = b.p.op(fp32({1, length, positions}), n + "_weights", "softmax",
                                           {{"x", b.op("mul", scores, b.p.scalar(1.0 / std::sqrt(static_cast<double>(width))), {1, length, positions}, n + "_scaled")},
                                            {"axis", b.p.integer(-1)}});
        const std::string attended = b.p.op(fp32({1, length, width}), n + "_attended", "matmul", {{"x", weights}, {"y", values}});
        const std::string up = b.unary("gelu", b.linear(b.op("add", rows, attended, {1, length, width}, n + "_ctx"), width, feedForward, {1, length, feedForward}, n + "_up"),
                                       {1, length, feedForward}, n + "_up_act");
        const std::string down = b.linear(up, feedForward, width, {1, length, width}, n + "_down");
        h = b.p.op(fp32({1, width, length}), n, "transpose", {{"x", b.op("add", rows, down, {1, length, width}, n + "_sum")}, {"perm", b.p.ints({0, 2, 1})}});
    }
    const std::string velocity = b.conv(h, width, channels, 1, length, "out");
    const std::string step = b.op("real_div", b.op("mul", velocity, "latent_mask", {1, channels, length}, "masked_velocity"), "total_step", {1, channels, length}, "step");
    b.op("add", "noisy_latent", step, {1, channels, length}, "denoised_latent");
    b.p.write(bundle, {"denoised_latent"});
    return b.parameters;
}

// The vocoder's transposed convolutions after its 256-channel input layer: output channels and stride.
constexpr std::array<std::pair<int64_t, int64_t>, 4> vocoderUpsamples{{{128, 8}, {64, 8}, {32, 6}, {16, 8}}};
constexpr int64_t vocoderWidth = 256, vocoderPostWidth = 7;

// The vocoder's multiply-adds per latent frame: its lengths grow layer by layer, which a count
// from its program (one open length) cannot follow.
double vocoderMacsPerFrame() {
    double macs = channels * vocoderWidth, rate = 1;
    int64_t in = vocoderWidth;
    for (const auto& [out, stride] : vocoderUpsamples) {
        macs += static_cast<double>(in * out * 2 * stride) * rate;
        rate *= static_cast<double>(stride);
        in = out;
    }
    return macs + static_cast<double>(in * vocoderPostWidth) * rate;
}

// 144 channels at one frame per 3072 samples up to 44.1 kHz through four transposed convolutions.
int64_t writeVocoder(const fs::path& bundle) {
    Builder b{{}, false, 500};
    b.latentInput("latent", channels, -1);
    std::string h = b.conv("latent", channels, vocoderWidth, 1, -1, "in");
    int64_t in = vocoderWidth;
    for (const auto& [out, stride] : vocoderUpsamples) {
        const std::string n = "up" + std::to_string(stride) + "_" + std::to_string(out);
        h = b.p.op(fp32({1, out, -1}), n + "_act", "leaky_relu", {{"x", b.upsample(h, in, out, stride, n)}, {"alpha", b.p.scalar(0.1)}});
        in = out;
    }
    const std::string wave = b.unary("tanh", b.conv(h, in, 1, vocoderPostWidth, -1, "post"), {1, 1, -1}, "wave");
    b.p.op(fp32({1, -1}), "wav", "reshape", {{"x", wave}, {"shape", b.p.ints({1, -1})}});
    b.p.write(bundle, {"wav"});
    return b.parameters;
}

// A text encoder of two layers over the gathered characters.
void writeTextEncoder(const fs::path& bundle) {
    Builder b{{}, false, 900};
    b.p.input("text_ids", testsupport::int32({1, positions}));
    b.p.input("text_mask", fp32({1, 1, positions}));
    b.p.input("style_ttl", fp32({1, 50, 256}));
    const std::string table = b.weight("table", {256, textWidth}, 0.5f);
    std::string h = b.p.op(fp32({1, positions, textWidth}), "embedded", "gather", {{"x", table}, {"indices", "text_ids"}, {"axis", b.p.integer(0)}});
    for (int i = 0; i < 2; ++i) h = b.unary("tanh", b.linear(h, textWidth, textWidth, {1, positions, textWidth}, "layer" + std::to_string(i)), {1, positions, textWidth}, "act" + std::to_string(i));
    b.p.op(fp32({1, positions, textWidth}), "text_emb", "identity", {{"x", h}});
    b.p.write(bundle, {"text_emb"});
}

struct Published {
    fs::path root;
    int64_t estimatorParameters = 0;
    int64_t vocoderParameters = 0;
};

const Published& published() {
    static const Published made = [] {
        Published out{fs::canonical("/proc/self/exe").parent_path() / "bench-models" / "supertonic3"};
        const fs::path folder = out.root / "supertonic-3";
        const fs::path done = folder / "parameters.txt";
        if (!fs::exists(done)) {
            fs::remove_all(folder);
            // The test repository gives the small models, the configuration, the indexer and
            // the voices; the estimators and the vocoder are then replaced by full-size ones.
            Supertonic3TestBundles::writeRepository(folder);
            for (const char* bundle : {"TextEncoder.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc"}) fs::remove_all(folder / bundle);
            writeTextEncoder(folder / "TextEncoder.mlmodelc");
            out.estimatorParameters = writeEstimator(folder / "VectorEstimator.mlmodelc", std::nullopt);
            for (const int bucket : {128, 256, 512}) {
                const fs::path bundle = folder / "VectorEstimatorVariants" / ("VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc");
                fs::remove_all(bundle);
                writeEstimator(bundle, bucket);
            }
            out.vocoderParameters = writeVocoder(folder / "Vocoder.mlmodelc");
            std::ofstream(done) << out.estimatorParameters << ' ' << out.vocoderParameters;
        }
        std::ifstream(done) >> out.estimatorParameters >> out.vocoderParameters;
        return out;
    }();
    return made;
}

// Three sentences, one chunk each: about 2.5 s of speech apiece.
const std::string text =
    "The morning train left the station on time today.\n\nA light rain fell over the hills and fields.\n\nWe watched it from the window, warm and dry.";

Supertonic3VoiceStyle voice() {
    return Supertonic3VoiceStyle::load(published().root / "supertonic-3" / "voice_styles" / "F1.json");
}

using Inputs = std::map<std::string, coreml::MLFeatureValue>;

coreml::MLFeatureValue array(std::span<const float> values, const std::vector<int64_t>& shape) {
    return coreml::MLFeatureValue::multiArray(Supertonic3MultiArray::makeFloat32(values, shape));
}

// One chunk's model calls with the inputs the synthesizer gives them, collected once.
struct BareChunk {
    Inputs duration, encoder, estimator, vocoder;
};

BareChunk bareChunk(Supertonic3ModelStore& store, const Supertonic3UnicodeProcessor& processor,
                    const std::string& chunk, const Supertonic3VoiceStyle& style, float speed) {
    const auto encoded = processor.encode({chunk}, {"en"});
    std::vector<int32_t> ids(encoded.ids.front().begin(), encoded.ids.front().end());
    BareChunk bare;
    const auto idArray = coreml::MLFeatureValue::multiArray(Supertonic3MultiArray::makeInt32(ids, {1, positions}));
    const auto mask = array(encoded.mask.front().front(), {1, 1, positions});
    const auto ttl = array(style.ttlValues, {1, 50, 256});
    bare.duration = {{"text_ids", idArray}, {"text_mask", mask}, {"style_dp", array(style.dpValues, {1, 8, 16})}};
    bare.encoder = {{"text_ids", idArray}, {"text_mask", mask}, {"style_ttl", ttl}};
    const float seconds = Supertonic3MultiArray::extractFloats(*store.durationPredictor()->prediction(coreml::MLDictionaryFeatureProvider(bare.duration))
                                                                     ->featureValue("duration")->multiArrayValue()).front() / speed;
    const auto noise = Supertonic3LatentSampler::sampleNoisyLatent({std::max(seconds, 0.05f)}, 44100, 512, 6, 24);
    const auto estimator = store.vectorEstimator(static_cast<int>(noise.dims.length));
    const int64_t padded = estimator.paddedLength;
    std::vector<float> latent(static_cast<size_t>(channels * padded), 0.0f), latentMask(static_cast<size_t>(padded), 0.0f);
    for (int64_t c = 0; c < channels; ++c) std::copy_n(noise.noisyLatent.begin() + c * noise.dims.length, noise.dims.length, latent.begin() + c * padded);
    std::copy(noise.latentMask.begin(), noise.latentMask.end(), latentMask.begin());
    const float step = 0.0f, total = 8.0f;
    bare.estimator = {{"noisy_latent", array(latent, {1, channels, padded})}, {"text_emb", store.textEncoder()->prediction(coreml::MLDictionaryFeatureProvider(bare.encoder))->featureValue("text_emb").value()},
                      {"style_ttl", ttl}, {"latent_mask", array(latentMask, {1, 1, padded})}, {"text_mask", mask},
                      {"current_step", array({&step, 1}, {1})}, {"total_step", array({&total, 1}, {1})}};
    bare.vocoder = {{"latent", array(noise.noisyLatent, {1, channels, noise.dims.length})}};
    return bare;
}

constexpr int steps = 8;
constexpr float speed = 1.05f;

// Each chunk of the text's model calls.
std::vector<BareChunk> bareChunks(Supertonic3ModelStore& store) {
    const Supertonic3UnicodeProcessor processor = Supertonic3UnicodeProcessor::load(store.unicodeIndexerURL());
    const Supertonic3VoiceStyle style = voice();
    std::vector<BareChunk> bare;
    for (const std::string& chunk : Supertonic3Manager::chunks(text, "en")) bare.push_back(bareChunk(store, processor, chunk, style, speed));
    return bare;
}

// Each iteration synthesizes the three chunks, then runs the same models' bare predictions for
// them (the duration, the text embedding, eight estimator steps, the vocoder).
void BM_Synthesis(benchmark::State& state, Supertonic3VectorEstimator variant) {
    DownloadUtils::setEnforceOffline(true);
    Supertonic3Manager manager(published().root, coreml::MLComputeUnits::cpuOnly, variant);
    manager.initialize();
    Supertonic3ModelStore store(published().root, coreml::MLComputeUnits::cpuOnly, variant);
    store.loadIfNeeded();
    const Supertonic3VoiceStyle style = voice();
    const std::vector<BareChunk> bare = bareChunks(store);
    using Clock = std::chrono::steady_clock;
    Clock::duration inEstimator{}, inVocoder{};
    const auto runBare = [&] {
        for (const BareChunk& chunk : bare) {
            const int length = static_cast<int>(chunk.estimator.at("latent_mask").multiArrayValue()->shape().back());
            benchmark::DoNotOptimize(store.durationPredictor()->prediction(coreml::MLDictionaryFeatureProvider(chunk.duration)));
            benchmark::DoNotOptimize(store.textEncoder()->prediction(coreml::MLDictionaryFeatureProvider(chunk.encoder)));
            const auto& estimator = *store.vectorEstimator(length).model;
            const auto start = Clock::now();
            for (int step = 0; step < steps; ++step) benchmark::DoNotOptimize(estimator.prediction(coreml::MLDictionaryFeatureProvider(chunk.estimator)));
            const auto vocoderStart = Clock::now();
            inEstimator += vocoderStart - start;
            benchmark::DoNotOptimize(store.vocoder()->prediction(coreml::MLDictionaryFeatureProvider(chunk.vocoder)));
            inVocoder += Clock::now() - vocoderStart;
        }
    };
    // One run's estimator work: its products at each chunk's latent length (the one dimension
    // its program leaves open). The vocoder's is counted per latent frame.
    double estimatorFlops = 0, vocoderFlops = 0;
    int64_t longestLatent = 0;
    benchsupport::ProgramFlops largest;
    for (const BareChunk& chunk : bare) {
        const int64_t frames = chunk.vocoder.at("latent").multiArrayValue()->shape().back();
        vocoderFlops += 2.0 * vocoderMacsPerFrame() * static_cast<double>(frames);
        longestLatent = std::max(longestLatent, frames);
        const int64_t length = chunk.estimator.at("latent_mask").multiArrayValue()->shape().back();
        const auto work = benchsupport::programFlops(published().root / "supertonic-3" / "VectorEstimator.mlmodelc", length);
        estimatorFlops += steps * work.total;
        if (work.largest.flops > largest.largest.flops) largest = work;
    }
    // Both roads once first, so that neither pays alone for preparing the kernels of each shape.
    manager.synthesize(text, "en", style, steps, speed, 0.0f);
    runBare();
    inEstimator = inVocoder = {};
    Clock::duration inLoop{}, inBare{};
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const Supertonic3Audio audio = manager.synthesize(text, "en", style, steps, speed, 0.0f);
        const auto t1 = Clock::now();
        runBare();
        const auto t2 = Clock::now();
        inLoop += t1 - t0;
        inBare += t2 - t1;
        audioSeconds += audio.duration;
    }
    const double loop = std::chrono::duration<double>(inLoop).count(), bareSeconds = std::chrono::duration<double>(inBare).count();
    state.counters["estimator_params_M"] = static_cast<double>(published().estimatorParameters) / 1e6;
    state.counters["vocoder_params_M"] = static_cast<double>(published().vocoderParameters) / 1e6;
    state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
    // Compute time over audio time: below 1 is faster than real time.
    state.counters["real_time_factor"] = loop / audioSeconds;
    state.counters["loop_ms"] = 1000 * loop / static_cast<double>(state.iterations());
    state.counters["bare_ms"] = 1000 * bareSeconds / static_cast<double>(state.iterations());
    // The bare predictions' time as a share of the loop's (1 would be free; the target is 0.95).
    state.counters["bare_over_loop"] = bareSeconds / loop;
    // The estimator's GFLOPS against oneDNN's raw kernel on its largest layer.
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = largest.rawGflops();
    const double gflops = estimatorFlops * static_cast<double>(state.iterations()) / std::chrono::duration<double>(inEstimator).count() * 1e-9;
    state.counters["estimator_GFLOPS"] = gflops;
    state.counters[largest.rawCounter()] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
    // The vocoder's against oneDNN's raw deconvolution on its largest layer, the last upsampling
    // of the longest chunk.
    int64_t lastRate = 1, lastIn = vocoderWidth;
    for (std::size_t i = 0; i + 1 < vocoderUpsamples.size(); ++i) lastRate *= vocoderUpsamples[i].second, lastIn = vocoderUpsamples[i].first;
    const auto [lastOut, lastStride] = vocoderUpsamples.back();
    const double vocoderRaw = benchsupport::rawTransposedConvolutionGflops(lastIn, lastOut, 2 * lastStride, lastStride, longestLatent * lastRate);
    const double vocoderGflops = vocoderFlops * static_cast<double>(state.iterations()) / std::chrono::duration<double>(inVocoder).count() * 1e-9;
    state.counters["vocoder_GFLOPS"] = vocoderGflops;
    state.counters["vocoder_raw_deconv_GFLOPS"] = vocoderRaw;
    state.counters["vocoder_fraction_of_raw"] = vocoderGflops / vocoderRaw;
}

// Where one estimator prediction's time goes: milliseconds per prediction of each op, each op
// of a block summed over the blocks, and the calling thread's wait at the end of the team's jobs
// (part of each op's time, printed apart), with the number of jobs, in all and per op. The
// three chunks in turn.
void BM_EstimatorOpTimes(benchmark::State& state, Supertonic3VectorEstimator variant) {
    DownloadUtils::setEnforceOffline(true);
    Supertonic3ModelStore store(published().root, coreml::MLComputeUnits::cpuOnly, variant);
    store.loadIfNeeded();
    const std::vector<BareChunk> bare = bareChunks(store);
    const auto predictAll = [&] {
        for (const BareChunk& chunk : bare) {
            const int length = static_cast<int>(chunk.estimator.at("latent_mask").multiArrayValue()->shape().back());
            benchmark::DoNotOptimize(store.vectorEstimator(length).model->prediction(coreml::MLDictionaryFeatureProvider(chunk.estimator)));
        }
    };
    predictAll();
    coreml::OpTimes times;
    const int64_t passes = benchsupport::recordOpTimes(state, times, predictAll);
    const int64_t predictions = passes * static_cast<int64_t>(bare.size());
    benchsupport::reportTypes(state, times, predictions);
    benchsupport::reportTeam(state, times, predictions);
    // "block3_query" is op "query" of block 3.
    benchsupport::reportOps(state, times, predictions, [](const coreml::OpTimes::Op& op) { return benchsupport::withoutUnit(op.name, "block"); });
}

}  // namespace

BENCHMARK_CAPTURE(BM_EstimatorOpTimes, fp16_any_length, Supertonic3VectorEstimator::fp16Dynamic())->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_EstimatorOpTimes, int4_bucketed, Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Synthesis, fp16_any_length, Supertonic3VectorEstimator::fp16Dynamic())->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Synthesis, int4_bucketed, Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
