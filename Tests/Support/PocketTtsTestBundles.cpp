/*
 * Builds toy PocketTTS language packs for tests: constant files (tokenizer model, embedding
 * tables, voice safetensors, Mimi initial state) plus ToyProgram bundles. `writeLanguagePack`
 * writes the constants and the Mimi decoder, then picks the bundle set for the placement:
 * combined-cache GPU models, split-cache ANE models, or one stateful bundle. Cache-carrying
 * bundles share helpers. `cacheInputs` declares each layer's caches and position. `cacheOutputs`
 * casts each position to an index, writes new rows into the key half through `writeRows` and
 * advances the position. Every output is simple arithmetic on its inputs, so `expectedLatent` can
 * predict the decoded latent.
 */
#include "Support/PocketTtsTestBundles.hpp"

#include "Support/ToyProgram.hpp"
#include "Vocalith/SynthesisModelNames.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;
using mlbundle::NamedValue;
using mlbundle::ValueType;
using vocalith::PocketTtsModelPlacement;
namespace Names = vocalith::ModelNames::PocketTTS;

namespace {

// Rows held by each layer's cache; width is 16 × 64 flattened per row; prefill writes 256 rows at
// once.
constexpr int64_t positions = 512;
constexpr int64_t width = 1024;
constexpr int64_t prefillRows = 256;

// The combined cache stacks keys (index 0) and values (index 1) on its first axis; halfShape is
// one of them.
const std::vector<int64_t> combinedShape{2, 1, positions, 16, 64};
const std::vector<int64_t> halfShape{1, positions, 16, 64};

std::string layerName(const std::string& prefix, int layer) { return prefix + std::to_string(layer); }

// The int32 [1] position of a float [1] input.
std::string positionIndex(ToyProgram& p, const std::string& position, const std::string& name) {
    // A cast to int32 lets the float position serve as a slice index.
    return p.op(int32({1}), name, "cast", {{"x", position}, {"dtype", p.text("int32")}});
}

}  // namespace

// Pads the keys with n zero rows so the update at [at, at + n) stays in bounds, then crops back to
// `positions` rows, dropping anything written past the end. With n = 256 and at = 400, rows
// 400–655 are written and rows 400–511 are kept.
std::string PocketTtsTestBundles::writeRows(ToyProgram& p, const std::string& keys, const std::string& rows, int64_t n, const std::string& at, const std::string& prefix) {
    const std::string pad = p.op(fp32({n, width}), prefix + "_pad", "fill", {{"shape", p.ints({n, width})}, {"value", p.scalar(0)}});
    const std::string padded = p.op(fp32({positions + n, width}), prefix + "_padded", "concat",
                                    {{"values", "(" + keys + ", " + pad + ")"}, {"axis", p.integer(0)}});
    // begin = (at, 0), so each written row spans the full width.
    const std::string begin = p.op(int32({2}), prefix + "_begin", "concat", {{"values", "(" + at + ", " + p.ints({0}) + ")"}, {"axis", p.integer(0)}});
    const std::string end = p.op(int32({2}), prefix + "_end", "add", {{"x", begin}, {"y", p.ints({n, width})}});
    const std::string written = p.op(fp32({positions + n, width}), prefix + "_written", "slice_update",
                                     {{"x", padded}, {"update", rows}, {"begin", begin}, {"end", end}});
    return p.op(fp32({positions, width}), prefix + "_rows", "slice_by_index",
                {{"x", written}, {"begin", p.ints({0, 0})}, {"end", p.ints({positions, width})}});
}

