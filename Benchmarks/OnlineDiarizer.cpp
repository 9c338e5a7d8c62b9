// The online diarizer end to end on models of the published geometry with random weights:
// chunks per second, against the bare predictions of the same models (one segmentation run and
// as many embedding runs as the chunk has local speakers active long enough, the work the
// diarizer itself asks of the models) measured in the same run; and the speaker database's
// assignment with 1,000 stored speakers, against the raw distance work (one matrix-vector
// product over the stored embeddings).
#include "Vocalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Vocalith/Diarizer/Core/DiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>

using namespace vocalith;
using testsupport::DiarizerTestBundles;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct FullSize {
    testsupport::ScratchFolder folder{"vocalith-bench-diarizer"};
    DiarizerModels models;
    std::vector<float> audio = testsupport::randomValues(DiarizerTestBundles::chunkSamples, 0.3f, 11);

    FullSize() {
        DiarizerTestBundles::writeFullSizeSegmentation(folder / "pyannote_segmentation.mlmodelc");
        DiarizerTestBundles::writeFullSizeEmbedding(folder / "wespeaker_v2.mlmodelc");
        models = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
    }
};

FullSize& fullSize() {
    static FullSize instance;
    return instance;
}

// Local speakers of the chunk whose activity reaches the embedding threshold: the embedding
// runs the diarizer makes for it.
int embeddingRuns(const DiarizerModels& models, const std::vector<float>& audio) {
    SegmentationProcessor processor;
    const auto frames = processor.getSegments(audio, *models.segmentationModel, DiarizerTestBundles::chunkSamples).segments.front();
    float activity[3] = {0, 0, 0};
    for (const auto& frame : frames)
        for (size_t s = 0; s < 3; ++s) activity[s] += frame[s];
    const float threshold = DiarizerConfig{}.minActiveFramesCount;
    return static_cast<int>(std::count_if(std::begin(activity), std::end(activity), [&](float a) { return a >= threshold; }));
}

// One segmentation and `runs` embedding predictions on ready inputs.
double bareModelSeconds(const DiarizerModels& models, const std::vector<float>& audio, int runs) {
    const auto input = coreml::MLMultiArray::make({1, 1, DiarizerTestBundles::chunkSamples}, coreml::MLMultiArrayDataType::float32);
    input->copyFromFloats(audio.data());
    const auto waveform = coreml::MLMultiArray::make({3, DiarizerTestBundles::chunkSamples}, coreml::MLMultiArrayDataType::float32);
    const auto mask = coreml::MLMultiArray::make({3, DiarizerTestBundles::frames}, coreml::MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider segmentationInput({{"audio", coreml::MLFeatureValue::multiArray(input)}});
    const ZeroCopyDiarizerFeatureProvider embeddingInput(
        {{"waveform", coreml::MLFeatureValue::multiArray(waveform)}, {"mask", coreml::MLFeatureValue::multiArray(mask)}});
    const auto start = Clock::now();
    benchmark::DoNotOptimize(models.segmentationModel->prediction(segmentationInput));
    for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(models.embeddingModel->prediction(embeddingInput));
    return secondsSince(start);
}

void BM_DiarizerChunks(benchmark::State& state) {
    auto& bench = fullSize();
    DiarizerManager manager;
    manager.initialize(bench.models);
    const int runs = embeddingRuns(bench.models, bench.audio);
    double pipelineSeconds = 0, bareSeconds = 0;
    int64_t segments = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        segments += static_cast<int64_t>(manager.performCompleteDiarization(bench.audio).segments.size());
        pipelineSeconds += secondsSince(start);
        state.PauseTiming();
        bareSeconds += bareModelSeconds(bench.models, bench.audio, runs);
        state.ResumeTiming();
    }
    const auto chunks = static_cast<double>(state.iterations());
    state.counters["chunks_per_s"] = chunks / pipelineSeconds;
    state.counters["bare_model_chunks_per_s"] = chunks / bareSeconds;
    state.counters["pipeline_vs_bare_models"] = pipelineSeconds / bareSeconds;
    state.counters["segments_per_chunk"] = static_cast<double>(segments) / chunks;
    state.counters["embedding_runs_per_chunk"] = runs;
}

// A database of 1,000 speakers whose embeddings are random directions.
SpeakerManager thousandSpeakers(std::vector<float>& matrix) {
    SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
    std::vector<Speaker> speakers;
    for (uint32_t i = 0; i < 1000; ++i) {
        const auto embedding = VDSPOperations::l2Normalize(testsupport::randomValues(256, 1.0f, 100 + i));
        matrix.insert(matrix.end(), embedding.begin(), embedding.end());
        speakers.emplace_back(std::to_string(i + 1), std::nullopt, embedding);
    }
    database.initializeKnownSpeakers(speakers);
    return database;
}

void BM_AssignAmongThousandSpeakers(benchmark::State& state) {
    std::vector<float> matrix;
    SpeakerManager database = thousandSpeakers(matrix);
    // Far from everyone and too short to found a speaker: every call compares and changes nothing.
    const auto query = testsupport::randomValues(256, 1.0f, 7);
    std::vector<float> similarities(1000);
    double assignSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(database.assignSpeaker(query, 0.1f));
        assignSeconds += secondsSince(start);
        state.PauseTiming();
        start = Clock::now();
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 1000, 256, 1.0f, matrix.data(), 256, query.data(), 1, 0.0f, similarities.data(), 1);
        benchmark::DoNotOptimize(similarities.data());
        rawSeconds += secondsSince(start);
        state.ResumeTiming();
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["assignments_per_s"] = calls / assignSeconds;
    state.counters["times_raw_sgemv"] = assignSeconds / rawSeconds;
}

}  // namespace

BENCHMARK(BM_DiarizerChunks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AssignAmongThousandSpeakers)->Unit(benchmark::kMicrosecond);

VOCALITH_BENCHMARK_MAIN()
