// StyleTTS2's hot spots. The reference mel of 10 s of 24 kHz audio against a bare loop of the
// project's real DFT over the same frames (target: at least 0.5 of its speed). The two decoder
// stages, which dominate synthesis, as stand-ins of the published width (512 channels; the 2F
// frames of x_pre upsampled by 150 to 24 kHz through transposed convolutions and residual
// blocks; random weights written into the build folder on first use): the real-time factor at 1
// and 8 threads, and their GFLOPS as a fraction of oneDNN's raw convolution on their largest
// layer, measured in the same run (target: at least 0.5), and oneDNN's own deconvolution on the
// first upsampling. The product that spreads the text features over the frames (512 channels,
// 120 tokens, 800 frames) against raw OpenBLAS on the same matrices, each into a fresh output
// (`vs_raw_blas`, above 1 when faster); OpenBLAS keeps its own thread count, as the product's
// earlier form did.
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/Shared/RealFFT.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MelExtractor.hpp"

#include "RawKernels.hpp"
#include "RecordedOpTimes.hpp"
#include "ThreadCountMain.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::fp32;
using testsupport::randomValues;
using testsupport::ToyProgram;
namespace fs = std::filesystem;

constexpr int64_t sampleRate = 24000;

// Seconds of one `run`: the fastest of a few bursts of `repeats` (a moment the machine was busy
// elsewhere does not count).
template <typename F>
double fastestSeconds(F&& run, int repeats) {
    constexpr int bursts = 5;
    double best = 1e30;
    for (int burst = 0; burst < bursts; ++burst) {
        const auto start = Clock::now();
        for (int i = 0; i < repeats; ++i) run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / repeats);
    }
    return best;
}

// ---- Reference mel -------------------------------------------------------------------------

// The frames of the padded signal through the bare transform and a power loop: no window, mel
// bands or logarithm.
int64_t bareTransformLoop(const std::vector<float>& padded, int nFFT, int hop, vocalith::RealFFT& fft, float* frame, float* spectrum,
                          std::vector<float>& power) {
    const int64_t frames = static_cast<int64_t>(padded.size() - static_cast<size_t>(nFFT)) / hop + 1;
    for (int64_t t = 0; t < frames; ++t) {
        std::copy_n(padded.data() + t * hop, nFFT, frame);
        fft.forward(frame, spectrum);
        for (int k = 0; k <= nFFT / 2; ++k) power[static_cast<size_t>(k)] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
        benchmark::DoNotOptimize(power.data());
    }
    return frames;
}

void BM_ReferenceMelAgainstBareTransform(benchmark::State& state) {
    const std::vector<float> audio = randomValues(static_cast<size_t>(10 * sampleRate), 0.5f, 7);
    const vocalith::StyleTTS2MelExtractor extractor;
    const std::vector<float> padded = vocalith::StyleTTS2MelExtractor::reflectPad(audio, extractor.nFFT() / 2);
    vocalith::RealFFT fft(extractor.nFFT());
    const auto frame = vocalith::RealFFT::allocate(static_cast<size_t>(extractor.nFFT()));
    const auto spectrum = vocalith::RealFFT::allocate(2 * static_cast<size_t>(extractor.nFreqBins()));
    std::vector<float> power(static_cast<size_t>(extractor.nFreqBins()));
    Clock::duration inMel{}, inBare{};
    int64_t frames = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto mel = extractor.compute(audio);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(mel.values.data());
        frames = bareTransformLoop(padded, extractor.nFFT(), 300, fft, frame.get(), spectrum.get(), power);
        const auto t2 = Clock::now();
        inMel += t1 - t0;
        inBare += t2 - t1;
    }
    const double mel = std::chrono::duration<double>(inMel).count(), bare = std::chrono::duration<double>(inBare).count();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["mel_ms"] = 1000 * mel / iterations;
    state.counters["bare_ms"] = 1000 * bare / iterations;
    // The mel's speed as a share of the bare transform's (1 would cost nothing beyond it).
    state.counters["speed_vs_bare_transform"] = bare / mel;
}

// ---- Decoder stand-ins ---------------------------------------------------------------------

constexpr int64_t width = 512, styleHalf = 128, frames = 200;  // F: 60,000 samples, 2.5 s