namespace {

// One layer's cache inputs of either layout, with `rows` written into its keys; the names of the
// new key (or combined) cache and, for the split layout, the new value cache.
std::pair<std::string, std::string> updatedCache(ToyProgram& p, bool split, int layer, const std::string& rows, int64_t n,
                                                 const std::string& at, const std::string& cacheName, const std::string& valueName) {
    // The layer tag keeps the op names unique across layers.
    const std::string tag = "l" + std::to_string(layer);
    if (split) {
        // Split layout: keys are flattened, written and reshaped back; the value cache passes
        // through an identity op only to get its output name.
        const std::string keys = p.op(fp32({positions, width}), tag + "_keys", "reshape", {{"x", layerName("k_cache", layer)}, {"shape", p.ints({positions, width})}});
        const std::string written = PocketTtsTestBundles::writeRows(p, keys, rows, n, at, tag);
        p.op(fp32(halfShape), cacheName, "reshape", {{"x", written}, {"shape", p.ints(halfShape)}});
        p.op(fp32(halfShape), valueName, "identity", {{"x", layerName("v_cache", layer)}});
        return {cacheName, valueName};
    }
    const std::string cache = layerName("cache", layer);
    // Combined layout: only the key half receives rows, then both halves are concatenated back in
    // key, value order.
    const std::string keyHalf = p.op(fp32({1, 1, positions, 16, 64}), tag + "_k5", "slice_by_index",
                                     {{"x", cache}, {"begin", p.ints({0, 0, 0, 0, 0})}, {"end", p.ints({1, 1, positions, 16, 64})}});
    const std::string valueHalf = p.op(fp32({1, 1, positions, 16, 64}), tag + "_v5", "slice_by_index",
                                       {{"x", cache}, {"begin", p.ints({1, 0, 0, 0, 0})}, {"end", p.ints({2, 1, positions, 16, 64})}});
    const std::string keys = p.op(fp32({positions, width}), tag + "_keys", "reshape", {{"x", keyHalf}, {"shape", p.ints({positions, width})}});
    const std::string written = PocketTtsTestBundles::writeRows(p, keys, rows, n, at, tag);
    const std::string back = p.op(fp32({1, 1, positions, 16, 64}), tag + "_back", "reshape", {{"x", written}, {"shape", p.ints({1, 1, positions, 16, 64})}});
    p.op(fp32(combinedShape), cacheName, "concat", {{"values", "(" + back + ", " + valueHalf + ")"}, {"axis", p.integer(0)}});
    // An empty second name tells `cacheOutputs` that there is no separate value output.
    return {cacheName, ""};
}

void cacheInputs(ToyProgram& p, bool split) {
    for (int i = 0; i < PocketTtsTestBundles::layers; ++i) {
        if (split) p.input(layerName("k_cache", i), fp32(halfShape)).input(layerName("v_cache", i), fp32(halfShape));
        else p.input(layerName("cache", i), fp32(combinedShape));
        p.input(layerName("position", i), fp32({1}));
    }
}

// Per layer: rows written at the layer's position, the position moved on by `advance`.
std::vector<std::string> cacheOutputs(ToyProgram& p, bool split, const std::string& rows, int64_t n, const std::string& advance,
                                      const std::string& cachePrefix, const std::string& positionPrefix) {
    std::vector<std::string> outputs;
    for (int i = 0; i < PocketTtsTestBundles::layers; ++i) {
        const std::string at = positionIndex(p, layerName("position", i), layerName("at", i));
        // Combined names use odd numbers: layer 0 gives "<prefix>1_out" and layer 1 gives
        // "<prefix>3_out".
        const std::string cacheName = split ? layerName("new_k_cache", i) : cachePrefix + std::to_string(2 * i + 1) + "_out";
        const auto [cache, values] = updatedCache(p, split, i, rows, n, at, cacheName, layerName("new_v_cache", i));
        // Each position advances by `advance` (valid_len for prefill, 1 for a step), not by the
        // number of rows written.
        const std::string position = p.op(fp32({1}), split ? layerName("new_position", i) : positionPrefix + std::to_string(i), "add",
                                          {{"x", layerName("position", i)}, {"y", advance}});
        // Per layer the order is cache, value cache (split only), position; the callers reverse
        // the whole list before writing.
        outputs.push_back(cache);
        if (!values.empty()) outputs.push_back(values);
        outputs.push_back(position);
    }
    return outputs;
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // Parent folders are created first, because constants sit in nested directories.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Little-endian base-128: seven bits per byte, with the high bit on every byte but the last. For
// example, 300 gives 0xAC then 0x02.
void varint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The hidden state [1, 1, 1024] of a latent [1, 1, 32] at the float [1] position.
std::string hiddenState(ToyProgram& p, const std::string& latent, const std::string& position) {
    // Tiling 32 values 32 times fills 1024, so element k is latent[k mod 32] + position / 64.
    const std::string tiled = p.op(fp32({1, 1, width}), "tiled", "tile", {{"x", latent}, {"reps", p.ints({1, 1, 32})}});
    const std::string shift = p.op(fp32({1}), "shift", "mul", {{"x", position}, {"y", p.scalar(1.0 / 64)}});
    return p.op(fp32({1, 1, width}), "hidden", "add", {{"x", tiled}, {"y", shift}});
}

// p − eosPosition − 3.5 as [1, 1, 1].
std::string eosLogit(ToyProgram& p, const std::string& position, int eosPosition, const std::string& name) {
    // The logit turns positive from eosPosition + 4: with eosPosition 10, position 13 gives −0.5
    // and position 14 gives 0.5.
    const std::string shifted = p.op(fp32({1}), "eos_flat", "sub", {{"x", position}, {"y", p.scalar(eosPosition + 3.5)}});
    return p.op(fp32({1, 1, 1}), name, "reshape", {{"x", shifted}, {"shape", p.ints({1, 1, 1})}});
}

}  // namespace

// Each piece becomes a length-prefixed record holding its length-prefixed text, its score's four
// bytes in little-endian order and a varint 1; the records are concatenated in order.
std::string PocketTtsTestBundles::sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string model;
    for (const auto& [text, score] : pieces) {
        std::string piece;
        piece.push_back(0x0a);
        varint(piece, text.size());
        piece += text;
        piece.push_back(0x15);
        uint32_t bits;
        // memcpy copies the float's bit pattern without changing its value.
        std::memcpy(&bits, &score, sizeof bits);
        for (int k = 0; k < 4; ++k) piece.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
        piece.push_back(0x18);  // type, skipped by the reader
        varint(piece, 1);
        model.push_back(0x0a);
        varint(model, piece.size());
        model += piece;
    }
    model += std::string("\x12\x03\x0a\x01x", 5);  // a trainer section, skipped
    return model;
}

