// PocketTTS's frame loop on models of the published shape (PocketTtsStandIns.hpp). For the
// separate-cache (gpu) and split-cache (ane) placements it reports the real-time factor of the
// frame loop and the loop's time against the bare predictions of the same models on the same
// number of frames, measured back to back in the same run (target ≥ 0.9: the loop's own work is
// the difference), each model's share of a frame, and the models' GFLOPS against oneDNN's raw
// matmul on their largest layer. Without VOCALITH_THREADS it runs itself at 1 and at 8 threads.
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"

#include "PocketTtsStandIns.hpp"
#include "RawKernels.hpp"
#include "ThreadCountMain.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>

using namespace benchsupport::pockettts;

namespace {

using Clock = std::chrono::steady_clock;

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

// One copy of every layer's cache, in ms: what a step that returned its caches in fresh arrays
// paid per copy (the runtime now writes them in place).
double cacheCopyMs(PocketTtsModelStore& models) {
    const auto keys = models.flowLMStepLayerKeys();
    const auto cache = Synthesizer::kvCacheStateFromSnapshot(*models.voiceData("alba").cacheSnapshot, layers, keys.vCacheKeys.has_value());
    constexpr int repeats = 10;
    benchmark::DoNotOptimize(Synthesizer::cloneKVCacheState(cache));
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) benchmark::DoNotOptimize(Synthesizer::cloneKVCacheState(cache));
    return 1000 * std::chrono::duration<double>(Clock::now() - start).count() / repeats;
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
    state.counters["cache_copy_ms"] = cacheCopyMs(*models);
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
