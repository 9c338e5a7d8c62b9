// The offline diarization pipeline end to end on 2 minutes of audio, with models of the
// published geometry and random weights (written by our bundle writer into the build folder on
// first run, reused later): the real-time factor, and the run's wall time against the bare
// predictions it asks of the models (the segmentation batches, one filter bank per window, one
// embedding per accepted local speaker, the PLDA batches) run one after another on ready inputs
// in the same run; the stages overlap, so the run should stay within 1.1 times those. The
// clustering's own time is reported too, and the segmentation's and the embedding's GFLOPS
// against oneDNN's raw kernel on each one's largest layer. Without VOCALITH_THREADS it runs itself at 1 and at 8
// threads (one process each: the thread budget is fixed per process). Then where a segmentation
// batch's time goes, by type of op.
//
// The segmentation's reference is oneDNN's own lstm primitive on one of its lstm layers (589
// steps of a 32-window batch, 256 inputs, 128 hidden, both directions), not its largest layer by
// flops: the four lstm layers take over half its time, and that largest layer, the first
// convolution (1 input channel, 251 taps, stride 10), is a shape oneDNN's convolution serves
// badly (about 25 GFLOPS on one thread). OpenBLAS's thread pool is stopped before the reference
// is timed: the clustering's OpenBLAS keeps its idle threads yielding for seconds after start and
// after each use, and oneDNN's OpenMP team, which the engine's short spin puts to sleep between
// parallel regions, then wakes behind them; the lstm's two regions a step ran at a twentieth
// of its speed (about 20 GFLOPS instead of 400 on eight threads), the convolution anywhere from
// 29 to 538.
//
// First, memory: one hour of two voices taking turns through the small test bundles, with a
// clustering threshold near √2 and a single VBx pass, so almost every embedding keeps a cluster
// of its own; the process's peak resident memory is printed against the audio's own size.
// Reconstruction keeps per frame only the clusters active in it, so the peak stays a small
// multiple of the audio's size however many clusters there are (frames × clusters tallies would
// take about 3.4 MB per cluster, some 7 GB here).
#include "ProgramFlops.hpp"
#include "RecordedOpTimes.hpp"
#include "ThreadCountMain.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ProcessSettings.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/DiarizerTestBundles.hpp"
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::OfflineDiarizerTestBundles;
namespace fs = std::filesystem;
namespace names = ModelNames::OfflineDiarizer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double audioSeconds = 120;
constexpr int64_t window = DiarizerTestBundles::chunkSamples;
// Windows per segmentation batch, as the pipeline asks for them.
constexpr int64_t kBatchWindows = 32;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path dataFolder() { return fs::read_symlink("/proc/self/exe").parent_path() / "bench-data" / "OfflineDiarizer"; }

OfflineDiarizerModels fullSizeModels() {
    const fs::path folder = dataFolder();
    fs::create_directories(folder);
    const auto writeOnce = [&](std::string_view name, void (*write)(const fs::path&)) {
        if (!fs::exists(folder / name)) write(folder / name);
    };
    writeOnce(names::segmentationFile, [](const fs::path& bundle) { DiarizerTestBundles::writeFullSizeOfflineSegmentation(bundle, 4.0f); });
    writeOnce(names::fbankFile, DiarizerTestBundles::writeFullSizeFBank);
    writeOnce(names::embeddingFile, DiarizerTestBundles::writeFullSizeOfflineEmbedding);
    writeOnce(names::pldaRhoFile, DiarizerTestBundles::writeFullSizePldaRho);
    const fs::path parameters = folder / names::pldaParameters;
    if (!fs::exists(parameters)) OfflineDiarizerTestBundles::writePldaParameters(parameters, testsupport::randomValues(128, 1.0f, 5));
    return OfflineDiarizerTestBundles::load(folder);
}

// An array of `shape` holding `values` over and over.
coreml::MLMultiArrayPtr filled(std::vector<int64_t> shape, const std::vector<float>& values) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    float* data = array->data<float>();
    for (int64_t i = 0; i < array->count(); ++i) data[i] = values[static_cast<size_t>(i) % values.size()];
    return array;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> features(std::map<std::string, coreml::MLMultiArrayPtr> arrays) {
    std::map<std::string, coreml::MLFeatureValue> values;
    for (auto& [name, array] : arrays) values.emplace(name, coreml::MLFeatureValue::multiArray(array));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(values));
}

