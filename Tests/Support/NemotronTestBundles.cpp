/*
 * Writes toy Nemotron streaming bundles, a tokenizer and metadata whose outputs follow simply from
 * the audio, so a test can predict the text. audio() gives each segment the level token / 100. The
 * preprocessor averages 160 samples into each mel frame and scales band b by b + 1. The encoder
 * averages band 0 over each encoder frame's mel frames and multiplies by 100 to get the token
 * back, moving silence to the blank id. The multilingual encoder also adds the prompt id, its
 * count of silent chunks and any mismatch between its caches and the carried mel frames, so
 * mishandled state changes the tokens.
 */
#include "Support/NemotronTestBundles.hpp"

#include "Support/ToyProgram.hpp"

#include "Vocalith/ModelNames.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;
namespace names = vocalith::ModelNames::NemotronStreaming;
using B = NemotronTestBundles;

// The cache shapes that the encoders take and return, also written into metadata.json.
const std::vector<int64_t> NemotronTestBundles::channelShape = {1, 2, 3, 8};
const std::vector<int64_t> NemotronTestBundles::timeShape = {1, 2, 8, 2};

namespace {

// Class ids run from 0 through blank, so blank is the highest id.
constexpr int64_t classes = B::blank + 1;
// The number of mel frames averaged for each encoder frame; chunkMelFrames must be a multiple of
// framesPerChunk for the reshape in frameLevels.
constexpr int64_t melPerEncoderFrame = B::chunkMelFrames / B::framesPerChunk;
const std::vector<int64_t> stateShape = {B::decoderLayers, 1, B::decoderHidden};

// Creates any missing parent folders and throws if the stream has failed after writing.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The fed token as [1, 1] floats, and the states after it: h counts tokens, c sums them.
std::string predictionStates(ToyProgram& p) {
    // The token is cast once and returned for the joint scores. Each call adds 1 to every element
    // of h and adds the token's value to every element of c, so tokens 3 and 5 fed from zero
    // states leave every h element at 2 and every c element at 8.
    const std::string token = p.op(fp32({1, 1}), "token_f", "cast", {{"x", "token"}, {"dtype", p.text("fp32")}});
    const std::string token3 = p.op(fp32({1, 1, 1}), "token3", "reshape", {{"x", token}, {"shape", p.ints({1, 1, 1})}});
    p.op(fp32(stateShape), "h_out", "add", {{"x", "h_in"}, {"y", p.scalar(1.0)}});
    p.op(fp32(stateShape), "c_out", "add", {{"x", "c_in"}, {"y", token3}});
    return token;
}

// Both states have stateShape: decoderLayers × 1 × decoderHidden.
void predictionInputs(ToyProgram& p) {
    p.input("token", int32({1, 1})).input("token_length", int32({1}));
    p.input("h_in", fp32(stateShape)).input("c_in", fp32(stateShape));
}

// The value passed as heldTokenLogits's last argument; the argmax and projected fused models
// always pass 1e13, which is the value used when neverBlank is false.
double suppression(bool neverBlank) { return neverBlank ? 0.0 : 1.0e13; }

// Writes the bundle returning `outputs` but `without`, to stand for a model that lacks it.
void writeReturning(ToyProgram& p, const fs::path& bundle, std::vector<std::string> outputs, const std::string& without) {
    // Removes every output named `without`; the remaining outputs are written in the given order.
    std::erase(outputs, without);
    p.write(bundle, outputs);
}

}  // namespace

namespace {

// The preprocessor's failure switch: a table lookup at floor(100 · max |audio|) that runs out of
// range from 0.6 on.
std::string poisonGuard(ToyProgram& p) {
    // Takes the peak of |audio| over the chunk, multiplies it by 100 and floors it, so a peak of
    // 0.43 gives index 43.
    const std::string magnitude = p.op(fp32({1, B::chunkSamples}), "magnitude", "abs", {{"x", "audio"}});
    const std::string peak = p.op(fp32({1}), "peak", "reduce_max", {{"x", magnitude}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(false)}});
    const std::string scaled = p.op(fp32({1}), "scaled", "mul", {{"x", peak}, {"y", p.scalar(100.0)}});
    const std::string index = p.op(int32({1}), "index", "cast", {{"x", p.op(fp32({1}), "index_f", "floor", {{"x", scaled}})}, {"dtype", p.text("int32")}});
    // The table holds sixty zeros, so any lookup in range returns 0 and adding it leaves the mel
    // unchanged; levels of token / 100 stay in range up to token 59.
    const std::string table = p.weight("guard", fp32({60}), std::vector<float>(60, 0.0f));
    return p.op(fp32({1}), "guarded", "gather", {{"x", table}, {"indices", index}, {"axis", p.integer(0)}});
}

// Each encoder frame's level from the chunk's own mel frames (the mean of its group, × 100),
// and `silent`: 1 − level floored at 0, which is 1 for silence.
struct FrameLevels {
    std::string value, silent;
};

