/*
 * Builds toy StyleTTS2 stage bundles with ToyProgram, each computing a simple closed-form function
 * of its inputs, and offers functions that compute the same results directly in C++. Each writer
 * declares inputs, giving the flexible ones ranges, chains ops through the small helpers and
 * writes named outputs. A Fault value changes one stage: it renames an input, changes a rank or
 * size, adds an output or makes logits NaN. writeDefaultStages writes all eight stages into one
 * folder, and writeBucket writes a length bucket's bert and sampler. referenceStyle, samplerStyle
 * and samples mirror the reference encoder, the sampler and the chain that runs from durations to
 * the waveform.
 */
#include "Support/StyleTTS2TestBundles.hpp"

#include "Support/ToyProgram.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <numeric>

namespace testsupport {

namespace fs = std::filesystem;
namespace Names = vocalith::ModelNames::StyleTTS2;
using Fault = StyleTTS2TestBundles::Fault;

namespace {

constexpr int64_t ct = StyleTTS2TestBundles::textChannels;
constexpr int64_t cb = StyleTTS2TestBundles::bertChannels;
constexpr int64_t cd = StyleTTS2TestBundles::durationChannels;
constexpr int64_t cp = StyleTTS2TestBundles::prosodyChannels;
constexpr int64_t bins = StyleTTS2TestBundles::durationBins;
constexpr int64_t halfFrame = StyleTTS2TestBundles::samplesPerFrame / 2;
constexpr int64_t maxTokens = 512;

// Every helper produces fp32 with the declared shape, where -1 marks a dimension that follows the
// flexible input.
std::string binary(ToyProgram& p, const char* op, const std::string& x, const std::string& y, std::vector<int64_t> shape, const std::string& name) {
    return p.op(fp32(std::move(shape)), name, op, {{"x", x}, {"y", y}});
}

// Casting int32 inputs to fp32 lets them combine with the float weights and scalars.
std::string cast(ToyProgram& p, const std::string& x, std::vector<int64_t> shape, const std::string& name) {
    return p.op(fp32(std::move(shape)), name, "cast", {{"x", x}, {"dtype", p.text("fp32")}});
}

// Channel `c` of a [1, C, F] tensor as [1, 1, F].
std::string channel(ToyProgram& p, const std::string& x, int64_t c, const std::string& name) {
    // end_mask on the last axis ignores its end of 0, so the slice keeps all F frames.
    return p.op(fp32({1, 1, -1}), name, "slice_by_index",
                {{"x", x}, {"begin", p.ints({0, c, 0})}, {"end", p.ints({1, c + 1, 0})}, {"end_mask", p.booleans({false, false, true})}});
}

// A [1, 1, F] row with every value repeated `times` times: [1, F · times].
std::string repeated(ToyProgram& p, const std::string& row, int64_t times, const std::string& name) {
    // The row [1, 1, F] is transposed to [1, F, 1], tiled to [1, F, times] and flattened; for
    // example, [a, b] repeated twice gives [a, a, b, b].
    const std::string column = p.op(fp32({1, -1, 1}), name + "_column", "transpose", {{"x", row}, {"perm", p.ints({0, 2, 1})}});
    const std::string tiled = p.op(fp32({1, -1, times}), name + "_tiled", "tile", {{"x", column}, {"reps", p.ints({1, 1, times})}});
    return p.op(fp32({1, -1}), name, "reshape", {{"x", tiled}, {"shape", p.ints({1, -1})}});
}

// Element 0 of a [1, 128] style half as [1, 1].
std::string firstOf(ToyProgram& p, const std::string& style, const std::string& name) {
    return p.op(fp32({1, 1}), name, "slice_by_index", {{"x", style}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 1})}});
}

std::vector<float> steps(int64_t count, float step) {
    std::vector<float> values(static_cast<size_t>(count));
    // For example, steps(4, 0.25) gives {0, 0.25, 0.5, 0.75}.
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(i) * step;
    return values;
}