// Seconds of bare predictions: all of them, and the segmentation's and the embedding's.
struct BareSeconds {
    double all = 0, segmentation = 0, embedding = 0;
};

// The predictions a run of `windows` windows and `embeddings` accepted local speakers asks for,
// one after another, on the recording's own samples.
BareSeconds bareModelSeconds(const OfflineDiarizerModels& models, const std::vector<float>& audio, int64_t windows, int64_t embeddings) {
    const std::vector<float> first(audio.begin(), audio.begin() + window);
    const auto fbankInput = features({{"audio", filled({1, 1, window}, first)}});
    const auto fbank = models.fbankModel->prediction(*fbankInput)->featureValue("fbank_features")->multiArrayValue();
    const auto embeddingInput = features({{"fbank_features", fbank}, {"weights", filled({1, DiarizerTestBundles::frames}, {1.0f, 0.0f})}});
    const auto embedding = models.embeddingModel->prediction(*embeddingInput)->featureValue("embedding")->multiArrayValue()->toFloatVector();
    BareSeconds seconds;
    const auto start = Clock::now();
    for (int64_t done = 0; done < windows; done += kBatchWindows) {
        const int64_t n = std::min<int64_t>(kBatchWindows, windows - done);
        benchmark::DoNotOptimize(models.segmentationModel->prediction(*features({{"audio", filled({n, 1, window}, first)}})));
    }
    seconds.segmentation = secondsSince(start);
    for (int64_t i = 0; i < windows; ++i) benchmark::DoNotOptimize(models.fbankModel->prediction(*fbankInput));
    const auto embeddingStart = Clock::now();
    for (int64_t i = 0; i < embeddings; ++i) benchmark::DoNotOptimize(models.embeddingModel->prediction(*embeddingInput));
    seconds.embedding = secondsSince(embeddingStart);
    for (int64_t done = 0; done < embeddings; done += 32) {
        const int64_t n = std::min<int64_t>(32, embeddings - done);
        benchmark::DoNotOptimize(models.pldaRhoModel->prediction(*features({{"embeddings", filled({n, 256}, embedding)}})));
    }
    seconds.all = secondsSince(start);
    return seconds;
}

// OpenBLAS's own: stops its thread pool (the next call starts it again).
extern "C" int blas_thread_shutdown_();

// oneDNN's lstm primitive on `lstm`'s layer over `batch` rows, with OpenBLAS's idle threads
// stopped first.
double rawLstm(const benchsupport::ProgramFlops::Recurrent& lstm, int64_t batch) {
    blas_thread_shutdown_();
    return benchsupport::rawLstmGflops(lstm.steps, batch, lstm.input, lstm.hidden, lstm.directions);
}

// A model's GFLOPS over `predictions` predictions of `work` each in `seconds`, against `raw`
// GFLOPS of oneDNN's kernel (printed as `rawCounter`), as counters named after the model.
void reportModel(benchmark::State& state, const std::string& model, const benchsupport::ProgramFlops& work, double raw, const std::string& rawCounter,
                 double predictions, double seconds) {
    const double gflops = work.total * predictions / seconds * 1e-9;
    state.counters[model + "_GFLOPS"] = gflops;
    state.counters[model + "_" + rawCounter] = raw;
    state.counters[model + "_fraction_of_raw"] = gflops / raw;
}

void BM_OfflineDiarizationHourPeakMemory(benchmark::State& state) {
    const testsupport::ScratchFolder folder("offline-diarizer-bench");
    OfflineDiarizerTestBundles::write(folder.path());
    const OfflineDiarizerModels models = OfflineDiarizerTestBundles::load(folder.path());
    std::vector<testsupport::DiarizerTurn> turns;
    for (int turn = 0; turn < 3600 / 30; ++turn) turns.push_back({turn % 2, 30.0});
    auto audio = DiarizerTestBundles::audio(turns);
    // A faint third voice of slowly changing loudness underneath gives every embedding a direction
    // of its own.
    {
        const auto faint = DiarizerTestBundles::audio({{2, 3600.0}});
        for (size_t i = 0; i < audio.size(); ++i) {
            audio[i] += faint[i] * 0.2f * (1.0f + 0.5f * std::sin(static_cast<float>(i) * 2.0f * 3.14159265f / (16000.0f * 7.3f)));
        }
    }
    // A single VBx pass keeps the clusters apart: about one centroid per embedding.
    OfflineDiarizerConfig config;
    config.clustering.threshold = 1.41;
    config.vbx.maxIterations = 1;
    config.exposeChunkEmbeddings = true;
    OfflineDiarizerManager manager(config);
    manager.initialize(models);
    size_t embeddings = 0;
    for (auto _ : state) {
        const auto result = manager.process(audio);
        embeddings = result.chunkEmbeddings->size();
    }
    state.counters["audio_MB"] = static_cast<double>(audio.size() * sizeof(float)) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(SystemInfo::peakResidentMemoryBytes().value_or(0)) / 1e6;
    state.counters["embeddings"] = static_cast<double>(embeddings);
}

