/*
 * Builds seven toy stage bundles for a staged speech pipeline, plus its vocabulary, voice packs
 * and host-side reference durations and samples. Each stage hands on values that carry each
 * token's id, so the chained stages compute per token id/64 + m + 3·s, with s and m element [0, 0]
 * of style_s and style_timbre, the same form samples() computes from a Style; a swapped or wrong
 * hand-over adds a stray term. Faults rename one output of one stage or add a slow loop to the
 * vocoder. writeStages writes every stage into one folder, and writeRepository adds vocabulary and
 * voice packs.
 */
#include "Support/KokoroTestBundles.hpp"

#include "Base/Json.hpp"
#include "Support/ToyProgram.hpp"

#include <cmath>
#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;
using vocalith::KokoroAneStage;
namespace Stages = vocalith::KokoroAneStages;

namespace {

constexpr int64_t d = KokoroTestBundles::hidden;
// The tail repeats each of the two values per frame this many times, giving samplesPerFrame values
// per frame when samplesPerFrame is even.
constexpr int64_t spread = KokoroTestBundles::samplesPerFrame / 2;

mlbundle::ValueType fp16(std::vector<int64_t> shape) { return {"fp16", std::move(shape)}; }

// Only the named output of the faulted stage gets the suffix: with faults.stage = prosody and
// missingOutput "N", prosody writes "N_other" and every other output keeps its name.
std::string outputName(const std::string& name, KokoroAneStage stage, const KokoroTestBundles::Faults& faults) {
    return faults.stage == stage && faults.missingOutput == name ? name + "_other" : name;
}

// Token inputs are int32 [1, L], given the ranges [1, 1] and [2, 512] for their two axes.
void tokenInput(ToyProgram& p, const std::string& name) { p.flexibleInput(name, int32({1, -1}), {{1, 1}, {2, 512}}); }

std::string cast(ToyProgram& p, const std::string& x, const std::string& type, std::vector<int64_t> shape, const std::string& name) {
    return p.op({type, std::move(shape)}, name, "cast", {{"x", x}, {"dtype", p.text(type)}});
}

std::string binary(ToyProgram& p, const char* op, const std::string& x, const std::string& y, std::vector<int64_t> shape, const std::string& name) {
    return p.op(fp32(std::move(shape)), name, op, {{"x", x}, {"y", y}});
}

// Element [0, 0] of a [1, 128] style vector as [1, 1].
std::string firstStyle(ToyProgram& p, const std::string& style, const std::string& name) {
    return p.op(fp32({1, 1}), name, "slice_by_index", {{"x", style}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 1})}});
}

// Channel 0 of a [1, D, F] tensor, each value twice: [1, 2F].
std::string doubledRow(ToyProgram& p, const std::string& x, const std::string& name) {
    // end_mask on the last axis runs it to the end, so row is channel 0 whole; as a column set
    // beside itself and read row by row, [a, b] becomes [a, a, b, b].
    const std::string row = p.op(fp32({1, 1, -1}), name + "_row", "slice_by_index",
                                 {{"x", x}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({1, 1, 0})}, {"end_mask", p.booleans({false, false, true})}});
    const std::string column = p.op(fp32({1, -1, 1}), name + "_column", "transpose", {{"x", row}, {"perm", p.ints({0, 2, 1})}});
    const std::string pairs = p.op(fp32({1, -1, 2}), name + "_pairs", "concat",
                                   {{"values", "(" + column + ", " + column + ")"}, {"axis", p.integer(2)}, {"interleave", p.boolean(false)}});
    return p.op(fp32({1, -1}), name, "reshape", {{"x", pairs}, {"shape", p.ints({1, -1})}});
}

void writeAlbert(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    tokenInput(p, "input_ids");
    tokenInput(p, "attention_mask");
    const std::string ids = cast(p, "input_ids", "fp32", {1, -1}, "ids_f");
    const std::string mask = cast(p, "attention_mask", "fp32", {1, -1}, "mask_f");
    const std::string masked = binary(p, "mul", ids, mask, {1, -1}, "masked");
    const std::string column = p.op(fp32({1, -1, 1}), "column", "expand_dims", {{"x", masked}, {"axes", p.ints({2})}});
    // Multiplying by a [1, 1, d] row of ones copies the masked id into every channel: ids [50, 34]
    // with mask [1, 1] give rows of all 50 and all 34.
    const std::string ones = p.weight("ones", fp32({1, 1, d}), std::vector<float>(d, 1.0f));
    const std::string out = outputName("bert_dur", KokoroAneStage::albert, faults);
    binary(p, "mul", column, ones, {1, -1, d}, out);
    p.write(bundle, {out});
}

