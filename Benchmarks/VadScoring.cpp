// Voice activity scoring on one core with a model of the published geometry and random weights:
// seconds of audio scored per second, and the detector's own cost per chunk (buffer filling,
// output lookup, state copies) against the bare model prediction measured in the same run.
#include "Vocalith/VAD/VadManager.hpp"

#include "Support/VadTestBundles.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <random>

using namespace vocalith;
using testsupport::VadTestBundles;
namespace fs = std::filesystem;

namespace {

// The bundle lives in the build folder, beside this program, and is written once.
std::shared_ptr<coreml::MLModel> fullSizeModel() {
    static const std::shared_ptr<coreml::MLModel> model = [] {
        const fs::path bundle = fs::canonical("/proc/self/exe").parent_path() / "bench-models" / "vad-full-size.mlmodelc";
        if (!fs::exists(bundle)) {
            fs::create_directories(bundle.parent_path());
            VadTestBundles::writeFullSize(bundle);
        }
        return coreml::MLModel::load(bundle);
    }();
    return model;
}

std::vector<float> noise(size_t count) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (float& sample : samples) sample = normal(random);
    return samples;
}

std::shared_ptr<coreml::MLMultiArray> filledArray(std::vector<int64_t> shape) {
    auto made = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    const auto values = noise(static_cast<size_t>(made->count()));
    made->copyFromFloats(values.data());
    return made;
}

void BM_ScoreRecording(benchmark::State& state) {
    VadManager detector(VadConfig::defaultConfig(), fullSizeModel());
    const auto samples = noise(60 * 16000);
    for (auto _ : state) benchmark::DoNotOptimize(detector.processAudioSamples(samples).size());
    state.counters["audio_s_per_s"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each iteration times one detector chunk and one bare prediction on fixed inputs back to back,
// so that the machine's changing load falls on both alike.
void BM_ChunkOverhead(benchmark::State& state) {
    const auto model = fullSizeModel();
    VadManager detector(VadConfig::defaultConfig(), model);
    const auto chunk = noise(4096);
    const coreml::MLDictionaryFeatureProvider input({{"audio_input", coreml::MLFeatureValue::multiArray(filledArray({1, 4160}))},
                                                     {"hidden_state", coreml::MLFeatureValue::multiArray(filledArray({1, 128}))},
                                                     {"cell_state", coreml::MLFeatureValue::multiArray(filledArray({1, 128}))}});
    using Clock = std::chrono::steady_clock;
    Clock::duration inDetector{}, inModel{};
    VadState carried = VadState::initial();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        carried = detector.processChunk(chunk, carried).outputState;
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(model->prediction(input));
        const auto t2 = Clock::now();
        inDetector += t1 - t0;
        inModel += t2 - t1;
    }
    const auto perChunk = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    const double chunkMicros = perChunk(inDetector), modelMicros = perChunk(inModel);
    state.counters["chunk_us"] = chunkMicros;
    state.counters["model_us"] = modelMicros;
    state.counters["overhead_us"] = chunkMicros - modelMicros;
    // The detector's own work as a share of the model's time (0 would be free).
    state.counters["overhead_vs_model"] = (chunkMicros - modelMicros) / modelMicros;
}

// Keeps every thread of the process (the runtime's workers start later and inherit it) on the
// first processor this process may use, and BLAS on the calling thread.
void useOneCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        break;
    }
    openblas_set_num_threads(1);
}

}  // namespace

BENCHMARK(BM_ScoreRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkOverhead)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchsupport::runAsEngine(argv);
    useOneCore();
    return benchsupport::runBenchmarks(argc, argv);
}
