/*
 * Builds the small Supertonic3 stage bundles, each a few arithmetic ops on a ToyProgram written
 * out with its named outputs, plus the JSON files and voice styles a model folder holds. The text
 * encoder, duration predictor, vector estimator and vocoder are independent programs; they share
 * only the fixed sizes below and the `channels` constant of the header. writeRepository lays them
 * all out under one folder, calling writeVectorEstimator once for the default and four times per
 * quantization. halfFactor stores the estimator's 0.5 in one of four forms. vocoderSamples
 * recomputes the vocoder's output in plain C++ so tests can compare against it.
 */
#include "Support/Supertonic3TestBundles.hpp"

#include "Base/Json.hpp"
#include "Support/ToyProgram.hpp"

#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;
using vocalith::Supertonic3Quantization;

namespace {

constexpr int64_t textPositions = 128;
constexpr int64_t tableRows = 16;
constexpr int64_t embeddingWidth = 8;
constexpr int64_t channels = Supertonic3TestBundles::channels;

// Declares the input with its -1 axes, then describes it with one range per axis: 1 up to -1 for a
// free axis, exactly its size for a fixed one. {1, 144, -1} is described as shape {1, 144, 1} with
// ranges {1, 1}, {144, 144}, {1, -1}.
void flexibleInput(ToyProgram& p, const std::string& name, std::vector<int64_t> shape) {
    p.input(name, fp32(shape));
    std::vector<mlbundle::SizeRange> ranges;
    for (int64_t& dim : shape) {
        ranges.push_back(dim < 0 ? mlbundle::SizeRange{1, -1} : mlbundle::SizeRange{dim, dim});
        // Only the described shape has its free axes set to 1; the declared input has already
        // taken the -1 form.
        if (dim < 0) dim = 1;
    }
    p.describeInput({.name = name, .shape = std::move(shape), .shapeRange = std::move(ranges)});
}

// Both text-side inputs are fixed at 128 positions, and every stage that reads text declares them
// alike.
void textInputs(ToyProgram& p) {
    p.input("text_ids", int32({1, textPositions}));
    p.input("text_mask", fp32({1, 1, textPositions}));
}

// `bits`-wide keys, all `key`, packed least significant bit first.
std::vector<uint8_t> packedKeys(int64_t count, int bits, uint32_t key) {
    // count × bits bits, rounded up to whole bytes: 144 keys take 108 bytes at 6 bits and 72 bytes
    // at 4 bits.
    std::vector<uint8_t> bytes(static_cast<size_t>((count * bits + 7) / 8), 0);
    for (int64_t i = 0; i < count; ++i) {
        for (int b = 0; b < bits; ++b) {
            // Bit b of key i lands at overall bit i × bits + b. With the 4-bit key 9 (bits 0 and
            // 3), key 0 sets 0x09 and key 1 sets 0x90, so every byte ends up 0x99.
            if ((key >> b) & 1u) bytes[static_cast<size_t>((i * bits + b) / 8)] |= static_cast<uint8_t>(1u << ((i * bits + b) % 8));
        }
    }
    return bytes;
}

// The estimator's factor 0.5 per channel, as a [1, 144, 1] fp32 value, stored in the variant's form.
std::string halfFactor(ToyProgram& p, std::optional<Supertonic3Quantization> quantization) {
    const mlbundle::ValueType type = fp32({1, channels, 1});
    // Without a quantization the 144 halves are stored as an fp16 weight, where 0.5 is exact.
    if (!quantization) return p.halfWeight("factor", {1, channels, 1}, std::vector<float>(channels, 0.5f));
    if (*quantization == Supertonic3Quantization::int8) {
        // Every quantized byte is 1, and (1 − 0) × 0.5 gives 0.5 on each of the 144 channels along
        // axis 1.
        p.int8Blob("factor_q", std::vector<int8_t>(channels, 1));
        return p.op(type, "factor", "constexpr_affine_dequantize",
                    {{"quantized_data", p.builder().literal({"int8", {1, channels, 1}}, mlbundle::ProgramBuilder::blobPlaceholder("factor_q"))},
                     {"zero_point", p.builder().literal({"int8", {}}, "0")},
                     {"scale", p.scalar(0.5)},
                     {"axis", p.integer(1)}});
    }
    const int bits = *quantization == Supertonic3Quantization::int6 ? 6 : 4;
    // Both keys fit their width (37 < 64, 9 < 16). All 144 channels carry the same key, and only
    // that table entry is set to 0.5, so the dense result takes its value from that one entry.
    const uint32_t key = bits == 6 ? 37 : 9;
    std::vector<float> lut = iota(1 << bits);
    lut[key] = 0.5f;
    const std::vector<uint8_t> keys = packedKeys(channels, bits, key);
    p.uint8Blob("factor_keys", keys);
    std::string lutText = "[";
    // The table goes in as a text literal; std::to_string prints six decimals, so 0.5 is written
    // as 0.500000.
    for (size_t i = 0; i < lut.size(); ++i) lutText += (i ? ", " : "") + std::to_string(lut[i]);
    return p.op(type, "factor", "constexpr_lut_to_dense",
                {{"indices", p.builder().literal({"uint8", {static_cast<int64_t>(keys.size())}}, mlbundle::ProgramBuilder::blobPlaceholder("factor_keys"))},
                 {"lut", p.builder().literal(fp32({static_cast<int64_t>(lut.size())}), lutText + "]")},
                 {"shape", p.builder().literal({"uint32", {3}}, "[1, " + std::to_string(channels) + ", 1]")}});
}

void writeJson(const fs::path& file, const vocalith::Json& value) {
    // Creating the parent folders first lets nested files such as voice_styles/F1.json be written
    // into an empty folder.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << value.dump();
}

}  // namespace