// A stage program with seeded random weights, counting the multiply-adds of its convolutions
// per frame of x_pre (2F frames).
struct Builder {
    ToyProgram p;
    uint32_t seed;
    double& macsPerFrame;

    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        return p.weight(name, fp32(std::move(shape)), randomValues(static_cast<size_t>(count), scale, seed++));
    }
    // A convolution at `rate` output frames per x_pre frame.
    std::string conv(const std::string& x, int64_t in, int64_t out, int64_t kernel, double rate, const std::string& name) {
        macsPerFrame += static_cast<double>(in * out * kernel) * rate;
        const std::string w = weight(name + "_w", {out, in, kernel}, 1.0f / std::sqrt(static_cast<float>(in * kernel)));
        const std::string b = weight(name + "_b", {out}, 0.01f);
        return p.op(fp32({1, out, -1}), name, "conv", {{"x", x}, {"weight", w}, {"bias", b}, {"strides", p.ints({1})}, {"pad_type", p.text("same")},
                                                      {"dilations", p.ints({1})}, {"groups", p.integer(1)}});
    }
    // A transposed convolution from `rate` input frames per x_pre frame.
    std::string upsample(const std::string& x, int64_t in, int64_t out, int64_t stride, double rate, const std::string& name) {
        macsPerFrame += static_cast<double>(in * out * 2 * stride) * rate;
        const std::string w = weight(name + "_w", {in, out, 2 * stride}, 1.0f / std::sqrt(static_cast<float>(in * 2)));
        return p.op(fp32({1, out, -1}), name, "conv_transpose", {{"x", x}, {"weight", w}, {"strides", p.ints({stride})},
                                                                {"pad_type", p.text("same")}, {"dilations", p.ints({1})}, {"groups", p.integer(1)}});
    }
    std::string act(const std::string& x, int64_t channels, const std::string& name) {
        return p.op(fp32({1, channels, -1}), name, "leaky_relu", {{"x", x}, {"alpha", p.scalar(0.1)}});
    }
    std::string add(const std::string& x, const std::string& y, std::vector<int64_t> shape, const std::string& name) {
        return p.op(fp32(std::move(shape)), name, "add", {{"x", x}, {"y", y}});
    }
    // Residual blocks of two 3-wide convolutions each.
    std::string residual(std::string h, int64_t channels, double rate, int blocks, const std::string& name) {
        for (int i = 0; i < blocks; ++i) {
            const std::string n = name + std::to_string(i);
            const std::string inner = act(conv(act(h, channels, n + "_a0"), channels, channels, 3, rate, n + "_c0"), channels, n + "_a1");
            h = add(h, conv(inner, channels, channels, 3, rate, n + "_c1"), {1, channels, -1}, n);
        }
        return h;
    }
    // The style half [1, 128] as a [1, channels, 1] bias.
    std::string styleBias(const std::string& ref, int64_t channels, const std::string& name) {
        const std::string w = weight(name + "_w", {channels, styleHalf}, 1.0f / std::sqrt(static_cast<float>(styleHalf)));
        const std::string b = weight(name + "_b", {channels}, 0.01f);
        const std::string projected = p.op(fp32({1, channels}), name + "_p", "linear", {{"x", ref}, {"weight", w}, {"bias", b}});
        return p.op(fp32({1, channels, 1}), name, "expand_dims", {{"x", projected}, {"axes", p.ints({2})}});
    }
};

// The largest layer of the stand-ins: a 128-channel, 3-wide convolution over the 100F frames
// after the second upsampling.
constexpr int64_t largestChannels = 128, largestFramesPerFrame = 50;

