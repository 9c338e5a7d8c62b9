// Cohere, Paraformer and SenseVoice recognizers on 30 s of audio, with models of the published
// geometry and random fp16 weights written by our bundle writer into the build folder on first
// run (reused later, never committed). Every layer of a stack shares one set of weights to keep
// the files small; the work per layer is that of the real model:
//   Cohere: encoder of 48 layers, width 1280, feed-forward 5120, over 438 frames; cache-external
//     decoder of 8 layers, width 1024, 8 heads of 128, cross-attention to the 1280-wide encoder
//     output recomputed at every step (the contract passes no cross-attention cache), 16,384
//     logits. Random weights never choose the end token, so the decode is held to 32 new tokens
//     (42 steps) to keep a one-thread run within minutes; the per-token time is reported too.
//   Paraformer: encoder of 50 layers, width 512, feed-forward 2048, on the 512-frame bucket;
//     CIF weights; decoder of 16 layers over 128 token positions, 8,404 logits.
//   SenseVoice: encoder of 50 layers, width 512, feed-forward 2048, on the 512-frame bucket
//     plus 4 query positions, 25,055 CTC logits.
// Reports seconds of audio transcribed per second of wall clock. The thread budget is read
// once per process, so run it at each thread count and compare the two runs:
//     VOCALITH_THREADS=1 nice build/bench_OfflineRecognizers
//     VOCALITH_THREADS=8 nice build/bench_OfflineRecognizers
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Support/CohereTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "BenchmarkMain.hpp"
#include "StackWriter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;
using benchsupport::StackWriter;
using testsupport::ToyProgram;
using testsupport::fp32;
using testsupport::int32;
using Clock = std::chrono::steady_clock;

// Length of the benchmark audio. speechLikeAudio makes 30 × 16,000 = 480,000 samples from it,
// writePreprocessor sizes its waveform input to the same count, and every audio_s_per_s counter
// multiplies it by the run count and divides by wall-clock seconds.
constexpr double audioSeconds = 30.0;

// Resolves the running binary through the /proc/self/exe link, so the bundles land beside the
// benchmark executable whatever the working directory is; this needs a /proc file system.
fs::path modelsFolder(const std::string& family) {
    return fs::read_symlink("/proc/self/exe").parent_path() / "bench-data" / "offline-recognizers" / family;
}

