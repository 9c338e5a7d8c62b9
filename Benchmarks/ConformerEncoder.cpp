// A full-size conformer encoder (24 layers, d_model 1024, 8 heads, feed-forward 4096,
// convolution kernel 9, 188 frames = 15 s of audio after 8× subsampling; random fp16
// weights) written by our bundle writer into the build folder on first run (about 1.2 GB,
// reused later, never committed). Reports load time, peak resident memory, and the whole
// forward's GFLOPS against oneDNN's raw matmul GFLOPS on the encoder's largest linear shape,
// measured in the same run at the same thread count (each the best of several tries, so a
// moment the machine was busy elsewhere does not count), and the raw matmul again streaming its
// weight from memory (one copy per layer, as the forward streams its layers' weights). Without VOCALITH_THREADS it runs itself
// at 1 and at 8 threads (one process each: the thread budget is fixed per process); with it,
// at that count only. With more than one thread, a busy mode then runs the forward beside 4, 8
// and 16 busy loops in other processes and prints its time against the idle time of the same
// run, the processor time of each, and how long the busy forward's calling thread waited for a core.
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/ConformerTestBundles.hpp"

#include "RawKernels.hpp"
#include "RecordedOpTimes.hpp"
#include "ThreadCountMain.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <csignal>
#include <vector>
#include <string>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr testsupport::ConformerTestBundles::Geometry kGeometry;  // the full size
constexpr int64_t kModel = kGeometry.model, kFeedForward = kGeometry.feedForward, kFrames = kGeometry.frames;
// Packed copies of the raw reference's 16 MB weight that its streamed figure cycles over: one
// per layer, far more than any last-level cache holds, as the forward streams its weights.
constexpr int kStreamedWeightCopies = kGeometry.layers;

std::vector<float> randomValues(int64_t count, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = normal(random);
    return values;
}

// The encoder loaded once per process, with an input and an output backing.
class Encoder {
public:
    static Encoder& shared() {
        static Encoder encoder;
        return encoder;
    }
    double loadSeconds() const { return loadSeconds_; }
    // Seconds of one forward.
    double forward() {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model_->prediction(*features_, options_));
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    Encoder() {
        const auto bundle = benchsupport::bundleOnce("ConformerEncoder24.mlmodelc", [](const std::filesystem::path& path) {
            testsupport::ConformerTestBundles::write(path, kGeometry);
        });
        const auto loadStart = Clock::now();
        model_ = coreml::MLModel::load(bundle);
        loadSeconds_ = std::chrono::duration<double>(Clock::now() - loadStart).count();
        auto input = coreml::MLMultiArray::make({1, kFrames, kModel}, coreml::MLMultiArrayDataType::float32);
        const auto values = randomValues(kFrames * kModel, 1.0f, 3);
        input->copyFromFloats(values.data());
        features_ = std::make_unique<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{{"x", coreml::MLFeatureValue::multiArray(input)}});
        options_.outputBackings["y"] = coreml::MLMultiArray::make({1, kFrames, kModel}, coreml::MLMultiArrayDataType::float32);
        forward();
    }

    std::shared_ptr<coreml::MLModel> model_;
    double loadSeconds_ = 0;
    std::unique_ptr<coreml::MLDictionaryFeatureProvider> features_;
    coreml::MLPredictionOptions options_;
};

void BM_ConformerEncoderForward(benchmark::State& state) {
    Encoder& encoder = Encoder::shared();
    // The fastest forward, like the raw reference's best burst.
    double forward = 1e30;
    for (auto _ : state) forward = std::min(forward, encoder.forward());
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = benchsupport::rawMatmulGflops(kFrames, kModel, kFeedForward);
    const double streamed = benchsupport::rawMatmulGflops(kFrames, kModel, kFeedForward, kStreamedWeightCopies);
    const double gflops = testsupport::ConformerTestBundles::forwardFlops(kGeometry) / forward * 1e-9;
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["forward_GFLOPS"] = gflops;
    state.counters["raw_matmul_GFLOPS"] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
    state.counters["raw_streamed_GFLOPS"] = streamed;
    state.counters["x_real_time"] = 15.0 / forward;
    state.counters["load_s"] = encoder.loadSeconds();
    state.counters["peak_rss_GB"] = benchsupport::residentGigabytes("VmHWM");
}

// The kind of work an op of the encoder does, for the breakdown of a forward.
std::string kindOf(const coreml::OpTimes::Op& op) {
    const std::string name = benchsupport::withoutUnit(op.name);
    if (name == "c_dw") return "depthwise";
    if (op.type == "linear" || op.type == "conv") return "products";
    if (op.type == "matmul" || op.type == "softmax") return "attention";
    return "other";  // norms, the gate, residual adds, transposes and copies
}

