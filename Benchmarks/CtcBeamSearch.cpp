// CTC prefix beam search with a word bigram model on a full-size score matrix (188 frames of
// 1,025 classes, beam 8, 8 token candidates per frame): frames per second and heap allocations
// per frame, against greedy decoding of the same matrix measured in the same run.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include "BenchmarkMain.hpp"
#include "Support/AllocationCounter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

using namespace vocalith;

namespace {

constexpr int frames = 188;
constexpr int classes = 1025;
constexpr int blankId = 1024;
constexpr int beamWidth = 8;
constexpr int tokenCandidates = 8;

// Pieces: every second id starts a word, as in a small subword vocabulary.
struct Workload {
    std::vector<std::vector<float>> logProbs;
    CtcVocabulary vocabulary;
    ARPALanguageModel lm;

    Workload() {
        std::mt19937 random(11);
        for (int id = 0; id < blankId; ++id) vocabulary[id] = (id % 2 == 0 ? "▁w" : "p") + std::to_string(id % 97);
        // Mostly blank frames with a token peak every few frames, as an acoustic model gives.
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::uniform_int_distribution<int> token(0, blankId - 1);
        for (int t = 0; t < frames; ++t) {
            std::vector<float> row(classes);
            for (float& value : row) value = noise(random);
            row[static_cast<size_t>(t % 3 == 0 ? token(random) : blankId)] += 8.0f;
            float sum = 0;
            for (float value : row) sum += std::exp(value);
            for (float& value : row) value -= std::log(sum);
            logProbs.push_back(std::move(row));
        }
        std::uniform_real_distribution<float> logProb(-5.0f, -0.5f);
        for (const auto& [id, piece] : vocabulary) {
            const std::string word = piece.substr(piece.starts_with("▁") ? 3 : 0);
            lm.unigrams[word] = {logProb(random), logProb(random) / 4};
            for (int k = 0; k < 8; ++k) lm.bigrams[word][vocabulary[token(random)]] = {logProb(random), 0};
        }
    }
};

const Workload& workload() {
    static const Workload instance;
    return instance;
}

double greedyFramesPerSecond(const Workload& w, int repeats) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) benchmark::DoNotOptimize(ctcGreedyDecode(w.logProbs, w.vocabulary, blankId));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return repeats * frames / seconds;
}

void BM_BeamSearchWithBigramModel(benchmark::State& state) {
    const Workload& w = workload();
    size_t calls = 0;
    const uint64_t allocationsBefore = testsupport::allocationsOnThisThread();
    const uint64_t bytesBefore = testsupport::bytesAllocatedOnThisThread();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto text = ctcBeamSearch(w.logProbs, w.vocabulary, &w.lm, beamWidth, 0.5f, 1.0f, blankId, tokenCandidates);
        benchmark::DoNotOptimize(text);
        ++calls;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double beamRate = static_cast<double>(calls) * frames / seconds;
    const double greedyRate = greedyFramesPerSecond(w, 200);
    const double totalFrames = static_cast<double>(calls) * frames;
    state.counters["frames_per_s"] = beamRate;
    state.counters["greedy_frames_per_s"] = greedyRate;
    // How many times greedy decoding's per-frame cost the search takes (same matrix, same run).
    state.counters["beam_vs_greedy"] = greedyRate / beamRate;
    state.counters["allocs_per_frame"] = static_cast<double>(testsupport::allocationsOnThisThread() - allocationsBefore) / totalFrames;
    state.counters["bytes_per_frame"] = static_cast<double>(testsupport::bytesAllocatedOnThisThread() - bytesBefore) / totalFrames;
}

}  // namespace

BENCHMARK(BM_BeamSearchWithBigramModel)->Unit(benchmark::kMillisecond);
VOCALITH_BENCHMARK_MAIN()