const OfflineDiarizerModels& sharedModels() {
    static const OfflineDiarizerModels models = fullSizeModels();
    return models;
}

void BM_OfflineDiarization(benchmark::State& state) {
    const OfflineDiarizerModels& models = sharedModels();
    const auto audio = testsupport::randomValues(static_cast<size_t>(audioSeconds * 16000), 0.3f, 21);
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    OfflineDiarizerManager manager(config);
    manager.initialize(models);
    double pipelineSeconds = 0, clusteringSeconds = 0;
    BareSeconds bare;
    int64_t embeddings = 0;
    const int64_t windows = (static_cast<int64_t>(audio.size()) + config.samplesPerStep() - 1) / config.samplesPerStep();
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto result = manager.process(audio);
        pipelineSeconds += secondsSince(start);
        state.PauseTiming();
        embeddings = static_cast<int64_t>(result.chunkEmbeddings->size());
        clusteringSeconds += result.timings->speakerClusteringSeconds;
        // On a thread of its own, as the pipeline's predictions run: predictions from the
        // benchmark's main thread were measured up to three times slower.
        std::jthread([&] {
            const BareSeconds run = bareModelSeconds(models, audio, windows, embeddings);
            bare.all += run.all;
            bare.segmentation += run.segmentation;
            bare.embedding += run.embedding;
        }).join();
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["real_time_factor"] = pipelineSeconds / runs / audioSeconds;
    state.counters["run_vs_bare_predictions"] = pipelineSeconds / bare.all;
    state.counters["clustering_ms"] = 1000 * clusteringSeconds / runs;
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["embeddings"] = static_cast<double>(embeddings);
    // Per window of the segmentation's flexible batch, its reference over a batch as the pipeline
    // runs it; per embedding.
    omp_set_num_threads(coreml::ThreadBudget::total());
    const auto segmentation = benchsupport::programFlops(dataFolder() / names::segmentationFile, 1);
    reportModel(state, "segmentation", segmentation, rawLstm(segmentation.largestLstm, kBatchWindows), "raw_lstm_GFLOPS",
                static_cast<double>(windows) * runs, bare.segmentation);
    const auto embedding = benchsupport::programFlops(dataFolder() / names::embeddingFile);
    reportModel(state, "embedding", embedding, embedding.rawGflops(), embedding.rawCounter(), static_cast<double>(embeddings) * runs, bare.embedding);
}

// Where a segmentation batch of 32 windows spends its time: milliseconds per batch by type of
// op (the four lstm layers together, the convolutions together, ...), and the calling thread's
// wait at the end of the team's jobs, with the number of jobs.
void BM_OfflineSegmentationOpTimes(benchmark::State& state) {
    constexpr int64_t kBatches = 5, kWindows = kBatchWindows;
    const OfflineDiarizerModels& models = sharedModels();
    const auto input = features({{"audio", filled({kWindows, 1, window}, testsupport::randomValues(window, 0.3f, 21))}});
    // Plans and primitives are made by a first prediction, not counted.
    std::jthread([&] { benchmark::DoNotOptimize(models.segmentationModel->prediction(*input)); }).join();
    coreml::OpTimes times;
    int64_t batches = 0;
    for (auto _ : state) {
        // On a thread of its own, as the pipeline's predictions run.
        std::jthread([&] {
            const coreml::OpTimes::Recording recording(times);
            for (int64_t i = 0; i < kBatches; ++i) benchmark::DoNotOptimize(models.segmentationModel->prediction(*input));
        }).join();
        batches += kBatches;
    }
    benchsupport::reportTypes(state, times, batches);
    benchsupport::reportTeam(state, times, batches);
}

}  // namespace

// Registered first, so the peak is this run's and not the full-size models'.
BENCHMARK(BM_OfflineDiarizationHourPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OfflineDiarization)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OfflineSegmentationOpTimes)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
