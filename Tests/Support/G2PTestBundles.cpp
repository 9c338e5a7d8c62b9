/*
 * Builds small numeric programs with ToyProgram and writes them as the English and multilingual
 * grapheme-to-phoneme bundles, together with the English JSON vocabulary. The anonymous helpers
 * compose ops: positionsOf derives 0..n − 1 from any [1, n] tensor, lastOf turns that into the
 * last valid index, and gathered clamps indices into that range before reading. Each decoder folds
 * every check on its inputs into one float x per position, added to the id it should emit, and
 * writeLogits turns x into scores that peak at the id nearest x. Each folder writer creates its
 * folder before writing the files into it.
 */
#include "Support/G2PTestBundles.hpp"

#include "Base/Json.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/ModelNames.hpp"

#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;
namespace G2PNames = vocalith::ModelNames::G2P;
namespace MultilingualNames = vocalith::ModelNames::MultilingualG2P;

namespace {

// Casts x to fp32 under the output name `name`; `shape` is only the declared result type, and
// every call here passes x's own shape.
std::string asFloat(ToyProgram& p, const std::string& x, std::vector<int64_t> shape, const std::string& name) {
    return p.op(fp32(std::move(shape)), name, "cast", {{"x", x}, {"dtype", p.text("fp32")}});
}

// 0, 1, ..., n − 1 along axis 1 of a [1, n] tensor.
std::string positionsOf(ToyProgram& p, const std::string& x, const std::string& name) {
    // x · 0 keeps x's length but drops its values, + 1 gives a row of ones, and the exclusive
    // cumulative sum then yields each element's index: for n = 3, [1, 1, 1] becomes [0, 1, 2].
    const std::string zeros = p.op(fp32({1, -1}), name + "_zeros", "mul", {{"x", x}, {"y", p.scalar(0.0)}});
    const std::string ones = p.op(fp32({1, -1}), name + "_ones", "add", {{"x", zeros}, {"y", p.scalar(1.0)}});
    return p.op(fp32({1, -1}), name, "cumsum", {{"x", ones}, {"axis", p.integer(1)}, {"exclusive", p.boolean(true)}});
}

// The largest element of a [1, n] tensor as [1, 1].
std::string lastOf(ToyProgram& p, const std::string& x, const std::string& name) {
    // Applied to a positionsOf row this is n − 1, the last index that can be gathered; keep_dims
    // leaves a [1, 1] that broadcasts over a [1, n] index row.
    return p.op(fp32({1, 1}), name, "reduce_max", {{"x", x}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(true)}});
}

// The [1, n] row of x[0, clamp(index, 0, last)].
std::string gathered(ToyProgram& p, const std::string& x, const std::string& index, const std::string& last, const std::string& name) {
    // Indices below zero read element 0 and indices past `last` read the last element: with last =
    // 3, indices [−1, 2, 5] read elements [0, 2, 3], so no index falls outside x.
    const std::string low = p.op(fp32({1, -1}), name + "_low", "maximum", {{"x", index}, {"y", p.scalar(0.0)}});
    const std::string clamped = p.op(fp32({1, -1}), name + "_index", "minimum", {{"x", low}, {"y", last}});
    return p.op(fp32({1, -1}), name, "gather_along_axis", {{"x", x}, {"indices", clamped}, {"axis", p.integer(1)}});
}

// −(v − x)² over ids v below `classes` for a [1, n] x, as [1, n, classes] "logits"; the
// behaviour may replace x by a constant or the logits by a scalar.
void writeLogits(ToyProgram& p, std::string x, int classes, G2PTestBundles::Behaviour behaviour, double endId, double loopId) {
    using Behaviour = G2PTestBundles::Behaviour;
    // For these two behaviours x becomes a row of one constant, keeping x's length through x · 0:
    // endAtOnce makes every position pick endId and neverEnd every position pick loopId, whatever
    // the inputs.
    if (behaviour == Behaviour::endAtOnce || behaviour == Behaviour::neverEnd) {
        const std::string zero = p.op(fp32({1, -1}), "x_zero", "mul", {{"x", x}, {"y", p.scalar(0.0)}});
        x = p.op(fp32({1, -1}), "x_fixed", "add", {{"x", zero}, {"y", p.scalar(behaviour == Behaviour::endAtOnce ? endId : loopId)}});
    }
    // x as [1, n, 1] against ids as [1, 1, classes] broadcasts to one score per position and id;
    // the score is 0 at v = x and falls with the squared distance, so the top score is the id
    // nearest x. With x = 6, ids 5, 6, 7 score −1, 0, −1, and x = 6.3 still picks 6.
    const std::string column = p.op(fp32({1, -1, 1}), "x_column", "expand_dims", {{"x", x}, {"axes", p.ints({2})}});
    const std::string ids = p.weight("ids", fp32({1, 1, classes}), iota(classes));
    const std::string gap = p.op(fp32({1, -1, classes}), "gap", "sub", {{"x", ids}, {"y", column}});
    const std::string square = p.op(fp32({1, -1, classes}), "square", "mul", {{"x", gap}, {"y", gap}});
    // Reducing over all three axes leaves a scalar, while the description below still announces
    // [1, 1, classes].
    if (behaviour == Behaviour::logitsWithoutDimensions) {
        const std::string scores = p.op(fp32({1, -1, classes}), "scores", "mul", {{"x", square}, {"y", p.scalar(-1.0)}});
        p.op(fp32({}), "logits", "reduce_max", {{"x", scores}, {"axes", p.ints({0, 1, 2})}, {"keep_dims", p.boolean(false)}});
    } else {
        p.op(fp32({1, -1, classes}), "logits", "mul", {{"x", square}, {"y", p.scalar(-1.0)}});
    }
    // The declared output is the same in every behaviour: one position by default, a flexible
    // count on axis 1 and exactly `classes` scores.
    p.describeOutput({.name = "logits", .shape = {1, 1, classes}, .shapeRange = {{1, 1}, {1, -1}, {classes, classes}}});
}