// style_ttl is declared only so the feature names match; no op reads it. Row r, column c of the
// table is r + 0.1 × c, so id 3 gathers 3.0, 3.1, …, 3.7.
void Supertonic3TestBundles::writeTextEncoder(const fs::path& bundle) {
    ToyProgram p;
    textInputs(p);
    p.input("style_ttl", fp32({1, 50, 256}));
    std::vector<float> table;
    for (int64_t row = 0; row < tableRows; ++row) {
        for (int64_t column = 0; column < embeddingWidth; ++column) table.push_back(static_cast<float>(row) + 0.1f * static_cast<float>(column));
    }
    const std::string rows = p.weight("table", fp32({tableRows, embeddingWidth}), table);
    p.op(fp32({1, textPositions, embeddingWidth}), "text_emb", "gather", {{"x", rows}, {"indices", "text_ids"}, {"axis", p.integer(0)}});
    p.write(bundle, {"text_emb"});
}

void Supertonic3TestBundles::writeDurationPredictor(const fs::path& bundle) {
    ToyProgram p;
    textInputs(p);
    p.input("style_dp", fp32({1, 8, 16}));
    // Summing the mask over both axes counts its ones when it holds 0/1. With 20 ones and
    // style_dp[0] = 0.3, duration = 20 × 0.05 + 0.3 = 1.3 s.
    const std::string positions = p.op(fp32({1}), "positions", "reduce_sum", {{"x", "text_mask"}, {"axes", p.ints({1, 2})}, {"keep_dims", p.boolean(false)}});
    const std::string seconds = p.op(fp32({1}), "seconds", "mul", {{"x", positions}, {"y", p.scalar(secondsPerPosition)}});
    // Only style_dp[0, 0, 0] is read; the reshape to [1] makes the add match the shape of
    // `seconds`.
    const std::string first = p.op(fp32({1, 1, 1}), "dp_first", "slice_by_index",
                                   {{"x", "style_dp"}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({1, 1, 1})}});
    const std::string offset = p.op(fp32({1}), "dp_offset", "reshape", {{"x", first}, {"shape", p.ints({1})}});
    p.op(fp32({1}), "duration", "add", {{"x", seconds}, {"y", offset}});
    p.write(bundle, {"duration"});
}

