/*
 * Builds toy Cohere speech bundles for tests: an encoder that averages mel frames, decoders whose
 * logits come from one encoder frame per step, and a vocabulary file. audio() gives each token one
 * sine tone at the peak of its mel bin's filter, so the averaged encoder frame carries energy
 * around that bin. The decoder's tone weights sum the bins near each token's bin, so that token
 * outscores the others. The decoder counts steps by adding one to a cache it hands back, picks the
 * frame to read from that count, and raises the end token's logit on end of audio or on a position
 * or mask that disagrees with the count.
 */
#include "Support/CohereTestBundles.hpp"

#include "Base/Json.hpp"
#include "Support/ToyProgram.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;
using mlbundle::ValueType;

namespace {

// 438 × 8 = 3504 padded frames, four more than the 3500 mel frames, so the zero pad in
// writeEncoder lets the reshape into groups of 8 divide evenly.
constexpr int64_t melBins = 128, melFrames = 3500, encoderFrames = 438, paddedFrames = encoderFrames * 8;
constexpr int64_t maxSeq = 108, layers = 8, heads = 8, headDim = 128;
// The decoder's generated index is relu(step − (promptLength − 1)), so step 9, the last prompt
// step, yields new token 0.
constexpr int promptLength = 10;
const char* mark = "\xE2\x96\x81";

// The tone of token k sits on mel bin 8 + 8k; its score sums the bins within 2 of it.
int toneBin(size_t k) { return 8 + 8 * static_cast<int>(k); }

// Built once on first call; ids 0–7 (without 6) are control pieces, 20–33 the tone tokens and
// fillerToken one more word piece.
const std::map<int, std::string>& pieces() {
    static const std::map<int, std::string> all = [] {
        const std::string m = mark;
        std::map<int, std::string> p{{0, "<unk>"},      {1, "<|nospeech|>"}, {2, "<pad>"},  {3, "<|endoftext|>"},
                                     {4, "<|startoftranscript|>"},           {5, "<|pnc|>"}, {7, "<|startofcontext|>"},
                                     {20, m + "hel"}, {21, "lo"},         {22, m + "world"}, {23, "<0xC3>"},
                                     {24, "<0xA9>"},  {25, m + "x"},      {26, "<|en|>"},    {27, m + "a"},
                                     {28, "b"},       {29, "c"},          {30, "d"},         {31, "e"},
                                     {32, "f"},       {33, "g"},          {CohereTestBundles::fillerToken, m + "um"}};
        return p;
    }();
    return all;
}

// The stream check after writing throws if the file could not be opened or written.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Row-major [logitCount, melBins]: row `token` gets ones on columns toneBin(k) − 2 … toneBin(k) +
// 2. Token 20 (k 0) covers bins 6–10, and token 33 (k 13) covers bins 110–114, still below 128.
std::vector<float> toneWeights() {
    std::vector<float> weights(static_cast<size_t>(CohereTestBundles::logitCount * melBins), 0.0f);
    const auto& tokens = CohereTestBundles::toneTokens();
    for (size_t k = 0; k < tokens.size(); ++k) {
        for (int b = toneBin(k) - 2; b <= toneBin(k) + 2; ++b) weights[static_cast<size_t>(tokens[k] * melBins + b)] = 1.0f;
    }
    return weights;
}

// Casting every input to fp32 lets the arithmetic below run the same for fp16 and fp32 caches and
// for int32 ids.
std::string asFloat(ToyProgram& p, const std::string& x, std::vector<int64_t> shape, const std::string& name) {
    return p.op(fp32(std::move(shape)), name, "cast", {{"x", x}, {"dtype", p.text("fp32")}});
}

// (a − b)² for two [1] values.
std::string squaredGap(ToyProgram& p, const std::string& a, const std::string& b, const std::string& name) {
    // The difference is computed once and multiplied by itself.
    const std::string gap = p.op(fp32({1}), name + "_d", "sub", {{"x", a}, {"y", b}});
    return p.op(fp32({1}), name, "mul", {{"x", gap}, {"y", gap}});
}

// The step the self mask describes: 107 + sum / 10000 for the static mask (107 − step closed
// positions), the mask's length − 1 for the growing one.
std::string maskStep(ToyProgram& p, CohereTestBundles::Decoder variant) {
    const std::vector<int64_t> shape{1, 1, 1, variant == CohereTestBundles::Decoder::v2 ? maxSeq : -1};
    const std::string mask = asFloat(p, "attention_mask", shape, "mask_f");
    if (variant == CohereTestBundles::Decoder::v2) {
        // The step comes out right only when the mask sums to −10000 × (107 − step): step 3 needs
        // −1,040,000, which scales to −104, plus 107 gives 3.
        const std::string sum = p.op(fp32({1}), "mask_sum", "reduce_sum", {{"x", mask}, {"axes", p.ints({1, 2, 3})}, {"keep_dims", p.boolean(false)}});
        const std::string scaled = p.op(fp32({1}), "mask_scaled", "mul", {{"x", sum}, {"y", p.scalar(1.0e-4)}});
        return p.op(fp32({1}), "mask_step", "add", {{"x", scaled}, {"y", p.scalar(static_cast<double>(maxSeq - 1))}});
    }
    // Multiplying by 0 and adding 1 gives ones of the mask's runtime length, so the count ignores
    // the mask's values; a length-4 mask means step 3.
    const std::string ones = p.op(fp32(shape), "mask_ones", "add", {{"x", p.op(fp32(shape), "mask_zero", "mul", {{"x", mask}, {"y", p.scalar(0.0)}})}, {"y", p.scalar(1.0)}});
    const std::string count = p.op(fp32({1}), "mask_count", "reduce_sum", {{"x", ones}, {"axes", p.ints({1, 2, 3})}, {"keep_dims", p.boolean(false)}});
    return p.op(fp32({1}), "mask_step", "sub", {{"x", count}, {"y", p.scalar(1.0)}});
}

}  // namespace

