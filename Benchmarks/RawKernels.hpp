#pragma once

// The references of the model benchmarks: oneDNN's raw matmul, convolution or lstm on a model's
// largest layer, its operands packed beforehand, on the threads the caller's OpenMP team has.
#include <dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace benchsupport {

namespace raw {

inline std::vector<float> values(int64_t count, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (auto& v : out) v = normal(random);
    return out;
}

// The best of several bursts of `run`, in seconds per run: a burst the machine disturbed says
// nothing about the kernel. A burst is at least 20 runs and at least 50 ms, so that a kernel of
// a millisecond is not timed over a few scheduler ticks.
template <typename Run>
double bestSeconds(const Run& run) {
    run();
    constexpr int bursts = 5, repeats = 20;
    constexpr double burstSeconds = 0.05;
    double best = 1e30;
    for (int burst = 0; burst < bursts; ++burst) {
        const auto start = std::chrono::steady_clock::now();
        int runs = 0;
        double seconds = 0;
        while (runs < repeats || seconds < burstSeconds) {
            run();
            ++runs;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        best = std::min(best, seconds / runs);
    }
    return best;
}

// Seconds per run of a convolution-like primitive `Op` described by `pd`, its random source and
// weights (given in the plain layouts `source` and `weights`) packed into its own beforehand.
template <typename Op>
double packedSeconds(const typename Op::primitive_desc& pd, const dnnl::memory::desc& source, const dnnl::memory::desc& weights) {
    const dnnl::engine& engine = pd.get_engine();
    dnnl::stream stream(engine);
    auto input = values(static_cast<int64_t>(source.get_size() / sizeof(float)), 1.0f, 1);
    auto kernel = values(static_cast<int64_t>(weights.get_size() / sizeof(float)), 0.05f, 2);
    dnnl::memory plainSrc(source, engine, input.data()), plainWeights(weights, engine, kernel.data());
    dnnl::memory packedSrc(pd.src_desc(), engine), packedWeights(pd.weights_desc(), engine), dst(pd.dst_desc(), engine);
    dnnl::reorder(plainSrc, packedSrc).execute(stream, plainSrc, packedSrc);
    dnnl::reorder(plainWeights, packedWeights).execute(stream, plainWeights, packedWeights);
    const Op primitive(pd);
    const std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, packedSrc}, {DNNL_ARG_WEIGHTS, packedWeights}, {DNNL_ARG_DST, dst}};
    return bestSeconds([&] {
        primitive.execute(stream, args);
        stream.wait();
    });
}

}  // namespace raw

// GFLOPS of oneDNN's matmul primitive on an m×k by k×n product, weights packed beforehand.
// With `weightCopies` > 1 the runs cycle over that many packed copies of the weight, so that
// (given enough copies) each run streams its weight from memory as a deep model's layers do,
// instead of finding it in the cache from the run before.
inline double rawMatmulGflops(int64_t m, int64_t k, int64_t n, int weightCopies = 1) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    auto a = raw::values(m * k, 1.0f, 1), b = raw::values(k * n, 0.03f, 2);
    std::vector<float> c(static_cast<std::size_t>(m * n));
    const dnnl::memory::desc src({m, k}, dt::f32, tag::ab), dst({m, n}, dt::f32, tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, dnnl::memory::desc({k, n}, dt::f32, tag::any), dst), engine);
    dnnl::memory plain({{k, n}, dt::f32, tag::ba}, engine, b.data());
    std::vector<std::unordered_map<int, dnnl::memory>> args;
    for (int copy = 0; copy < std::max(1, weightCopies); ++copy) {
        dnnl::memory packed(pd.weights_desc(), engine);
        dnnl::reorder(plain, packed).execute(stream, plain, packed);
        args.push_back({{DNNL_ARG_SRC, dnnl::memory(src, engine, a.data())}, {DNNL_ARG_WEIGHTS, packed}, {DNNL_ARG_DST, dnnl::memory(dst, engine, c.data())}});
    }
    stream.wait();
    const dnnl::matmul product(pd);
    std::size_t next = 0;
    const double seconds = raw::bestSeconds([&] {
        product.execute(stream, args[next]);
        stream.wait();
        next = (next + 1) % args.size();
    });
    return 2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n) / seconds * 1e-9;
}

// GFLOPS of oneDNN's direct 1-D convolution of `inChannels` to `outChannels` giving `length`
// positions (kernel `width`, `groups` groups, `stride` input positions per output position,
// padded so that `length * stride` inputs give `length` outputs), source and weights packed
// beforehand.
inline double rawConvolutionGflops(int64_t inChannels, int64_t outChannels, int64_t width, int64_t length, int64_t groups = 1, int64_t stride = 1) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    const dnnl::memory::dims src{1, inChannels, length * stride}, dstDims{1, outChannels, length};
    const dnnl::memory::dims weights = groups == 1 ? dnnl::memory::dims{outChannels, inChannels, width}
                                                   : dnnl::memory::dims{groups, outChannels / groups, inChannels / groups, width};
    const int64_t padding = std::max<int64_t>(0, width - stride), pad = padding / 2;
    const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                               dnnl::memory::desc(src, dt::f32, tag::any), dnnl::memory::desc(weights, dt::f32, tag::any),
                                               dnnl::memory::desc(dstDims, dt::f32, tag::any), {stride}, {pad}, {padding - pad});
    const dnnl::convolution_forward::primitive_desc pd(desc, engine);
    const double seconds = raw::packedSeconds<dnnl::convolution_forward>(pd, {src, dt::f32, tag::ncw}, {weights, dt::f32, groups == 1 ? tag::oiw : tag::goiw});
    return 2.0 * static_cast<double>(outChannels * (inChannels / groups) * width) * static_cast<double>(length) / seconds * 1e-9;
}