FrameLevels frameLevels(ToyProgram& p) {
    // Band 0's frames after the carried preEncodeCache frames, that is, the chunk's own frames up
    // to totalMelFrames.
    const std::string own = p.op(fp32({1, 1, B::chunkMelFrames}), "own", "slice_by_index",
                                 {{"x", "mel"}, {"begin", p.ints({0, 0, B::preEncodeCache})}, {"end", p.ints({1, 1, B::totalMelFrames})}});
    const std::string grouped = p.op(fp32({1, B::framesPerChunk, melPerEncoderFrame}), "grouped", "reshape",
                                     {{"x", own}, {"shape", p.ints({1, B::framesPerChunk, melPerEncoderFrame})}});
    const std::string level = p.op(fp32({1, B::framesPerChunk}), "level", "reduce_mean",
                                   {{"x", grouped}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    // A segment at level 0.07 gives a mean of 0.07, a value of 7 and silent = relu(1 − 7) = 0.
    // Silence gives a value of 0 and silent = 1, and a value between 0 and 1 leaves silent
    // fractional.
    const std::string value = p.op(fp32({1, B::framesPerChunk}), "value", "mul", {{"x", level}, {"y", p.scalar(100.0)}});
    const std::string silent = p.op(fp32({1, B::framesPerChunk}), "silent", "relu",
                                    {{"x", p.op(fp32({1, B::framesPerChunk}), "silent_d", "sub", {{"x", p.scalar(1.0)}, {"y", value}})}});
    return {value, silent};
}

}  // namespace

void NemotronTestBundles::writePreprocessor(const fs::path& bundle, const std::string& without) {
    ToyProgram p;
    p.input("audio", fp32({1, chunkSamples})).input("audio_length", int32({1}));
    const std::string guard = poisonGuard(p);
    // Each mel frame is the mean of 160 samples, which is 10 ms at the 16 kHz in the metadata, so
    // chunkSamples must equal chunkMelFrames · 160.
    const std::string frames = p.op(fp32({1, chunkMelFrames, 160}), "frames", "reshape",
                                    {{"x", "audio"}, {"shape", p.ints({1, chunkMelFrames, 160})}});
    const std::string means = p.op(fp32({1, chunkMelFrames}), "means", "reduce_mean",
                                   {{"x", frames}, {"axes", p.ints({2})}, {"keep_dims", p.boolean(false)}});
    const std::string row = p.op(fp32({1, 1, chunkMelFrames}), "row", "reshape", {{"x", means}, {"shape", p.ints({1, 1, chunkMelFrames})}});
    // Band b holds the frame mean × (b + 1), and there are four weights, so melFeatures must be 4.
    // The encoders here read only band 0, which keeps the level unchanged.
    const std::string bands = p.weight("bands", fp32({1, melFeatures, 1}), {1, 2, 3, 4});
    const std::string scaled = p.op(fp32({1, melFeatures, chunkMelFrames}), "mel_raw", "mul", {{"x", row}, {"y", bands}});
    p.op(fp32({1, melFeatures, chunkMelFrames}), "mel", "add", {{"x", scaled}, {"y", guard}});
    writeReturning(p, bundle, {"mel"}, without);
}


void NemotronTestBundles::writeEncoder(const fs::path& bundle, bool withCacheOutputs) {
    ToyProgram p;
    p.input("mel", fp32({1, melFeatures, totalMelFrames})).input("mel_length", int32({1}));
    p.input("cache_channel", fp32(channelShape)).input("cache_time", fp32(timeShape)).input("cache_len", int32({1}));
    // Silence gives 0; `silent` marks it and moves it to the blank id.
    const auto [value, silent] = frameLevels(p);
    // x = value + silent · blank, so a spoken frame keeps its token id and a silent frame becomes
    // 0 + 1 · blank.
    const std::string shift = p.op(fp32({1, framesPerChunk}), "shift", "mul", {{"x", silent}, {"y", p.scalar(blank)}});
    const std::string x = p.op(fp32({1, framesPerChunk}), "x", "add", {{"x", value}, {"y", shift}});
    const std::string x3 = p.op(fp32({1, 1, framesPerChunk}), "x3", "reshape", {{"x", x}, {"shape", p.ints({1, 1, framesPerChunk})}});
    std::vector<float> unitZero(static_cast<size_t>(encoderDim * framesPerChunk), 0.0f);
    // The pattern has ones only in channel 0, so "encoded" carries x in channel 0 and zeros in
    // every other channel.
    std::fill(unitZero.begin(), unitZero.begin() + framesPerChunk, 1.0f);
    const std::string pattern = p.weight("unit_zero", fp32({1, encoderDim, framesPerChunk}), unitZero);
    p.op(fp32({1, encoderDim, framesPerChunk}), "encoded", "mul", {{"x", x3}, {"y", pattern}});
    std::vector<std::string> outputs = {"encoded"};
    // With cache outputs, each cache and cache_len come back one higher than they were fed.
    if (withCacheOutputs) {
        p.op(fp32(channelShape), "cache_channel_out", "add", {{"x", "cache_channel"}, {"y", p.scalar(1.0)}});
        p.op(fp32(timeShape), "cache_time_out", "add", {{"x", "cache_time"}, {"y", p.scalar(1.0)}});
        p.op(int32({1}), "cache_len_out", "add", {{"x", "cache_len"}, {"y", p.integer(1)}});
        outputs.insert(outputs.end(), {"cache_channel_out", "cache_time_out", "cache_len_out"});
    }
    p.write(bundle, outputs);
}

void NemotronTestBundles::writeDecoder(const fs::path& bundle, const std::string& without) {
    ToyProgram p;
    predictionInputs(p);
    const std::string token = predictionStates(p);
    // decoder_out holds the fed token in channel 0 and zeros elsewhere.
    const std::string token3 = p.op(fp32({1, 1, 1}), "token_column", "reshape", {{"x", token}, {"shape", p.ints({1, 1, 1})}});
    std::vector<float> unit(static_cast<size_t>(decoderHidden), 0.0f);
    unit[0] = 1.0f;
    const std::string pattern = p.weight("unit", fp32({1, decoderHidden, 1}), unit);
    p.op(fp32({1, decoderHidden, 1}), "decoder_out", "mul", {{"x", token3}, {"y", pattern}});
    writeReturning(p, bundle, {"decoder_out", "h_out", "c_out"}, without);
}

void NemotronTestBundles::writeJoint(const fs::path& bundle, bool neverBlank, const std::string& without) {
    ToyProgram p;
    p.input("encoder", fp32({1, encoderDim, 1})).input("decoder", fp32({1, decoderHidden, 1}));
    const std::string x = firstElement(p, "encoder", encoderDim, "x");
    const std::string y = firstElement(p, "decoder", decoderHidden, "y");
    // The joint scores the first element of the encoder frame against the first element of the
    // decoder output, which is the held token here.
    heldTokenLogits(p, x, y, classes, blank, suppression(neverBlank));
    writeReturning(p, bundle, {"logits"}, without);
}

void NemotronTestBundles::writeFused(const fs::path& bundle, bool neverBlank, const std::string& without) {
    ToyProgram p;
    predictionInputs(p);
    p.input("encoder", fp32({1, encoderDim, 1}));
    const std::string token = predictionStates(p);
    // The fused model passes its own token straight into the scores, where the separate joint
    // reads it from channel 0 of decoder_out.
    heldTokenLogits(p, firstElement(p, "encoder", encoderDim, "x"), token, classes, blank, suppression(neverBlank));
    writeReturning(p, bundle, {"logits", "h_out", "c_out"}, without);
}

void NemotronTestBundles::writeArgmaxFused(const fs::path& bundle, const std::string& without) {
    ToyProgram p;
    predictionInputs(p);
    p.input("encoder", fp32({1, encoderDim, 1}));
    const std::string token = predictionStates(p);
    const std::string logits = heldTokenLogits(p, firstElement(p, "encoder", encoderDim, "x"), token, classes, blank, 1.0e13);
    // Argmax over axis 1, keeping dims, gives the chosen id as int32 [1, 1].
    p.op(int32({1, 1}), "token_id", "reduce_argmax", {{"x", logits}, {"axis", p.integer(1)}, {"keep_dims", p.boolean(true)}});
    writeReturning(p, bundle, {"token_id", "h_out", "c_out"}, without);
}

void NemotronTestBundles::writeProjectedFused(const fs::path& bundle, const std::string& without) {
    ToyProgram p;
    predictionInputs(p);
    // The encoder frame arrives already projected as [1, 1, projectionWidth], and only its channel
    // 0 is read.
    p.input("encoder_proj", fp32({1, 1, projectionWidth}));
    const std::string token = predictionStates(p);
    heldTokenLogits(p, firstElement(p, "encoder_proj", projectionWidth, "x"), token, classes, blank, 1.0e13);
    writeReturning(p, bundle, {"logits", "h_out", "c_out"}, without);
}

void NemotronTestBundles::writeBatchedJoint(const fs::path& bundle, int64_t window, bool flexible, bool half,
                                           const std::string& without) {
    ToyProgram p;
    if (flexible) {
        // Declares the window axis of encoder_proj as ranging from 1 to 16, with the other two
        // axes fixed.
        p.describeInput({.name = "encoder_proj", .shape = {1, window, projectionWidth},
                         .shapeRange = {{1, 1}, {1, 16}, {projectionWidth, projectionWidth}}});
    }
    p.input("encoder_proj", fp32({1, window, projectionWidth})).input("decoder", fp32({1, decoderHidden, 1}));
    // Takes channel 0 of each row in the window, giving one encoder value per frame.
    const std::string x = p.op(fp32({1, window, 1}), "x", "slice_by_index",
                               {{"x", "encoder_proj"}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({1, window, 1})}});
    const std::string y = firstElement(p, "decoder", decoderHidden, "y");
    const std::string ids = p.weight("ids", fp32({1, 1, classes}), iota(static_cast<int>(classes)));
    // The score −(id − x)² ranks the class nearest x highest: for x = 7, class 7 scores 0 and
    // classes 6 and 8 score −1.
    const std::string diff = p.op(fp32({1, window, classes}), "diff", "sub", {{"x", ids}, {"y", x}});
    const std::string square = p.op(fp32({1, window, classes}), "square", "mul", {{"x", diff}, {"y", diff}});
    const std::string distance = p.op(fp32({1, window, classes}), "distance", "mul", {{"x", square}, {"y", p.scalar(-1.0)}});
    const std::string gap = p.op(fp32({1, window, 1}), "gap", "abs", {{"x", p.op(fp32({1, window, 1}), "gap_d", "sub", {{"x", x}, {"y", y}})}});
    // near = relu(0.5 − |x − y|) is positive only when a frame lies within 0.5 of the held decoder
    // value. Since 1e13 times near goes to the blank column, a frame that repeats the held token
    // yields blank: x = y = 7 gives blank 5e12, above class 7's 0.
    const std::string near = p.op(fp32({1, window, 1}), "near", "relu",
                                  {{"x", p.op(fp32({1, window, 1}), "near_d", "sub", {{"x", p.scalar(0.5)}, {"y", gap}})}});
    const std::string push = p.op(fp32({1, window, 1}), "push", "mul", {{"x", near}, {"y", p.scalar(1.0e13)}});
    const std::string blankColumn = p.weight("blank_column", fp32({1, 1, classes}), oneHot(classes, blank));
    const std::string bonus = p.op(fp32({1, window, classes}), "bonus", "mul", {{"x", push}, {"y", blankColumn}});
    const std::string scores = p.op(fp32({1, window, classes}), "scores", "add", {{"x", distance}, {"y", bonus}});
    // Both paths give [1, window, 1, classes]; the half variant casts the fp32 scores to fp16.
    if (half) {
        const std::string rows = p.op(fp32({1, window, 1, classes}), "rows", "reshape", {{"x", scores}, {"shape", p.ints({1, window, 1, classes})}});
        p.op({"fp16", {1, window, 1, classes}}, "logits", "cast", {{"x", rows}, {"dtype", p.text("fp16")}});
    } else {
        p.op(fp32({1, window, 1, classes}), "logits", "reshape", {{"x", scores}, {"shape", p.ints({1, window, 1, classes})}});
    }
    writeReturning(p, bundle, {"logits"}, without);
}