void writePostAlbert(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    p.flexibleInput("bert_dur", fp16({1, -1, d}), {{1, 1}, {2, 512}, {d, d}});
    tokenInput(p, "input_ids");
    p.input("style_s", fp16({1, 128})).input("speed", fp16({1}));
    tokenInput(p, "attention_mask");
    const std::string bert = cast(p, "bert_dur", "fp32", {1, -1, d}, "bert_f");
    // Channel 0 of bert_dur, which is each token's masked id when the albert stage is right.
    const std::string first = p.op(fp32({1, -1, 1}), "bert_first", "slice_by_index",
                                   {{"x", bert}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({1, 0, 1})}, {"end_mask", p.booleans({false, true, false})}});
    const std::string values = p.op(fp32({1, -1}), "bert_values", "squeeze", {{"x", first}, {"axes", p.ints({2})}});
    // Off by (input id − bert_dur) · 100 when the ids and bert_dur disagree.
    const std::string ids = cast(p, "input_ids", "fp32", {1, -1}, "ids_f");
    const std::string off = binary(p, "mul", binary(p, "sub", ids, values, {1, -1}, "ids_gap"), p.scalar(100.0), {1, -1}, "ids_off");
    // (id − 30) / 10 frames, then divided by speed: id 50 gives 2 at speed 1; unlike durations(),
    // this output is neither rounded nor raised to 1.
    const std::string base = binary(p, "real_div", binary(p, "sub", values, p.scalar(30.0), {1, -1}, "shifted"), p.scalar(10.0), {1, -1}, "base");
    const std::string speed = cast(p, "speed", "fp32", {1}, "speed_f");
    const std::string paced = binary(p, "real_div", base, speed, {1, -1}, "paced");
    const std::string duration = outputName("duration", KokoroAneStage::postAlbert, faults);
    binary(p, "add", paced, off, {1, -1}, duration);
    // d carries 2k and t_en k + s for token k, so that en and asr cannot stand in for each other.
    const std::string dOut = outputName("d", KokoroAneStage::postAlbert, faults);
    // d = 2·id in every channel, emitted as fp16.
    cast(p, binary(p, "mul", bert, p.scalar(2.0), {1, -1, d}, "bert_twice"), "fp16", {1, -1, d}, dOut);
    const std::string s = firstStyle(p, cast(p, "style_s", "fp32", {1, 128}, "style_f"), "s");
    const std::string styled = binary(p, "add", bert, s, {1, -1, d}, "bert_styled");
    const std::string tEn = outputName("t_en", KokoroAneStage::postAlbert, faults);
    // t_en holds id + s per token, laid out [1, d, L] for the alignment stage's matmul.
    p.op(fp32({1, d, -1}), tEn, "transpose", {{"x", styled}, {"perm", p.ints({0, 2, 1})}});
    p.write(bundle, {duration, dOut, tEn});
}

void writeAlignment(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    tokenInput(p, "pred_dur");
    p.flexibleInput("d", fp16({1, -1, d}), {{1, 1}, {2, 512}, {d, d}});
    p.flexibleInput("t_en", fp16({1, d, -1}), {{1, 1}, {d, d}, {2, 512}});
    // aligned is [1, L, T] with a 1 where frame t belongs to token k, so each matmul copies token
    // k's column into each of its frames.
    const std::string aligned = KokoroTestBundles::alignmentMatrix(p, "pred_dur");
    const std::string tEn = cast(p, "t_en", "fp32", {1, d, -1}, "t_en_f");
    // [1, d, L] × [1, L, T]: every frame of token k gets id + s.
    const std::string en = p.op(fp32({1, d, -1}), "en_f", "matmul", {{"x", tEn}, {"y", aligned}});
    const std::string enOut = outputName("en", KokoroAneStage::alignment, faults);
    cast(p, en, "fp16", {1, d, -1}, enOut);
    // d is transposed to [1, d, L] so asr gets 2·id per frame the same way.
    const std::string dT = p.op(fp32({1, d, -1}), "d_t", "transpose", {{"x", cast(p, "d", "fp32", {1, -1, d}, "d_f")}, {"perm", p.ints({0, 2, 1})}});
    const std::string asrOut = outputName("asr", KokoroAneStage::alignment, faults);
    p.op(fp32({1, d, -1}), asrOut, "matmul", {{"x", dT}, {"y", aligned}});
    p.write(bundle, {enOut, asrOut});
}

