// The two streaming diarizers end to end on models of the published size with random weights
// (Sortformer: 17-layer conformer at width 512 and 18-layer transformer at width 192, fast
// preset; LS-EEND: width 256, one 100 ms frame per call), written by our bundle writer into the
// build folder on first run and reused later: 60 s of audio pushed in 0.1 s pieces, processing
// after each and finalizing at the end, as a real-time factor, against the bare predictions of
// the same chunks measured in the same run. The ratio's excess over 1 is the diarizer's own work
// (features, queues, memories, timeline). The bare predictions' GFLOPS are set against oneDNN's
// raw kernel on the model's largest layer. Runs itself at 1 and at 8 threads.
// `BM_…WholeHour`: one hour at 16 kHz given whole to `processComplete` on the test-sized models
// (their weights are small, so what grows is the diarizer's own buffers): the resident peak above
// the caller's audio, against the audio's own size.
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"

#include "Support/DiarizerTestBundles.hpp"
#include "Support/ToyProgram.hpp"

#include "ProgramFlops.hpp"
#include "ThreadCountMain.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vocalith;
using testsupport::StreamingDiarizerTestBundles;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double audioSeconds = 60.0;
constexpr double pieceSeconds = 0.1;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Noise at the model's own rate: every frame holds signal, so no work is skipped as silence.
std::vector<float> noise(int64_t sampleRate) {
    return testsupport::randomValues(static_cast<size_t>(audioSeconds * static_cast<double>(sampleRate)), 0.3f, 17);
}

// Streams the audio through the diarizer in 0.1 s pieces and finalizes; the seconds it took.
double streamedSeconds(Diarizer& diarizer, const std::vector<float>& audio) {
    const auto piece = static_cast<size_t>(pieceSeconds * static_cast<double>(*diarizer.targetSampleRate()));
    const auto start = Clock::now();
    testsupport::streamInPieces(diarizer, audio, piece);
    return secondsSince(start);
}

// `work`: one bare prediction's, for the models' GFLOPS against oneDNN's raw kernel on their
// largest layer.
void report(benchmark::State& state, double diarizerSeconds, double bareSeconds, int64_t chunks, const benchsupport::ProgramFlops& work) {
    const auto runs = static_cast<double>(state.iterations());
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = work.rawGflops();
    const double gflops = work.total * static_cast<double>(chunks) * runs / bareSeconds * 1e-9;
    state.counters["model_GFLOPS"] = gflops;
    state.counters[work.rawCounter()] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["real_time_factor"] = diarizerSeconds / runs / audioSeconds;
    state.counters["bare_real_time_factor"] = bareSeconds / runs / audioSeconds;
    state.counters["diarizer_vs_bare"] = diarizerSeconds / bareSeconds;
    state.counters["chunks"] = static_cast<double>(chunks);
}

// --- Sortformer -------------------------------------------------------------------------------

struct Sortformer {
    SortformerConfig config = SortformerConfig::fastV2_1();
    fs::path bundle = benchsupport::bundleOnce("SortformerFullSize.mlmodelc",
                                 [this](const fs::path& path) { StreamingDiarizerTestBundles::writeFullSizeSortformer(path, config); });
    SortformerModels models = SortformerModels::load(config, bundle);
    std::vector<float> audio = noise(config.sampleRate);
};

// The model alone over `chunks` chunks of the whole-recording chunker (the features streaming
// computes for the same audio), memories full, inputs written before each timed prediction.
double bareSortformerSeconds(const Sortformer& bench, int64_t chunks) {
    const auto& c = bench.config;
    SortformerFeatureLoader loader(c, bench.audio);
    std::vector<SortformerFeatureLoader::Chunk> features;
    while (auto chunk = loader.next()) features.push_back(std::move(*chunk));
    const auto array = [](std::vector<int64_t> shape, coreml::MLMultiArrayDataType type) { return coreml::MLMultiArray::make(std::move(shape), type); };
    const auto f32 = coreml::MLMultiArrayDataType::float32, i32 = coreml::MLMultiArrayDataType::int32;
    const auto chunk = array({1, c.chunkMelFrames(), c.melFeatures}, f32), chunkLength = array({1}, i32);
    const auto cache = array({1, c.spkcacheLen, c.preEncoderDims}, f32), cacheLength = array({1}, i32);
    const auto fifo = array({1, c.fifoLen, c.preEncoderDims}, f32), fifoLength = array({1}, i32);
    cache->copyFromFloats(testsupport::randomValues(static_cast<size_t>(cache->count()), 1.0f, 3).data());
    fifo->copyFromFloats(testsupport::randomValues(static_cast<size_t>(fifo->count()), 1.0f, 4).data());
    cacheLength->data<int32_t>()[0] = static_cast<int32_t>(c.spkcacheLen);
    fifoLength->data<int32_t>()[0] = static_cast<int32_t>(c.fifoLen);
    const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, coreml::MLFeatureValue>{
        {"chunk", coreml::MLFeatureValue::multiArray(chunk)},
        {"chunk_lengths", coreml::MLFeatureValue::multiArray(chunkLength)},
        {"spkcache", coreml::MLFeatureValue::multiArray(cache)},
        {"spkcache_lengths", coreml::MLFeatureValue::multiArray(cacheLength)},
        {"fifo", coreml::MLFeatureValue::multiArray(fifo)},
        {"fifo_lengths", coreml::MLFeatureValue::multiArray(fifoLength)}});
    double seconds = 0;
    for (int64_t i = 0; i < chunks; ++i) {
        const auto& next = features[static_cast<size_t>(i) % features.size()];
        std::vector<float> padded(static_cast<size_t>(chunk->count()), 0.0f);
        std::copy_n(next.chunkFeatures.begin(), std::min(next.chunkFeatures.size(), padded.size()), padded.begin());
        chunk->copyFromFloats(padded.data());
        chunkLength->data<int32_t>()[0] = static_cast<int32_t>(next.chunkLength);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(bench.models.mainModel()->prediction(inputs));
        seconds += secondsSince(start);
    }
    return seconds;
}

