// Long-audio chunking on the toy transducer bundles: ten minutes of speech-like audio through
// the chunk worker pool with 1, 2 and 4 workers (speed-up against 1 worker measured in the same
// run), and one hour read from a memory-mapped file, with the largest anonymous (heap) memory
// the process held while decoding it.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/DiskBackedAudioSampleSource.hpp"
#include "Vocalith/Shared/MappedFile.hpp"

#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <string>

namespace {

using testsupport::TdtSegment;
using testsupport::TdtTestBundles;
using vocalith::AsrManager;
using vocalith::AsrModelVersion;
using vocalith::ChunkProcessor;

// Samples per second for both the generated audio and the durations worked out from it.
constexpr int64_t sampleRate = 16000;

const vocalith::AsrModels& models() {
    // Static so the scratch folder, and the bundles written into it, last as long as the loaded
    // models that came from them.
    static testsupport::ScratchFolder folder("chunk-pool-bench");
    // The v2 toy bundles are written and loaded once per process, however many benchmarks ask for
    // them.
    static const vocalith::AsrModels loaded = [] {
        TdtTestBundles::write(folder.path(), AsrModelVersion::v2);
        return TdtTestBundles::load(folder.path(), AsrModelVersion::v2);
    }();
    return loaded;
}

// Words of two frames with four silent frames after each, repeated to `seconds`.
std::vector<float> speech(int64_t seconds) {
    std::vector<TdtSegment> pattern;
    // Ids 20 to 119 give 100 words, so the pattern has 200 segments.
    for (int id = 20; id < 120; ++id) {
        pattern.push_back({static_cast<double>(id), 2, 1});
        pattern.push_back({1024.0, 4, 0});
    }
    const std::vector<float> block = TdtTestBundles::audio(pattern, AsrModelVersion::v2);
    std::vector<float> samples;
    samples.reserve(static_cast<size_t>(seconds * sampleRate));
    // Appends whole blocks until the target is reached, then the resize trims the last block. For
    // 600 s the result is exactly 9,600,000 samples.
    while (static_cast<int64_t>(samples.size()) < seconds * sampleRate) {
        samples.insert(samples.end(), block.begin(), block.end());
    }
    samples.resize(static_cast<size_t>(seconds * sampleRate));
    return samples;
}

std::shared_ptr<AsrManager> recognizer(int workers) {
    // The worker count goes into the config, which is the only thing that varies across the pool
    // runs.
    const vocalith::ASRConfig config(16000, vocalith::TdtConfig::defaultConfig(), 1024, workers);
    return AsrManager::make(config, models());
}

ChunkProcessor chunkerOver(std::shared_ptr<const vocalith::AudioSampleSource> source) {
    const int64_t total = source->sampleCount();
    // The chunker covers the source's whole length. The other arguments are the same for every
    // benchmark, so runs differ only in the source and the manager.
    return ChunkProcessor(std::move(source), total, vocalith::AppLogger("ChunkProcessor"), 2.0, 1280, 0);
}

// Kilobytes of anonymous memory the process holds now (0 when unreadable).
int64_t anonymousResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    // Reads one whitespace-separated token at a time. A key that does not match has the rest of
    // its line skipped, so only a line's first token is ever compared.
    while (status >> key) {
        if (key == "RssAnon:") {
            int64_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Kept across benchmark runs in the process: worker count mapped to mean seconds per pass. The
// 1-worker result is stored before the 2- and 4-worker runs read it.
std::map<int64_t, double>& secondsByWorkers() {
    static std::map<int64_t, double> seconds;
    return seconds;
}

void BM_TenMinutesThroughThePool(benchmark::State& state) {
    const int64_t workers = state.range(0);
    // Static, so the 600 s buffer is generated once and shared by the 1-, 2- and 4-worker runs.
    static const auto source = std::make_shared<vocalith::ArrayAudioSampleSource>(speech(600));
    const ChunkProcessor chunker = chunkerOver(source);
    const auto manager = recognizer(static_cast<int>(workers));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = ChunkProcessor::Clock::now();
        benchmark::DoNotOptimize(chunker.process(*manager, start));
        seconds += std::chrono::duration<double>(ChunkProcessor::Clock::now() - start).count();
    }
    // Mean seconds per pass; with Iterations(1) this is the single pass.
    seconds /= static_cast<double>(state.iterations());
    secondsByWorkers()[workers] = seconds;
    // Example: a 30 s pass gives 600 / 30 = 20 s of audio per second.
    state.counters["audio_seconds_per_second"] = 600.0 / seconds;
    // Set only once a 1-worker time exists. Example: 60 s with 1 worker against 20 s with 4 gives
    // a speed-up of 3.
    if (const auto one = secondsByWorkers().find(1); one != secondsByWorkers().end()) {
        state.counters["speedup_vs_1_worker"] = one->second / seconds;
    }
}
BENCHMARK(BM_TenMinutesThroughThePool)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HourFromDisk(benchmark::State& state) {
    testsupport::ScratchFolder folder("chunk-hour-bench");
    const auto file = folder / "hour.raw";
    {
        const std::vector<float> minute = speech(60);
        std::ofstream out(file, std::ios::binary);
        // Sixty copies of one minute: 3600 s, which is 57,600,000 floats.
        for (int i = 0; i < 60; ++i) {
            out.write(reinterpret_cast<const char*>(minute.data()),
                      static_cast<std::streamsize>(minute.size() * sizeof(float)));
        }
    }
    const auto source =
        std::make_shared<const vocalith::DiskBackedAudioSampleSource>(vocalith::MappedFile::map(file), file);
    const ChunkProcessor chunker = chunkerOver(source);
    const auto manager = recognizer(4);
    // Taken after the recognizer is built, so the growth counts decoding alone.
    const int64_t before = anonymousResidentKilobytes();
    int64_t peak = before;
    for (auto _ : state) {
        // The callback samples RssAnon each time the chunker calls it, so the peak is only as fine
        // as those calls.
        benchmark::DoNotOptimize(chunker.process(*manager, ChunkProcessor::Clock::now(), [&](double) {
            peak = std::max(peak, anonymousResidentKilobytes());
        }));
    }
    // 57,600,000 samples × 4 bytes / 1e6 = 230.4 MB.
    state.counters["samples_MB"] = static_cast<double>(source->sampleCount()) * sizeof(float) / 1e6;
    // Kilobytes to megabytes, divided by 1e3.
    state.counters["heap_growth_MB"] = static_cast<double>(peak - before) / 1e3;
}
BENCHMARK(BM_HourFromDisk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

VOCALITH_BENCHMARK_MAIN()