namespace {

using F = NemotronTestBundles::FullSize;

// The prediction network: embedding, two LSTM layers; its output as [1, 640] (named "<prefix>d").
std::string fullSizePrediction(ToyProgram& p) {
    p.input("token", int32({1, 1})).input("token_length", int32({1}));
    p.input("h_in", fp32({2, 1, F::hidden})).input("c_in", fp32({2, 1, F::hidden}));
    const std::string table = p.weight("embedding", fp32({F::classes, F::hidden}), randomValues(F::classes * F::hidden, 0.5f, 6));
    // The token id is reshaped to [1] so that the gather returns a single embedding row, [1,
    // hidden].
    const std::string index = p.op(int32({1}), "index", "reshape", {{"x", "token"}, {"shape", p.ints({1})}});
    const std::string embedded = p.op(fp32({1, F::hidden}), "embedded", "gather", {{"x", table}, {"indices", index}, {"axis", p.integer(0)}});
    std::string input = embedded;
    std::vector<std::string> hs;
    std::vector<std::string> cs;
    for (int layer = 0; layer < 2; ++layer) {
        const std::string l = std::to_string(layer);
        // Layer 0 uses seeds 10, 11 and 12, and layer 1 uses 13, 14 and 15; each layer takes the
        // previous layer's h as its input.
        const auto seed = static_cast<uint32_t>(10 + layer * 3);
        const auto [h, c] = lstmLayer(p, input, layer, F::hidden,
                                      p.weight("wih" + l, fp32({4 * F::hidden, F::hidden}), randomValues(4 * F::hidden * F::hidden, 0.04f, seed)),
                                      p.weight("whh" + l, fp32({4 * F::hidden, F::hidden}), randomValues(4 * F::hidden * F::hidden, 0.04f, seed + 1)),
                                      p.weight("b" + l, fp32({4 * F::hidden}), randomValues(4 * F::hidden, 0.1f, seed + 2)));
        hs.push_back(h);
        cs.push_back(c);
        input = h;
    }
    // Both layers' h values, and then both c values, go to stacked with layer 0 first.
    stacked(p, hs[0], hs[1], F::hidden, "h_out");
    stacked(p, cs[0], cs[1], F::hidden, "c_out");
    // The top layer's h is the output of the prediction network.
    return hs[1];
}

// ReLU(x + the decoder projection of `decoder` [1, 640]) through the output layer: [rows, classes]
// scores whose blank entry always wins.
std::string fullSizeJointScores(ToyProgram& p, const std::string& x, const std::string& decoder, int64_t rows) {
    const std::string dp = p.op(fp32({1, F::hidden}), "dp", "linear",
                                {{"x", decoder}, {"weight", p.weight("wd", fp32({F::hidden, F::hidden}), randomValues(F::hidden * F::hidden, 0.04f, 21))}});
    // dp is [1, hidden] and broadcasts over the rows of x, so one decoder state meets every
    // encoder row.
    const std::string sum = p.op(fp32({rows, F::hidden}), "sum", "add", {{"x", x}, {"y", dp}});
    const std::string act = p.op(fp32({rows, F::hidden}), "act", "relu", {{"x", sum}});
    std::vector<float> bias(static_cast<size_t>(F::classes), 0.0f);
    bias[static_cast<size_t>(F::blank)] = 1000.0f;
    return p.op(fp32({rows, F::classes}), "scores", "linear",
                {{"x", act},
                 {"weight", p.weight("wo", fp32({F::classes, F::hidden}), randomValues(F::classes * F::hidden, 0.04f, 22))},
                 {"bias", p.weight("bo", fp32({F::classes}), bias)}});
}

// The encoder frame [1, 1024, 1] projected to [1, 640].
std::string fullSizeEncoderProjection(ToyProgram& p) {
    p.input("encoder", fp32({1, F::encoderDim, 1}));
    const std::string e = p.op(fp32({1, F::encoderDim}), "e", "reshape", {{"x", "encoder"}, {"shape", p.ints({1, F::encoderDim})}});
    return p.op(fp32({1, F::hidden}), "ep", "linear",
                {{"x", e}, {"weight", p.weight("we", fp32({F::hidden, F::encoderDim}), randomValues(F::hidden * F::encoderDim, 0.04f, 20))}});
}

}  // namespace

