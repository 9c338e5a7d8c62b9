// A full-size conformer encoder (24 layers, d_model 1024, 8 heads, feed-forward 4096,
// convolution kernel 9, 188 frames = 15 s of audio after 8× subsampling; random fp16
// weights) written by our bundle writer into the build folder on first run (about 1.2 GB,
// reused later, never committed). Reports load time, peak resident memory, and the whole
// forward's GFLOPS against oneDNN's raw matmul GFLOPS on the encoder's largest linear shape,
// measured in the same run at the same thread count (each the best of several tries, so a
// moment the machine was busy elsewhere does not count). Without VOCALITH_THREADS it runs itself
// at 1 and at 8 threads (one process each: the thread budget is fixed per process); with it,
// at that count only.
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ProcessSettings.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/ConformerTestBundles.hpp"

#include <benchmark/benchmark.h>
#include <dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr testsupport::ConformerTestBundles::Geometry kGeometry;  // the full size
constexpr int64_t kModel = kGeometry.model, kFeedForward = kGeometry.feedForward, kFrames = kGeometry.frames;

std::vector<float> randomValues(int64_t count, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = normal(random);
    return values;
}

std::filesystem::path bundlePath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-data" / "ConformerEncoder24.mlmodelc";
}

void writeEncoderOnce() {
    const auto path = bundlePath();
    if (std::filesystem::exists(path)) return;
    std::filesystem::create_directories(path.parent_path());
    testsupport::ConformerTestBundles::write(path, kGeometry);
}

// Peak resident memory of the process so far, in bytes.
double peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// GFLOPS of oneDNN's matmul primitive on the largest linear shape (188×1024 by 1024×4096),
// weights packed beforehand, on the same number of threads.
double rawMatmulGflops() {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    auto a = randomValues(kFrames * kModel, 1.0f, 1), b = randomValues(kModel * kFeedForward, 0.03f, 2);
    std::vector<float> c(static_cast<std::size_t>(kFrames * kFeedForward));
    const dnnl::memory::desc src({kFrames, kModel}, dt::f32, tag::ab), dst({kFrames, kFeedForward}, dt::f32, tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, dnnl::memory::desc({kModel, kFeedForward}, dt::f32, tag::any), dst), engine);
    dnnl::memory plain({{kModel, kFeedForward}, dt::f32, tag::ba}, engine, b.data());
    dnnl::memory packed(pd.weights_desc(), engine);
    dnnl::reorder(plain, packed).execute(stream, plain, packed);
    const dnnl::matmul product(pd);
    const std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(src, engine, a.data())}, {DNNL_ARG_WEIGHTS, packed}, {DNNL_ARG_DST, dnnl::memory(dst, engine, c.data())}};
    auto run = [&] {
        product.execute(stream, args);
        stream.wait();
    };
    run();
    // The best of several bursts: a burst the machine disturbed says nothing about the kernel.
    constexpr int bursts = 5, repeats = 20;
    double best = 1e30;
    for (int burst = 0; burst < bursts; ++burst) {
        const auto start = Clock::now();
        for (int i = 0; i < repeats; ++i) run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / repeats);
    }
    return 2.0 * kFrames * kModel * kFeedForward / best * 1e-9;
}

void BM_ConformerEncoderForward(benchmark::State& state) {
    writeEncoderOnce();
    const auto loadStart = Clock::now();
    const auto model = coreml::MLModel::load(bundlePath());
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    auto input = coreml::MLMultiArray::make({1, kFrames, kModel}, coreml::MLMultiArrayDataType::float32);
    const auto values = randomValues(kFrames * kModel, 1.0f, 3);
    input->copyFromFloats(values.data());
    const coreml::MLDictionaryFeatureProvider features({{"x", coreml::MLFeatureValue::multiArray(input)}});
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = coreml::MLMultiArray::make({1, kFrames, kModel}, coreml::MLMultiArrayDataType::float32);
    model->prediction(features, options);

    // The fastest forward, like the raw reference's best burst.
    double forward = 1e30;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model->prediction(features, options));
        forward = std::min(forward, std::chrono::duration<double>(Clock::now() - start).count());
    }
    omp_set_num_threads(coreml::ThreadBudget::total());
    const double raw = rawMatmulGflops();
    const double gflops = testsupport::ConformerTestBundles::forwardFlops(kGeometry) / forward * 1e-9;
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["forward_GFLOPS"] = gflops;
    state.counters["raw_matmul_GFLOPS"] = raw;
    state.counters["fraction_of_raw"] = gflops / raw;
    state.counters["x_real_time"] = 15.0 / forward;
    state.counters["load_s"] = loadSeconds;
    state.counters["peak_rss_GB"] = peakResidentBytes() * 1e-9;
}

}  // namespace

BENCHMARK(BM_ConformerEncoderForward)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    coreml::ProcessSettings::restart(argv);
    if (std::getenv("VOCALITH_THREADS") == nullptr) {
        bool failed = false;
        for (const char* threads : {"1", "8"}) {
            const pid_t child = fork();
            if (child == 0) {
                setenv("VOCALITH_THREADS", threads, 1);
                execv("/proc/self/exe", argv);
                _exit(127);
            }
            int status = 0;
            failed |= child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        return failed ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