void BM_SortformerStreaming(benchmark::State& state) {
    static Sortformer bench;
    SortformerDiarizer diarizer(bench.config);
    diarizer.initialize(bench.models);
    double diarizerSeconds = 0, bareSeconds = 0;
    int64_t chunks = 0;
    for (auto _ : state) {
        diarizer.reset();
        diarizerSeconds += streamedSeconds(diarizer, bench.audio);
        // One model step per chunk of finalized frames.
        chunks = (diarizer.numFramesProcessed() + bench.config.chunkLen - 1) / bench.config.chunkLen;
        bareSeconds += bareSortformerSeconds(bench, chunks);
    }
    static const auto work = benchsupport::programFlops(bench.bundle);
    report(state, diarizerSeconds, bareSeconds, chunks, work);
}

// --- LS-EEND ----------------------------------------------------------------------------------

struct LSEEND {
    fs::path bundle = benchsupport::bundleOnce("LSEENDFullSize.mlmodelc", StreamingDiarizerTestBundles::writeFullSizeLSEEND);
    std::shared_ptr<LSEENDModel> model = std::make_shared<LSEENDModel>(bundle, coreml::MLComputeUnits::cpuOnly);
    std::shared_ptr<coreml::MLModel> bare = coreml::MLModel::load(bundle);
    std::vector<float> audio = noise(model->metadata().sampleRate);
};

// The model alone over the chunks the front end cuts from the same audio (drained as
// finalizing does), the recurrent state advancing as in the diarizer; the chunk count.
int64_t bareLSEENDChunks(const LSEEND& bench, double& seconds) {
    LSEENDFeatureProvider session(bench.model->metadata());
    session.enqueueAudio(bench.audio, std::nullopt, true);
    session.drainRightContextWithSilence(true);
    int64_t chunks = 0;
    while (LSEENDInput* input = session.emitNextChunk()) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(bench.bare->prediction(*input, input->predictionOptions()));
        seconds += secondsSince(start);
        input->commitState();
        session.consumeChunk();
        ++chunks;
    }
    return chunks;
}

void BM_LSEENDStreaming(benchmark::State& state) {
    static LSEEND bench;
    LSEENDDiarizer diarizer(bench.model);
    double diarizerSeconds = 0, bareSeconds = 0;
    int64_t chunks = 0;
    for (auto _ : state) {
        diarizer.reset();
        diarizerSeconds += streamedSeconds(diarizer, bench.audio);
        chunks = bareLSEENDChunks(bench, bareSeconds);
    }
    static const auto work = benchsupport::programFlops(bench.bundle);
    report(state, diarizerSeconds, bareSeconds, chunks, work);
}

// --- One hour given whole ------------------------------------------------------------------

// The resident peak while `run` runs above the resident size just before, in MB; the kernel's
// peak is reset first, so nothing earlier in the process counts.
double residentGrowthMegabytes(const std::function<void()>& run) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = benchsupport::residentGigabytes("VmRSS");
    run();
    return (benchsupport::residentGigabytes("VmHWM") - before) * 1e3;
}

void reportWholeHour(benchmark::State& state, const std::vector<float>& audio, double growthMegabytes) {
    const double audioMegabytes = static_cast<double>(audio.size() * sizeof(float)) / 1e6;
    state.counters["audio_MB"] = audioMegabytes;
    state.counters["peak_growth_MB"] = growthMegabytes;
    state.counters["growth_over_audio"] = growthMegabytes / audioMegabytes;
}

void wholeHour(benchmark::State& state, Diarizer& diarizer) {
    const std::vector<float> audio = testsupport::randomValues(3600 * 16000, 0.3f, 29);
    double growth = 0;
    for (auto _ : state) {
        growth = std::max(growth, residentGrowthMegabytes([&] { benchmark::DoNotOptimize(diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {})); }));
    }
    reportWholeHour(state, audio, growth);
}

void BM_SortformerWholeHour(benchmark::State& state) {
    const fs::path bundle = benchsupport::bundleOnce("SortformerTestSize.mlmodelc", [](const fs::path& path) {
        StreamingDiarizerTestBundles::writeSortformer(path, SortformerConfig::defaultConfig());
    });
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig());
    diarizer.initialize(SortformerModels::load(SortformerConfig::defaultConfig(), bundle));
    wholeHour(state, diarizer);
}

void BM_LSEENDWholeHour(benchmark::State& state) {
    const fs::path bundle = benchsupport::bundleOnce("LSEENDTestSize.mlmodelc", [](const fs::path& path) {
        StreamingDiarizerTestBundles::writeLSEEND(path);
    });
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(bundle, coreml::MLComputeUnits::cpuOnly));
    wholeHour(state, diarizer);
}

}  // namespace

BENCHMARK(BM_SortformerStreaming)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_LSEENDStreaming)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_SortformerWholeHour)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_LSEENDWholeHour)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