void Supertonic3TestBundles::writeVocoder(const fs::path& bundle) {
    ToyProgram p;
    flexibleInput(p, "latent", {1, channels, -1});
    std::vector<float> weights(channels);
    // Channel c weighs (c + 1) / 144: channel 0 gives 1/144 and channel 143 gives exactly 1.
    for (int64_t c = 0; c < channels; ++c) weights[static_cast<size_t>(c)] = static_cast<float>(c + 1) / static_cast<float>(channels);
    const std::string w = p.weight("channel_weights", fp32({1, channels, 1}), weights);
    const std::string weighted = p.op(fp32({1, channels, -1}), "weighted", "mul", {{"x", "latent"}, {"y", w}});
    const std::string summed = p.op(fp32({1, 1, -1}), "summed", "reduce_sum", {{"x", weighted}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(true)}});
    // Frames become rows before the spread, so the final reshape lays each frame's 3072 samples
    // next to each other, in the order vocoderSamples produces.
    const std::string column = p.op(fp32({1, -1, 1}), "column", "transpose", {{"x", summed}, {"perm", p.ints({0, 2, 1})}});
    const std::string ones = p.weight("ones", fp32({1, 1, samplesPerFrame}), std::vector<float>(samplesPerFrame, 1.0f));
    const std::string spread = p.op(fp32({1, -1, samplesPerFrame}), "spread", "mul", {{"x", column}, {"y", ones}});
    p.op(fp32({1, -1}), "wav", "reshape", {{"x", spread}, {"shape", p.ints({1, -1})}});
    p.write(bundle, {"wav"});
}

void Supertonic3TestBundles::writeVectorEstimator(const fs::path& bundle, std::optional<Supertonic3Quantization> quantization,
                                                  std::optional<int> bucket) {
    ToyProgram p;
    // -1 stands for the free length in every op type below when no bucket is given.
    const int64_t length = bucket ? *bucket : -1;
    if (bucket) {
        p.input("noisy_latent", fp32({1, channels, length}));
    } else {
        flexibleInput(p, "noisy_latent", {1, channels, -1});
    }
    // text_emb, style_ttl and text_mask are declared to match the engine's inputs; the result does
    // not depend on them.
    p.input("text_emb", fp32({1, textPositions, embeddingWidth}));
    p.input("style_ttl", fp32({1, 50, 256}));
    if (bucket) {
        p.input("latent_mask", fp32({1, 1, length}));
    } else {
        flexibleInput(p, "latent_mask", {1, 1, -1});
    }
    p.input("text_mask", fp32({1, 1, textPositions}));
    p.input("current_step", fp32({1})).input("total_step", fp32({1}));
    const std::string factor = halfFactor(p, quantization);
    const std::string masked = p.op(fp32({1, channels, length}), "masked", "mul", {{"x", "noisy_latent"}, {"y", "latent_mask"}});
    const std::string halved = p.op(fp32({1, channels, length}), "halved", "mul", {{"x", masked}, {"y", factor}});
    const std::string nextStep = p.op(fp32({1}), "next_step", "add", {{"x", "current_step"}, {"y", p.scalar(1.0)}});
    // progress is (current_step + 1) / total_step. For step 0 of 4 that is 0.25, so a noisy value
    // of 2 under mask 1 becomes 2 × 0.5 × 0.25 = 0.25.
    const std::string progress = p.op(fp32({1}), "progress", "real_div", {{"x", nextStep}, {"y", "total_step"}});
    const std::string scaled = p.op(fp32({1, channels, length}), "scaled", "mul", {{"x", halved}, {"y", progress}});
    const std::string outsideMask = p.op(fp32({1, 1, length}), "outside_mask", "sub", {{"x", p.scalar(1.0)}, {"y", "latent_mask"}});
    const std::string outside = p.op(fp32({1, channels, length}), "outside", "mul", {{"x", "noisy_latent"}, {"y", outsideMask}});
    const std::string squares = p.op(fp32({1, channels, length}), "squares", "mul", {{"x", outside}, {"y", outside}});
    // The leak is summed to [1, 1, 1] and broadcast onto every element. A single 0.1 of noise
    // outside the mask adds 0.01 × 1000 = 10 to the whole output.
    const std::string leak = p.op(fp32({1, 1, 1}), "leak", "reduce_sum", {{"x", squares}, {"axes", p.ints({1, 2})}, {"keep_dims", p.boolean(true)}});
    const std::string loud = p.op(fp32({1, 1, 1}), "loud_leak", "mul", {{"x", leak}, {"y", p.scalar(1000.0)}});
    p.op(fp32({1, channels, length}), "denoised_latent", "add", {{"x", scaled}, {"y", loud}});
    p.write(bundle, {"denoised_latent"});
}