// Rate, mel count and band match the filter bank audio() uses.
vocalith::CohereMelSpectrogram::Config CohereTestBundles::melConfig() {
    return {.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128, .fMin = 0, .fMax = 8000,
            .preemph = 0.97f, .magPower = 2, .logZeroGuard = 5.960464477539063e-08f, .cmvnEpsilon = 1e-5f};
}

// The position of a token in this list is its tone index k: token 20 is k 0.
const std::vector<int>& CohereTestBundles::toneTokens() {
    static const std::vector<int> tokens{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
    return tokens;
}

// at() throws std::out_of_range for an id with no piece, such as 6 or 8–19.
std::string CohereTestBundles::piece(int token) { return pieces().at(token); }

// Each slot is 6400 samples, 400 ms at 16 kHz, or 40 mel hops of 160 samples, which the encoder
// averages into 5 frames.
std::vector<float> CohereTestBundles::audio(const std::vector<int>& tokens) {
    const auto filters = vocalith::CohereMelSpectrogram::slaneyMelFilter(16000, 512, melBins, 0, 8000);
    std::vector<float> samples;
    samples.reserve(tokens.size() * slotSamples);
    for (const int token : tokens) {
        // k equals the list size when the token is absent, including the filler token, which then
        // throws.
        const auto k = static_cast<size_t>(std::find(toneTokens().begin(), toneTokens().end(), token) - toneTokens().begin());
        if (k == toneTokens().size()) throw std::invalid_argument("token " + std::to_string(token) + " has no tone");
        const auto& filter = filters[static_cast<size_t>(toneBin(k))];
        // The first maximum of the filter over the 257 bins of a 512-point FFT; at 31.25 Hz per
        // bin it becomes the tone's frequency.
        const auto peak = static_cast<double>(std::max_element(filter.begin(), filter.end()) - filter.begin());
        const double hz = peak * 16000.0 / 512.0;
        for (int n = 0; n < slotSamples; ++n) samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * hz * n / 16000.0)));
    }
    return samples;
}

// Encoder frame j is the mean of mel frames 8j … 8j + 7; frame 437 covers 3496–3503, half of it
// zero padding.
void CohereTestBundles::writeEncoder(const fs::path& bundle) {
    ToyProgram p;
    p.input("input_features", fp32({1, melBins, melFrames})).input("feature_length", int32({1}));
    const std::string padded = p.op(fp32({1, melBins, paddedFrames}), "padded", "pad",
                                    {{"x", "input_features"}, {"pad", p.ints({0, 0, 0, 0, 0, paddedFrames - melFrames})},
                                     {"mode", p.text("constant")}, {"constant_val", p.scalar(0.0)}});
    const std::string grouped = p.op(fp32({1, melBins, encoderFrames, 8}), "grouped", "reshape", {{"x", padded}, {"shape", p.ints({1, melBins, encoderFrames, 8})}});
    const std::string means = p.op(fp32({1, melBins, encoderFrames}), "means", "reduce_mean", {{"x", grouped}, {"axes", p.ints({3})}, {"keep_dims", p.boolean(false)}});
    p.op(fp32({1, encoderFrames, melBins}), "hidden_states", "transpose", {{"x", means}, {"perm", p.ints({0, 2, 1})}});
    p.write(bundle, {"hidden_states"});
}

