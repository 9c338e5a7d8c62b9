#pragma once

#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include "Support/ToyProgram.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// What the Kokoro test bundles may get wrong or do slowly.
struct KokoroTestFaults {
    // A stage whose named output is written under another name.
    std::optional<vocalith::KokoroAneStage> stage;
    std::string missingOutput;
    // A vocoder that counts to KokoroTestBundles::vocoderHoldSteps before it answers, so that a
    // chain can be caught inside it.
    bool holdVocoder = false;
};

// Tiny Kokoro stage bundles with the chain's feature names and types (T from 2 to 512, frames
// flexible) whose results are known functions of the input:
//
// - the duration of token id k is (k − 30) / 10 / speed, so the integer frame count follows;
// - every frame of token k yields two values k / 64 + m + 3s, m being style_timbre[0] and s
//   style_s[0], each spread over 300 samples: 600 samples (25 ms) per frame;
// - along the way each stage checks what it is given (the ids against bert_dur, the noise
//   sources against F0) or passes on what it got in a form no other hand-over carries (asr 2k,
//   en k + s as postAlbert saw s, F0 k + 2s, N k + s): a wrong, swapped or mistyped hand-over,
//   or a style_s missing from either stage that takes it, moves the samples off their values.
class KokoroTestBundles {
public:
    static constexpr int64_t hidden = 4;
    static constexpr int64_t samplesPerFrame = 600;

    using Faults = KokoroTestFaults;
    static constexpr int64_t vocoderHoldSteps = 1'000'000;

    // The seven bundles into `folder`.
    static void writeStages(const std::filesystem::path& folder, const Faults& faults = {});
    // The stages, "vocab.json" and the voice packs of `voices` (relative file names such as
    // "af_heart.bin" or "voices/jf_alpha.bin") in `folder`.
    static void writeRepository(const std::filesystem::path& folder, const std::vector<std::string>& voices, const Faults& faults = {});

    // The test vocabulary: English phoneme letters, punctuation and "A", "B", "C" (ids 34, 35,
    // 55: durations 0.4, 0.5, 2.5), "x" (60: 3 frames) and "y" (70: 4 frames).
    static const std::map<std::string, int>& vocabulary();
    static void writeVocabulary(const std::filesystem::path& file);
    // A voice pack whose row r holds timbre m = ((r + seed) mod 8) / 16 and prosody
    // s = −(1 + r mod 4) / 16 first, `seed` / 1024 in every other element: m and s never agree.
    static void writeVoicePack(const std::filesystem::path& file, int seed = 0);
    static float timbreOfRow(int64_t row, int seed = 0) { return static_cast<float>((row + seed) % 8) / 16.0f; }
    static float prosodyOfRow(int64_t row) { return -static_cast<float>(1 + row % 4) / 16.0f; }

    // The first elements of the two style vectors: style_timbre[0] and style_s[0].
    struct Style {
        float timbre;
        float prosody;
    };
    static Style styleOfRow(int64_t row, int seed = 0) { return {timbreOfRow(row, seed), prosodyOfRow(row)}; }

    // The alignment stages' [1, T, F] matrix of an int32 "pred_dur" [1, T] input: 1 where frame f
    // falls within token t's run of frames, F being the sum of the durations.
    static std::string alignmentMatrix(ToyProgram& p, const std::string& predDur);

    // Integer durations the chain must derive for the ids.
    static std::vector<int32_t> durations(const std::vector<int32_t>& ids, float speed = 1.0f);
    // The samples the chain must produce for the ids with the style.
    static std::vector<float> samples(const std::vector<int32_t>& ids, Style style, float speed = 1.0f);
};

}  // namespace testsupport
