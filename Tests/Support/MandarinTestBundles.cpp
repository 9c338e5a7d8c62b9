/*
 * Writes a toy g2pW model whose output is one row of a fixed score table, picked by the token id
 * found at "target_position". writeG2pwFolder puts that model in a folder next to the vocabulary
 * and polyphone catalogue of MandarinTestFiles. The table's row numbers are the vocabulary's line
 * indexes and its columns are the catalogue's sorted labels, so each score lands on a known
 * character and reading.
 */
#include "Support/MandarinTestBundles.hpp"

#include "Support/MandarinTestFiles.hpp"
#include "Support/ToyProgram.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <limits>

namespace testsupport {

namespace fs = std::filesystem;
namespace Constants = vocalith::KokoroAneConstants;

namespace {

// Twelve ids for the twelve lines of vocabularyText and seven labels for the catalogue's seven
// readings; every id input is [1, 512].
constexpr int64_t vocabularySize = 12, labelCount = 7, maxLength = 512;

}  // namespace

void MandarinTestBundles::writeG2pwBundle(const fs::path& bundle, Logits logits) {
    std::vector<float> table(static_cast<size_t>(vocabularySize * labelCount), 0.0f);
    // Sets table[id · 7 + label] to 1, so score(5, 2) sets element 37; every entry that is not
    // scored stays 0.
    const auto score = [&](int64_t id, int64_t label) { table[static_cast<size_t>(id * labelCount + label)] = 1.0f; };
    score(5, 2);  // 行: ㄏㄤˊ
    score(4, 4);  // 一: ㄧ
    score(6, 1);  // 了: ㄌㄧㄠˇ
    score(8, 5);  // 我: ㄧˊ and ㄧˋ tie
    score(8, 6);
    // Runs after the scores so that it overwrites them: 行's winning score becomes NaN and 了 gets
    // no number for either reading.
    if (logits == Logits::notANumber) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        table[5 * labelCount + 2] = nan;   // 行: ㄏㄤˊ
        table[5 * labelCount + 3] = 0.5f;  // 行: ㄒㄧㄥˊ
        table[6 * labelCount + 0] = nan;   // 了: ㄌㄜ˙
        table[6 * labelCount + 1] = nan;   // 了: ㄌㄧㄠˇ
    }
    ToyProgram p;
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) p.input(name, int32({1, maxLength}));
    p.input("target_position", int32({1}));
    const std::string id = p.op(int32({1, 1}), "target_id", "gather", {{"x", "input_ids"}, {"indices", "target_position"}, {"axis", p.integer(1)}});
    const std::string rows = p.weight("table", fp32({vocabularySize, labelCount}), table);
    const std::string row = p.op(fp32({1, 1, labelCount}), "row", "gather", {{"x", rows}, {"indices", id}, {"axis", p.integer(0)}});
    const std::string name = logits == Logits::missing ? "scores" : "logits";
    // The fp16 output is the fp32 row cast, so its values match those of the other variants.
    if (logits == Logits::fp16) {
        const std::string flat = p.op(fp32({1, labelCount}), "flat", "reshape", {{"x", row}, {"shape", p.ints({1, labelCount})}});
        p.op({"fp16", {1, labelCount}}, name, "cast", {{"x", flat}, {"dtype", p.text("fp16")}});
    } else {
        p.op(fp32({1, labelCount}), name, "reshape", {{"x", row}, {"shape", p.ints({1, labelCount})}});
    }
    p.write(bundle, {name});
}

void MandarinTestBundles::writeG2pwFolder(const fs::path& folder, Logits logits) {
    fs::create_directories(folder);
    MandarinTestFiles::writeFile(folder / Constants::g2pwVocabFile, MandarinTestFiles::vocabularyText());
    MandarinTestFiles::writeFile(folder / Constants::g2pwPolyphonicCharsFile, MandarinTestFiles::catalogueText());
    writeG2pwBundle(folder / Constants::g2pwModelBundle, logits);
}

}  // namespace testsupport
