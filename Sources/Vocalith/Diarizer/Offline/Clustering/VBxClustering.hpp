#pragma once

#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

// Variational-Bayes refinement of the agglomerative labels in PLDA space (a Gaussian mixture
// with shared speaker priors, no transitions), and the K-Means replacement of a result whose
// speaker count falls outside the caller's bounds.
class VBxClustering {
public:
    // `psi` is the PLDA space's per-dimension variance; `kMeansSeed` pins the K-Means fallback
    // (a fresh random seed each time when absent).
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"),
                  std::optional<uint64_t> kMeansSeed = std::nullopt);

    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int64_t>& initialClusters) const;
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

    struct Fit {
        std::vector<double> gamma;  // T × S, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    // The iteration itself over flat row-major features (T × D) and initial responsibilities
    // (T × S). Throws ASRError when a size exceeds the 32-bit range.
    static Fit runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension, const std::vector<double>& phi,
                      std::vector<double> initialGamma, int64_t speakerCount, int64_t maxIterations, double epsilon,
                      double Fa, double Fb, double initSmoothing);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
    std::optional<uint64_t> kMeansSeed_;
};

}  // namespace vocalith