std::string PocketTtsTestBundles::tokenizerModel() {
    // List order fixes the piece ids, so "<unk>", "<s>" and "</s>" are ids 0–2. The whole words
    // score −1 against −5 per letter, so a tokenizer that prefers higher scores picks them.
    std::vector<std::pair<std::string, float>> pieces{{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"\u2581", -3}};
    for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -5});
    for (char c = 'A'; c <= 'Z'; ++c) pieces.push_back({std::string(1, c), -5});
    for (const char* mark : {".", ",", "!", "?", "'", ";", ":"}) pieces.push_back({mark, -4});
    pieces.push_back({"\u2581hello", -1});
    pieces.push_back({"\u2581Hello", -1});
    pieces.push_back({"\u2581world", -1});
    return sentencePieceModel(pieces);
}

std::string PocketTtsTestBundles::safetensors(const std::string& header, const std::string& data) {
    // The 8-byte little-endian header length comes before the JSON header and then the raw tensor
    // data.
    std::string bytes(8, '\0');
    const uint64_t length = header.size();
    for (int k = 0; k < 8; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<char>((length >> (8 * k)) & 0xff);
    return bytes + header + data;
}

// Per layer: an F32 cache [2, 1, cached, 16, 64] with values (i + 1) / 8 + (k mod 7) / 64 (layer
// 0, k = 3 gives 0.171875), then an I64 offset equal to `offset` or, if absent, `cached`. The
// data_offsets follow the running size of `data`.
std::string PocketTtsTestBundles::safetensorsVoice(int cached, int layerCount, std::optional<int64_t> offset) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::string data;
    for (int i = 0; i < layerCount; ++i) {
        std::vector<float> cache(static_cast<std::size_t>(2 * cached * width));
        for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(i + 1) / 8.0f + static_cast<float>(k % 7) / 64.0f;
        const std::size_t begin = data.size();
        data += floatBytes(cache);
        const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
        header += ",\"" + prefix + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(cached) + ",16,64],\"data_offsets\":[" +
                  std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
        const int64_t value = offset.value_or(cached);
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &value, 8);
        const std::size_t at = data.size();
        data += bytes;
        header += ",\"" + prefix + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" + std::to_string(at) + "," +
                  std::to_string(data.size()) + "]}";
    }
    // The closing brace ends the JSON object opened with the metadata entry.
    return safetensors(header + "}", data);
}

