// The multilingual Nemotron decode of one chunk's encoder frames on the published shapes
// (encoder 1,024, projection 640, vocabulary 13,088, window K = 8), all frames blank as most
// frames of speech are: the speculative batched-joint scan against the per-frame fused path,
// both measured in the same run, reported as a ratio.
#include "Vocalith/ASR/Parakeet/Streaming/EOU/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkDecoder.hpp"

#include "Support/NemotronTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using F = testsupport::NemotronTestBundles::FullSize;

namespace {

// Encoder frames of one 1,120 ms chunk.
constexpr int64_t frames = 14;

// Holds everything both decode routes share: a scratch folder with the full-size decode models,
// the two model sets, and one chunk of random encoder and projected frames.
struct FullSize {
    // Declared first, so the folder exists before the constructor writes the model bundles into
    // it.
    testsupport::ScratchFolder folder{"vocalith-bench-nemotron"};
    NemotronChunkDecoder::Models perFrame;
    NemotronChunkDecoder::Models speculative;
    // The encoder frames are channels-first, [1, encoderDim, frames], while the projected ones are
    // [1, frames, hidden].
    coreml::MLMultiArrayPtr encoded = MLMultiArray::make({1, F::encoderDim, frames}, MLMultiArrayDataType::float32);
    coreml::MLMultiArrayPtr projected = MLMultiArray::make({1, frames, F::hidden}, MLMultiArrayDataType::float32);

    FullSize() {
        testsupport::NemotronTestBundles::writeFullSizeDecodeModels(folder.path());
        perFrame.encoderDim = F::encoderDim;
        perFrame.decoderHidden = F::hidden;
        perFrame.decoderLayers = 2;
        perFrame.blankIdx = F::blank;
        perFrame.decoderJoint = coreml::MLModel::load(folder / "decoder_joint.mlmodelc");
        // The speculative set copies every per-frame field, including the fused decoder_joint,
        // then adds its three own models.
        speculative = perFrame;
        speculative.decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
        speculative.joint = coreml::MLModel::load(folder / "joint.mlmodelc");
        speculative.jointNoEncProjBatched = coreml::MLModel::load(folder / "joint_noencproj_batched.mlmodelc");
        encoded->copyFromFloats(testsupport::randomValues(static_cast<size_t>(encoded->count()), 1.0f, 3).data());
        projected->copyFromFloats(testsupport::randomValues(static_cast<size_t>(projected->count()), 1.0f, 4).data());
    }
};

FullSize& fullSize() {
    // A function-local static, so the models are written and loaded once per process, on the first
    // call.
    static FullSize instance;
    return instance;
}

NemotronChunkDecoder::State initialState() {
    // Two layers of state; the first dimension matches the decoderLayers of 2 set above.
    const std::vector<int64_t> shape = {2, 1, F::hidden};
    return {EncoderCacheManager::createZeroArray(shape, MLMultiArrayDataType::float32),
            EncoderCacheManager::createZeroArray(shape, MLMultiArrayDataType::float32), static_cast<int32_t>(F::blank)};
}

// Seconds per chunk of `chunks` decodes on one route.
double secondsPerChunk(NemotronChunkDecoder& decoder, bool speculative, int chunks) {
    FullSize& model = fullSize();
    int64_t tokens = 0;
    // Counting the emitted tokens and passing the count to DoNotOptimize keeps the callback from
    // being discarded.
    const auto emit = [&](int64_t, int64_t) { ++tokens; };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; ++i) {
        // A fresh state each chunk makes every decode start alike, so both routes work on
        // identical input.
        auto state = initialState();
        if (speculative) {
            decoder.decodeSpeculatively(model.encoded, *model.projected, frames, state, emit);
        } else {
            decoder.decodePerFrame(model.encoded, nullptr, state, emit);
        }
    }
    benchmark::DoNotOptimize(tokens);
    // Wall time divided by chunks gives the average seconds per chunk.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / chunks;
}

void BM_SpeculativeScanAgainstPerFrame(benchmark::State& state) {
    FullSize& model = fullSize();
    NemotronChunkDecoder perFrame(model.perFrame);
    NemotronChunkDecoder speculative(model.speculative);
    double perFrameSeconds = 0;
    double speculativeSeconds = 0;
    // Each iteration times both routes back to back, two chunks each, so both see the same machine
    // conditions.
    for (auto _ : state) {
        perFrameSeconds += secondsPerChunk(perFrame, false, 2);
        speculativeSeconds += secondsPerChunk(speculative, true, 2);
    }
    // The sums of per-chunk averages are divided by the iteration count to give milliseconds per
    // chunk.
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["per_frame_ms_per_chunk"] = 1000 * perFrameSeconds / iterations;
    state.counters["speculative_ms_per_chunk"] = 1000 * speculativeSeconds / iterations;
    // How many times faster the speculative scan decodes a chunk than the per-frame path.
    state.counters["speculative_speedup"] = perFrameSeconds / speculativeSeconds;
}

}  // namespace

// Three iterations, each running two chunks per route.
BENCHMARK(BM_SpeculativeScanAgainstPerFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

VOCALITH_BENCHMARK_MAIN()