void writeProsody(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    p.flexibleInput("en", fp16({1, d, -1}), {{1, 1}, {d, d}, {1, -1}});
    p.input("style_s", fp16({1, 128}));
    // Channel 0 of en with each frame twice: id + s per half-frame.
    const std::string doubled = doubledRow(p, cast(p, "en", "fp32", {1, d, -1}, "en_f"), "doubled");
    const std::string s = firstStyle(p, cast(p, "style_s", "fp32", {1, 128}, "style_f"), "s");
    const std::string f0 = outputName("F0", KokoroAneStage::prosody, faults);
    // F0 = id + 2s and N = id + s, so F0 − N gives back s in the vocoder.
    binary(p, "add", doubled, s, {1, -1}, f0);
    const std::string n = outputName("N", KokoroAneStage::prosody, faults);
    cast(p, doubled, "fp16", {1, -1}, n);
    p.write(bundle, {f0, n});
}

void writeNoise(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    p.flexibleInput("F0_curve", fp32({1, -1}), {{1, 1}, {1, -1}});
    p.input("style_timbre", fp32({1, 128}));
    const std::string m = firstStyle(p, "style_timbre", "m");
    // x_source_0 is m at every position of F0_curve, the zero row only giving it that length;
    // x_source_1 is F0 − m.
    const std::string zero = binary(p, "mul", "F0_curve", p.scalar(0.0), {1, -1}, "zero");
    const std::string source0 = outputName("x_source_0", KokoroAneStage::noise, faults);
    binary(p, "add", zero, m, {1, -1}, source0);
    const std::string source1 = outputName("x_source_1", KokoroAneStage::noise, faults);
    cast(p, binary(p, "sub", "F0_curve", m, {1, -1}, "source1_f"), "fp16", {1, -1}, source1);
    p.write(bundle, {source0, source1});
}

// x, after a loop that counts to `steps` one by one: the same values, late.
std::string held(ToyProgram& p, const std::string& x, int64_t steps) {
    const mlbundle::ValueType count = int32({});
    const mlbundle::ValueType truth{"bool", {}};
    // The counter starts at 0; block "more" continues while i < steps and "step" adds 1, so
    // hold_count ends at steps when steps ≥ 0: with 3 it runs 0, 1, 2, 3 and stops.
    p.builder()
        .constant("hold_zero", count, "0")
        .constant("hold_one", count, "1")
        .constant("hold_steps", count, std::to_string(steps))
        .beginOp({{count, "hold_count"}}, "while_loop", {{"loop_vars", "(hold_zero)"}})
        .block("more", {{count, "i0"}})
        .op(truth, "go", "less", {{"x", "i0"}, {"y", "hold_steps"}})
        .endBlock({"go"})
        .block("step", {{count, "i1"}})
        .op(count, "i2", "add", {{"x", "i1"}, {"y", "hold_one"}})
        .endBlock({"i2"})
        .endOp();
    // Zero once the loop has run its course; it keeps the loop from being dropped as unused.
    const std::string left = p.op(count, "hold_left", "sub", {{"x", "hold_count"}, {"y", "hold_steps"}});
    // The difference, cast to a fp32 scalar, broadcasts over x's [1, N] row without changing any
    // value.
    return binary(p, "add", x, cast(p, left, "fp32", {}, "hold_left_f"), {1, -1}, "x_held");
}

