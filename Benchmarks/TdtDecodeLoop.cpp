// The TDT decoding loop on the published joint and prediction-network shapes: joint evaluations
// per second through the runtime, against the raw single-vector BLAS cost of the same weights
// and against the memory-bandwidth bound (a plain read of the same weight bytes), both measured
// in the same run, and whole windows of greedy decoding.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::TdtTestBundles;

namespace {

constexpr int frames = 188;

// A joint of the published shapes, its matrices stored as fp32 or as fp16 (the published
// models' type: the runtime then reads half the bytes).
struct Joint {
    TdtTestBundles::FullSizeJointWeights weights;
    std::shared_ptr<coreml::MLModel> model;
};

struct FullSize {
    testsupport::ScratchFolder folder{"vocalith-bench-tdt"};
    Joint joints[2];
    std::shared_ptr<coreml::MLModel> decoder;
    coreml::MLMultiArrayPtr encoderOutput;

    FullSize() {
        for (const bool half : {false, true}) {
            const auto bundle = folder / (half ? "JointHalf.mlmodelc" : "JointDecisionv3.mlmodelc");
            joints[half].weights = TdtTestBundles::writeFullSizeJoint(bundle, AsrModelVersion::v3, half);
            joints[half].model = coreml::MLModel::load(bundle);
        }
        TdtTestBundles::writeFullSizeDecoder(folder / "Decoder.mlmodelc", AsrModelVersion::v3);
        decoder = coreml::MLModel::load(folder / "Decoder.mlmodelc");
        encoderOutput = MLMultiArray::make({1, 1024, frames}, MLMultiArrayDataType::float32);
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (int64_t i = 0; i < encoderOutput->count(); ++i) encoderOutput->setFloatValue(i, normal(random));
    }
};

FullSize& fullSize() {
    static FullSize instance;
    return instance;
}

// The joint's matrix work done directly: the two projections, ReLU and the output layer.
struct RawJoint {
    const TdtTestBundles::FullSizeJointWeights& w;
    std::vector<float> hiddenValues = std::vector<float>(640);
    std::vector<float> logits;

    explicit RawJoint(const TdtTestBundles::FullSizeJointWeights& weights)
        : w(weights), logits(static_cast<size_t>(weights.classes + 5)) {}

    int evaluate(const float* frame, const float* projection) {
        std::copy(w.hiddenBias.begin(), w.hiddenBias.end(), hiddenValues.begin());
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 640, 1024, 1.0f, w.encoderProjection.data(), 1024, frame, 1, 1.0f,
                    hiddenValues.data(), 1);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 640, 640, 1.0f, w.predictionProjection.data(), 640, projection, 1, 1.0f,
                    hiddenValues.data(), 1);
        for (float& v : hiddenValues) v = std::max(v, 0.0f);
        std::copy(w.outputBias.begin(), w.outputBias.end(), logits.begin());
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(logits.size()), 640, 1.0f, w.output.data(), 640,
                    hiddenValues.data(), 1, 1.0f, logits.data(), 1);
        return static_cast<int>(std::max_element(logits.begin(), logits.begin() + w.classes) - logits.begin());
    }
};