// Where one forward's time goes: milliseconds per forward by kind of op, each op of a layer
// summed over the layers, and the calling thread's wait at the end of the team's jobs (part
// of each op's time, printed apart), with the number of jobs.
void BM_ConformerEncoderOpTimes(benchmark::State& state) {
    Encoder& encoder = Encoder::shared();
    coreml::OpTimes times;
    const int64_t forwards = benchsupport::recordOpTimes(state, times, [&] { encoder.forward(); });
    std::map<std::string, double> byKind, waitByKind;
    double total = 0;
    for (const coreml::OpTimes::Op& op : times.ops()) {
        byKind[kindOf(op)] += op.seconds;
        waitByKind[kindOf(op)] += op.waitSeconds;
        total += op.seconds;
    }
    const double perForward = 1e3 / static_cast<double>(forwards);
    state.counters["all_ms"] = total * perForward;
    for (const auto& [kind, seconds] : byKind) state.counters[kind + "_ms"] = seconds * perForward;
    for (const auto& [kind, seconds] : waitByKind) state.counters[kind + "_wait_ms"] = seconds * perForward;
    benchsupport::reportTeam(state, times, forwards);
    benchsupport::reportOps(state, times, forwards, [](const coreml::OpTimes::Op& op) { return benchsupport::withoutUnit(op.name); });
}

// `count` other processes each spinning on a core for as long as the value lives: the busy
// desktop (a call, a browser) a meeting is transcribed beside. Started as programs of their
// own, not forks: a fork would share this process's memory copy-on-write, and the forward's
// first writes after it would fault page by page, which no other program causes.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        char shell[] = "sh", option[] = "-c", loop[] = "while :; do :; done";
        char* arguments[] = {shell, option, loop, nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t child = 0;
            if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, arguments, environ) == 0) children_.push_back(child);
        }
        // Time for the shells to start and the scheduler to spread them over the cores.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~BusyLoops() {
        for (const pid_t child : children_) kill(child, SIGKILL);
        for (const pid_t child : children_) waitpid(child, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> children_;
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// What one forward cost beyond its time: the processor time of the whole process, and the time
// the calling thread, which runs the ops one after another, spent ready to run but waiting for a
// core (the scheduler's own account in /proc).
struct ForwardCost {
    double seconds, processorSeconds, callerQueuedSeconds;
};

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double callerQueuedSeconds() {
    std::ifstream stats("/proc/thread-self/schedstat");
    double running = 0, queued = 0;
    stats >> running >> queued;
    return queued * 1e-9;
}

ForwardCost measuredForward(Encoder& encoder) {
    const double processor = processorSeconds(), queued = callerQueuedSeconds();
    const double seconds = encoder.forward();
    return {seconds, processorSeconds() - processor, callerQueuedSeconds() - queued};
}

double median(const std::vector<ForwardCost>& costs, double ForwardCost::*field) {
    std::vector<double> values;
    for (const ForwardCost& cost : costs) values.push_back(cost.*field);
    return median(values);
}

// The forward beside state.range(0) busy loops against the idle forward measured just before
// it, pair by pair: the machine's other load drifts from one second to the next (a shared host),
// and two forwards taken moments apart see the same drift. Medians of the iterations: under load
// the typical run is what a user waits for. A fair share of the cores would make it
// (loops + threads) / threads times slower. With the processor time of each and the busy
// forward's caller waiting for a core, they show whether the time went on work or on waiting
// for a turn.
void BM_ConformerEncoderBesideBusyLoops(benchmark::State& state) {
    Encoder& encoder = Encoder::shared();
    std::vector<ForwardCost> idle, busy;
    std::vector<double> ratios;
    for (auto _ : state) {
        idle.push_back(measuredForward(encoder));
        const BusyLoops loops(static_cast<int>(state.range(0)));
        busy.push_back(measuredForward(encoder));
        ratios.push_back(busy.back().seconds / idle.back().seconds);
    }
    const double threads = coreml::ThreadBudget::total();
    state.counters["busy_loops"] = static_cast<double>(state.range(0));
    state.counters["idle_s"] = median(idle, &ForwardCost::seconds);
    state.counters["busy_s"] = median(busy, &ForwardCost::seconds);
    state.counters["busy_over_idle"] = median(ratios);
    state.counters["fair_share_ratio"] = (static_cast<double>(state.range(0)) + threads) / threads;
    state.counters["idle_cpu_s"] = median(idle, &ForwardCost::processorSeconds);
    state.counters["busy_cpu_s"] = median(busy, &ForwardCost::processorSeconds);
    state.counters["busy_caller_queued_s"] = median(busy, &ForwardCost::callerQueuedSeconds);
}

}  // namespace

BENCHMARK(BM_ConformerEncoderForward)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConformerEncoderOpTimes)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    benchsupport::runAsEngine(argv);
    if (const auto status = benchsupport::runOncePerThreadCount(argv)) return *status;
    // The busy mode, where there are threads to share the cores with.
    if (coreml::ThreadBudget::total() > 1)
        benchmark::RegisterBenchmark("BM_ConformerEncoderBesideBusyLoops", BM_ConformerEncoderBesideBusyLoops)
            ->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(7);
    return benchsupport::runBenchmarks(argc, argv);
}