void writeVocoder(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    p.flexibleInput("asr", fp16({1, d, -1}), {{1, 1}, {d, d}, {1, -1}});
    for (const char* name : {"F0_curve", "N_pred", "x_source_0", "x_source_1"}) p.flexibleInput(name, fp16({1, -1}), {{1, 1}, {1, -1}});
    p.input("style_timbre", fp16({1, 128}));
    const std::string asr2 = doubledRow(p, cast(p, "asr", "fp32", {1, d, -1}, "asr_f"), "asr2");
    const auto f = [&](const char* name) { return cast(p, name, "fp32", {1, -1}, std::string(name) + "_f"); };
    const std::string f0 = f("F0_curve");
    const std::string n = f("N_pred");
    const std::string m = firstStyle(p, cast(p, "style_timbre", "fp32", {1, 128}, "timbre_f"), "m");
    // asr2 is 2·id on each half-frame, so dividing by 128 gives id/64.
    const std::string tokens = binary(p, "real_div", asr2, p.scalar(128.0), {1, -1}, "tokens");
    // With x_source_0 = m, voiced is id/64 + m.
    const std::string voiced = binary(p, "add", tokens, f("x_source_0"), {1, -1}, "voiced");
    // Zero when the hand-over is right: x_source_1 − F0 + m.
    const std::string sourceGap = binary(p, "add", binary(p, "sub", f("x_source_1"), f0, {1, -1}, "source_minus_f0"), m, {1, -1}, "source_gap");
    // Weighted twice, so that the two noise sources cannot stand in for each other.
    const std::string weightedGap = binary(p, "mul", sourceGap, p.scalar(2.0), {1, -1}, "source_gap_weighted");
    // 2·N − asr is twice the style postAlbert saw, F0 − N the style prosody saw.
    const std::string postAlbertStyle = binary(p, "sub", binary(p, "mul", n, p.scalar(2.0), {1, -1}, "n2"), asr2, {1, -1}, "post_albert_style");
    const std::string prosodyStyle = binary(p, "sub", f0, n, {1, -1}, "prosody_style");
    // 2s + s = 3s, the style term of the final value.
    const std::string styles = binary(p, "add", postAlbertStyle, prosodyStyle, {1, -1}, "styles");
    // x = id/64 + m + 3s when every hand-over is right; a wrong one shows as an extra term such as
    // a nonzero source gap.
    std::string x = binary(p, "add", binary(p, "add", voiced, weightedGap, {1, -1}, "x_partial"), styles, {1, -1}, "x");
    // Only with holdVocoder does the vocoder gain the loop of vocoderHoldSteps steps; the values
    // it emits stay the same.
    if (faults.holdVocoder) x = held(p, x, KokoroTestBundles::vocoderHoldSteps);
    const std::string out = outputName("x_pre", KokoroAneStage::vocoder, faults);
    cast(p, x, "fp16", {1, -1}, out);
    p.write(bundle, {out});
}

void writeTail(const fs::path& bundle, const KokoroTestBundles::Faults& faults) {
    ToyProgram p;
    p.flexibleInput("x_pre", fp32({1, -1}), {{1, 1}, {1, -1}});
    const std::string column = p.op(fp32({1, -1, 1}), "column", "expand_dims", {{"x", "x_pre"}, {"axes", p.ints({2})}});
    // Each value is repeated spread times along a new axis and then flattened, so [a, b] with
    // spread 3 becomes [a, a, a, b, b, b].
    const std::string spreadOut = p.op(fp32({1, -1, spread}), "spread", "tile", {{"x", column}, {"reps", p.ints({1, 1, spread})}});
    const std::string out = outputName("audio", KokoroAneStage::tail, faults);
    p.op(fp32({1, -1}), out, "reshape", {{"x", spreadOut}, {"shape", p.ints({1, -1})}});
    p.write(bundle, {out});
}

}  // namespace

// Every stage receives the same faults; outputName limits renaming to faults.stage, and only the
// vocoder reads holdVocoder.
void KokoroTestBundles::writeStages(const fs::path& folder, const Faults& faults) {
    fs::create_directories(folder);
    const auto path = [&](KokoroAneStage stage) { return folder / Stages::bundleName(stage); };
    writeAlbert(path(KokoroAneStage::albert), faults);
    writePostAlbert(path(KokoroAneStage::postAlbert), faults);
    writeAlignment(path(KokoroAneStage::alignment), faults);
    writeProsody(path(KokoroAneStage::prosody), faults);
    writeNoise(path(KokoroAneStage::noise), faults);
    writeVocoder(path(KokoroAneStage::vocoder), faults);
    writeTail(path(KokoroAneStage::tail), faults);
}

void KokoroTestBundles::writeRepository(const fs::path& folder, const std::vector<std::string>& voices, const Faults& faults) {
    writeStages(folder, faults);
    writeVocabulary(folder / "vocab.json");
    for (const std::string& voice : voices) {
        // A voice name may contain subfolders, whose parents are created before the pack is
        // written.
        fs::create_directories((folder / voice).parent_path());
        writeVoicePack(folder / voice);
    }
}