// Writes four full-size bundles, each from its own ToyProgram so that their op and weight names
// never meet: decoder, joint, fused decoder-joint and batched joint.
void NemotronTestBundles::writeFullSizeDecodeModels(const fs::path& folder) {
    fs::create_directories(folder);
    {
        ToyProgram p;
        const std::string out = fullSizePrediction(p);
        p.op(fp32({1, F::hidden, 1}), "decoder_out", "reshape", {{"x", out}, {"shape", p.ints({1, F::hidden, 1})}});
        p.write(folder / "decoder.mlmodelc", {"decoder_out", "h_out", "c_out"});
    }
    {
        ToyProgram p;
        const std::string ep = fullSizeEncoderProjection(p);
        p.input("decoder", fp32({1, F::hidden, 1}));
        const std::string d = p.op(fp32({1, F::hidden}), "d", "reshape", {{"x", "decoder"}, {"shape", p.ints({1, F::hidden})}});
        const std::string scores = fullSizeJointScores(p, ep, d, 1);
        p.op(fp32({1, F::classes}), "logits", "identity", {{"x", scores}});
        p.write(folder / "joint.mlmodelc", {"logits"});
    }
    {
        ToyProgram p;
        const std::string out = fullSizePrediction(p);
        // Built from the same helpers and seeds as the separate decoder and joint bundles, with
        // both networks in one program.
        const std::string scores = fullSizeJointScores(p, fullSizeEncoderProjection(p), out, 1);
        p.op(fp32({1, F::classes}), "logits", "identity", {{"x", scores}});
        p.write(folder / "decoder_joint.mlmodelc", {"logits", "h_out", "c_out"});
    }
    {
        ToyProgram p;
        p.input("encoder_proj", fp32({1, F::window, F::hidden})).input("decoder", fp32({1, F::hidden, 1}));
        // The batched joint takes encoder_proj as already projected, so its window rows go
        // straight into the joint without the encoder weights.
        const std::string rows = p.op(fp32({F::window, F::hidden}), "rows", "reshape", {{"x", "encoder_proj"}, {"shape", p.ints({F::window, F::hidden})}});
        const std::string d = p.op(fp32({1, F::hidden}), "d", "reshape", {{"x", "decoder"}, {"shape", p.ints({1, F::hidden})}});
        const std::string scores = fullSizeJointScores(p, rows, d, F::window);
        p.op(fp32({1, F::window, 1, F::classes}), "logits", "reshape", {{"x", scores}, {"shape", p.ints({1, F::window, 1, F::classes})}});
        p.write(folder / "joint_noencproj_batched.mlmodelc", {"logits"});
    }
}