void writeDecoderPre(const fs::path& bundle, double& macs) {
    Builder b{{}, 1, macs};
    ToyProgram& p = b.p;
    p.flexibleInput("asr", fp32({1, width, -1}), {{1, 1}, {width, width}, {1, -1}});
    p.flexibleInput("f0_pred", fp32({1, -1}), {{1, 1}, {1, -1}});
    p.flexibleInput("n_pred", fp32({1, -1}), {{1, 1}, {1, -1}});
    p.input("ref", fp32({1, styleHalf}));
    const auto curve = [&](const char* name) {
        const std::string row = p.op(fp32({1, 1, -1}), std::string(name) + "_row", "expand_dims", {{"x", name}, {"axes", p.ints({1})}});
        return b.conv(row, 1, width, 3, 1.0, std::string(name) + "_in");
    };
    std::string h = b.upsample("asr", width, width, 2, 0.5, "asr_up");
    h = b.add(b.add(h, curve("f0_pred"), {1, width, -1}, "with_f0"), curve("n_pred"), {1, width, -1}, "with_n");
    h = b.add(h, b.styleBias("ref", width, "style"), {1, width, -1}, "styled");
    h = b.residual(h, width, 1.0, 2, "pre_res");
    p.op(fp32({1, width, -1}), "x_pre", "identity", {{"x", h}});
    p.write(bundle, {"x_pre"});
}

void writeDecoderUpsample(const fs::path& bundle, double& macs) {
    Builder b{{}, 100, macs};
    ToyProgram& p = b.p;
    p.flexibleInput("x_pre", fp32({1, width, -1}), {{1, 1}, {width, width}, {1, -1}});
    p.input("ref", fp32({1, styleHalf}));
    p.flexibleInput("har_source", fp32({1, 1, -1}), {{1, 1}, {1, 1}, {1, -1}});
    std::string h = b.add("x_pre", b.styleBias("ref", width, "style"), {1, width, -1}, "styled");
    h = b.residual(b.act(b.upsample(h, width, 256, 10, 1.0, "up0"), 256, "up0_act"), 256, 10.0, 1, "res0_");
    h = b.residual(b.act(b.upsample(h, 256, largestChannels, 5, 10.0, "up1"), largestChannels, "up1_act"), largestChannels, largestFramesPerFrame, 1, "res1_");
    h = b.act(b.upsample(h, largestChannels, 64, 3, 50.0, "up2"), 64, "up2_act");
    h = b.add(h, b.conv("har_source", 1, 64, 1, 150.0, "har_in"), {1, 64, -1}, "with_har");
    h = b.residual(h, 64, 150.0, 1, "res2_");
    const std::string out = p.op(fp32({1, 1, -1}), "post_tanh", "tanh", {{"x", b.conv(h, 64, 1, 7, 150.0, "post")}});
    p.op(fp32({1, -1}), "waveform", "reshape", {{"x", out}, {"shape", p.ints({1, -1})}});
    p.write(bundle, {"waveform"});
}

// Both stages, loaded once per process, with inputs for F frames.
class Decoder {
public:
    static Decoder& shared() {
        static Decoder decoder;
        return decoder;
    }
    // Seconds of one pass through both stages.
    double run() {
        const auto start = Clock::now();
        const auto xPre = pre_->prediction(*preInputs_);
        const coreml::MLDictionaryFeatureProvider upsampleInputs(std::map<std::string, coreml::MLFeatureValue>{
            {"x_pre", *xPre->featureValue("x_pre")}, {"ref", coreml::MLFeatureValue::multiArray(ref_)}, {"har_source", coreml::MLFeatureValue::multiArray(har_)}});
        const auto waveform = upsample_->prediction(upsampleInputs);
        benchmark::DoNotOptimize(waveform);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    double macsPerFrame() const { return macs_; }

private:
    Decoder() {
        const fs::path folder = fs::canonical("/proc/self/exe").parent_path() / "bench-models" / "styletts2-decoder";
        const fs::path done = folder / "macs_per_frame.txt";
        if (!fs::exists(done)) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            double macs = 0;
            writeDecoderPre(folder / "decoder_pre_fp16.mlmodelc", macs);
            writeDecoderUpsample(folder / "decoder_upsample_fp16.mlmodelc", macs);
            std::ofstream(done) << macs;
        }
        std::ifstream(done) >> macs_;
        pre_ = coreml::MLModel::load(folder / "decoder_pre_fp16.mlmodelc");
        upsample_ = coreml::MLModel::load(folder / "decoder_upsample_fp16.mlmodelc");
        const auto array = [](std::vector<int64_t> shape, uint32_t seed) {
            auto made = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
            const auto values = randomValues(static_cast<size_t>(made->count()), 0.5f, seed);
            made->copyFromFloats(values.data());
            return made;
        };
        ref_ = array({1, styleHalf}, 3);
        har_ = array({1, 1, 300 * frames}, 4);
        preInputs_ = std::make_unique<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
            {"asr", coreml::MLFeatureValue::multiArray(array({1, width, frames}, 5))},
            {"f0_pred", coreml::MLFeatureValue::multiArray(array({1, 2 * frames}, 6))},
            {"n_pred", coreml::MLFeatureValue::multiArray(array({1, 2 * frames}, 7))},
            {"ref", coreml::MLFeatureValue::multiArray(ref_)}});
        run();
    }

    double macs_ = 0;
    std::shared_ptr<coreml::MLModel> pre_, upsample_;
    coreml::MLMultiArrayPtr ref_, har_;
    std::unique_ptr<coreml::MLDictionaryFeatureProvider> preInputs_;
};