std::vector<int64_t> Supertonic3TestBundles::indexer() {
    std::vector<int64_t> ids(256);
    // Code point 65 maps to id 1, and 255 to 15.
    for (size_t v = 0; v < ids.size(); ++v) ids[v] = static_cast<int64_t>(v % tableRows);
    return ids;
}

vocalith::Supertonic3VoiceStyle Supertonic3TestBundles::voiceStyle(float dpFirst) {
    std::vector<float> dp(8 * 16, 0.0f);
    dp[0] = dpFirst;
    // Aggregate order: name, ttl values of 50 × 256 quarters, their dims, then the [1, 8, 16] dp
    // values, which are zero except index 0.
    return {"test", std::vector<float>(50 * 256, 0.25f), {1, 50, 256}, std::move(dp), {1, 8, 16}};
}

void Supertonic3TestBundles::writeVoiceStyle(const fs::path& file, float dpFirst) {
    const vocalith::Supertonic3VoiceStyle style = voiceStyle(dpFirst);
    // Wraps all rows in one outer array so `data` nests as [1][rows][columns], matching the dims
    // stored beside it.
    const auto nested = [](const std::vector<float>& values, int64_t rows, int64_t columns) {
        vocalith::Json outer = vocalith::Json::array();
        vocalith::Json middle = vocalith::Json::array();
        for (int64_t r = 0; r < rows; ++r) {
            middle.push_back(std::vector<float>(values.begin() + r * columns, values.begin() + (r + 1) * columns));
        }
        outer.push_back(std::move(middle));
        return outer;
    };
    writeJson(file, {{"style_ttl", {{"data", nested(style.ttlValues, 50, 256)}, {"dims", style.ttlDims}, {"type", "float32"}}},
                     {"style_dp", {{"data", nested(style.dpValues, 8, 16)}, {"dims", style.dpDims}, {"type", "float32"}}}});
}

void Supertonic3TestBundles::writeRepository(const fs::path& folder) {
    writeTextEncoder(folder / "TextEncoder.mlmodelc");
    writeDurationPredictor(folder / "DurationPredictor.mlmodelc");
    writeVocoder(folder / "Vocoder.mlmodelc");
    writeVectorEstimator(folder / "VectorEstimator.mlmodelc", std::nullopt, std::nullopt);
    // Each quantization gets one any-length estimator and three bucketed ones (128, 256, 512), so
    // four files per quantization.
    for (const Supertonic3Quantization quantization : vocalith::Supertonic3Quantizations::allCases) {
        const std::string suffix(vocalith::Supertonic3Quantizations::rawValue(quantization));
        writeVectorEstimator(folder / "VectorEstimatorVariants" / ("VectorEstimator_" + suffix + ".mlmodelc"), quantization, std::nullopt);
        for (const int bucket : {128, 256, 512}) {
            writeVectorEstimator(folder / "VectorEstimatorVariants" / ("VectorEstimator_L" + std::to_string(bucket) + "_" + suffix + ".mlmodelc"),
                                 quantization, bucket);
        }
    }
    writeJson(folder / "tts.json", {{"ae", {{"sample_rate", 44100}, {"base_chunk_size", 512}, {"encoder", "stand-in"}}},
                                    {"ttl", {{"chunk_compress_factor", 6}, {"latent_dim", 24}}},
                                    {"tts_version", "test"}});
    writeJson(folder / "unicode_indexer.json", indexer());
    const char* voices[] = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    // Voice i gets style_dp[0] = i / 10: F1 gets 0.0 and M5 gets 0.9.
    for (int i = 0; i < 10; ++i) writeVoiceStyle(folder / "voice_styles" / (std::string(voices[i]) + ".json"), static_cast<float>(i) / 10.0f);
}

// The latent is read row-major as latent[c × length + f], so it must hold at least 144 × length
// values. Each frame yields 3072 copies of its weighted channel sum.
std::vector<float> Supertonic3TestBundles::vocoderSamples(const std::vector<float>& latent, int64_t length) {
    std::vector<float> samples;
    for (int64_t f = 0; f < length; ++f) {
        float value = 0.0f;
        for (int64_t c = 0; c < channels; ++c) value += latent[static_cast<size_t>(c * length + f)] * static_cast<float>(c + 1) / static_cast<float>(channels);
        samples.insert(samples.end(), samplesPerFrame, value);
    }
    return samples;
}

}  // namespace testsupport