// GFLOPS of oneDNN's direct 1-D deconvolution (a transposed convolution) of `inChannels` over
// `inLength` positions to `outChannels` at `stride` times as many (kernel `width`, the scatter's
// overhang cut evenly from both ends), source and weights packed beforehand.
inline double rawTransposedConvolutionGflops(int64_t inChannels, int64_t outChannels, int64_t width, int64_t stride, int64_t inLength) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    const int64_t overhang = std::max<int64_t>(0, width - stride), outLength = inLength * stride;
    const dnnl::memory::dims src{1, inChannels, inLength}, dstDims{1, outChannels, outLength}, weights{outChannels, inChannels, width};
    const dnnl::deconvolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                 dnnl::memory::desc(src, dt::f32, tag::any), dnnl::memory::desc(weights, dt::f32, tag::any),
                                                 dnnl::memory::desc(dstDims, dt::f32, tag::any), {stride}, {overhang / 2}, {overhang - overhang / 2});
    const dnnl::deconvolution_forward::primitive_desc pd(desc, engine);
    const double seconds = raw::packedSeconds<dnnl::deconvolution_forward>(pd, {src, dt::f32, tag::ncw}, {weights, dt::f32, tag::oiw});
    return 2.0 * static_cast<double>(outChannels * inChannels * width) * static_cast<double>(inLength) / seconds * 1e-9;
}

// GFLOPS of oneDNN's lstm primitive over `steps` steps of `batch` rows of `input` values, `hidden`
// wide, forward or (with 2 `directions`) both ways, outputs of both directions side by side:
// per direction and step the input and recurrent products of four gates, counted as the
// model's are; the gate math is in its time, not in its count. Weights packed beforehand.
inline double rawLstmGflops(int64_t steps, int64_t batch, int64_t input, int64_t hidden, int64_t directions) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const auto md = [](const dnnl::memory::dims& dims, tag format) { return dnnl::memory::desc(dims, dt::f32, format); };
    const dnnl::memory::dims weightsLayer{1, directions, input, 4, hidden}, weightsIter{1, directions, hidden, 4, hidden};
    const dnnl::memory::desc source = md({steps, batch, input}, tag::tnc), state = md({1, directions, batch, hidden}, tag::ldnc),
                             bias = md({1, directions, 4, hidden}, tag::ldgo), destination = md({steps, batch, directions * hidden}, tag::tnc);
    const dnnl::lstm_forward::desc desc(dnnl::prop_kind::forward_inference,
                                        directions == 2 ? dnnl::rnn_direction::bidirectional_concat : dnnl::rnn_direction::unidirectional_left2right,
                                        source, state, state, md(weightsLayer, tag::any), md(weightsIter, tag::any), bias, destination, state, state);
    const dnnl::lstm_forward::primitive_desc pd(desc, engine);
    std::vector<std::vector<float>> data;
    const auto filled = [&](const dnnl::memory::desc& of, float scale) {
        data.push_back(raw::values(static_cast<int64_t>(of.get_size() / sizeof(float)), scale, static_cast<unsigned>(data.size() + 1)));
        return dnnl::memory(of, engine, data.back().data());
    };
    const auto packed = [&](const dnnl::memory::desc& plain, const dnnl::memory::desc& layout) {
        dnnl::memory from = filled(plain, 0.1f), to(layout, engine);
        dnnl::reorder(from, to).execute(stream, from, to);
        return to;
    };
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC_LAYER, filled(source, 1.0f)},
                                               {DNNL_ARG_SRC_ITER, filled(state, 0.5f)},
                                               {DNNL_ARG_SRC_ITER_C, filled(state, 0.5f)},
                                               {DNNL_ARG_WEIGHTS_LAYER, packed(md(weightsLayer, tag::ldigo), pd.weights_layer_desc())},
                                               {DNNL_ARG_WEIGHTS_ITER, packed(md(weightsIter, tag::ldigo), pd.weights_iter_desc())},
                                               {DNNL_ARG_BIAS, filled(bias, 0.1f)},
                                               {DNNL_ARG_DST_LAYER, dnnl::memory(destination, engine)},
                                               {DNNL_ARG_DST_ITER, dnnl::memory(state, engine)},
                                               {DNNL_ARG_DST_ITER_C, dnnl::memory(state, engine)},
                                               {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd.scratchpad_desc(), engine)}};
    stream.wait();
    const dnnl::lstm_forward lstm(pd);
    const double seconds = raw::bestSeconds([&] {
        lstm.execute(stream, args);
        stream.wait();
    });
    const double perStep = 2.0 * static_cast<double>(batch) * 4.0 * static_cast<double>(hidden) * static_cast<double>(input + hidden);
    return static_cast<double>(directions) * static_cast<double>(steps) * perStep / seconds * 1e-9;
}

}  // namespace benchsupport
