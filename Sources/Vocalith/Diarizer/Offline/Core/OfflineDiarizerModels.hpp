#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/DownloadUtils.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace vocalith {

// The loaded model set of the offline pipeline: segmentation, filter bank (CPU only), speaker
// embedding and PLDA projection from the "speaker-diarization-coreml" repository, the PLDA
// vector psi, and the seconds the whole load took. Copies share the models.
struct OfflineDiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;

    // Refuses a set with a missing model: modelNotLoaded naming the first missing bundle.
    void requireAll() const;

    // The library's models root.
    static std::filesystem::path defaultModelsDirectory();
    // Fetches what is missing (variant "offline") below `directory` (the models root) and loads
    // the four bundles. The configuration has no effect: the compute units are fixed. Hub and
    // loading errors pass through; a bundle missing from the result is modelNotLoaded.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progressHandler = {});
    // psi from the first "plda-parameters.json" found at the root or in one of the repository
    // folders below it.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& root);
};

}  // namespace vocalith
