#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Vocalith/DownloadUtils.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace vocalith {

// The online diarizer's loaded model pair (segmentation and speaker embedding) with the time it
// took to make them ready.
struct DiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    double compilationDuration = 0;

    // Downloads what is missing and loads both bundles from the folder "speaker-diarization"
    // beside `directory` (in the model cache by default), repairing a damaged cache once.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                           const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progressHandler = {});
    // Two compiled bundles already on disk; nothing is downloaded.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel, const std::filesystem::path& localEmbeddingModel,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);

    static std::filesystem::path defaultModelsDirectory();
    // CPU and Neural Engine when the environment names CI, all units otherwise.
    static coreml::MLModelConfiguration defaultConfiguration();
    static const ModelNames::NameSet& requiredModelNames();
};

}  // namespace vocalith