void writeTextEncoder(const fs::path& bundle, Fault fault) {
    ToyProgram p;
    // The renamed input makes any loader that looks for "tokens" miss it.
    const std::string tokens = fault == Fault::textEncoderInputRenamed ? "token_ids" : "tokens";
    p.flexibleInput(tokens, int32({1, -1}), {{1, 1}, {1, maxTokens}});
    p.input("input_lengths", int32({1}));
    p.flexibleInput("text_mask", fp32({1, -1}), {{1, 1}, {1, maxTokens}});
    const std::string ids = p.op(fp32({1, 1, -1}), "ids_row", "expand_dims", {{"x", cast(p, tokens, {1, -1}, "ids")}, {"axes", p.ints({1})}});
    // Channel c holds id + c; for example, id 7 gives 10 on channel 3.
    const std::string spread = binary(p, "add", ids, p.weight("channel_offsets", fp32({1, ct, 1}), steps(ct, 1.0f)), {1, ct, -1}, "spread");
    // A mask other than zeros moves every value by 1000 per unit, and so does a length other than
    // the token count.
    const std::string mask = p.op(fp32({1, 1, -1}), "mask_row", "expand_dims", {{"x", "text_mask"}, {"axes", p.ints({1})}});
    // Multiplying ids by zero and adding one gives a row of T ones, so the reduce_sum below yields
    // the token count T.
    const std::string ones = binary(p, "add", binary(p, "mul", ids, p.scalar(0.0), {1, 1, -1}, "id_zeros"), p.scalar(1.0), {1, 1, -1}, "id_ones");
    const std::string count = p.op(fp32({1, 1, 1}), "count", "reduce_sum", {{"x", ones}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(true)}});
    const std::string length = p.op(fp32({1, 1, 1}), "length", "reshape", {{"x", cast(p, "input_lengths", {1}, "length_f")}, {"shape", p.ints({1, 1, 1})}});
    // The gap is input_lengths − T, which is zero when the given length matches the token row.
    const std::string lengthGap = binary(p, "sub", length, count, {1, 1, 1}, "length_gap");
    const std::string wrong = binary(p, "add", mask, lengthGap, {1, 1, -1}, "wrong");
    // t_en = id + c + 1000 · (mask + gap), which reduces to exactly id + c for an all-zero mask
    // and a matching length.
    binary(p, "add", spread, binary(p, "mul", wrong, p.scalar(1000.0), {1, 1, -1}, "wrong_off"), {1, ct, -1}, "t_en");
    p.write(bundle, {"t_en"});
}

void writeBert(const fs::path& bundle, Fault fault) {
    ToyProgram p;
    p.flexibleInput("tokens", int32({1, -1}), {{1, 1}, {1, 256}});
    p.flexibleInput("attention_mask", int32({1, -1}), {{1, 1}, {1, 256}});
    const std::string attention = cast(p, "attention_mask", {1, -1}, "mask");
    // masked = id · mask, so padding positions feed d_en with 0.
    const std::string masked = binary(p, "mul", cast(p, "tokens", {1, -1}, "ids"), attention, {1, -1}, "masked");
    // Rows of id + (0, 0.25, 0.5) where the mask is 1 and of ones where it is 0, so that both the
    // padding and its mask show in the sampler's sum.
    const std::string ids = p.op(fp32({1, -1, 1}), "ids_column", "expand_dims", {{"x", cast(p, "tokens", {1, -1}, "ids_again")}, {"axes", p.ints({2})}});
    const std::string row = binary(p, "add", ids, p.weight("dur_offsets", fp32({1, 1, cb}), steps(cb, 0.25f)), {1, -1, cb}, "bert_row");
    const std::string maskColumn = p.op(fp32({1, -1, 1}), "mask_column", "expand_dims", {{"x", attention}, {"axes", p.ints({2})}});
    // (row − 1) · mask + 1 keeps the row where the mask is 1 and gives ones where it is 0; for
    // example, a masked id 5 becomes all ones.
    const std::string kept = binary(p, "mul", binary(p, "sub", row, p.scalar(1.0), {1, -1, cb}, "row_less_one"), maskColumn, {1, -1, cb}, "row_kept");
    binary(p, "add", kept, p.scalar(1.0), {1, -1, cb}, "bert_dur");
    const std::string maskedRow = p.op(fp32({1, 1, -1}), "masked_row", "expand_dims", {{"x", masked}, {"axes", p.ints({1})}});
    // Channel c of d_en is the masked id + 100 · c, so channel 0 carries the id itself.
    std::string dEn = binary(p, "add", maskedRow, p.weight("d_en_offsets", fp32({1, cd, 1}), steps(cd, 100.0f)), {1, cd, -1},
                             fault == Fault::bertDEnRank2 ? "d_en_3d" : "d_en");
    // The fault drops the batch axis but keeps the output name "d_en", so only the rank is wrong.
    if (fault == Fault::bertDEnRank2) dEn = p.op(fp32({cd, -1}), "d_en", "squeeze", {{"x", dEn}, {"axes", p.ints({0})}});
    std::vector<std::string> outputs = {"d_en", "bert_dur"};
    // The fault adds a third output beside d_en and bert_dur.
    if (fault == Fault::bertThreeOutputs) outputs.push_back(p.op(fp32({1, -1}), "extra", "identity", {{"x", masked}}));
    p.write(bundle, outputs);
}

