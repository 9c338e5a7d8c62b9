// linear and conv through the runtime on the shapes of a 0.6B conformer encoder, each against
// the raw product of the same shape measured in the same run, by oneDNN's matmul primitive
// (weights in its preferred layout, packed outside the timing) and by OpenBLAS's sgemm.
// "vs_onednn" and "vs_openblas" are runtime time / raw time (1.0 = no overhead).
#include "MLBundleWriter/MLBundleWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Support/ScratchFolder.hpp"

#include "BenchmarkMain.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <dnnl.hpp>

#include <chrono>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// The fixed seed 7 means every call with the same count returns the same values.
std::vector<float> randomValues(std::size_t count) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.05f, 0.05f);
    std::vector<float> values(count);
    for (auto& v : values) v = uniform(random);
    return values;
}

// The product's output is m × n and its inner dimension is k; its cost is 2·m·n·k floating-point
// operations.
struct Gemm {
    int m, n, k;
};

template <typename F>
double secondsPerRun(F run) {
    // One untimed warm-up call, then the mean of 20 timed calls.
    run();
    constexpr int repeats = 20;
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) run();
    return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

// Seconds per raw OpenBLAS product of the given shape.
double sgemmSeconds(const Gemm& g) {
    const auto a = randomValues(static_cast<std::size_t>(g.m) * g.k);
    const auto b = randomValues(static_cast<std::size_t>(g.k) * g.n);
    std::vector<float> c(static_cast<std::size_t>(g.m) * g.n);
    // `b` is stored as n rows of k, so CblasTrans gives C = A·Bᵀ with ldb = k, the same layout as
    // a linear weight of [out, in].
    return secondsPerRun([&] { cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, g.m, g.n, g.k, 1, a.data(), g.k, b.data(), g.k, 0, c.data(), g.n); });
}

// Seconds per raw oneDNN matmul primitive of the given shape, weights packed beforehand.
double onednnSeconds(const Gemm& g) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    // The first CPU engine, index 0.
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    auto a = randomValues(static_cast<std::size_t>(g.m) * g.k);
    auto b = randomValues(static_cast<std::size_t>(g.k) * g.n);
    std::vector<float> c(static_cast<std::size_t>(g.m) * g.n);
    const dnnl::memory::desc src({g.m, g.k}, dt::f32, tag::ab), dst({g.m, g.n}, dt::f32, tag::ab);
    // tag::any lets oneDNN pick the weight layout it prefers for this shape.
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, dnnl::memory::desc({g.k, g.n}, dt::f32, tag::any), dst), engine);
    // `ba` over {k, n} describes the same n-rows-of-k storage that the sgemm reference uses.
    dnnl::memory plain({{g.k, g.n}, dt::f32, tag::ba}, engine, b.data());
    dnnl::memory packed(pd.weights_desc(), engine);
    // The weights are repacked once, into the chosen layout, before any timing.
    dnnl::reorder(plain, packed).execute(stream, plain, packed);
    const dnnl::matmul product(pd);
    const std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(src, engine, a.data())}, {DNNL_ARG_WEIGHTS, packed}, {DNNL_ARG_DST, dnnl::memory(dst, engine, c.data())}};
    return secondsPerRun([&] {
        product.execute(stream, args);
        // Waits on the stream so each timed run includes the product's completion.
        stream.wait();
    });
}

struct Case {
    std::string program;
    std::vector<int64_t> inputShape;
    std::vector<int64_t> weightShape;
    Gemm gemm;
};

