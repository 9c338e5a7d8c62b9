#pragma once

#include "Support/DiarizerTestBundles.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Tiny offline-diarizer bundles with the real names, types and shapes, over the voices of
// DiarizerTestBundles (whose audio they take):
//
// - "Segmentation.mlmodelc": "audio" [n, 1, W] (n flexible, 1 to 32; W = −1 takes any window
//   of at least 589 × 270 samples) → "segments" [n, 589, 7],
//   the powerset scores that mark the voices louder than half the amplitude; local speaker s is
//   voice s, or with rotated slots voice s − 1 (mod 3) in a window whose first frame holds
//   voice 1 and voice s − 2 in any other.
// - "FBank.mlmodelc": "audio" [1, 1, W] → "fbank_features" [1, 589, 3], each voice's energy per
//   frame (1 for a voice at full amplitude).
// - "Embedding.mlmodelc": "fbank_features" + "weights" [1, 589] → "embedding" [1, 256], the
//   mask-weighted voice energies through the voices' fixed directions: one voice alone always
//   gives its own direction.
// - "PldaRho.mlmodelc": "embeddings" [n, 256] (n flexible) → "rho" [n, 128], the unit-length
//   embedding through a fixed random projection, scaled so that two voices lie ~30 apart.
// - "plda-parameters.json" with psi of 128 ones.
class OfflineDiarizerTestBundles {
public:
    static constexpr int64_t windowSamples = DiarizerTestBundles::chunkSamples;

    // How the embedding model declares its "weights" input.
    enum class Weights { fixed, flexible, enumerated, missing };

    struct Options {
        int64_t windowSamples = OfflineDiarizerTestBundles::windowSamples;
        std::string segmentationOutput = "segments";  // "log_probs" for the other name
        Weights weights = Weights::fixed;
        bool nanEmbedding = false;  // every embedding value is NaN
        bool rotatedSlots = false;  // local speakers change voices from window to window
    };

    // The four bundles and the PLDA file into `repositoryFolder`.
    static void write(const std::filesystem::path& repositoryFolder);
    static void write(const std::filesystem::path& repositoryFolder, const Options& options);
    static void writeSegmentation(const std::filesystem::path& bundle, int64_t windowSamples, const std::string& outputName = "segments",
                                  bool rotatedSlots = false);
    static void writeFBank(const std::filesystem::path& bundle, int64_t windowSamples);
    static void writeEmbedding(const std::filesystem::path& bundle, Weights weights = Weights::fixed, bool nanEmbedding = false);
    static void writePldaRho(const std::filesystem::path& bundle);
    static void writePldaParameters(const std::filesystem::path& file, const std::vector<float>& psi);
    static std::vector<float> psi() { return std::vector<float>(128, 1.0f); }

    // The bundles of `repositoryFolder` loaded straight from disk.
    static vocalith::OfflineDiarizerModels load(const std::filesystem::path& repositoryFolder);
};

}  // namespace testsupport
