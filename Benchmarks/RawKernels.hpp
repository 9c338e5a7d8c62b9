#pragma once

// The reference of the encoder benchmarks: oneDNN's raw matmul on a model's largest product.
#include <dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace benchsupport {

// GFLOPS of oneDNN's matmul primitive on an m×k by k×n product, weights packed beforehand, on
// the threads the caller's OpenMP team has: the best of several bursts, since a burst the
// machine disturbed says nothing about the kernel.
inline double rawMatmulGflops(int64_t m, int64_t k, int64_t n) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const auto values = [](int64_t count, float scale, unsigned seed) {
        std::mt19937 random(seed);
        std::normal_distribution<float> normal(0.0f, scale);
        std::vector<float> out(static_cast<std::size_t>(count));
        for (auto& v : out) v = normal(random);
        return out;
    };
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    auto a = values(m * k, 1.0f, 1), b = values(k * n, 0.03f, 2);
    std::vector<float> c(static_cast<std::size_t>(m * n));
    const dnnl::memory::desc src({m, k}, dt::f32, tag::ab), dst({m, n}, dt::f32, tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, dnnl::memory::desc({k, n}, dt::f32, tag::any), dst), engine);
    dnnl::memory plain({{k, n}, dt::f32, tag::ba}, engine, b.data());
    dnnl::memory packed(pd.weights_desc(), engine);
    dnnl::reorder(plain, packed).execute(stream, plain, packed);
    const dnnl::matmul product(pd);
    const std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(src, engine, a.data())}, {DNNL_ARG_WEIGHTS, packed}, {DNNL_ARG_DST, dnnl::memory(dst, engine, c.data())}};
    const auto run = [&] {
        product.execute(stream, args);
        stream.wait();
    };
    run();
    constexpr int bursts = 5, repeats = 20;
    double best = 1e30;
    for (int burst = 0; burst < bursts; ++burst) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; ++i) run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats);
    }
    return 2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n) / best * 1e-9;
}

}  // namespace benchsupport