void CohereTestBundles::writeDecoder(const fs::path& bundle, const DecoderShape& shape) {
    ToyProgram p;
    const std::string& type = shape.cacheType;
    const std::vector<int64_t> cache{1, heads, maxSeq, headDim};
    const bool growing = shape.variant == Decoder::v1;
    p.input("input_ids", int32({1, 1})).input("position_ids", int32({1, 1}));
    p.input("encoder_hidden_states", fp32({1, encoderFrames, melBins}));
    p.input("cross_attention_mask", {type, {1, 1, 1, encoderFrames}});
    p.input("attention_mask", {type, {1, 1, 1, growing ? -1 : maxSeq}});
    // The growing mask's last axis may range from 1 to 108 at runtime.
    if (growing) p.describeInput({.name = "attention_mask", .dataType = *mlbundle::arrayDataTypeFromText(type), .shape = {1, 1, 1, 1}, .shapeRange = {{1, 1}, {1, 1}, {1, 1}, {1, maxSeq}}});
    for (int64_t layer = 0; layer < layers; ++layer) {
        // With withKeyCache false, k_cache_0 is neither an input nor an output.
        if (layer > 0 || shape.withKeyCache) p.input("k_cache_" + std::to_string(layer), {type, cache});
        p.input("v_cache_" + std::to_string(layer), {type, cache});
    }
    const std::string counterKey = shape.withKeyCache ? "k_cache_0" : "v_cache_0";
    // The step count lives in the first key cache, which grows by one every step.
    const std::string counted = asFloat(p, counterKey, cache, "counted");
    // The count is read from element [0, 0, 0, 0]; the add below raises every element of that
    // cache by one.
    const std::string first = p.op(fp32({1, 1, 1, 1}), "first", "slice_by_index", {{"x", counted}, {"begin", p.ints({0, 0, 0, 0})}, {"end", p.ints({1, 1, 1, 1})}});
    const std::string step = p.op(fp32({1}), "step", "reshape", {{"x", first}, {"shape", p.ints({1})}});
    const std::string grown = p.op(fp32(cache), "grown", "add", {{"x", counted}, {"y", p.scalar(1.0)}});
    // Cast back so the counter output has the cache's own type; fp16 holds integers exactly far
    // beyond 108.
    p.op({type, cache}, counterKey + "_out", "cast", {{"x", grown}, {"dtype", p.text(type)}});
    std::vector<std::string> outputs;
    for (int64_t layer = 0; layer < layers; ++layer) {
        for (const std::string kind : {"k", "v"}) {
            const std::string name = kind + "_cache_" + std::to_string(layer);
            // This skip comes before the counter case, so a missing layer 0 with no key cache
            // drops the counter output as well.
            if (layer == shape.missingCacheLayer && kind == "v") continue;
            if (name == counterKey) {
                outputs.push_back(name + "_out");
                continue;
            }
            if (name == "k_cache_0" && !shape.withKeyCache) continue;
            // Every other cache passes through unchanged.
            outputs.push_back(p.op({type, cache}, name + "_out", "identity", {{"x", name}}));
        }
    }
    // New token g reads frame 5g + 3 of its 400 ms slot (clamped to the last frame).
    const std::string generated = p.op(fp32({1}), "generated", "relu", {{"x", p.op(fp32({1}), "generated_d", "sub", {{"x", step}, {"y", p.scalar(promptLength - 1)}})}});
    const std::string frameF = p.op(fp32({1}), "frame_f", "add", {{"x", p.op(fp32({1}), "frame_s", "mul", {{"x", generated}, {"y", p.scalar(5.0)}})}, {"y", p.scalar(3.0)}});
    const std::string clamped = p.op(fp32({1}), "frame_c", "minimum", {{"x", frameF}, {"y", p.scalar(encoderFrames - 1)}});
    // frameF is always a whole number here, so the cast only changes the type.
    const std::string frameIndex = p.op(int32({1}), "frame_index", "cast", {{"x", clamped}, {"dtype", p.text("int32")}});
    const std::string frameRow = p.op(fp32({1, 1, melBins}), "frame_row", "gather", {{"x", "encoder_hidden_states"}, {"indices", frameIndex}, {"axis", p.integer(1)}});
    const std::string frame = p.op(fp32({1, melBins}), "frame", "reshape", {{"x", frameRow}, {"shape", p.ints({1, melBins})}});
    // linear takes weight as [out, in], so each logit is the sum of its tone bins; the filler bias
    // of 0.5 wins when no tone sum exceeds it, as in silence.
    const std::string tones = p.op(fp32({1, logitCount}), "tones", "linear",
                                   {{"x", frame}, {"weight", p.weight("tone_weights", fp32({logitCount, melBins}), toneWeights())},
                                    {"bias", p.weight("filler", fp32({logitCount}), [&] {
                                         std::vector<float> bias = oneHot(logitCount, fillerToken, 0.5f);
                                         // Index 3 is the end token, pushed far below every other
                                         // logit.
                                         if (shape.endNeverWins) bias[3] = -1.0e4f;
                                         return bias;
                                     }())}});
    // End of audio: the frame lies at or past the frames the cross-attention mask leaves open
    // (438 + its sum / 10000).
    const std::string crossSum = p.op(fp32({1}), "cross_sum", "reduce_sum", {{"x", asFloat(p, "cross_attention_mask", {1, 1, 1, encoderFrames}, "cross_f")}, {"axes", p.ints({1, 2, 3})}, {"keep_dims", p.boolean(false)}});
    const std::string open = p.op(fp32({1}), "open", "add", {{"x", p.op(fp32({1}), "cross_scaled", "mul", {{"x", crossSum}, {"y", p.scalar(1.0e-4)}})}, {"y", p.scalar(encoderFrames)}});
    const std::string past = p.op(fp32({1}), "past", "clip", {{"x", p.op(fp32({1}), "past_d", "add", {{"x", p.op(fp32({1}), "past_g", "sub", {{"x", frameF}, {"y", open}})}, {"y", p.scalar(1.0)}})}, {"alpha", p.scalar(0.0)}, {"beta", p.scalar(1.0)}});
    const std::string ended = p.op(fp32({1, 1}), "ended", "reshape", {{"x", p.op(fp32({1}), "ended_s", "mul", {{"x", past}, {"y", p.scalar(100.0)}})}, {"shape", p.ints({1, 1})}});
    // A position or self mask that disagrees with the counted steps ends the decode too.
    const std::string position = p.op(fp32({1}), "position", "reshape", {{"x", asFloat(p, "position_ids", {1, 1}, "position_f")}, {"shape", p.ints({1})}});
    // A gap of 1 in either the position or the mask step adds 1000 to the end score, far above any
    // tone sum.
    const std::string gaps = p.op(fp32({1}), "gaps", "add", {{"x", squaredGap(p, position, step, "position_gap")}, {"y", squaredGap(p, maskStep(p, shape.variant), step, "mask_gap")}});
    const std::string wrong = p.op(fp32({1, 1}), "wrong", "reshape", {{"x", p.op(fp32({1}), "wrong_s", "mul", {{"x", gaps}, {"y", p.scalar(1000.0)}})}, {"shape", p.ints({1, 1})}});
    const std::string endScore = p.op(fp32({1, 1}), "end_score", "add", {{"x", ended}, {"y", wrong}});
    // With endNeverWins the end column's weight is 0, so neither end of audio nor a wrong step
    // lifts the end token.
    const std::string endColumn = p.op(fp32({1, logitCount}), "end_column", "mul", {{"x", endScore}, {"y", p.weight("end_id", fp32({1, logitCount}), oneHot(logitCount, 3, shape.endNeverWins ? 0.0f : 1.0f))}});
    const std::string logitsName = shape.logitsOutput ? "logits" : "scores";
    p.op(fp32({1, 1, logitCount}), logitsName, "reshape", {{"x", p.op(fp32({1, logitCount}), "logits_2d", "add", {{"x", tones}, {"y", endColumn}})}, {"shape", p.ints({1, 1, logitCount})}});
    // The logits come first in the output list, ahead of the caches.
    outputs.insert(outputs.begin(), logitsName);
    p.write(bundle, outputs);
}

// Keys are decimal ids in the map's ascending order, plus one key that is not a number.
void CohereTestBundles::writeVocabulary(const fs::path& file) {
    vocalith::Json vocabulary = vocalith::Json::object();
    for (const auto& [id, text] : pieces()) vocabulary[std::to_string(id)] = text;
    vocabulary["not-a-number"] = "skipped";
    writeText(file, vocalith::dumpJson(vocabulary));
}

// The v2 decoder uses the default shape with fp16 caches; the v1 decoder takes fp32 caches and the
// growing mask.
void CohereTestBundles::write(const fs::path& folder) {
    fs::create_directories(folder);
    writeEncoder(folder / "cohere_encoder.mlmodelc");
    writeDecoder(folder / "cohere_decoder_cache_external_v2.mlmodelc");
    writeDecoder(folder / "cohere_decoder_cache_external.mlmodelc", {.variant = Decoder::v1, .cacheType = "fp32"});
    writeVocabulary(folder / "vocab.json");
}

}  // namespace testsupport
