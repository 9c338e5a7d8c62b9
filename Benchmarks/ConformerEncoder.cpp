// A full-size conformer encoder (24 layers, d_model 1024, 8 heads, feed-forward 4096,
// convolution kernel 9, 188 frames = 15 s of audio after 8× subsampling; random fp16
// weights) written by our bundle writer into the build folder on first run (about 1.2 GB,
// reused later, never committed). Reports load time, peak resident memory, and the whole
// forward's GFLOPS against oneDNN's raw matmul GFLOPS on the encoder's largest linear shape,
// measured in the same run at the same thread count (each the best of several tries, so a
// moment the machine was busy elsewhere does not count). Without VOCALITH_THREADS it runs itself
// at 1 and at 8 threads (one process each: the thread budget is fixed per process); with it,
// at that count only.
#include "ThreadCountMain.hpp"
#include "MLBundleWriter/MLBundleWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ProcessSettings.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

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

constexpr int64_t kLayers = 24, kModel = 1024, kHeads = 8, kFeedForward = 4096, kKernel = 9, kFrames = 188;

// Multiply-adds ×2 of every product in one forward (elementwise work left out).
double forwardFlops() {
    const double t = kFrames, d = kModel, f = kFeedForward;
    const double feedForward = 2 * (2 * t * d * f * 2);
    const double attention = 4 * (2 * t * d * d) + 2 * (2 * t * t * d);
    const double convolution = 2 * t * d * 2 * d + 2 * t * d * kKernel + 2 * t * d * d;
    return kLayers * (feedForward + attention + convolution);
}

std::vector<float> randomValues(int64_t count, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = normal(random);
    return values;
}