void PocketTtsTestBundles::writeConstants(const fs::path& languageRoot, const Options& options) {
    const fs::path folder = languageRoot / Names::constantsBinDir;
    writeFile(folder / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.25f)));
    const std::string model = tokenizerModel();
    // The tokenizer parses the model just built, so the table has exactly one row per piece.
    const vocalith::SentencePieceTokenizer tokenizer(model);
    std::vector<float> table(tokenizer.pieces().size() * static_cast<std::size_t>(width));
    // k / width is the row index, so every entry of piece r's row is r / 1000.
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k / static_cast<std::size_t>(width)) / 1000.0f;
    writeFile(folder / "text_embed_table.bin", floatBytes(table));
    writeFile(folder / "tokenizer.model", model);
    if (!options.withoutBosBeforeVoice) writeFile(folder / "bos_before_voice.bin", floatBytes(std::vector<float>(width, 0.5f)));
    writeFile(folder / "alba.safetensors", safetensorsVoice(options.voicePositions));
    // The Mimi decoder's attention offset starts from one float holding the initial frame counter.
    writeFile(folder / "mimi_init_state" / "attn0_offset.bin", floatBytes({initialFrameCounter}));
}

// Writes the 256 conditioning rows at each layer's position, but advances the position by
// valid_len.
void PocketTtsTestBundles::writeCondPrefill(const fs::path& bundle, bool split) {
    ToyProgram p;
    p.input("conditioning", fp32({1, prefillRows, width})).input("valid_len", fp32({1}));
    cacheInputs(p, split);
    const std::string rows = p.op(fp32({prefillRows, width}), "rows", "reshape", {{"x", "conditioning"}, {"shape", p.ints({prefillRows, width})}});
    std::vector<std::string> outputs = cacheOutputs(p, split, rows, prefillRows, "valid_len", "new_cache_", "prefill_position_");
    std::reverse(outputs.begin(), outputs.end());
    p.write(bundle, outputs);
}

void PocketTtsTestBundles::writeFlowlmStep(const fs::path& bundle, bool split, int eosPosition, bool int8Weights) {
    ToyProgram p;
    p.input("sequence", fp32({1, 1, 32}));
    if (!split) p.input("bos_emb", fp32({32}));
    cacheInputs(p, split);
    std::string latent = "sequence";
    if (!split) {
        // A value differs from itself only when it is NaN, so NaN entries of the sequence take the
        // matching bos_emb value.
        const std::string missing = p.op({"bool", {1, 1, 32}}, "missing", "not_equal", {{"x", "sequence"}, {"y", "sequence"}});
        latent = p.op(fp32({1, 1, 32}), "latent", "select", {{"cond", missing}, {"a", "bos_emb"}, {"b", "sequence"}});
    }
    if (int8Weights) {
        // An int8 weight of ones (2 × 0.5), dequantised at load.
        const std::string unit = p.quantizedWeight("unit", {32}, std::vector<int8_t>(32, 2), 0.5);
        latent = p.op(fp32({1, 1, 32}), "latent_q", "mul", {{"x", latent}, {"y", unit}});
    }
    // Only layer 0's position drives the hidden state and the EOS logit.
    const std::string hidden = hiddenState(p, latent, "position0");
    // The combined layout uses the var_… output names; the split layout uses readable ones.
    const std::string transformer = p.op(fp32({1, 1, width}), split ? "transformer_out" : "var_1042", "identity", {{"x", hidden}});
    const std::string eos = eosLogit(p, "position0", eosPosition, split ? "is_eos" : "var_1051");
    const std::string row = p.op(fp32({1, width}), "row", "reshape", {{"x", hidden}, {"shape", p.ints({1, width})}});
    // One row per step, with every position advanced by 1.
    std::vector<std::string> outputs = cacheOutputs(p, split, row, 1, p.scalar(1), "new_cache_", "step_position_");
    outputs.push_back(transformer);
    outputs.push_back(eos);
    std::reverse(outputs.begin(), outputs.end());
    p.write(bundle, outputs);
}

