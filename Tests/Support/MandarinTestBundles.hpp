#pragma once

#include <filesystem>

namespace testsupport {

// A g2pW bundle written with our bundle writer whose choice is known, and the folder the Kokoro
// store reads it from.
class MandarinTestBundles {
public:
    enum class Logits { fp32, fp16, missing, notANumber };
    // The g2pW contract: "logits" [1, 7] is the row of a table picked by the id at
    // "target_position": 行 scores ㄏㄤˊ, 一 scores ㄧ, 了 scores ㄌㄧㄠˇ (each unlike its first
    // dictionary reading but 一's), 我 scores ㄧˊ and ㄧˋ alike; every other id scores nothing.
    // `missing` names the output "scores" instead. `notANumber` gives 行 NaN for ㄏㄤˊ and 0.5 for
    // ㄒㄧㄥˊ, and 了 NaN for both its readings.
    static void writeG2pwBundle(const std::filesystem::path& bundle, Logits logits = Logits::fp32);
    // The vocabulary and catalogue of MandarinTestFiles and "g2pw.mlmodelc" into `folder`.
    static void writeG2pwFolder(const std::filesystem::path& folder, Logits logits = Logits::fp32);
};

}  // namespace testsupport