void writeRefEncoder(const fs::path& bundle, Fault fault) {
    ToyProgram p;
    p.flexibleInput("mel", fp32({1, 1, 80, -1}), {{1, 1}, {1, 1}, {80, 80}, {1, -1}});
    // Averages over the mel bins and frames without keeping dims, giving [1, 1]; ref_s[i] = mean +
    // 0.001 · i, as referenceStyle computes it.
    const std::string mean = p.op(fp32({1, 1}), "mean", "reduce_mean", {{"x", "mel"}, {"axes", p.ints({2, 3})}, {"keep_dims", p.boolean(false)}});
    const int64_t size = fault == Fault::refEncoder255 ? 255 : 256;
    binary(p, "add", mean, p.weight("ramp", fp32({1, size}), steps(size, 0.001f)), {1, size}, "ref_s");
    p.write(bundle, {"ref_s"});
}

// `maxT` bounds the embedding's length: 57 for the default stage, and the bucket size for bucket
// bundles.
void writeSampler(const fs::path& bundle, Fault fault, int64_t maxT) {
    ToyProgram p;
    p.input("noise_init", fp32({1, 1, 256}));
    p.input("noises_aux", fp32({4, 1, 1, 256}));
    p.flexibleInput("embedding", fp32({1, -1, cb}), {{1, 1}, {1, maxT}, {cb, cb}});
    p.input("features", fp32({1, 256}));
    const std::string init = p.op(fp32({1, 256}), "init", "reshape", {{"x", "noise_init"}, {"shape", p.ints({1, 256})}});
    const std::string aux = p.op(fp32({4, 256}), "aux", "reshape", {{"x", "noises_aux"}, {"shape", p.ints({4, 256})}});
    // The [1, 4] × [4, 256] product weights the k-th auxiliary noise row by (k + 1) / 8.
    const std::string weighted = p.op(fp32({1, 256}), "aux_weighted", "matmul", {{"x", p.weight("aux_weights", fp32({1, 4}), {0.125f, 0.25f, 0.375f, 0.5f})}, {"y", aux}});
    // The whole embedding is summed to a single value, then divided by 4096.
    const std::string embedding = p.op(fp32({1, 1}), "embedding_sum", "reduce_sum", {{"x", "embedding"}, {"axes", p.ints({1, 2})}, {"keep_dims", p.boolean(false)}});
    const std::string scaled = binary(p, "real_div", embedding, p.scalar(4096.0), {1, 1}, "embedding_scaled");
    const std::string features = binary(p, "mul", "features", p.scalar(0.25), {1, 256}, "features_scaled");
    // s_pred = init + weighted aux + embedding / 4096 + features / 4, the same sum samplerStyle
    // computes.
    const std::string sum = binary(p, "add", binary(p, "add", init, weighted, {1, 256}, "noise_sum"), binary(p, "add", scaled, features, {1, 256}, "condition"),
                                   {1, 256}, "s_pred_full");
    if (fault == Fault::sampler255) {
        p.op(fp32({1, 255}), "s_pred", "slice_by_index", {{"x", sum}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 255})}});
    } else {
        p.op(fp32({1, 256}), "s_pred", "identity", {{"x", sum}});
    }
    p.write(bundle, {"s_pred"});
}