namespace {

// Where the time cache keeps the last mel frame (band 0) of the chunk encoded before.
const std::vector<int64_t> lastMelSlot = {0, 1, 0, 0};

// One element of a cache as [1].
std::string cacheElement(ToyProgram& p, const std::string& name, const std::string& cache, const std::vector<int64_t>& at) {
    // end is at + 1 on every axis, so the slice is exactly the one element at `at`, which is then
    // flattened to [1].
    std::vector<int64_t> end = at;
    for (int64_t& e : end) ++e;
    const std::string element = p.op(fp32({1, 1, 1, 1}), name + "_4d", "slice_by_index", {{"x", cache}, {"begin", p.ints(at)}, {"end", p.ints(end)}});
    return p.op(fp32({1}), name, "reshape", {{"x", element}, {"shape", p.ints({1})}});
}

// Mel frame `frame` of band 0 as [1].
std::string melFrame(ToyProgram& p, const std::string& name, int64_t frame) {
    const std::string element =
        p.op(fp32({1, 1, 1}), name + "_3d", "slice_by_index", {{"x", "mel"}, {"begin", p.ints({0, 0, frame})}, {"end", p.ints({1, 1, frame + 1})}});
    return p.op(fp32({1}), name, "reshape", {{"x", element}, {"shape", p.ints({1})}});
}

// How far this chunk's inputs stray from what the encoder left: the carried mel frames must end
// with the last mel frame it encoded (kept in the time cache), and "cache_len" must count the
// chunks encoded as the channel cache does; either gap, in token units, shifts the spoken tokens.
std::string inputGap(ToyProgram& p, const std::string& time, const std::string& channel) {
    // If the cache recorded 0.07 and the carried frame is 0.07, there is no gap; carrying 0
    // instead gives −0.07, which becomes −7 tokens after the ×100.
    const std::string carriedMel = melFrame(p, "carried_mel", B::preEncodeCache - 1);
    const std::string melGap = p.op(fp32({1}), "mel_gap", "sub", {{"x", carriedMel}, {"y", cacheElement(p, "recorded_mel", time, lastMelSlot)}});
    // A fresh stream's length is 1.
    const std::string length = p.op(fp32({1}), "length", "cast", {{"x", "cache_len"}, {"dtype", p.text("fp32")}});
    const std::string lengthAhead = p.op(fp32({1}), "length_ahead", "sub", {{"x", length}, {"y", p.scalar(1.0)}});
    // The gap is cache_len − 1 − the channel cache's count: with a channel element of 2 after two
    // chunks, a cache_len of 3 gives 0.
    const std::string lengthGap = p.op(fp32({1}), "length_gap", "sub", {{"x", lengthAhead}, {"y", cacheElement(p, "chunks_encoded", channel, {0, 0, 0, 0})}});
    const std::string melTokens = p.op(fp32({1}), "mel_gap_tokens", "mul", {{"x", melGap}, {"y", p.scalar(100.0)}});
    return p.op(fp32({1}), "input_gap", "add", {{"x", melTokens}, {"y", lengthGap}});
}

// The next time cache: every element counts the wholly silent chunks, but the slot of the last
// mel frame, which takes this chunk's.
std::string nextTimeCache(ToyProgram& p, const std::string& time, const std::string& wholeChunkSilent) {
    // Every element gains whole_chunk_silent, which is 1 only when every frame of the chunk is
    // fully silent.
    const std::string counted = p.op(fp32(B::timeShape), "cache_time_counted", "add", {{"x", time}, {"y", wholeChunkSilent}});
    // The flat index of lastMelSlot, which holds only because its other coordinates are 0: 1 · 8 ·
    // 2 = 16 of 32 elements.
    const int64_t slot = lastMelSlot[1] * B::timeShape[2] * B::timeShape[3];
    std::vector<float> keep(static_cast<size_t>(B::timeShape[1] * B::timeShape[2] * B::timeShape[3]), 1.0f);
    keep[static_cast<size_t>(slot)] = 0.0f;
    // keep zeroes slot 16 so the old recorded frame is dropped, and placed writes the chunk's last
    // band 0 mel frame there; element 0, read back as the silent count, is not that slot.
    const std::string kept = p.op(fp32(B::timeShape), "cache_time_kept", "mul", {{"x", counted}, {"y", p.weight("time_keep", fp32(B::timeShape), keep)}});
    const std::string last = p.op(fp32({1, 1, 1, 1}), "last_mel", "reshape", {{"x", melFrame(p, "last_mel_1d", B::totalMelFrames - 1)}, {"shape", p.ints({1, 1, 1, 1})}});
    const std::string placed = p.op(fp32(B::timeShape), "last_mel_placed", "mul",
                                    {{"x", last}, {"y", p.weight("time_slot", fp32(B::timeShape), oneHot(keep.size(), static_cast<size_t>(slot)))}});
    return p.op(fp32(B::timeShape), "cache_time_next", "add", {{"x", kept}, {"y", placed}});
}

}  // namespace

