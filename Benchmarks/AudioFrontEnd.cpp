// Throughput of the audio front end: log-mel frames per second against a plain loop over the
// same FFmpeg transform, and file conversion in seconds of audio per second.
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <random>

namespace {

using vocalith::AudioMelSpectrogram;

constexpr size_t benchmarkSamples = 16000 * 10;

const std::vector<float>& benchmarkAudio() {
    static const std::vector<float> audio = [] {
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        std::vector<float> samples(benchmarkSamples);
        for (float& x : samples) x = uniform(generator);
        return samples;
    }();
    return audio;
}

// The recognizers' front end: 512-point frames every 160 samples, 128 bands.
void BM_LogMelFrames(benchmark::State& state) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::pow(2.0f, -24.0f),
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    int64_t frames = 0;
    for (auto _ : state) {
        auto result = mel.computeFlat(benchmarkAudio(), 0);
        benchmark::DoNotOptimize(result.mel.data());
        frames += result.melLength;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelFrames)->Unit(benchmark::kMillisecond);

// The reference: the same frames through the bare real DFT and a power loop, no window, mel
// bands or logarithm.
void BM_PlainTransformLoop(benchmark::State& state) {
    const int nFFT = 512, hop = 160;
    AVTXContext* context = nullptr;
    av_tx_fn transform = nullptr;
    const float scale = 1.0f;
    av_tx_init(&context, &transform, AV_TX_FLOAT_RDFT, 0, nFFT, &scale, 0);
    auto* frame = static_cast<float*>(av_malloc(nFFT * sizeof(float)));
    auto* spectrum = static_cast<float*>(av_malloc((nFFT + 2) * sizeof(float)));
    std::vector<float> power(nFFT / 2 + 1);
    const auto& audio = benchmarkAudio();
    const int64_t count = static_cast<int64_t>(audio.size() - nFFT) / hop + 1;
    int64_t frames = 0;
    for (auto _ : state) {
        for (int64_t t = 0; t < count; ++t) {
            std::copy_n(audio.data() + t * hop, nFFT, frame);
            transform(context, spectrum, frame, sizeof(float));
            for (int k = 0; k <= nFFT / 2; ++k) power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
            benchmark::DoNotOptimize(power.data());
        }
        frames += count;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    av_free(frame);
    av_free(spectrum);
    av_tx_uninit(&context);
}
BENCHMARK(BM_PlainTransformLoop)->Unit(benchmark::kMillisecond);

// One minute of 44.1 kHz stereo FLAC, written once per run.
struct ConversionInput {
    testsupport::ScratchFolder folder;
    std::filesystem::path flac = folder / "minute.flac";
    ConversionInput() {
        const auto tone = testsupport::sineWave(440, 44100, 44100 * 60);
        std::vector<float> interleaved;
        for (float x : tone) interleaved.insert(interleaved.end(), {x, x * 0.5f});
        testsupport::writeFloatWav(folder / "minute.wav", interleaved, 44100, 2);
        testsupport::transcode(folder / "minute.wav", flac, "-sample_fmt s16");
    }
};

const ConversionInput& conversionInput() {
    static const ConversionInput input;
    return input;
}

void BM_FileToSamples(benchmark::State& state) {
    vocalith::AudioConverter converter;
    const auto& input = conversionInput();
    double seconds = 0;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(input.flac);
        seconds += static_cast<double>(samples.size()) / 16000;
    }
    state.counters["audio_seconds_per_second"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileToSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileToDiskBackedSource(benchmark::State& state) {
    vocalith::AudioSourceFactory factory;
    const auto& input = conversionInput();
    double seconds = 0;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(input.flac, 16000);
        seconds += static_cast<double>(made.source.sampleCount()) / 16000;
        made.source.cleanup();
    }
    state.counters["audio_seconds_per_second"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileToDiskBackedSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