void writeDurationPredictor(const fs::path& bundle, Fault fault) {
    ToyProgram p;
    p.flexibleInput("d_en", fp32({1, cd, -1}), {{1, 1}, {cd, cd}, {1, maxTokens}});
    p.input("s", fp32({1, 128}));
    p.flexibleInput("text_mask", fp32({1, -1}), {{1, 1}, {1, maxTokens}});
    // Channel 0 of d_en has offset 0, so this row is the masked token ids.
    const std::string ids = p.op(fp32({1, -1}), "ids", "reshape", {{"x", channel(p, "d_en", 0, "ids_row")}, {"shape", p.ints({1, -1})}});
    const std::string idColumn = p.op(fp32({1, -1, 1}), "ids_column", "expand_dims", {{"x", ids}, {"axes", p.ints({2})}});
    // Channel c of d holds id + 10 · c, so channel 1 holds id + 10.
    binary(p, "add", idColumn, p.weight("d_offsets", fp32({1, 1, cp}), steps(cp, 10.0f)), {1, -1, cp}, "d");
    // Each token's frame count is id mod 3 + 1, so it lies in 1 to 3; for example, id 7 gives 2.
    const std::string frames = binary(p, "add", p.op(fp32({1, -1, 1}), "id_mod", "mod", {{"x", idColumn}, {"y", p.scalar(3.0)}}), p.scalar(1.0), {1, -1, 1}, "frames");
    const std::string ahead = binary(p, "sub", frames, p.weight("bins", fp32({1, 1, bins}), steps(bins, 1.0f)), {1, -1, bins}, "ahead");
    // logits_b = 40 · (frames − b) − 20: bins below `frames` are positive and the rest negative;
    // for example, frames 2 gives 60, 20, −20, −60 and so on.
    std::string logits = binary(p, "sub", binary(p, "mul", ahead, p.scalar(40.0), {1, -1, bins}, "ahead_scaled"), p.scalar(20.0), {1, -1, bins}, "logits_raw");
    if (fault == Fault::durationLogitsNotFinite) {
        const std::string zero = binary(p, "mul", logits, p.scalar(0.0), {1, -1, bins}, "zero");
        // 0 / 0 makes every logit NaN.
        logits = binary(p, "real_div", zero, zero, {1, -1, bins}, "logits_nan");
    }
    if (fault == Fault::durationLogitsRank2) {
        p.op(fp32({-1, bins}), "duration_logits", "squeeze", {{"x", logits}, {"axes", p.ints({0})}});
    } else {
        p.op(fp32({1, -1, bins}), "duration_logits", "identity", {{"x", logits}});
    }
    p.write(bundle, {"duration_logits", "d"});
}

void writeF0nHarSource(const fs::path& bundle) {
    ToyProgram p;
    p.flexibleInput("en", fp32({1, cp, -1}), {{1, 1}, {cp, cp}, {1, -1}});
    p.input("s", fp32({1, 128}));
    const std::string s0 = firstOf(p, "s", "s0");
    // Each frame of en's channel 0 appears twice, so F0 and N carry two values per frame.
    const std::string ids = repeated(p, channel(p, "en", 0, "en0"), 2, "ids2");
    binary(p, "add", ids, s0, {1, -1}, "F0_pred");
    // With en built from d, channel 1 is id + 10, so N_pred carries the id.
    binary(p, "sub", repeated(p, channel(p, "en", 1, "en1"), 2, "shifted2"), p.scalar(10.0), {1, -1}, "N_pred");
    // Zeros the length of the frame row plus s0 give one value of s0 per frame.
    const std::string level = binary(p, "add", binary(p, "mul", channel(p, "en", 0, "en0_again"), p.scalar(0.0), {1, 1, -1}, "zeros"),
                                     p.op(fp32({1, 1, 1}), "s0_3d", "expand_dims", {{"x", s0}, {"axes", p.ints({2})}}), {1, 1, -1}, "level");
    // Each frame's level fills samplesPerFrame samples, so har_source is [1, 1, F ·
    // samplesPerFrame].
    p.op(fp32({1, 1, -1}), "har_source", "expand_dims",
         {{"x", repeated(p, level, StyleTTS2TestBundles::samplesPerFrame, "har_flat")}, {"axes", p.ints({1})}});
    p.write(bundle, {"har_source", "N_pred", "F0_pred"});
}