void NemotronTestBundles::writeMultilingualEncoder(const fs::path& bundle, const MultilingualEncoder& options) {
    ToyProgram p;
    p.input("mel", fp32({1, melFeatures, totalMelFrames})).input("mel_length", int32({1}));
    // A stateful encoder keeps both caches as model state that is read and written inside the
    // call; otherwise the caches are inputs and are returned as outputs.
    if (options.stateful) {
        p.state("cache_channel", fp32(channelShape)).state("cache_time", fp32(timeShape));
    } else {
        p.input("cache_channel", fp32(channelShape)).input("cache_time", fp32(timeShape));
    }
    p.input("cache_len", int32({1})).input("prompt_id", int32({1}));
    const auto [value, silent] = frameLevels(p);
    // The time cache (or state) counts the silent chunks encoded so far; every spoken token is
    // shifted by that count, so a chunk encoded that should not have been, or caches lost or
    // shared, change the text.
    const std::string carried = options.stateful ? p.op(fp32(timeShape), "cache_time_old", "read_state", {{"input", "cache_time"}})
                                                 : std::string("cache_time");
    const std::string channel = options.stateful ? p.op(fp32(channelShape), "cache_channel_old", "read_state", {{"input", "cache_channel"}})
                                                 : std::string("cache_channel");
    // Element 0 of the carried time cache holds the number of silent chunks encoded so far.
    const std::string silentChunks = cacheElement(p, "silent_chunks", carried, {0, 0, 0, 0});
    const std::string wholeChunkSilent = p.op(fp32({1}), "whole_chunk_silent", "reduce_min",
                                              {{"x", silent}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(false)}});
    const std::string spoken = p.op(fp32({1, framesPerChunk}), "spoken", "sub", {{"x", p.scalar(1.0)}, {"y", silent}});
    const std::string prompt = p.op(fp32({1}), "prompt", "cast", {{"x", "prompt_id"}, {"dtype", p.text("fp32")}});
    const std::string counted = p.op(fp32({1}), "counted", "add", {{"x", prompt}, {"y", silentChunks}});
    // offset = prompt_id + silent chunks + input gap, so prompt 2 after one silent chunk with no
    // gap turns a token 7 frame into 10.
    const std::string offset = p.op(fp32({1}), "offset", "add", {{"x", counted}, {"y", inputGap(p, carried, channel)}});
    const std::string prompted = p.op(fp32({1, framesPerChunk}), "prompted", "add", {{"x", value}, {"y", offset}});
    // Spoken frames keep value + offset, while silent frames are zeroed and then set to blank, so
    // the offset never moves blank.
    const std::string kept = p.op(fp32({1, framesPerChunk}), "kept", "mul", {{"x", prompted}, {"y", spoken}});
    const std::string shift = p.op(fp32({1, framesPerChunk}), "shift", "mul", {{"x", silent}, {"y", p.scalar(blank)}});
    const std::string x = p.op(fp32({1, framesPerChunk}), "x", "add", {{"x", kept}, {"y", shift}});
    const std::string x3 = p.op(fp32({1, 1, framesPerChunk}), "x3", "reshape", {{"x", x}, {"shape", p.ints({1, 1, framesPerChunk})}});
    std::vector<float> unitZero(static_cast<size_t>(encoderDim * framesPerChunk), 0.0f);
    std::fill(unitZero.begin(), unitZero.begin() + framesPerChunk, 1.0f);
    p.op(fp32({1, encoderDim, framesPerChunk}), "encoded", "mul", {{"x", x3}, {"y", p.weight("unit_zero", fp32({1, encoderDim, framesPerChunk}), unitZero)}});
    std::vector<std::string> outputs = {"encoded"};
    if (options.withEncoderProj) {
        // encoder_proj repeats each frame's x in channel 0 of projectionWidth, the channel that
        // writeBatchedJoint and writeProjectedFused read.
        const std::string column = p.op(fp32({1, framesPerChunk, 1}), "x_column", "reshape", {{"x", x}, {"shape", p.ints({1, framesPerChunk, 1})}});
        p.op(fp32({1, framesPerChunk, projectionWidth}), "encoder_proj", "mul",
             {{"x", column}, {"y", p.weight("channel_zero", fp32({1, 1, projectionWidth}), oneHot(projectionWidth, 0))}});
        outputs.push_back("encoder_proj");
    }
    const std::string timeNext = nextTimeCache(p, carried, wholeChunkSilent);
    // When stateful, the channel cache gains 1 and the time cache takes its next value inside the
    // model, and neither cache is an output.
    if (options.stateful) {
        const std::string channelNext = p.op(fp32(channelShape), "cache_channel_next", "add", {{"x", channel}, {"y", p.scalar(1.0)}});
        p.op({}, "write_state", {{"data", channelNext}, {"input", "cache_channel"}});
        p.op({}, "write_state", {{"data", timeNext}, {"input", "cache_time"}});
    } else {
        p.op(fp32(channelShape), "cache_channel_out", "add", {{"x", "cache_channel"}, {"y", p.scalar(1.0)}});
        p.op(fp32(timeShape), "cache_time_out", "identity", {{"x", timeNext}});
        outputs.push_back("cache_channel_out");
        // Without withCacheTimeOut, the next time cache is computed but not returned.
        if (options.withCacheTimeOut) outputs.push_back("cache_time_out");
    }
    // cache_len_out is returned in every variant, stateful or not.
    p.op(int32({1}), "cache_len_out", "add", {{"x", "cache_len"}, {"y", p.integer(1)}});
    outputs.push_back("cache_len_out");
    writeReturning(p, bundle, outputs, options.without);
}

