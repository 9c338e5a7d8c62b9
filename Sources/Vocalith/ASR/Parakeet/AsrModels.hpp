#pragma once

#include "Vocalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Base/Error.hpp"
#include "Base/Json.hpp"

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

// Failures of bringing a transducer bundle into memory; other model families reuse it.
class AsrModelsError : public Error {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Case errorCase() const { return case_; }
    // The model name of modelNotFound, the message of the other cases.
    const std::string& message() const { return message_; }
    const std::filesystem::path& location() const { return location_; }
    std::string plainText() const override;

private:
    AsrModelsError(Case c, std::string description, std::string message, std::filesystem::path location = {});

    Case case_;
    std::string message_;
    std::filesystem::path location_;
};

// One loaded Parakeet TDT bundle. Copies share the models.
struct AsrModels {
    using Vocabulary = std::unordered_map<int, std::string>;
    using ModelPtr = std::shared_ptr<coreml::MLModel>;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    ModelPtr encoder;  // null for the fused version
    ModelPtr preprocessor;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr ctcHead;  // only ever present for tdtCtc110m
    coreml::MLModelConfiguration configuration;
    std::shared_ptr<const Vocabulary> vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    static const ModelNames::NameSet& requiredModelNames();

    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
    // CPU only when the environment defines "CI" (any value), else as above; low-precision GPU
    // accumulation as `enableFP16` says.
    static coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static coreml::MLPredictionOptions optimizedPredictionOptions();
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Whether every model file and the vocabulary of the version are in the repository folder
    // beside `folder` (its parent joined with the repository's folder name).
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
    // The version inferred from the folder's path.
    static bool modelsExist(const std::filesystem::path& folder);
    // The version's files exist in its default cache folder and each model loads on the CPU.
    static bool isModelValid(AsrModelVersion version,
                             ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);

    // Fetches the bundle into the cache unless it is already complete; returns `folder` (or the
    // version's default cache folder when none is given).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                          const ProgressHandler& progressHandler = {});

    static AsrModels load(const std::filesystem::path& folder,
                          const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = {});

    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                     const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                     std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progressHandler = {});

    static AsrModels loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = {});

    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const ProgressHandler& progressHandler = {});

    // Token pieces from a vocabulary document: an array of strings (index = id) or an object from
    // decimal id to string, keys that are no integer of the id range skipped. None for a document
    // of any other shape.
    static std::optional<Vocabulary> vocabularyFromJson(const Json& document);

    // Loads the named model files of an entry through the hub client's loader, which fetches the
    // repository when files are missing and deletes and refetches it once when a model does not
    // load. Only the compute units of the configuration reach the models.
    static std::map<std::string, ModelPtr> loadThroughHub(Repo repo, const std::vector<std::string>& names,
                                                          const std::filesystem::path& modelsRoot,
                                                          coreml::MLComputeUnits units,
                                                          const std::optional<std::string>& variant,
                                                          const ProgressHandler& progressHandler);

    // Removes the repository's own cache folder beside `folder` (its parent joined with the
    // repository's folder name), never `folder` itself, which may be anything the caller chose.
    // A failed removal is thrown.
    static void removeCacheFolder(const std::filesystem::path& folder, Repo repo);

    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
    static std::string computeUnitsName(coreml::MLComputeUnits units);
};

}  // namespace vocalith