void writeDecoderPre(const fs::path& bundle, Fault fault) {
    ToyProgram p;
    p.flexibleInput("asr", fp32({1, ct, -1}), {{1, 1}, {ct, ct}, {1, -1}});
    p.flexibleInput("f0_pred", fp32({1, -1}), {{1, 1}, {1, -1}});
    p.flexibleInput("n_pred", fp32({1, -1}), {{1, 1}, {1, -1}});
    p.input("ref", fp32({1, 128}));
    // Doubling each frame matches the two values per frame of f0_pred and n_pred.
    const std::string asr2 = repeated(p, channel(p, "asr", 0, "asr0"), 2, "asr2");
    const std::string tokens = binary(p, "real_div", asr2, p.scalar(64.0), {1, -1}, "tokens");
    // F0 − N = (id + s0) − id = s0 when both come from the same frames.
    const std::string prosody = binary(p, "sub", "f0_pred", "n_pred", {1, -1}, "prosody");
    // N carries the id of en's frame, asr the id of its own: zero when both took the same shift.
    const std::string alignmentGap = binary(p, "sub", "n_pred", asr2, {1, -1}, "alignment_gap");
    const std::string checked = binary(p, "add", prosody, alignmentGap, {1, -1}, "prosody_checked");
    // value = id / 64 + s0 + 0 + ref0 when the alignments agree.
    const std::string value = binary(p, "add", binary(p, "add", tokens, checked, {1, -1}, "partial"), firstOf(p, "ref", "r0"), {1, -1}, "value");
    const int64_t channels = fault == Fault::decoderPre511Channels ? 511 : 512;
    const std::string row = p.op(fp32({1, 1, -1}), "value_row", "expand_dims", {{"x", value}, {"axes", p.ints({1})}});
    // The same value fills every channel; the fault leaves 511 channels instead of 512.
    p.op(fp32({1, channels, -1}), "x_pre", "tile", {{"x", row}, {"reps", p.ints({1, channels, 1})}});
    p.write(bundle, {"x_pre"});
}

void writeDecoderUpsample(const fs::path& bundle) {
    ToyProgram p;
    p.flexibleInput("x_pre", fp32({1, 512, -1}), {{1, 1}, {512, 512}, {1, -1}});
    p.input("ref", fp32({1, 128}));
    p.flexibleInput("har_source", fp32({1, 1, -1}), {{1, 1}, {1, 1}, {1, -1}});
    // Each of x_pre's two values per frame repeats samplesPerFrame / 2 times, so `up` matches
    // har's samplesPerFrame samples per frame.
    const std::string up = repeated(p, channel(p, "x_pre", 0, "x0"), halfFrame, "up");
    const std::string har = p.op(fp32({1, -1}), "har", "reshape", {{"x", "har_source"}, {"shape", p.ints({1, -1})}});
    // waveform = id / 64 + ref0 + s0 + s0, the value that samples() produces.
    binary(p, "add", up, har, {1, -1}, "waveform");
    p.write(bundle, {"waveform"});
}

}  // namespace