// Declares an int32 [1, L] input with a default of [1, 1] and a flexible length on axis 1.
void describeRow(ToyProgram& p, const std::string& name) {
    p.input(name, int32({1, -1}));
    p.describeInput({.name = name, .dataType = mlbundle::ArrayDataType::int32, .shape = {1, 1}, .shapeRange = {{1, 1}, {1, -1}}});
}

// Same for a fp32 [1, L, 1] input, the layout of the encoder hidden states the decoders read.
void describeColumn(ToyProgram& p, const std::string& name) {
    p.input(name, fp32({1, -1, 1}));
    p.describeInput({.name = name, .shape = {1, 1, 1}, .shapeRange = {{1, 1}, {1, -1}, {1, 1}}});
}

// Writes the dumped JSON to `file`, replacing any earlier content.
void writeJson(const fs::path& file, const vocalith::Json& value) { std::ofstream(file) << vocalith::dumpJson(value); }

}  // namespace

// Built once on first call; the returned reference stays valid for the rest of the program.
const std::map<std::string, int>& G2PTestBundles::englishGraphemes() {
    static const std::map<std::string, int> graphemes = {{"c", 5}, {"a", 6}, {"t", 7}, {"ü", 8}};
    return graphemes;
}

// The hidden states are just the ids as floats, [5, 6, 7] becoming [[[5], [6], [7]]], so the
// decoder can read the word's ids back from them.
void G2PTestBundles::writeEnglishEncoder(const fs::path& bundle) {
    ToyProgram p;
    describeRow(p, "input_ids");
    const std::string ids = asFloat(p, "input_ids", {1, -1}, "ids_f");
    p.op(fp32({1, -1, 1}), "encoder_hidden_states", "expand_dims", {{"x", ids}, {"axes", p.ints({2})}});
    p.describeOutput({.name = "encoder_hidden_states", .shape = {1, 1, 1}, .shapeRange = {{1, 1}, {1, -1}, {1, 1}}});
    p.write(bundle, {"encoder_hidden_states"});
}

