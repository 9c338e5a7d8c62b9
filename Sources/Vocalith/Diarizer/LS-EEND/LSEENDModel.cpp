/*
 * Loads an LS-EEND model bundle and runs one chunk through it. The constructor loads the compiled
 * model with the given compute units and reads its validated metadata from the "config" entry.
 * loadFromHuggingFace first finds the bundle under the cache folder, or downloads it there.
 * predict runs the prediction into the input's bound output arrays, copies the rows after the
 * warm-up, and only then commits the new state.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <string>

namespace vocalith {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<coreml::MLModel> loadBundle(const fs::path& url, coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return coreml::MLModel::load(url, configuration);
}

LSEENDMetadata readMetadata(const coreml::MLModel& model) {
    const auto& entries = model.modelDescription().metadata;
    const auto config = entries.find("config");
    // Parse and validation errors from fromJSON and validate propagate unchanged.
    if (config == entries.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    auto metadata = LSEENDMetadata::fromJSON(config->second);
    metadata.validate();
    return metadata;
}

std::string strideList(const std::vector<int64_t>& strides) {
    std::string text = "[";
    for (size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

}  // namespace

LSEENDModel::LSEENDModel(const fs::path& modelURL, coreml::MLComputeUnits computeUnits)
    : model_(loadBundle(modelURL, computeUnits)) {
    metadata_ = readMetadata(*model_);
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              coreml::MLComputeUnits computeUnits,
                                                              const DownloadUtils::ProgressHandler& progressHandler) {
    static const AppLogger logger("LS-EEND Model");
    const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    fs::create_directories(base);
    const Repo repo = variant.repo();
    const fs::path repositoryFolder = base / repo.folderName();
    const auto subPath = repo.subPath();
    // The model sits at base/folderName/[subPath/]fileName, relative to the repository folder.
    const std::string relative = (subPath ? std::string(*subPath) + "/" : std::string()) + variant.fileName(stepSize);
    const fs::path modelURL = repositoryFolder / relative;
    // Downloads only when the bundle is absent; the second check catches a download that did not
    // produce it.
    if (!fs::exists(modelURL)) {
        logger.info("Models not found in cache at " + modelURL.string() + "; downloading " + relative + "\u2026");
        DownloadUtils::downloadSubdirectory(repo, relative, repositoryFolder, progressHandler);
    }
    if (!fs::exists(modelURL)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                                ". " + "Expected HF path: " + relative);
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // Predictions on a shared model are serialised, since every call writes into the same bound
    // arrays.
    std::lock_guard guard(lock_);
    model_->prediction(input, input.predictionOptions());
    const int64_t chunk = metadata_.chunkSize;
    const int64_t speakers = metadata_.maxSpeakers;
    // For example, a chunk of 100 with a warm-up of 9 yields 91 rows of maxSpeakers values; a
    // warm-up covering the whole chunk yields an empty vector, but the state is still committed.
    const int64_t valid = chunk - input.warmupFrames();
    std::vector<float> probabilities;
    if (valid >= 1 && speakers >= 1) {
        const auto& probs = *input.outputProbs();
        const auto& strides = probs.strides();
        // copy_n copies a row as contiguous values, so the innermost stride must be 1.
        if (strides.empty() || strides.back() != 1) {
            throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                               strideList(strides) + ".");
        }
        // The row stride can exceed speakers when the array is padded; a one-dimensional array
        // falls back to speakers.
        const int64_t rowStride = strides.size() >= 2 ? strides[strides.size() - 2] : speakers;
        // Skips the warm-up rows.
        const float* source = probs.data<float>() + input.warmupFrames() * rowStride;
        probabilities.resize(static_cast<size_t>(valid * speakers));
        for (int64_t t = 0; t < valid; ++t) {
            std::copy_n(source + t * rowStride, speakers, probabilities.begin() + t * speakers);
        }
    }
    // This is reached only if the prediction and the stride check did not throw, so a failure
    // leaves the current state untouched.
    input.commitState();
    return probabilities;
}

}  // namespace vocalith