void BM_DecoderStages(benchmark::State& state) {
    Decoder& decoder = Decoder::shared();
    double fastest = 1e30;
    for (auto _ : state) fastest = std::min(fastest, decoder.run());
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = benchsupport::rawConvolutionGflops(largestChannels, largestChannels, 3, largestFramesPerFrame * 2 * frames);
    const double gflops = 2.0 * decoder.macsPerFrame() * 2 * frames / fastest * 1e-9;
    const double audioSeconds = 300.0 * frames / sampleRate;
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["audio_s"] = audioSeconds;
    state.counters["real_time_factor"] = fastest / audioSeconds;
    state.counters["stages_GFLOPS"] = gflops;
    state.counters["raw_conv_GFLOPS"] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
    // oneDNN's own deconvolution on the first upsampling (kernel twice the stride): what the
    // transposed layers can reach, far below a 3-wide convolution.
    state.counters["raw_upsample_deconv_GFLOPS"] = benchsupport::rawTransposedConvolutionGflops(width, 256, 20, 10, 2 * frames);
}

// Where a pass through both stages goes: milliseconds per pass of each op (by name, the
// stages' ops named apart), and the calling thread's wait at the end of the team's jobs.
void BM_DecoderStagesOpTimes(benchmark::State& state) {
    Decoder& decoder = Decoder::shared();
    coreml::OpTimes times;
    const int64_t passes = benchsupport::recordOpTimes(state, times, [&] { decoder.run(); });
    benchsupport::reportTypes(state, times, passes);
    benchsupport::reportOps(state, times, passes, [](const coreml::OpTimes::Op& op) { return op.name; });
    benchsupport::reportTeam(state, times, passes);
}

// ---- Aligned features ----------------------------------------------------------------------

void BM_AlignedFeatures(benchmark::State& state) {
    constexpr int64_t channels = 512, tokens = 120, framesOut = 800;
    const std::vector<float> features = randomValues(channels * tokens, 1.0f, 5);
    std::vector<float> alignment(static_cast<std::size_t>(tokens * framesOut), 0.0f);
    for (int64_t f = 0; f < framesOut; ++f) alignment[static_cast<std::size_t>(f * tokens / framesOut * framesOut + f)] = 1.0f;
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::StyleTTS2GlueOps::matmulAligned(features, channels, tokens, alignment, framesOut));
    const double ours = fastestSeconds([&] { benchmark::DoNotOptimize(vocalith::StyleTTS2GlueOps::matmulAligned(features, channels, tokens, alignment, framesOut)); }, 20);
    // The same product on OpenBLAS, into a fresh matrix as the glue's own.
    const double blas = fastestSeconds([&] {
        std::vector<float> raw(static_cast<std::size_t>(channels * framesOut), 0.0f);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, channels, framesOut, tokens, 1.0f, features.data(), tokens, alignment.data(),
                    framesOut, 0.0f, raw.data(), framesOut);
        benchmark::DoNotOptimize(raw.data());
    }, 20);
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["product_ms"] = ours * 1e3;
    state.counters["vs_raw_blas"] = blas / ours;
}

}  // namespace

BENCHMARK(BM_AlignedFeatures)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReferenceMelAgainstBareTransform)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecoderStages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecoderStagesOpTimes)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