// The fixed seed gives every run and every recognizer identical samples: a 0.3-amplitude sine
// advancing 0.05 radians per sample (about 127 Hz at 16 kHz) plus Gaussian noise of standard
// deviation 0.05.
std::vector<float> speechLikeAudio() {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(static_cast<size_t>(audioSeconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(random);
    return samples;
}

// ---- Cohere

constexpr int64_t cohereFrames = 438, cohereEncoderWidth = 1280, cohereDecoderWidth = 1024, cohereVocabulary = 16384;

void writeCohereEncoder(const fs::path& bundle) {
    ToyProgram p;
    StackWriter s(p);
    // The input takes 3,500 mel frames; padding 4 more gives 3,504 = 438 × 8, which is what lets
    // the reshape below group exactly 8 frames into each of the 438 rows.
    p.input("input_features", fp32({1, 128, 3500})).input("feature_length", int32({1}));
    // Subsampling stand-in: 8 mel frames side by side, projected to the model width.
    const std::string padded = p.op(fp32({1, 128, 3504}), "padded", "pad", {{"x", "input_features"}, {"pad", p.ints({0, 0, 0, 0, 0, 4})}, {"mode", p.text("constant")}, {"constant_val", p.scalar(0.0)}});
    const std::string columns = p.op(fp32({1, 3504, 128}), "columns", "transpose", {{"x", padded}, {"perm", p.ints({0, 2, 1})}});
    // The transpose before this puts the 128 bins innermost, so each of the 438 rows holds 8
    // consecutive whole frames, 8 × 128 = 1,024 values, which the linear then maps to width 1,280.
    const std::string stacked = p.op(fp32({1, cohereFrames, 1024}), "stacked", "reshape", {{"x", columns}, {"shape", p.ints({1, cohereFrames, 1024})}});
    const std::string x = s.linear("subsampled", stacked, cohereFrames, cohereEncoderWidth, s.matrix("subsampling", cohereEncoderWidth, 1024));
    const std::string y = s.encoderStack(x, 48, cohereFrames, cohereEncoderWidth, 8, 5120);
    // The identity gives the stack's result the output name hidden_states, the one name passed to
    // write.
    p.op(fp32({1, cohereFrames, cohereEncoderWidth}), "hidden_states", "identity", {{"x", y}});
    p.write(bundle, {"hidden_states"});
}

void writeCohereDecoder(const fs::path& bundle) {
    ToyProgram p;
    StackWriter s(p);
    // Eight heads of 128 make up the 1,024 width; seq is the length of every self-attention cache
    // and of attention_mask.
    const int64_t d = cohereDecoderWidth, heads = 8, width = 128, seq = 108;
    const std::vector<int64_t> cache{1, heads, seq, width};
    p.input("input_ids", int32({1, 1})).input("position_ids", int32({1, 1}));
    p.input("encoder_hidden_states", fp32({1, cohereFrames, cohereEncoderWidth}));
    p.input("cross_attention_mask", {"fp16", {1, 1, 1, cohereFrames}}).input("attention_mask", {"fp16", {1, 1, 1, seq}});
    for (int layer = 0; layer < 8; ++layer) {
        p.input("k_cache_" + std::to_string(layer), {"fp16", cache}).input("v_cache_" + std::to_string(layer), {"fp16", cache});
    }
    // One 16,384 × 1,024 matrix serves both as the token embedding gathered here and as the weight
    // of the final logits linear.
    const std::string embedding = s.matrix("embedding", cohereVocabulary, d);
    // The [1, 1] id tensor is flattened to [1] so the gather along axis 0 picks one embedding row;
    // the gathered row stays fp16 until the cast below.
    const std::string ids = p.op(int32({1}), "ids", "reshape", {{"x", "input_ids"}, {"shape", p.ints({1})}});
    const std::string token = p.op({"fp16", {1, d}}, "token", "gather", {{"x", embedding}, {"indices", ids}, {"axis", p.integer(0)}});
    std::string x = p.op(fp32({1, 1, d}), "x0", "reshape", {{"x", p.op(fp32({1, d}), "token_f", "cast", {{"x", token}, {"dtype", p.text("fp32")}})}, {"shape", p.ints({1, 1, d})}});
    // Self-attention weights map 1,024 to 1,024; the cross set takes 1,280-wide keys and values so
    // it can read the encoder output. These and the feed-forward matrices are made once, outside
    // the loop, and read by all 8 layers.
    const auto self = s.attentionWeights("self", d, d);
    const auto cross = s.attentionWeights("cross", d, cohereEncoderWidth);
    const std::string up = s.matrix("dec_up", 4096, d), down = s.matrix("dec_down", d, 4096);
    std::vector<std::string> outputs{"logits"};
    for (int layer = 0; layer < 8; ++layer) {
        const std::string n = "d" + std::to_string(layer), l = std::to_string(layer);
        // The caches arrive as fp16 and are cast to fp32 before attention, since the rest of the
        // graph computes in fp32.
        const std::string k = p.op(fp32(cache), n + "_kc", "cast", {{"x", "k_cache_" + l}, {"dtype", p.text("fp32")}});
        const std::string v = p.op(fp32(cache), n + "_vc", "cast", {{"x", "v_cache_" + l}, {"dtype", p.text("fp32")}});
        x = s.attend(n + "_self", x, k, v, 1, heads, width, self.q, self.o);
        // Cross-attention keys and values come from the encoder output at every step.
        const std::string ck = s.heads(n + "_ck", s.linear(n + "_ckl", "encoder_hidden_states", cohereFrames, d, cross.k), cohereFrames, heads, width);
        const std::string cv = s.heads(n + "_cv", s.linear(n + "_cvl", "encoder_hidden_states", cohereFrames, d, cross.v), cohereFrames, heads, width);
        x = s.attend(n + "_cross", x, ck, cv, 1, heads, width, cross.q, cross.o);
        x = s.feedForward(n + "_ff", x, 1, d, 4096, up, down);
        // Each cache output is an identity of its input, so the decoder hands back the same
        // 108-position contents it was given at every step.
        outputs.push_back(p.op({"fp16", cache}, "k_cache_" + l + "_out", "identity", {{"x", "k_cache_" + l}}));
        outputs.push_back(p.op({"fp16", cache}, "v_cache_" + l + "_out", "identity", {{"x", "v_cache_" + l}}));
    }
    // Logits are the final hidden state against the shared embedding matrix, 16,384 values for the
    // one position.
    p.op(fp32({1, 1, cohereVocabulary}), "logits", "linear", {{"x", x}, {"weight", embedding}});
    // The output list is logits followed by 16 cache outputs, a k and a v for each of the 8
    // layers.
    p.write(bundle, outputs);
}

void BM_Cohere(benchmark::State& state) {
    const fs::path folder = modelsFolder("cohere");
    // vocab.json is written only after both bundles, so its presence marks a finished write; a run
    // stopped earlier finds it missing and rewrites everything.
    if (!fs::exists(folder / "vocab.json")) {
        fs::create_directories(folder);
        writeCohereEncoder(folder / "cohere_encoder.mlmodelc");
        writeCohereDecoder(folder / "cohere_decoder_cache_external_v2.mlmodelc");
        testsupport::CohereTestBundles::writeVocabulary(folder / "vocab.json");
    }
    // Resident size before loading; the difference taken after the pipeline is built is what the
    // loaded models added.
    const double residentBefore = benchsupport::residentGigabytes("VmRSS");
    const auto models = vocalith::CoherePipeline::loadModels(folder, folder, folder, vocalith::CoherePipeline::DecoderVariant::v2,
                                                             coreml::MLComputeUnits::cpuOnly);
    auto config = testsupport::CohereTestBundles::melConfig();
    const vocalith::CoherePipeline pipeline(std::make_shared<vocalith::CohereMelSpectrogram>(config));
    // What the loaded models hold: 48 layers reading one weight set should hold it once.
    const double modelsResident = benchsupport::residentGigabytes("VmRSS") - residentBefore;
    const auto audio = speechLikeAudio();
    double seconds = 0, encoder = 0, decoder = 0, tokens = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto result = pipeline.transcribeLong(audio, models, vocalith::CohereAsrConfig::Language::english, 32, 1.0f, 0);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        encoder += result.encoderSeconds;
        decoder += result.decoderSeconds;
        tokens += static_cast<double>(result.tokenIds.size());
    }
    // Iterations are fixed at 1 where the benchmark is registered, so runs is 1 and each counter
    // is that single run's figure.
    const auto runs = static_cast<double>(state.iterations());
    state.counters["threads"] = coreml::ThreadBudget::total();
    // For example, one run taking 60 s gives 30 × 1 / 60 = 0.5 seconds of audio per second.
    state.counters["audio_s_per_s"] = audioSeconds * runs / seconds;
    state.counters["encoder_s"] = encoder / runs;
    // The floor of 1 keeps the division defined when a run yields no tokens.
    state.counters["decoder_s_per_token"] = decoder / std::max(tokens, 1.0);
    state.counters["models_rss_GB"] = modelsResident;
    // VmHWM is the process's peak resident size, so on a first run it also covers writing the
    // bundles.
    state.counters["peak_rss_GB"] = benchsupport::residentGigabytes("VmHWM");
}

// ---- Paraformer and SenseVoice

constexpr int64_t lfrFrames = 500, featureDim = 560, sanWidth = 512, bucket = 512;

// Framed audio (960 samples, 60 ms) projected to the 560 feature values.
void writePreprocessor(const fs::path& bundle) {
    ToyProgram p;
    StackWriter s(p);
    const int64_t samples = static_cast<int64_t>(audioSeconds * 16000);
    p.input("waveform", fp32({1, samples}));
    // 500 frames × 960 samples is exactly the 480,000-sample waveform, so the reshape works only
    // while the audio length stays a multiple of 960 samples.
    const std::string frames = p.op(fp32({1, lfrFrames, 960}), "frames", "reshape", {{"x", "waveform"}, {"shape", p.ints({1, lfrFrames, 960})}});
    p.op(fp32({1, lfrFrames, featureDim}), "features", "linear", {{"x", frames}, {"weight", s.matrix("projection", featureDim, 960)}});
    p.write(bundle, {"features"});
}

// Declares the speech input at the full 512-frame bucket, projects its 560 features to width 512,
// and runs 50 layers of 4 heads; SenseVoice passes 4 extra rows, Paraformer none.
std::string bucketedEncoder(ToyProgram& p, StackWriter& s, int64_t extraRows) {
    p.input("speech", fp32({1, bucket, featureDim})).input("speech_lengths", int32({1}));
    std::string x = s.linear("input", "speech", bucket, sanWidth, s.matrix("input_projection", sanWidth, featureDim));
    if (extraRows > 0) {
        // The query rows are an fp32 weight with its own seed, 9, so they do not depend on the
        // StackWriter's weights.
        const std::string queries = p.weight("queries", fp32({1, extraRows, sanWidth}), testsupport::randomValues(static_cast<size_t>(extraRows * sanWidth), 0.1f, 9));
        // Queries come first along axis 1, so the stack sees 4 + 512 = 516 rows for SenseVoice,
        // and the CTC logits keep that row count.
        x = p.op(fp32({1, bucket + extraRows, sanWidth}), "with_queries", "concat", {{"values", "(" + queries + ", " + x + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    }
    return s.encoderStack(x, 50, bucket + extraRows, sanWidth, 4, 2048);
}

void writeParaformer(const fs::path& folder) {
    fs::create_directories(folder);
    writePreprocessor(folder / "ParaformerPreprocessor.mlmodelc");
    {
        ToyProgram p;
        StackWriter s(p);
        const std::string y = bucketedEncoder(p, s, 0);
        // Identity only renames the stack's result to enc_out, the name the CIF bundle below reads
        // as its input.
        p.op(fp32({1, bucket, sanWidth}), "enc_out", "identity", {{"x", y}});
        p.write(folder / "ParaformerEncoder.mlmodelc", {"enc_out"});
    }
    {
        ToyProgram p;
        StackWriter s(p);
        p.input("enc_out", fp32({1, bucket, sanWidth}));
        // One score per encoder frame: a 512 → 1 linear, then a sigmoid, which keeps every weight
        // strictly between 0 and 1.
        const std::string score = s.linear("score", "enc_out", bucket, 1, s.matrix("cif", 1, sanWidth));
        const std::string weights = p.op(fp32({1, bucket, 1}), "weights", "sigmoid", {{"x", score}});
        // The trailing size-1 axis is dropped, giving one weight per frame in a [1, 512] tensor.
        p.op(fp32({1, bucket}), "alphas", "reshape", {{"x", weights}, {"shape", p.ints({1, bucket})}});
        p.write(folder / "ParaformerCifAlphas.mlmodelc", {"alphas"});
    }
    {
        ToyProgram p;
        StackWriter s(p);
        p.input("enc", fp32({1, 512, sanWidth})).input("elen", int32({1})).input("ac", fp32({1, 128, sanWidth})).input("tn", int32({1}));
        const auto self = s.attentionWeights("self", sanWidth, sanWidth);
        const auto cross = s.attentionWeights("cross", sanWidth, sanWidth);
        const std::string up = s.matrix("dec_up", 2048, sanWidth), down = s.matrix("dec_down", sanWidth, 2048);
        // The decoder's hidden state starts from the ac input's 128 rows; every one of the 16
        // layers reuses one self set, one cross set and one feed-forward pair.
        std::string x = "ac";
        for (int layer = 0; layer < 16; ++layer) {
            const std::string n = "d" + std::to_string(layer);
            x = s.encoderLayer(n + "_self", x, 128, sanWidth, 4, self, up, down, 2048);
            // Cross-attention keys and values are projected from enc again in each layer and split
            // into 4 heads of 128, matching the 512 width.
            const std::string ck = s.heads(n + "_ck", s.linear(n + "_ckl", "enc", 512, sanWidth, cross.k), 512, 4, 128);
            const std::string cv = s.heads(n + "_cv", s.linear(n + "_cvl", "enc", 512, sanWidth, cross.v), 512, 4, 128);
            x = s.attend(n + "_cross", x, ck, cv, 128, 4, 128, cross.q, cross.o);
        }
        // Each of the 128 positions gets 8,404 logits from a vocabulary matrix made once.
        p.op(fp32({1, 128, 8404}), "logits", "linear", {{"x", x}, {"weight", s.matrix("vocabulary", 8404, sanWidth)}});
        p.write(folder / "ParaformerDecoder.mlmodelc", {"logits"});
    }
    // Written last, so like vocab.json for Cohere it marks all four Paraformer bundles as done.
    std::ofstream(folder / "vocab.json") << R"(["<blank>", "<s>", "</s>", "x"])";
}

void writeSenseVoice(const fs::path& folder) {
    fs::create_directories(folder);
    writePreprocessor(folder / "SenseVoicePreprocessor.mlmodelc");
    ToyProgram p;
    StackWriter s(p);
    const std::string y = bucketedEncoder(p, s, 4);
    p.input("language", int32({1})).input("textnorm", int32({1}));
    p.op(fp32({1, bucket + 4, 25055}), "ctc_logits", "linear", {{"x", y}, {"weight", s.matrix("ctc", 25055, sanWidth)}});
    p.write(folder / "SenseVoiceSmall.mlmodelc", {"ctc_logits"});
    // Written after the model bundle, so its presence on a later run skips regeneration.
    std::ofstream(folder / "vocab.json") << R"(["<blank>", "x"])";
}

// Shared by both manager types: times whole transcribe calls on the same 30 s audio, with
// DoNotOptimize keeping each result from being discarded.
template <typename Manager>
void report(benchmark::State& state, Manager& manager) {
    const auto audio = speechLikeAudio();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(manager.transcribe(audio));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["audio_s_per_s"] = audioSeconds * static_cast<double>(state.iterations()) / seconds;
}

void BM_Paraformer(benchmark::State& state) {
    const fs::path folder = modelsFolder("paraformer");
    // A missing vocab.json means the bundles were never completed, so all of them are written
    // again.
    if (!fs::exists(folder / "vocab.json")) writeParaformer(folder);
    vocalith::ParaformerManager manager(vocalith::ParaformerModels::load(folder, vocalith::ParaformerPrecision::fp16));
    report(state, manager);
}

void BM_SenseVoice(benchmark::State& state) {
    const fs::path folder = modelsFolder("sensevoice");
    if (!fs::exists(folder / "vocab.json")) writeSenseVoice(folder);
    vocalith::SenseVoiceManager manager(vocalith::SenseVoiceModels::load(folder, vocalith::SenseVoiceEncoderPrecision::fp16), 0, 15);
    report(state, manager);
}

}  // namespace

// One iteration each, reported in seconds; a single Cohere decode already takes minutes on one
// thread.
BENCHMARK(BM_Cohere)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Paraformer)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SenseVoice)->Unit(benchmark::kSecond)->Iterations(1);

VOCALITH_BENCHMARK_MAIN()