void G2PTestBundles::writeEnglishDecoder(const fs::path& bundle, Behaviour behaviour) {
    ToyProgram p;
    describeRow(p, "decoder_input_ids");
    describeRow(p, "position_ids");
    p.input("causal_mask", fp32({1, -1, -1}));
    p.describeInput({.name = "causal_mask", .shape = {1, 1, 1}, .shapeRange = {{1, 1}, {1, -1}, {1, -1}}});
    describeColumn(p, "encoder_hidden_states");
    // Drops the trailing axis to get the encoder ids as a [1, L] row; `last` is then L − 1.
    const std::string encoded = p.op(fp32({1, -1}), "encoded", "squeeze", {{"x", "encoder_hidden_states"}, {"axes", p.ints({2})}});
    const std::string last = lastOf(p, positionsOf(p, encoded, "encoder_positions"), "encoder_last");
    const std::string positions = asFloat(p, "position_ids", {1, -1}, "positions_f");
    // With position_ids [2, 3], next reads encoder ids at 1 and 2 and current reads those at 0 and
    // 1: each position emits the id after the one it should receive.
    const std::string next = p.op(fp32({1, -1}), "next_index", "sub", {{"x", positions}, {"y", p.scalar(1.0)}});
    const std::string current = p.op(fp32({1, -1}), "current_index", "sub", {{"x", positions}, {"y", p.scalar(2.0)}});
    const std::string target = gathered(p, encoded, next, last, "target");
    const std::string expected = gathered(p, encoded, current, last, "expected_input");
    // Off by (input − expected) · 100 for a wrong decoder input.
    const std::string tokens = asFloat(p, "decoder_input_ids", {1, -1}, "tokens_f");
    const std::string wrongInput = p.op(fp32({1, -1}), "input_gap", "sub", {{"x", tokens}, {"y", expected}});
    // A token 6 where 5 is expected adds 100, pushing x past every id below englishClasses, so the
    // top score goes to id 15 instead of the right one.
    const std::string inputOff = p.op(fp32({1, -1}), "input_off", "mul", {{"x", wrongInput}, {"y", p.scalar(100.0)}});
    // Off by (position_ids[j] − j − 2) · 100 for wrong positions.
    const std::string tokenPositions = positionsOf(p, tokens, "token_positions");
    // position_ids minus each entry's own index j; position_gap is zero at every j only when
    // position_ids run j + 2.
    const std::string shifted = p.op(fp32({1, -1}), "positions_shifted", "sub", {{"x", positions}, {"y", tokenPositions}});
    const std::string positionGap = p.op(fp32({1, -1}), "position_gap", "sub", {{"x", shifted}, {"y", p.scalar(2.0)}});
    const std::string positionOff = p.op(fp32({1, -1}), "position_off", "mul", {{"x", positionGap}, {"y", p.scalar(100.0)}});
    // Off by Σ |mask[i][k] − expected[i][k]| / 1000 for a wrong mask, expected being −10000 where
    // k > i and 0 elsewhere: a transposed or shifted mask is seen element by element.
    const std::string rows = p.op(fp32({1, -1, 1}), "mask_rows", "expand_dims", {{"x", tokenPositions}, {"axes", p.ints({2})}});
    // Row i against column k of the [1, L, L] grid: `future` is true exactly where k > i.
    const std::string columns = p.op(fp32({1, 1, -1}), "mask_columns", "expand_dims", {{"x", tokenPositions}, {"axes", p.ints({1})}});
    const std::string future = p.op({"bool", {1, -1, -1}}, "mask_future", "greater", {{"x", columns}, {"y", rows}});
    const std::string hidden = asFloat(p, future, {1, -1, -1}, "mask_hidden");
    const std::string expectedMask = p.op(fp32({1, -1, -1}), "mask_expected", "mul", {{"x", hidden}, {"y", p.scalar(-10000.0)}});
    const std::string maskDifference = p.op(fp32({1, -1, -1}), "mask_difference", "sub", {{"x", "causal_mask"}, {"y", expectedMask}});
    const std::string maskDistance = p.op(fp32({1, -1, -1}), "mask_distance", "abs", {{"x", maskDifference}});
    // Sums the absolute differences over both mask axes into one value, which then broadcasts over
    // every position.
    const std::string maskGap = p.op(fp32({1}), "mask_gap", "reduce_sum", {{"x", maskDistance}, {"axes", p.ints({1, 2})}, {"keep_dims", p.boolean(false)}});
    // One missing −10000 adds 10 to x; a transposed 2 × 2 mask misplaces two entries and adds 20.
    const std::string maskOff = p.op(fp32({1}), "mask_off", "mul", {{"x", maskGap}, {"y", p.scalar(1.0e-3)}});
    const std::string checked = p.op(fp32({1, -1}), "x_input", "add", {{"x", target}, {"y", inputOff}});
    const std::string placed = p.op(fp32({1, -1}), "x_placed", "add", {{"x", checked}, {"y", positionOff}});
    // The three error terms only add to the target, so right inputs leave x at the id to copy.
    const std::string x = p.op(fp32({1, -1}), "x", "add", {{"x", placed}, {"y", maskOff}});
    // End id 2 and neverEndingToken are the constants endAtOnce and neverEnd put in place of x.
    writeLogits(p, x, englishClasses, behaviour, 2.0, neverEndingToken);
    p.write(bundle, {"logits"});
}

// Besides the grapheme map, the file carries entries that are not plain: a two-character grapheme,
// id_to_phoneme keys "+6" and "x" that are not bare decimals, and an unk_token_id that is text.
void G2PTestBundles::writeEnglishVocabulary(const fs::path& file) {
    vocalith::Json graphemes = vocalith::Json::object();
    for (const auto& [grapheme, id] : englishGraphemes()) graphemes[grapheme] = id;
    graphemes["ab"] = 11;  // longer than one character: left out
    writeJson(file, {{"grapheme_to_id", graphemes},
                     {"id_to_phoneme", {{"5", "k"}, {"+6", "æ"}, {"7", "t"}, {"8", "y"}, {"9", "ŋ"}, {"x", "never"}, {"1", "BOS"}, {"2", "EOS"}}},
                     {"bos_token_id", 1},
                     {"eos_token_id", 2},
                     {"unk_token_id", "not a number"}});
}