void runThroughRuntime(benchmark::State& state, const Case& c) {
    testsupport::ScratchFolder folder("coreml-bench");
    mlbundle::MLBundleWriter writer;
    int64_t weightCount = 1;
    for (int64_t d : c.weightShape) weightCount *= d;
    // The weight is stored as fp16 in the bundle, while the raw references multiply fp32.
    writer.weights().addFloat16("w", randomValues(static_cast<std::size_t>(weightCount)));
    writer.setProgram(c.program);
    writer.write(folder / "bench.mlmodelc");
    const auto model = coreml::MLModel::load(folder / "bench.mlmodelc");

    auto input = coreml::MLMultiArray::make(c.inputShape, coreml::MLMultiArrayDataType::float32);
    const auto values = randomValues(static_cast<std::size_t>(input->count()));
    input->copyFromFloats(values.data());
    const coreml::MLDictionaryFeatureProvider features({{"x", coreml::MLFeatureValue::multiArray(input)}});
    coreml::MLPredictionOptions options;
    // The output backing takes the shape that the loaded model declares for "y".
    const auto& output = model->modelDescription().outputDescriptionsByName.at("y");
    options.outputBackings["y"] = coreml::MLMultiArray::make(output.multiArrayShape, coreml::MLMultiArrayDataType::float32);
    // One untimed prediction before the loop, as the raw references also have.
    model->prediction(features, options);

    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(features, options));
    // Mean wall-clock seconds per prediction over the benchmark's iterations.
    const double runtime = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    // For BM_LinearUp: 2 × 188 × 4096 × 1024 ≈ 1.58e9 operations.
    const double flops = 2.0 * c.gemm.m * c.gemm.n * c.gemm.k;
    const double onednn = onednnSeconds(c.gemm), openblas = sgemmSeconds(c.gemm);
    // Above 1 means the runtime took longer than the raw product; for example, 2.0 means twice as
    // long.
    state.counters["vs_onednn"] = runtime / onednn;
    state.counters["vs_openblas"] = runtime / openblas;
    state.counters["GFLOPS"] = flops / runtime * 1e-9;
    state.counters["onednn_GFLOPS"] = flops / onednn * 1e-9;
    state.counters["openblas_GFLOPS"] = flops / openblas * 1e-9;
}

// The program's one constant, w, is read from the bundle's blob of the same name, and the body
// must define y, the only output.
std::string program(const std::string& params, const std::string& weight, const std::string& body) {
    return "program(1.3)\n{\n    func main<ios18>(" + params + ") {\n        tensor<fp16, " + weight +
           "> w = const()[name = string(\"w\"), val = tensor<fp16, " + weight + ">(@blob(w))];\n        " + body + "\n    } -> (y);\n}\n";
}

void BM_LinearUp(benchmark::State& state) {
    // m = 188 frames, n = 4096 outputs, k = 1024 inputs.
    runThroughRuntime(state, {program("tensor<fp32, [1, 188, 1024]> x", "[4096, 1024]", "tensor<fp32, [1, 188, 4096]> y = linear(x = x, weight = w);"),
                              {1, 188, 1024}, {4096, 1024}, {188, 4096, 1024}});
}

void BM_LinearDown(benchmark::State& state) {
    runThroughRuntime(state, {program("tensor<fp32, [1, 188, 4096]> x", "[1024, 4096]", "tensor<fp32, [1, 188, 1024]> y = linear(x = x, weight = w);"),
                              {1, 188, 4096}, {1024, 4096}, {188, 1024, 4096}});
}

void BM_ConvPointwise(benchmark::State& state) {
    // A 1×1 convolution is a product of 2048 output channels by 188 positions over 1024 inputs.
    runThroughRuntime(state, {program("tensor<fp32, [1, 1024, 188]> x", "[2048, 1024, 1]",
                                      "tensor<fp32, [1, 2048, 188]> y = conv(x = x, weight = w, pad_type = string(\"valid\"));"),
                              {1, 1024, 188}, {2048, 1024, 1}, {2048, 188, 1024}});
}

void BM_Conv2dSubsampling(benchmark::State& state) {
    // 3×3 kernel, stride 2, padding 1: (188 + 2 − 3)/2 + 1 = 94 and (20 + 2 − 3)/2 + 1 = 10, so n
    // = 940 positions. The inner dimension is k = 256 × 3 × 3 = 2304 and m is 256 output channels.
    runThroughRuntime(state, {program("tensor<fp32, [1, 256, 188, 20]> x", "[256, 256, 3, 3]",
                                      "tensor<fp32, [1, 256, 94, 10]> y = conv(x = x, weight = w, strides = tensor<int32, [2]>([2, 2]), "
                                      "pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 1, 1, 1]));"),
                              {1, 256, 188, 20}, {256, 256, 3, 3}, {256, 940, 2304}});
}

}  // namespace

BENCHMARK(BM_LinearUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvPointwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv2dSubsampling)->Unit(benchmark::kMillisecond);

VOCALITH_BENCHMARK_MAIN()