// Maps a decode model's name to its writer. The batched joint here has a fixed window of 4 in
// fp32, and an unknown name throws invalid_argument.
void NemotronTestBundles::writeDecodeModel(const fs::path& bundle, const std::string& name, const std::string& without) {
    if (name == "decoder") return writeDecoder(bundle, without);
    if (name == "joint") return writeJoint(bundle, false, without);
    if (name == "decoder_joint") return writeFused(bundle, false, without);
    if (name == "decoder_joint_argmax") return writeArgmaxFused(bundle, without);
    if (name == "decoder_joint_noencproj") return writeProjectedFused(bundle, without);
    if (name == "joint_noencproj_batched") return writeBatchedJoint(bundle, 4, false, false, without);
    throw std::invalid_argument("no decode model named " + name);
}

vocalith::Json NemotronTestBundles::multilingualMetadata() {
    vocalith::Json object = metadata();
    // There are four prompts: "auto" and "en" share prompt 0 and "de" is 2. The language tags 13,
    // 14 and 15 are the tokenizer's <en>, <de> and <fr>.
    object["num_prompts"] = 4;
    object["default_prompt_id"] = 0;
    object["prompt_dictionary"] = {{"auto", 0}, {"en", 0}, {"de", 2}};
    object["lang_tag_token_ids"] = {13, 14, 15};
    return object;
}