// Frames in [starts_k, ends_k) belong to token k, ends being the running sum of durations. With
// durations [2, 1]: ends [2, 3], starts [0, 2], 3 frames, rows [1, 1, 0] and [0, 0, 1]; a zero
// duration gives an all-zero row.
std::string KokoroTestBundles::alignmentMatrix(ToyProgram& p, const std::string& predDur) {
    const std::string durations = cast(p, predDur, "fp32", {1, -1}, "durations");
    const std::string ends = p.op(fp32({1, -1}), "ends", "cumsum", {{"x", durations}, {"axis", p.integer(1)}});
    const std::string starts = binary(p, "sub", ends, durations, {1, -1}, "starts");
    const std::string total = p.op(fp32({1}), "total", "reduce_sum", {{"x", durations}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(false)}});
    const std::string frames = p.op(fp32({-1}), "frames", "range_1d", {{"start", p.scalar(0.0)}, {"end", total}, {"step", p.scalar(1.0)}});
    const std::string frameRow = p.op(fp32({1, 1, -1}), "frame_row", "reshape", {{"x", frames}, {"shape", p.ints({1, 1, -1})}});
    const auto column = [&](const std::string& x, const std::string& name) {
        return p.op(fp32({1, -1, 1}), name, "expand_dims", {{"x", x}, {"axes", p.ints({2})}});
    };
    const std::string after = p.op({"bool", {1, -1, -1}}, "after", "greater_equal", {{"x", frameRow}, {"y", column(starts, "start_column")}});
    const std::string before = p.op({"bool", {1, -1, -1}}, "before", "less", {{"x", frameRow}, {"y", column(ends, "end_column")}});
    const std::string inside = p.op({"bool", {1, -1, -1}}, "inside", "logical_and", {{"x", after}, {"y", before}});
    return cast(p, inside, "fp32", {1, -1, -1}, "aligned");
}

// Built once on first call; the returned reference stays valid for the rest of the program.
const std::map<std::string, int>& KokoroTestBundles::vocabulary() {
    static const std::map<std::string, int> symbols = {
        {"A", 34}, {"B", 35}, {"C", 55}, {"h", 40}, {"ə", 41}, {"l", 42}, {"o", 43}, {"ʊ", 44}, {"w", 45}, {"ɜ", 46}, {"ɹ", 47},
        {"d", 48}, {"k", 49}, {"æ", 50}, {"t", 51}, {"ŋ", 52}, {"y", 70}, {"x", 60}, {",", 53}, {"!", 54}, {".", 56}, {" ", 39}};
    return symbols;
}

void KokoroTestBundles::writeVocabulary(const fs::path& file) {
    vocalith::Json json = vocalith::Json::object();
    for (const auto& [symbol, id] : vocabulary()) json[symbol] = id;
    // One entry beyond the map: the two-character symbol "ab" with id 99.
    json["ab"] = 99;
    std::ofstream(file) << vocalith::dumpJson(json);
}

void KokoroTestBundles::writeVoicePack(const fs::path& file, int seed) {
    // 510 rows of 256 floats, all seed/1024 except elements 0 and 128 of each row, which take
    // timbreOfRow and prosodyOfRow.
    std::vector<float> values(510 * 256, static_cast<float>(seed) / 1024.0f);
    for (int64_t row = 0; row < 510; ++row) {
        values[static_cast<size_t>(row * 256)] = timbreOfRow(row, seed);
        values[static_cast<size_t>(row * 256 + 128)] = prosodyOfRow(row);
    }
    // Raw floats in the machine's byte order with no header: 510 · 256 values, 522,240 bytes with
    // 4-byte floats.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<int32_t> KokoroTestBundles::durations(const std::vector<int32_t>& ids, float speed) {
    std::vector<int32_t> frames;
    for (const int32_t id : ids) {
        // The same (id − 30)/10/speed as the post-albert output, then rounded and kept at least 1:
        // id 50 gives 2 at speed 1 and 1 at speed 2; id 34 gives 0.4, which rounds to 0 and
        // becomes 1.
        const float value = (static_cast<float>(id) - 30.0f) / 10.0f / speed;
        frames.push_back(std::max(1, static_cast<int32_t>(std::round(value))));
    }
    return frames;
}

std::vector<float> KokoroTestBundles::samples(const std::vector<int32_t>& ids, Style style, float speed) {
    const std::vector<int32_t> frames = durations(ids, speed);
    std::vector<float> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The value the chained stages produce for a token, repeated once per sample: frames ·
        // samplesPerFrame copies.
        const float value = static_cast<float>(ids[i]) / 64.0f + style.timbre + 3.0f * style.prosody;
        out.insert(out.end(), static_cast<size_t>(frames[i] * samplesPerFrame), value);
    }
    return out;
}

}  // namespace testsupport