// The fastest of a few rounds of `evaluate`'s evaluations per second: a reference is what the
// machine can do, so a round slowed by other work on the machine should not lower it.
template <typename Evaluate>
double bestRate(int count, Evaluate&& evaluate) {
    constexpr int kRounds = 5;
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count / kRounds; ++i) evaluate();
        best = std::max(best, (count / kRounds) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

double rawEvaluationsPerSecond(const TdtTestBundles::FullSizeJointWeights& weights, int count) {
    RawJoint raw(weights);
    std::vector<float> frame(1024, 0.5f);
    std::vector<float> projection(640, 0.25f);
    int sink = 0;
    const double rate = bestRate(count, [&] { sink += raw.evaluate(frame.data(), projection.data()); });
    benchmark::DoNotOptimize(sink);
    return rate;
}

// Evaluations per second if each did nothing but read the joint's weight bytes once (`bytesPerWeight`,
// as the bundle stores them): BLAS's vectorised sum of magnitudes over as many bytes of the
// weights' values, a plain streaming read.
double bandwidthBoundEvaluationsPerSecond(const TdtTestBundles::FullSizeJointWeights& w, std::size_t bytesPerWeight, int count) {
    std::vector<float> bytes(w.encoderProjection);
    bytes.insert(bytes.end(), w.predictionProjection.begin(), w.predictionProjection.end());
    bytes.insert(bytes.end(), w.output.begin(), w.output.end());
    bytes.resize(bytes.size() * bytesPerWeight / sizeof(float));
    float sink = 0;
    const double rate = bestRate(count, [&] { sink += cblas_sasum(static_cast<int>(bytes.size()), bytes.data(), 1); });
    benchmark::DoNotOptimize(sink);
    return rate;
}

// The references' rates, measured once before the runtime's first evaluation on as many threads
// as the runtime may use. OpenBLAS's threads poll for a while after each call, and polling
// threads would take cores from the runtime's team if the references ran between its runs.
struct References {
    double sgemvPerSecond = 0;
    double boundPerSecond = 0;
};

const References& references(const FullSize& model, bool half) {
    static const std::array<References, 2> measured = [&] {
        openblas_set_num_threads(coreml::ThreadBudget::total());
        std::array<References, 2> r;
        for (const bool h : {false, true}) {
            const auto& weights = model.joints[h].weights;
            r[h] = {rawEvaluationsPerSecond(weights, 2000), bandwidthBoundEvaluationsPerSecond(weights, h ? 2 : 4, 2000)};
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return r;
    }();
    return measured[half];
}

// Arg 0: fp32 matrices; 1: fp16 (sgemv then runs on their fp32 values).
void BM_JointEvaluation(benchmark::State& state) {
    FullSize& model = fullSize();
    const bool half = state.range(0) == 1;
    const coreml::MLModel& joint = *model.joints[half].model;
    const References& reference = references(model, half);
    const EncoderFrameView view(model.encoderOutput, frames, 1024);
    const auto encoderStep = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true);
    const auto decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    const auto tokenId = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    const auto tokenProb = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    const auto duration = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    const ReusableJointInputProvider input(encoderStep, decoderStep);
    TdtModelInference inference;
    int frame = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const TdtJointDecision decision =
            inference.runJointPrepared(view, frame, joint, encoderStep->data<float>(), encoderStep->strides()[1],
                                       input, tokenId, tokenProb, duration, false);
        benchmark::DoNotOptimize(decision.tokenId);
        frame = (frame + 1) % frames;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double runtimeRate = static_cast<double>(state.iterations()) / seconds;
    state.counters["joint_per_s"] = runtimeRate;
    state.counters["sgemv_joint_per_s"] = reference.sgemvPerSecond;
    // How many times the raw matrix work the runtime's joint evaluation costs (1.0 is parity).
    state.counters["runtime_vs_sgemv"] = reference.sgemvPerSecond / runtimeRate;
    // The fraction of the memory-bandwidth bound the runtime reaches (1.0 is the bound).
    state.counters["fraction_of_bandwidth"] = runtimeRate / reference.boundPerSecond;
}

void BM_DecodeWindow(benchmark::State& state) {
    FullSize& model = fullSize();
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    TdtDecoderV3::Window window;
    window.encoderOutput = model.encoderOutput;
    window.encoderSequenceLength = frames;
    window.actualAudioFrames = frames;
    window.isLastChunk = true;
    int64_t tokens = 0;
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        tokens += static_cast<int64_t>(decoder.decodeWithTimings(window, *model.decoder, *model.joints[1].model, decoderState).ySequence.size());
    }
    state.counters["tokens_per_window"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
    state.counters["windows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_JointEvaluation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeWindow)->Unit(benchmark::kMillisecond);

VOCALITH_BENCHMARK_MAIN()
