#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Stage.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vocalith {

// The StyleTTS2 models: the eight default stages, loaded together, and the BERT and sampler
// models of the 64/128/256-token buckets, fetched and loaded on first need and kept.
// Thread-safe; chains read the loaded models concurrently.
class StyleTTS2ModelStore {
public:
    // `directory` overrides the downloader's models root.
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);

    // Downloads what is missing and loads every default model not loaded yet, so that a retry
    // after a failure picks up where it stopped. Throws modelFileNotFound, corruptedModel and
    // the downloader's errors; what loaded before a failure stays. A stage (or, later, a bucket
    // bundle) that does not load is deleted and fetched once more before its error is thrown.
    void loadIfNeeded();
    // True once all eight default models are loaded.
    bool isLoaded() const;
    // The loaded default model; notInitialized when it is absent.
    std::shared_ptr<coreml::MLModel> model(StyleTTS2Stage stage) const;
    // The default model up to 57 tokens, else the smallest bucket holding the count (fetched and
    // loaded on first use); noBucketAvailable beyond the largest bucket.
    std::shared_ptr<coreml::MLModel> bertModel(int64_t tokenCount);
    std::shared_ptr<coreml::MLModel> samplerModel(int64_t tokenCount);
    // The first bucket >= count (a count of 10 gives 64); noBucketAvailable when none.
    static int resolveBucket(int64_t count);
    // The model folder; notInitialized before the default models were ensured.
    std::filesystem::path repoDir() const;
    // Drops every model; the model folder stays known.
    void unload();

    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }

private:
    using BucketMap = std::map<int, std::shared_ptr<coreml::MLModel>>;

    std::shared_ptr<coreml::MLModel> bucketedModel(int64_t tokenCount, StyleTTS2Stage stage, BucketMap& buckets);
    // The stages not loaded yet, each named to `reading` before it is read. Called under mutex_.
    void loadStages(const std::filesystem::path& repo, const TtsAssetRepair::Reading& reading);
    std::shared_ptr<coreml::MLModel> load(const std::filesystem::path& folder, const std::string& file,
                                          coreml::MLComputeUnits units) const;
    coreml::MLComputeUnits unitsFor(coreml::MLComputeUnits preferred) const;

    AppLogger logger_{"StyleTTS2ModelStore"};
    mutable std::mutex mutex_;
    // Bucket downloads take turns, without holding up readers of the loaded models.
    std::mutex bucketMutex_;
    std::map<StyleTTS2Stage, std::shared_ptr<coreml::MLModel>> models_;
    BucketMap bucketBertModels_;
    BucketMap bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
};

}  // namespace vocalith
