#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace testsupport {

// Tiny StyleTTS2 stage bundles with the chain's exact feature names and types (N, M and F
// flexible; channels Ct 4, Cb 3, Cd 2, Cp 2) whose results are known functions of the input:
//
// - token id k lasts 1 + (k mod 3) frames: the duration logits are +20 for the first bins and
//   −20 for the rest, so the sigmoid sums round to that count;
// - the reference encoder gives mean(mel) + i / 1000 for element i;
// - the sampler gives noise_init[i] + Σk (k + 1) · noises_aux[k, i] / 8 + Σ embedding / 4096 +
//   features[i] / 4, so its output shows the noise it got and the bucket's padding;
// - every frame f yields 300 samples of id(f) / 64 + ref[0] + 2 · s[0], id(f) being the id of
//   the token that frame f − 1 belongs to (the one-frame shift; frame 0 keeps its own): each
//   stage passes id, ref[0] or s[0] on through the next stage's inputs, so a wrong hand-over
//   moves the samples off their values: the text encoder checks "input_lengths" and the text
//   mask, BERT's attention mask decides which rows of "bert_dur" the sampler sums, and the
//   decoder checks that en and asr took the same one-frame shift.
//
// BERT, the duration predictor and the F0/N stage declare their outputs in an order other than
// the ascending name order the chain reads them in.
class StyleTTS2TestBundles {
public:
    static constexpr int64_t textChannels = 4;      // Ct
    static constexpr int64_t bertChannels = 3;      // Cb
    static constexpr int64_t durationChannels = 2;  // Cd
    static constexpr int64_t prosodyChannels = 2;   // Cp
    static constexpr int64_t durationBins = 4;
    static constexpr int64_t samplesPerFrame = 300;

    enum class Fault {
        none,
        textEncoderInputRenamed,   // "tokens" is called "token_ids": the prediction fails
        bertThreeOutputs,          // an extra output
        bertDEnRank2,              // d_en as [Cd, T]
        refEncoder255,             // 255 style values
        sampler255,                // 255 style values
        durationLogitsRank2,       // logits as [N, K]
        durationLogitsNotFinite,   // logits of 0 / 0
        decoderPre511Channels,     // x_pre of 511 channels
    };

    // The eight default bundles into `folder`, one of them carrying `fault`.
    static void writeDefaultStages(const std::filesystem::path& folder, Fault fault = Fault::none);
    // The BERT and sampler bundles of one bucket (64, 128 or 256).
    static void writeBucket(const std::filesystem::path& folder, int bucket);

    static int32_t duration(int32_t id) { return 1 + id % 3; }
    // The reference encoder's output for a mel.
    static std::vector<float> referenceStyle(std::span<const float> mel);
    // The sampler's output for ids padded to t, with the noise of `seed` and the reference style.
    static std::vector<float> samplerStyle(std::span<const int32_t> ids, int64_t t, uint64_t seed, std::span<const float> refS);
    // The samples the chain must produce (tail trim included) for the ids and the two style
    // values it blends: ref[0] and s[0].
    static std::vector<float> samples(std::span<const int32_t> ids, float ref0, float s0);
};

}  // namespace testsupport
