/*
 * Builds DiarizerModels in one of two ways. Either the shared downloader fetches and loads the
 * bundles, which are then found by file name, or two local bundle paths are loaded directly. The
 * time taken is recorded as compilationDuration. Both download-style entry points forward to
 * download, and the default folder and compute units come from the shared configuration helpers
 * keyed by the diarizer repository.
 */
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    AppLogger("DiarizerModels").info("Checking for diarizer models...");
    const auto start = Clock::now();
    // loadModels receives the parent of this folder, not the folder itself: a directory of
    // models/x hands it models.
    const std::filesystem::path folder = directory.value_or(defaultModelsDirectory());
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto& required = requiredModelNames();
    const std::vector<std::string> names(required.begin(), required.end());
    auto models = DownloadUtils::loadModels(Repo::diarizer, names, folder.parent_path(), config.computeUnits, std::nullopt,
                                            progressHandler);
    const auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
    const auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
    // A missing key or a null model for either name throws modelDownloadFailed instead of
    // returning a half-filled pair.
    if (segmentation == models.end() || embedding == models.end() || !segmentation->second || !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    // The recorded duration covers the whole fetch and load, including any time spent downloading.
    return {segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& directory,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
    return download(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
    // Resolving the default here gives the same folder that download would choose for an empty
    // directory.
    return download(directory.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
    AppLogger("DiarizerModels").info("Loading predownloaded models");
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // The clock starts after the configuration is resolved, so only the two model loads are timed.
    const auto start = Clock::now();
    auto segmentation = coreml::MLModel::load(localSegmentationModel, config);
    auto embedding = coreml::MLModel::load(localEmbeddingModel, config);
    return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    // Only the presence of CI matters; any value, even an empty one, selects CPU and Neural
    // Engine.
    const bool onCI = std::getenv("CI") != nullptr;
    return MLModelConfigurationUtils::defaultConfiguration(onCI ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                                : coreml::MLComputeUnits::all);
}

const ModelNames::NameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

}  // namespace vocalith