// Writes the program text of one layer and its weights; `x` is the layer's input name.
class EncoderWriter {
public:
    std::string layer(int index, const std::string& x) {
        p_ = "l" + std::to_string(index) + "_";
        seed_ = static_cast<unsigned>(index * 100);
        std::string text;
        const std::string f1 = feedForward(text, x, "ff1");
        const std::string a = attention(text, f1);
        const std::string c = convolution(text, a);
        const std::string f2 = feedForward(text, c, "ff2");
        return text + norm(f2, "out", p_ + "y");
    }
    mlbundle::MLBundleWriter& writer() { return writer_; }

private:
    std::string weight(const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        std::string dims;
        for (std::size_t i = 0; i < shape.size(); ++i) count *= shape[i], dims += (i ? ", " : "") + std::to_string(shape[i]);
        writer_.weights().addFloat16(p_ + name, randomValues(count, scale, ++seed_));
        return "        tensor<fp16, [" + dims + "]> " + p_ + name + " = const()[name = string(\"" + p_ + name + "\"), val = tensor<fp16, [" +
               dims + "]>(@blob(" + p_ + name + "))];\n";
    }
    static std::string td(int64_t c) { return "[1, " + std::to_string(kFrames) + ", " + std::to_string(c) + "]"; }
    static std::string dt(int64_t c) { return "[1, " + std::to_string(c) + ", " + std::to_string(kFrames) + "]"; }
    std::string op(std::string& text, const std::string& type, const std::string& name, const std::string& call) {
        text += "        tensor<fp32, " + type + "> " + p_ + name + " = " + call + ";\n";
        return p_ + name;
    }
    std::string norm(const std::string& x, const std::string& name, const std::string& out = "") {
        std::string text = weight(name + "_g", {kModel}, 0.1f) + weight(name + "_b", {kModel}, 0.1f);
        text += "        tensor<fp32, " + td(kModel) + "> " + (out.empty() ? p_ + name : out) + " = layer_norm(x = " + x +
                ", axes = tensor<int32, [1]>([-1]), gamma = " + p_ + name + "_g, beta = " + p_ + name + "_b, epsilon = fp32(1e-5));\n";
        return text;
    }
    std::string feedForward(std::string& text, const std::string& x, const std::string& n) {
        text += norm(x, n + "_ln") + weight(n + "_w1", {kFeedForward, kModel}, 0.03f) + weight(n + "_b1", {kFeedForward}, 0.02f) +
                weight(n + "_w2", {kModel, kFeedForward}, 0.015f) + weight(n + "_b2", {kModel}, 0.02f);
        const std::string h = op(text, td(kFeedForward), n + "_h", "linear(x = " + p_ + n + "_ln, weight = " + p_ + n + "_w1, bias = " + p_ + n + "_b1)");
        const std::string a = op(text, td(kFeedForward), n + "_a", "silu(x = " + h + ")");
        const std::string o = op(text, td(kModel), n + "_o", "linear(x = " + a + ", weight = " + p_ + n + "_w2, bias = " + p_ + n + "_b2)");
        const std::string s = op(text, td(kModel), n + "_s", "mul(x = " + o + ", y = fp32(0.5))");
        return op(text, td(kModel), n + "_r", "add(x = " + x + ", y = " + s + ")");
    }
    std::string attention(std::string& text, const std::string& x) {
        text += norm(x, "att_ln");
        const std::string heads = "[1, " + std::to_string(kFrames) + ", 8, 128]", split = "[1, 8, " + std::to_string(kFrames) + ", 128]";
        const std::string scores = "[1, 8, " + std::to_string(kFrames) + ", " + std::to_string(kFrames) + "]";
        std::string projected[3];
        const char* names[3] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            const std::string n = names[i];
            text += weight("w" + n, {kModel, kModel}, 0.03f) + weight("b" + n, {kModel}, 0.02f);
            const std::string l = op(text, td(kModel), n, "linear(x = " + p_ + "att_ln, weight = " + p_ + "w" + n + ", bias = " + p_ + "b" + n + ")");
            const std::string r = op(text, heads, n + "_r", "reshape(x = " + l + ", shape = tensor<int32, [4]>([1, " + std::to_string(kFrames) + ", 8, 128]))");
            projected[i] = op(text, i == 1 ? "[1, 8, 128, " + std::to_string(kFrames) + "]" : split, n + "_t",
                              "transpose(x = " + r + ", perm = tensor<int32, [4]>(" + (i == 1 ? "[0, 2, 3, 1]" : "[0, 2, 1, 3]") + "))");
        }
        const std::string s = op(text, scores, "scores", "matmul(x = " + projected[0] + ", y = " + projected[1] + ")");
        const std::string sc = op(text, scores, "scaled", "mul(x = " + s + ", y = fp32(" + std::to_string(1.0 / std::sqrt(128.0)) + "))");
        const std::string pr = op(text, scores, "probs", "softmax(x = " + sc + ", axis = int32(-1))");
        const std::string o = op(text, split, "ctx", "matmul(x = " + pr + ", y = " + projected[2] + ")");
        const std::string ot = op(text, heads, "ctx_t", "transpose(x = " + o + ", perm = tensor<int32, [4]>([0, 2, 1, 3]))");
        const std::string of = op(text, td(kModel), "ctx_f", "reshape(x = " + ot + ", shape = tensor<int32, [3]>([1, " + std::to_string(kFrames) + ", 1024]))");
        text += weight("wo", {kModel, kModel}, 0.03f) + weight("bo", {kModel}, 0.02f);
        const std::string out = op(text, td(kModel), "att_o", "linear(x = " + of + ", weight = " + p_ + "wo, bias = " + p_ + "bo)");
        return op(text, td(kModel), "att_r", "add(x = " + x + ", y = " + out + ")");
    }
    std::string convolution(std::string& text, const std::string& x) {
        text += norm(x, "conv_ln") + weight("pw1", {2 * kModel, kModel, 1}, 0.03f) + weight("pw1_b", {2 * kModel}, 0.02f) +
                weight("dw", {kModel, 1, kKernel}, 0.3f) + weight("dw_b", {kModel}, 0.02f) + weight("bn_mean", {kModel}, 0.1f) +
                weight("bn_gamma", {kModel}, 0.1f) + weight("bn_beta", {kModel}, 0.1f) + weight("pw2", {kModel, kModel, 1}, 0.03f) +
                weight("pw2_b", {kModel}, 0.02f);
        writer_.weights().addFloat16(p_ + "bn_var", std::vector<float>(kModel, 0.9f));
        text += "        tensor<fp16, [1024]> " + p_ + "bn_var = const()[name = string(\"" + p_ + "bn_var\"), val = tensor<fp16, [1024]>(@blob(" + p_ + "bn_var))];\n";
        const std::string t = op(text, dt(kModel), "c_t", "transpose(x = " + p_ + "conv_ln, perm = tensor<int32, [3]>([0, 2, 1]))");
        const std::string p1 = op(text, dt(2 * kModel), "c_pw1", "conv(x = " + t + ", weight = " + p_ + "pw1, bias = " + p_ + "pw1_b, pad_type = string(\"valid\"))");
        text += "        tensor<fp32, " + dt(kModel) + "> " + p_ + "glu_a, tensor<fp32, " + dt(kModel) + "> " + p_ + "glu_b = split(x = " + p1 +
                ", num_splits = int32(2), axis = int32(1));\n";
        const std::string gate = op(text, dt(kModel), "glu_s", "sigmoid(x = " + p_ + "glu_b)");
        const std::string g = op(text, dt(kModel), "glu", "mul(x = " + p_ + "glu_a, y = " + gate + ")");
        const std::string d = op(text, dt(kModel), "c_dw", "conv(x = " + g + ", weight = " + p_ + "dw, bias = " + p_ + "dw_b, groups = int32(1024), pad_type = string(\"same\"))");
        const std::string b = op(text, dt(kModel), "c_bn", "batch_norm(x = " + d + ", mean = " + p_ + "bn_mean, variance = " + p_ + "bn_var, gamma = " + p_ +
                                                               "bn_gamma, beta = " + p_ + "bn_beta, epsilon = fp32(1e-5))");
        const std::string s = op(text, dt(kModel), "c_silu", "silu(x = " + b + ")");
        const std::string p2 = op(text, dt(kModel), "c_pw2", "conv(x = " + s + ", weight = " + p_ + "pw2, bias = " + p_ + "pw2_b, pad_type = string(\"valid\"))");
        const std::string back = op(text, td(kModel), "c_back", "transpose(x = " + p2 + ", perm = tensor<int32, [3]>([0, 2, 1]))");
        return op(text, td(kModel), "conv_r", "add(x = " + x + ", y = " + back + ")");
    }

    mlbundle::MLBundleWriter writer_;
    std::string p_;
    unsigned seed_ = 0;
};

std::filesystem::path bundlePath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-data" / "ConformerEncoder24.mlmodelc";
}

void writeEncoderOnce() {
    const auto path = bundlePath();
    if (std::filesystem::exists(path)) return;
    std::filesystem::create_directories(path.parent_path());
    EncoderWriter encoder;
    std::string body;
    std::string x = "x";
    for (int layer = 0; layer < kLayers; ++layer) {
        body += encoder.layer(layer, x);
        x = "l" + std::to_string(layer) + "_y";
    }
    body += "        tensor<fp32, " + std::string("[1, 188, 1024]") + "> y = identity(x = " + x + ");\n";
    encoder.writer().setProgram("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 188, 1024]> x) {\n" + body + "    } -> (y);\n}\n");
    encoder.writer().write(path);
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
    const double gflops = forwardFlops() / forward * 1e-9;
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

int main(int argc, char** argv) { return benchmarkMainAtThreadCounts(argc, argv); }
