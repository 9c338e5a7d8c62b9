// Throughput of the audio front end: log-mel frames per second against a plain loop over the
// same FFmpeg transform, and file conversion in seconds of audio per second.
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <chrono>
#include <cmath>
#include <random>

namespace {

using vocalith::AudioMelSpectrogram;

// Ten seconds at 16 kHz, so 160000 samples per pass.
constexpr size_t benchmarkSamples = 16000 * 10;

const std::vector<float>& benchmarkAudio() {
    // Built on the first call only and reused by every benchmark; the fixed seed 1 gives the same
    // samples in every run, so figures from different runs compare like for like.
    static const std::vector<float> audio = [] {
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        std::vector<float> samples(benchmarkSamples);
        for (float& x : samples) x = uniform(generator);
        return samples;
    }();
    return audio;
}

// The reference: the same frames through the bare real DFT and a power loop, no window, mel
// bands or logarithm.
class PlainTransformLoop {
public:
    PlainTransformLoop() {
        const float scale = 1.0f;
        // A 512-point forward real transform with scale 1, so the output is left unnormalized;
        // `transform_` is the function that runs it on `context_`.
        av_tx_init(&context_, &transform_, AV_TX_FLOAT_RDFT, 0, nFFT, &scale, 0);
    }
    ~PlainTransformLoop() {
        av_free(frame_);
        av_free(spectrum_);
        av_tx_uninit(&context_);
    }
    // One pass over the audio; returns the number of frames.
    int64_t run(const std::vector<float>& audio) {
        // Frames whose 512 samples fit wholly in the audio: (160000 − 512) / 160 + 1 = 996 + 1 =
        // 997. The audio must hold at least nFFT samples, or the unsigned subtraction wraps.
        const int64_t count = static_cast<int64_t>(audio.size() - nFFT) / hop + 1;
        for (int64_t t = 0; t < count; ++t) {
            std::copy_n(audio.data() + t * hop, nFFT, frame_);
            // The real transform writes nFFT/2 + 1 = 257 complex bins as interleaved (re, im)
            // pairs, which is 514 floats; that is why `spectrum_` holds nFFT + 2.
            transform_(context_, spectrum_, frame_, sizeof(float));
            for (int k = 0; k <= nFFT / 2; ++k) {
                // Power of bin k is re² + im², over bins 0 to 256, both ends included.
                power_[k] = spectrum_[2 * k] * spectrum_[2 * k] + spectrum_[2 * k + 1] * spectrum_[2 * k + 1];
            }
            // Keeps the compiler from dropping the power loop as unused work.
            benchmark::DoNotOptimize(power_.data());
        }
        return count;
    }

private:
    // These match the mel front end's 512-point frames and 160-sample hop, so both loops produce
    // the same frame count.
    static constexpr int nFFT = 512, hop = 160;
    AVTXContext* context_ = nullptr;
    av_tx_fn transform_ = nullptr;
    // av_malloc returns memory aligned for FFmpeg's vector code; the buffer is freed with av_free
    // in the destructor.
    float* frame_ = static_cast<float*>(av_malloc(nFFT * sizeof(float)));
    float* spectrum_ = static_cast<float*>(av_malloc((nFFT + 2) * sizeof(float)));
    std::vector<float> power_ = std::vector<float>(nFFT / 2 + 1);
};

// Mean seconds per frame; zero frames would divide by zero.
double secondsPerFrame(int64_t frames, std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count() / static_cast<double>(frames);
}

// The recognizers' front end: 512-point frames every 160 samples, 128 bands. The counter
// "times_plain_transform" is the cost of a log-mel frame over that of a bare transform frame,
// both measured in this run.
void BM_LogMelFrames(benchmark::State& state) {
    // 16 kHz, 128 bands, 512-point frames and a 160 hop, as in the comment above; the floor 2^-24
    // is passed with the additive log-floor mode.
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::pow(2.0f, -24.0f),
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    PlainTransformLoop plain;
    int64_t frames = 0, plainFrames = 0;
    std::chrono::steady_clock::duration melTime{}, plainTime{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = mel.computeFlat(benchmarkAudio(), 0);
        benchmark::DoNotOptimize(result.mel.data());
        const auto middle = std::chrono::steady_clock::now();
        // The plain loop runs with the benchmark timer paused, so the library's own time and rate
        // cover the mel transform only. Its cost is summed separately on the steady clock, only
        // for the ratio.
        state.PauseTiming();
        plainFrames += plain.run(benchmarkAudio());
        plainTime += std::chrono::steady_clock::now() - middle;
        state.ResumeTiming();
        // Mel time is start to middle, which excludes the plain loop that ran after `middle`.
        melTime += middle - start;
        frames += result.melLength;
    }
    // kIsRate divides by the timed seconds, and the timer was paused during the plain loop, so
    // this is mel frames per second of mel work.
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Example: 40 µs per mel frame over 10 µs per plain frame gives 4.
    state.counters["times_plain_transform"] = secondsPerFrame(frames, melTime) / secondsPerFrame(plainFrames, plainTime);
}
BENCHMARK(BM_LogMelFrames)->Unit(benchmark::kMillisecond);

void BM_PlainTransformLoop(benchmark::State& state) {
    PlainTransformLoop plain;
    int64_t frames = 0;
    for (auto _ : state) frames += plain.run(benchmarkAudio());
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainTransformLoop)->Unit(benchmark::kMillisecond);

// One minute of 44.1 kHz stereo FLAC, written once per run.
struct ConversionInput {
    testsupport::ScratchFolder folder;
    // Declared after `folder`, so `folder` is built first and this path can use it.
    std::filesystem::path flac = folder / "minute.flac";
    ConversionInput() {
        const auto tone = testsupport::sineWave(440, 44100, 44100 * 60);
        std::vector<float> interleaved;
        // Left channel is the tone and right is the same tone at half amplitude, interleaved as L,
        // R.
        for (float x : tone) interleaved.insert(interleaved.end(), {x, x * 0.5f});
        testsupport::writeFloatWav(folder / "minute.wav", interleaved, 44100, 2);
        // The float WAV is only an intermediate; the benchmarks read the 16-bit FLAC.
        testsupport::transcode(folder / "minute.wav", flac, "-sample_fmt s16");
    }
};

const ConversionInput& conversionInput() {
    // Written once per process and shared by both conversion benchmarks, so the writing never
    // falls in their timing.
    static const ConversionInput input;
    return input;
}

void BM_FileToSamples(benchmark::State& state) {
    vocalith::AudioConverter converter;
    const auto& input = conversionInput();
    double seconds = 0;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(input.flac);
        // Each sample counts as 1/16000 s, so the one-minute file adds 960000 / 16000 = 60 s per
        // iteration.
        seconds += static_cast<double>(samples.size()) / 16000;
    }
    state.counters["audio_seconds_per_second"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
// UseRealTime makes the time and the rate use wall-clock time rather than the main thread's CPU
// time.
BENCHMARK(BM_FileToSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileToDiskBackedSource(benchmark::State& state) {
    vocalith::AudioSourceFactory factory;
    const auto& input = conversionInput();
    double seconds = 0;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(input.flac, 16000);
        seconds += static_cast<double>(made.source.sampleCount()) / 16000;
        // The made source is cleaned up inside the loop, before the next iteration makes another.
        made.source.cleanup();
    }
    state.counters["audio_seconds_per_second"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileToDiskBackedSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VOCALITH_BENCHMARK_MAIN()