void NemotronTestBundles::writeMultilingual(const fs::path& folder, const MultilingualOptions& options) {
    fs::create_directories(folder);
    const auto bundle = [&](const std::string& name) {
        // Models named in options.packages get ".mlpackage" and all others get ".mlmodelc".
        const bool package = std::find(options.packages.begin(), options.packages.end(), name) != options.packages.end();
        return folder / (name + (package ? ".mlpackage" : ".mlmodelc"));
    };
    // Only the model named by options.lacking loses its output.
    const auto without = [&](const std::string& name) { return options.lacking.model == name ? options.lacking.output : ""; };
    writePreprocessor(bundle("preprocessor"), without("preprocessor"));
    writeMultilingualEncoder(bundle("encoder"),
                             {options.stateful, options.withEncoderProj, options.withCacheTimeOut, without("encoder")});
    for (const std::string& name : options.decodeModels) writeDecodeModel(bundle(name), name, without(name));
    vocalith::Json vocabulary = vocalith::Json::object();
    // Ids 0 to 12 are words made of the same three-byte prefix, "w" and the id; ids 13 to 15 are
    // the language tags.
    for (int64_t id = 0; id < 13; ++id) vocabulary[std::to_string(id)] = "\xE2\x96\x81w" + std::to_string(id);
    vocabulary["13"] = "<en>";
    vocabulary["14"] = "<de>";
    vocabulary["15"] = "<fr>";
    writeText(folder / "tokenizer.json", vocalith::dumpJson(vocabulary));
    writeText(folder / "metadata.json", vocalith::dumpJson(multilingualMetadata()));
}

// The English tokenizer holds one such word for each id below vocabSize and has no language tags.
void NemotronTestBundles::writeTokenizer(const fs::path& file) {
    vocalith::Json object = vocalith::Json::object();
    for (int64_t id = 0; id < vocabSize; ++id) object[std::to_string(id)] = "\xE2\x96\x81w" + std::to_string(id);
    writeText(file, vocalith::dumpJson(object));
}

vocalith::Json NemotronTestBundles::metadata() {
    // chunk_ms counts 10 ms per mel frame, matching 160 samples at 16000 Hz.
    return {{"sample_rate", 16000},          {"mel_features", melFeatures},       {"chunk_mel_frames", chunkMelFrames},
            {"chunk_ms", chunkMelFrames * 10}, {"pre_encode_cache", preEncodeCache}, {"total_mel_frames", totalMelFrames},
            {"vocab_size", vocabSize},         {"blank_idx", blank},                 {"encoder_dim", encoderDim},
            {"decoder_hidden", decoderHidden}, {"decoder_layers", decoderLayers},    {"cache_channel_shape", channelShape},
            {"cache_time_shape", timeShape}};
}

void NemotronTestBundles::writeMetadata(const fs::path& file, const vocalith::Json& overrides) {
    vocalith::Json object = metadata();
    // Keys in overrides replace or extend the defaults before the file is written.
    object.merge_patch(overrides);
    writeText(file, vocalith::dumpJson(object));
}

void NemotronTestBundles::writeEnglish(const fs::path& folder, const Options& options) {
    // The "encoder" subfolder is created before any bundle is written.
    fs::create_directories(folder / "encoder");
    writePreprocessor(folder / names::preprocessorFile);
    writeEncoder(folder / names::encoderInt8File, options.withCacheOutputs);
    writeDecoder(folder / names::decoderFile);
    writeJoint(folder / names::jointFile, options.neverBlank);
    // The fused decoder-joint is written only when withFused is set, and it shares neverBlank with
    // the joint.
    if (options.withFused) writeFused(folder / names::decoderJointFile, options.neverBlank);
    writeTokenizer(folder / names::tokenizer);
    writeMetadata(folder / names::metadata);
}

std::vector<float> NemotronTestBundles::audio(const std::vector<Segment>& segments) {
    std::vector<float> samples;
    for (const Segment& segment : segments) {
        // Blank segments are silence and token k becomes level k / 100; token 0 also gives level
        // 0, which the encoders read as silence. Two frames of token 7 give 2 · samplesPerFrame
        // samples of 0.07.
        const float level = segment.token == blank ? 0.0f : static_cast<float>(segment.token) / 100.0f;
        samples.insert(samples.end(), static_cast<size_t>(segment.frames * samplesPerFrame), level);
    }
    return samples;
}

}  // namespace testsupport
