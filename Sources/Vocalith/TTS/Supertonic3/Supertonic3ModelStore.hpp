#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/Shared/KeyedOnce.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

// The Supertonic3 models of one vector-estimator variant: the text encoder, duration predictor
// and vocoder on the store's compute units, the any-length estimator at load, or the bucketed
// estimators one bucket at a time as latent lengths need them; and the folder's "tts.json".
// Thread-safe; syntheses read the loaded models concurrently.
class Supertonic3ModelStore {
public:
    struct Estimator {
        std::shared_ptr<coreml::MLModel> model;
        int paddedLength;
    };

    // `directory` overrides the models root (default: Models under the synthesis asset root).
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Reads what else the folder holds (the unicode indexer), naming each file to `reading` first.
    using FolderLoader = std::function<void(const std::filesystem::path& folder, const TtsAssetRepair::Reading& reading)>;

    // Makes the folder complete, reads "tts.json" (keeping the defaults, with a warning, when it
    // does not decode), loads every model not yet loaded, so that a retry after a failure loads
    // only what is missing, then runs `finish` over the folder. A model, or a file `finish`
    // reads, that does not load is deleted and fetched once more before its error is thrown.
    void loadIfNeeded(const FolderLoader& finish = {});
    // True once the fixed models and, for an any-length variant, the estimator are loaded.
    bool isLoaded() const;

    // notInitialized unless loaded.
    std::shared_ptr<coreml::MLModel> textEncoder() const;
    std::shared_ptr<coreml::MLModel> durationPredictor() const;
    std::shared_ptr<coreml::MLModel> vocoder() const;
    // The estimator for a latent length and the length its input takes: the length itself for
    // an any-length model, else the smallest bucket that holds it (loaded on first need; one
    // that does not load is deleted and fetched once more before its error is thrown).
    // inferenceFailed for a length past the largest bucket.
    Estimator vectorEstimator(int latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    Supertonic3Config config() const;

    // Forgets the models; the folder and configuration stay.
    void unload();

    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
    const Supertonic3VectorEstimator& vectorEstimatorOption() const noexcept { return veOption_; }

private:
    bool isLoadedLocked() const;
    void loadFrom(const std::filesystem::path& folder, const TtsAssetRepair::Reading& reading);
    void readConfig(const std::filesystem::path& folder);
    // The estimator's units: CPU only stays CPU only; otherwise the GPU for an any-length
    // estimator and the neural engine for a bucketed one, the store's own for fp16.
    coreml::MLComputeUnits estimatorUnits() const;
    // The bucketed estimator of `bucket` in `folder`, fetched with the variant's files when gone.
    std::shared_ptr<coreml::MLModel> loadBucket(const std::filesystem::path& folder, int bucket) const;
    std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                               coreml::MLComputeUnits units) const;
    static std::shared_ptr<coreml::MLModel> loaded(const std::shared_ptr<coreml::MLModel>& model);

    AppLogger logger_{"Supertonic3ModelStore"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;
    // Taken by loadIfNeeded() alone, for the whole load; mutex_ guards the fields for moments.
    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<coreml::MLModel> textEncoderModel_;
    std::shared_ptr<coreml::MLModel> durationPredictorModel_;
    std::shared_ptr<coreml::MLModel> vocoderModel_;
    std::shared_ptr<coreml::MLModel> vectorEstimatorModel_;
    KeyedOnce<int, std::shared_ptr<coreml::MLModel>> bucketModels_;
    Supertonic3Config config_;
};

}  // namespace vocalith