// latent_final = 0.5 × the first 32 values of transformer_out + latent_init.
void PocketTtsTestBundles::writeFlowDecoder(const fs::path& bundle) {
    ToyProgram p;
    p.input("transformer_out", fp32({1, width})).input("latent_init", fp32({1, 32}));
    const std::string head = p.op(fp32({1, 32}), "head", "slice_by_index", {{"x", "transformer_out"}, {"begin", p.ints({0, 0})}, {"end", p.ints({1, 32})}});
    const std::string half = p.op(fp32({1, 32}), "half", "mul", {{"x", head}, {"y", p.scalar(0.5)}});
    p.op(fp32({1, 32}), "latent_final", "add", {{"x", half}, {"y", "latent_init"}});
    p.write(bundle, {"latent_final"});
}

// Audio is the latent tiled 60 times (1920 samples) plus attn0_offset. The state outputs add 1, 1
// and 2 to their inputs. halfAudio renames the fp32 tensor and emits an fp16 copy as "audio".
void PocketTtsTestBundles::writeMimiDecoder(const fs::path& bundle, bool halfAudio) {
    ToyProgram p;
    p.input("latent", fp32({1, 32})).input("attn0_offset", fp32({1})).input("res0_conv0_prev", fp32({1, 8})).input("res0_conv1_prev", fp32({1, 8}));
    const std::string tiled = p.op(fp32({1, 1920}), "tiled", "tile", {{"x", "latent"}, {"reps", p.ints({1, 60})}});
    const std::string shifted = p.op(fp32({1, 1920}), "shifted", "add", {{"x", tiled}, {"y", "attn0_offset"}});
    const std::string audio = p.op(fp32({1, 1, 1920}), halfAudio ? "audio32" : "audio", "reshape", {{"x", shifted}, {"shape", p.ints({1, 1, 1920})}});
    if (halfAudio) p.op({"fp16", {1, 1, 1920}}, "audio", "cast", {{"x", audio}, {"dtype", p.text("fp16")}});
    p.op(fp32({1}), "var_3", "add", {{"x", "attn0_offset"}, {"y", p.scalar(1)}});
    p.op(fp32({1, 8}), "var_7", "add", {{"x", "res0_conv0_prev"}, {"y", p.scalar(1)}});
    p.op(fp32({1, 8}), "var_12", "add", {{"x", "res0_conv1_prev"}, {"y", p.scalar(2)}});
    // Output order as listed here, not in build order.
    p.write(bundle, {"var_12", "audio", "var_3", "var_7"});
}

// One bundle with two functions sharing fp16 per-layer states. "prefill" reads each key state,
// widens it, writes the rows at `position`, narrows it and stores it back, leaving the value
// states untouched, and returns position + valid_len. "generate" uses no state and computes
// latent_final and is_eos as the separate decoder and step models do.
void PocketTtsTestBundles::writePocketState(const fs::path& bundle, int eosPosition) {
    ToyProgram p;
    auto& b = p.builder();
    const ValueType state{"fp16", halfShape};
    b.function("prefill").input("conditioning", fp32({1, prefillRows, width})).input("valid_len", fp32({1})).input("position", fp32({1}));
    for (int i = 0; i < layers; ++i) b.state(layerName("k_cache", i), state).state(layerName("v_cache", i), state);
    const std::string rows = p.op(fp32({prefillRows, width}), "rows", "reshape", {{"x", "conditioning"}, {"shape", p.ints({prefillRows, width})}});
    const std::string at = positionIndex(p, "position", "at");
    for (int i = 0; i < layers; ++i) {
        const std::string tag = "l" + std::to_string(i);
        const std::string old = p.op(state, tag + "_old", "read_state", {{"input", layerName("k_cache", i)}});
        const std::string wide = p.op(fp32(halfShape), tag + "_wide", "cast", {{"x", old}, {"dtype", p.text("fp32")}});
        const std::string keys = p.op(fp32({positions, width}), tag + "_keys", "reshape", {{"x", wide}, {"shape", p.ints({positions, width})}});
        const std::string written = writeRows(p, keys, rows, prefillRows, at, tag);
        const std::string shaped = p.op(fp32(halfShape), tag + "_shaped", "reshape", {{"x", written}, {"shape", p.ints(halfShape)}});
        const std::string narrow = p.op(state, tag + "_narrow", "cast", {{"x", shaped}, {"dtype", p.text("fp16")}});
        // write_state has no outputs; it only replaces the state's contents.
        p.op(std::vector<NamedValue>{}, "write_state", {{"input", layerName("k_cache", i)}, {"data", narrow}});
    }
    p.op(fp32({1}), "new_position", "add", {{"x", "position"}, {"y", "valid_len"}});
    b.output("new_position");

    b.function("generate").input("sequence", fp32({1, 1, 32})).input("latent_init", fp32({1, 32})).input("position", fp32({1}));
    for (int i = 0; i < layers; ++i) b.state(layerName("k_cache", i), state).state(layerName("v_cache", i), state);
    const std::string hidden = hiddenState(p, "sequence", "position");
    const std::string head = p.op(fp32({1, 32}), "head", "slice_by_index",
                                  {{"x", p.op(fp32({1, width}), "flat", "reshape", {{"x", hidden}, {"shape", p.ints({1, width})}})},
                                   {"begin", p.ints({0, 0})},
                                   {"end", p.ints({1, 32})}});
    const std::string half = p.op(fp32({1, 32}), "half", "mul", {{"x", head}, {"y", p.scalar(0.5)}});
    p.op(fp32({1, 32}), "latent_final", "add", {{"x", half}, {"y", "latent_init"}});
    eosLogit(p, "position", eosPosition, "is_eos");
    p.write(bundle, {"latent_final", "is_eos"});
}

