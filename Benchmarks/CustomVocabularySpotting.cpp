// Keyword spotting of a 100-term vocabulary over the CTC log-probabilities of 60 s of audio
// (750 frames x 1,025 classes), against a brute-force scan that aligns each term from every
// start frame, measured in the same run.

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

using namespace vocalith;

namespace {

constexpr int frames = 750;
constexpr int classes = 1025;
constexpr int blankId = 1024;
constexpr int termCount = 100;

struct Workload {
    CtcLogProbMatrix logProbs;
    CustomVocabularyContext vocabulary;
};

// Seeded random logits, log-softmaxed, with every tenth term planted somewhere in the audio.
const Workload& workload() {
    static const Workload w = [] {
        std::mt19937 random(7);
        std::normal_distribution<float> logit(0.0f, 1.5f);
        CtcLogProbMatrix logits(frames, std::vector<float>(classes));
        for (auto& row : logits) {
            for (float& value : row) value = logit(random);
            row[blankId] += 25.0f;  // peaky: mostly blank, as CTC heads are
        }
        Workload out;
        std::uniform_int_distribution<int> token(0, blankId - 1);
        std::uniform_int_distribution<int> length(2, 8);
        std::uniform_int_distribution<int> place(0, frames - 40);
        for (int t = 0; t < termCount; ++t) {
            std::vector<int> ids(static_cast<size_t>(length(random)));
            for (int& id : ids) id = token(random);
            if (t % 10 == 0) {
                int frame = place(random);
                for (int id : ids) logits[static_cast<size_t>(frame++)][static_cast<size_t>(id)] += 28.0f;
            }
            out.vocabulary.terms.emplace_back("term" + std::to_string(t), 1.0f, std::nullopt, std::nullopt, ids);
        }
        out.logProbs = CtcKeywordSpotter::applyLogSoftmax(logits, blankId);
        return out;
    }();
    return w;
}

// The best length-normalised score of the term over every start and end frame, by running an
// anchored Viterbi pass from each start frame.
float bruteForceBest(const CtcLogProbMatrix& logProbs, const std::vector<int>& tokens) {
    const size_t states = 2 * tokens.size() + 1;
    const auto symbol = [&](size_t s) { return s % 2 == 0 ? blankId : tokens[s / 2]; };
    constexpr float none = -std::numeric_limits<float>::infinity();
    std::vector<float> previous(states), current(states);
    float best = none;
    for (size_t start = 0; start < logProbs.size(); ++start) {
        std::fill(previous.begin(), previous.end(), none);
        previous[0] = logProbs[start][blankId];
        previous[1] = logProbs[start][static_cast<size_t>(tokens[0])];
        best = std::max(best, tokens.size() == 1 ? previous[1] : none);
        for (size_t t = start + 1; t < logProbs.size(); ++t) {
            for (size_t s = 0; s < states; ++s) {
                float from = previous[s];
                if (s >= 1) from = std::max(from, previous[s - 1]);
                if (s >= 2 && s % 2 == 1 && symbol(s) != symbol(s - 2)) from = std::max(from, previous[s - 2]);
                current[s] = from + logProbs[t][static_cast<size_t>(symbol(s))];
            }
            best = std::max({best, current[states - 1], current[states - 2]});
            std::swap(previous, current);
        }
    }
    return best / static_cast<float>(tokens.size());
}

double bruteForceTermsPerSecond(const Workload& w) {
    float sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& term : w.vocabulary.terms) sink += bruteForceBest(w.logProbs, *term.ctcTokenIds);
    benchmark::DoNotOptimize(sink);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return termCount / seconds;
}

void BM_SpotVocabulary(benchmark::State& state) {
    const Workload& w = workload();
    const CtcKeywordSpotter spotter(CtcModels{}, blankId);
    size_t detections = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        detections += spotter.detectKeywords(w.logProbs, 0.08, w.vocabulary, std::nullopt).size();
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double spotterRate = static_cast<double>(state.iterations()) * termCount / seconds;
    const double bruteRate = bruteForceTermsPerSecond(w);
    state.counters["detections"] = static_cast<double>(detections) / static_cast<double>(state.iterations());
    state.counters["terms_per_s"] = spotterRate;
    state.counters["brute_terms_per_s"] = bruteRate;
    // How many times faster the one-pass free-start alignment is than scanning every start frame.
    state.counters["spotter_vs_brute"] = spotterRate / bruteRate;
}

}  // namespace

BENCHMARK(BM_SpotVocabulary)->Unit(benchmark::kMillisecond);

VOCALITH_BENCHMARK_MAIN()