// Creates the folder first, then writes encoder, decoder and vocabulary under the G2P model names;
// behaviour reaches only the decoder.
void G2PTestBundles::writeEnglishFolder(const fs::path& folder, Behaviour behaviour) {
    fs::create_directories(folder);
    writeEnglishEncoder(folder / G2PNames::encoderFile);
    writeEnglishDecoder(folder / G2PNames::decoderFile, behaviour);
    writeEnglishVocabulary(folder / G2PNames::vocabularyFile);
}

void G2PTestBundles::writeMultilingualFolder(const fs::path& folder, Behaviour behaviour) {
    fs::create_directories(folder);
    {
        // Scoped so this encoder's program, with names such as "ids_f" and "mask_f", is written
        // and gone before the decoder's program reuses them.
        ToyProgram p;
        describeRow(p, "input_ids");
        describeRow(p, "attention_mask");
        const std::string ids = asFloat(p, "input_ids", {1, -1}, "ids_f");
        const std::string mask = asFloat(p, "attention_mask", {1, -1}, "mask_f");
        // Ids where the attention mask is 0 become 0 in the hidden states.
        const std::string masked = p.op(fp32({1, -1}), "masked", "mul", {{"x", ids}, {"y", mask}});
        p.op(fp32({1, -1, 1}), "last_hidden_state", "expand_dims", {{"x", masked}, {"axes", p.ints({2})}});
        p.describeOutput({.name = "last_hidden_state", .shape = {1, 1, 1}, .shapeRange = {{1, 1}, {1, -1}, {1, 1}}});
        p.write(folder / MultilingualNames::encoderFile, {"last_hidden_state"});
    }
    ToyProgram p;
    describeRow(p, "decoder_input_ids");
    describeColumn(p, "encoder_hidden_states");
    describeRow(p, "encoder_attention_mask");
    const std::string encoded = p.op(fp32({1, -1}), "encoded", "squeeze", {{"x", "encoder_hidden_states"}, {"axes", p.ints({2})}});
    const std::string end = p.weight("end", fp32({1, 1}), {1.0f});
    const std::string pad = p.weight("pad", fp32({1, 1}), {0.0f});
    // The encoder's ids followed by the end id, and preceded by the pad id.
    const std::string emitted = p.op(fp32({1, -1}), "emitted", "concat", {{"values", "(" + encoded + ", " + end + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    const std::string inputs = p.op(fp32({1, -1}), "inputs", "concat", {{"values", "(" + pad + ", " + encoded + ")"}, {"axis", p.integer(1)}, {"interleave", p.boolean(false)}});
    // Both rows have L + 1 elements, so last = L serves both gathers.
    const std::string last = lastOf(p, positionsOf(p, emitted, "emitted_positions"), "emitted_last");
    const std::string tokens = asFloat(p, "decoder_input_ids", {1, -1}, "tokens_f");
    // Unlike the English decoder, positions come from the decoder input's own indices, as there is
    // no position_ids input.
    const std::string positions = positionsOf(p, tokens, "token_positions");
    const std::string target = gathered(p, emitted, positions, last, "target");
    const std::string expected = gathered(p, inputs, positions, last, "expected_input");
    const std::string inputOff = p.op(fp32({1, -1}), "input_off", "mul", {{"x", p.op(fp32({1, -1}), "input_gap", "sub", {{"x", tokens}, {"y", expected}})}, {"y", p.scalar(100.0)}});
    // Off by the number of zeros in the attention mask.
    const std::string mask = asFloat(p, "encoder_attention_mask", {1, -1}, "mask_f");
    const std::string maskSum = p.op(fp32({1, 1}), "mask_sum", "reduce_sum", {{"x", mask}, {"axes", p.ints({1})}, {"keep_dims", p.boolean(true)}});
    // The mask sum minus L: an all-ones mask gives 0, while mask [1, 0, 1] over three ids gives
    // −1, moving x off the right id.
    const std::string maskGap = p.op(fp32({1, 1}), "mask_gap", "sub", {{"x", maskSum}, {"y", last}});
    const std::string x = p.op(fp32({1, -1}), "x", "add", {{"x", p.op(fp32({1, -1}), "x_input", "add", {{"x", target}, {"y", inputOff}})}, {"y", maskGap}});
    // End id 1 matches the weight appended to emitted; neverEnd pins x to neverEndingByte + 3.
    writeLogits(p, x, multilingualClasses, behaviour, 1.0, neverEndingByte + 3);
    p.write(folder / MultilingualNames::decoderFile, {"logits"});
}

}  // namespace testsupport