void PocketTtsTestBundles::writeMimiEncoder(const fs::path& bundle, int batch, bool halfConditioning) {
    ToyProgram p;
    p.input("audio", fp32({1, 1, 240000}));
    // 240000 samples reshape exactly into 125 frames of 1920.
    const std::string frames = p.op(fp32({1, 125, 1920}), "frames", "reshape", {{"x", "audio"}, {"shape", p.ints({1, 125, 1920})}});
    const std::vector<int64_t> shape{batch, 125, width};
    // Conditioning keeps the first 1024 samples of each frame; halfConditioning renames the fp32
    // slice and emits an fp16 copy as "conditioning".
    const std::string sliced = p.op(fp32(shape), halfConditioning ? "conditioning32" : "conditioning", "slice_by_index",
                                    {{"x", frames}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints(shape)}});
    if (halfConditioning) p.op({"fp16", shape}, "conditioning", "cast", {{"x", sliced}, {"dtype", p.text("fp16")}});
    p.write(bundle, {"conditioning"});
}

void PocketTtsTestBundles::writeLanguagePack(const fs::path& languageRoot, PocketTtsModelPlacement placement, const Options& options) {
    writeConstants(languageRoot, options);
    writeMimiDecoder(languageRoot / Names::mimiDecoderFile, options.halfAudio);
    switch (placement) {
    case PocketTtsModelPlacement::gpu:
        writeCondPrefill(languageRoot / Names::condPrefillFile, false);
        writeFlowlmStep(languageRoot / Names::flowlmStepFile, false, options.eosPosition);
        // The V2 step model is the same graph with an extra int8 weight of ones, to cover
        // dequantisation.
        writeFlowlmStep(languageRoot / Names::flowlmStepV2File, false, options.eosPosition, true);
        writeFlowDecoder(languageRoot / Names::flowDecoderFusedFile);
        break;
    case PocketTtsModelPlacement::ane:
        writeCondPrefill(languageRoot / Names::condPrefillAneFile, true);
        writeFlowlmStep(languageRoot / Names::flowlmStepAneFile, true, options.eosPosition);
        writeFlowDecoder(languageRoot / Names::flowDecoderFusedFile);
        break;
    // The stateful placement needs only the one bundle beside the constants and the Mimi decoder.
    case PocketTtsModelPlacement::aneState:
        writePocketState(languageRoot / Names::pocketStateFile, options.eosPosition);
        break;
    }
}

// Reproduces step plus flow decoder: 0.5 × (previous[k] + position / 64) + noise[k]. With previous
// 0, position 32 and noise 0, every value is 0.25.
std::vector<float> PocketTtsTestBundles::expectedLatent(const std::vector<float>& previous, int position, const std::vector<float>& noise) {
    std::vector<float> latent(32);
    for (std::size_t k = 0; k < 32; ++k) latent[k] = 0.5f * (previous[k] + static_cast<float>(position) * (1.0f / 64)) + noise[k];
    return latent;
}

}  // namespace testsupport