void StyleTTS2TestBundles::writeDefaultStages(const fs::path& folder, Fault fault) {
    fs::create_directories(folder);
    writeTextEncoder(folder / Names::textEncoderFile, fault);
    writeBert(folder / Names::bertFile, fault);
    writeRefEncoder(folder / Names::refEncoderFile, fault);
    // The default sampler accepts embeddings of up to 57 tokens.
    writeSampler(folder / Names::fusedDiffusionSamplerFile, fault, 57);
    writeDurationPredictor(folder / Names::durationPredictorFile, fault);
    writeF0nHarSource(folder / Names::fusedF0nHarSourceFile);
    writeDecoderPre(folder / Names::decoderPreFile, fault);
    writeDecoderUpsample(folder / Names::decoderUpsampleFile);
}

void StyleTTS2TestBundles::writeBucket(const fs::path& folder, int bucket) {
    // For example, bucket 64 appends "_t64.mlmodelc" to the bert and sampler base names.
    const std::string suffix = "_t" + std::to_string(bucket) + ".mlmodelc";
    writeBert(folder / (std::string(Names::bert) + suffix), Fault::none);
    writeSampler(folder / (std::string(Names::fusedDiffusionSampler) + suffix), Fault::none, bucket);
}

std::vector<float> StyleTTS2TestBundles::referenceStyle(std::span<const float> mel) {
    // An empty mel gives 0.0 / 0.0, a NaN mean.
    const double mean = std::accumulate(mel.begin(), mel.end(), 0.0) / static_cast<double>(mel.size());
    std::vector<float> style(256);
    for (size_t i = 0; i < style.size(); ++i) style[i] = static_cast<float>(mean) + static_cast<float>(i) * 0.001f;
    return style;
}

std::vector<float> StyleTTS2TestBundles::samplerStyle(std::span<const int32_t> ids, int64_t t, uint64_t seed, std::span<const float> refS) {
    vocalith::StyleTTS2NoiseSource noise(seed);
    // Draws init first and then aux from the seeded source; swapping the two draws would change
    // both.
    const std::vector<float> init = noise.nextGaussianArray(256);
    const std::vector<float> aux = noise.nextGaussianArray(4 * 256);
    // Each of the n real rows holds id plus 0, 0.25 and 0.5; each of the t − n padding rows, masked,
    // holds ones.
    const auto n = static_cast<int64_t>(ids.size());
    // For example, ids {2, 5} with t = 4 and three channels give 3 · 7 + 2 · 0.75 + 3 · 2 = 28.5.
    const double embedding = static_cast<double>(cb) * std::accumulate(ids.begin(), ids.end(), 0.0) + static_cast<double>(n) * 0.75 +
                             static_cast<double>(cb * (t - n));
    std::vector<float> style(256);
    for (size_t i = 0; i < 256; ++i) {
        float weighted = 0.0f;
        // The weights (k + 1) · 0.125 equal the bundle's aux_weights 0.125, 0.25, 0.375 and 0.5.
        for (size_t k = 0; k < 4; ++k) weighted += static_cast<float>(k + 1) * 0.125f * aux[k * 256 + i];
        // refS must hold at least 256 values.
        style[i] = init[i] + weighted + static_cast<float>(embedding / 4096.0) + refS[i] * 0.25f;
    }
    return style;
}

std::vector<float> StyleTTS2TestBundles::samples(std::span<const int32_t> ids, float ref0, float s0) {
    std::vector<int32_t> frameIds;
    // Each id is expanded into duration(id) frames.
    for (const int32_t id : ids) frameIds.insert(frameIds.end(), static_cast<size_t>(duration(id)), id);
    std::vector<float> out;
    for (size_t f = 0; f < frameIds.size(); ++f) {
        // Frame f takes the id of frame f − 1, while frame 0 keeps its own; for example, frames
        // {4, 4, 7} give ids {4, 4, 4}.
        const int32_t id = frameIds[f == 0 ? 0 : f - 1];
        out.insert(out.end(), static_cast<size_t>(samplesPerFrame), static_cast<float>(id) / 64.0f + ref0 + 2.0f * s0);
    }
    // Drops the last 50 samples, or every sample when there are fewer than 50.
    out.resize(out.size() - std::min<size_t>(out.size(), 50));
    return out;
}

}  // namespace testsupport
