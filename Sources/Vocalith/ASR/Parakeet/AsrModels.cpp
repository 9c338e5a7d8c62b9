/*
 * Finds, downloads, checks and loads the CoreML model bundles and vocabulary of one Parakeet
 * version, with failures reported as AsrModelsError. Every model file goes through loadThroughHub,
 * which hands each bundle from DownloadUtils to MLModel::load. The bundles sit in the repository
 * folder beside the given folder. load takes a fixed order: front end, decoder, joint, optional
 * CTC head, then vocabulary, and throws loadingFailed at the first required part that fails.
 * modelsExist only checks that files exist, while isModelValid also loads each one on the CPU.
 */
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

// The description goes to the base Error. The raw message and location are kept for plainText.
AsrModelsError::AsrModelsError(Case c, std::string description, std::string message, fs::path location)
    : Error(std::move(description)), case_(c), message_(std::move(message)), location_(std::move(location)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, fs::path location) {
    // For modelNotFound, message_ holds the model's file name rather than prose.
    std::string description = "ASR model '" + name + "' not found at: " + location.string();
    return AsrModelsError(Case::modelNotFound, std::move(description), std::move(name), std::move(location));
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Case::downloadFailed, "Failed to download ASR models: " + message, message);
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Case::loadingFailed, "Failed to load ASR models: " + message, message);
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Case::modelCompilationFailed,
                          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.",
                          message);
}

// Gives the case name with its stored values. Any value outside the four cases gives "unknown".
std::string AsrModelsError::plainText() const {
    switch (case_) {
    case Case::modelNotFound:
        return caseWithValue("modelNotFound", quoted(message_) + ", " + quoted(location_.string()));
    case Case::downloadFailed: return caseWithString("downloadFailed", message_);
    case Case::loadingFailed: return caseWithString("loadingFailed", message_);
    case Case::modelCompilationFailed: return caseWithString("modelCompilationFailed", message_);
    }
    return "unknown";
}

namespace {

const AppLogger& logger() {
    // Created on first use; C++ makes this static's initialization thread-safe.
    static const AppLogger instance("AsrModels");
    return instance;
}

// Low-precision GPU accumulation is on unless asked otherwise. The CTC head is the only caller
// here that turns it off.
MLModelConfiguration configurationWith(MLComputeUnits units, bool lowPrecision = true) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = lowPrecision;
    return configuration;
}

// The folder the bundle's files live in: the given folder's parent joined with the
// repository's folder name.
fs::path repositoryFolder(const fs::path& folder, AsrModelVersion version) {
    // For example, a folder /a/b with repository folder name F gives /a/F.
    return folder.parent_path() / version.repo().folderName();
}

// One model file through the hub client's loader.
AsrModels::ModelPtr loadOne(Repo repo, const std::string& file, const fs::path& modelsRoot, MLComputeUnits units,
                            const std::optional<std::string>& variant, const AsrModels::ProgressHandler& progressHandler) {
    // Loading a single file can still trigger a hub fetch. The result is null when the hub reports
    // nothing under that file name.
    auto models = AsrModels::loadThroughHub(repo, {file}, modelsRoot, units, variant, progressHandler);
    const auto it = models.find(file);
    return it == models.end() ? nullptr : it->second;
}

struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
};

std::vector<ModelSpec> downloadSpecs(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // Split versions load their preprocessor on the CPU only. The fused tdtCtc110m uses the
    // default units throughout and has no encoder entry, so the encoder name is dereferenced only
    // for the other versions.
    const MLComputeUnits d = AsrModels::defaultConfiguration().computeUnits;
    if (version == AsrModelVersion::tdtCtc110m) {
        return {{version.preprocessorFile(), d}, {version.decoderFile(), d}, {version.jointFile(), d}};
    }
    return {{version.preprocessorFile(), MLComputeUnits::cpuOnly},
            {*version.encoderFile(precision), d},
            {version.decoderFile(), d},
            {version.jointFile(), d}};
}

std::optional<int> tokenIdFromKey(const std::string& key) {
    const auto value = StringUtils::decimalInteger(key);
    // Non-numeric keys and values outside int range give no id, so vocabularyFromJson skips them.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

AsrModels::Vocabulary loadVocabulary(const fs::path& folder, AsrModelVersion version) {
    const std::string file = version.vocabularyFile();
    const fs::path path = repositoryFolder(folder, version) / file;
    std::error_code status;
    // A filesystem error counts as missing and gives modelNotFound.
    if (!fs::exists(path, status)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file, path);
    }
    std::optional<AsrModels::Vocabulary> vocabulary;
    try {
        std::ifstream stream(path, std::ios::binary);
        if (!stream) throw std::runtime_error("The file could not be opened.");
        std::stringstream content;
        content << stream.rdbuf();
        vocabulary = AsrModels::vocabularyFromJson(Json::parse(content.str()));
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // No value means the JSON shape was wrong, for example a non-string entry.
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    // No tokens would turn every transcription into silence that looks like success.
    if (vocabulary->empty()) throw AsrModelsError::loadingFailed("Vocabulary file holds no tokens");
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " + path.string());
    return std::move(*vocabulary);
}

// A missing or damaged vocabulary beside complete bundles (an interrupted first download) is
// repaired as a damaged bundle is: the repository's missing or damaged files are fetched once
// more, unless offline.
AsrModels::Vocabulary loadVocabularyRepairing(const fs::path& folder, AsrModelVersion version,
                                              const std::optional<std::string>& variant,
                                              const AsrModels::ProgressHandler& progressHandler) {
    try {
        // Only AsrModelsError starts a repair; other exceptions pass straight through.
        return loadVocabulary(folder, version);
    } catch (const AsrModelsError& error) {
        // In offline mode the original error is rethrown with no download attempted.
        if (DownloadUtils::enforceOffline()) throw;
        logger().warning("Vocabulary unusable (" + error.plainText() + "); fetching it again");
    }
    std::error_code ignored;
    // The broken file is removed first so the download fetches it again. The second load's errors
    // propagate unchanged.
    fs::remove(repositoryFolder(folder, version) / version.vocabularyFile(), ignored);
    DownloadUtils::downloadRepo(version.repo(), folder.parent_path(), variant, {}, progressHandler);
    return loadVocabulary(folder, version);
}

AsrModels::ModelPtr loadCtcHead(const fs::path& modelsRoot, MLComputeUnits units,
                                const AsrModels::ProgressHandler& progressHandler) {
    // A local copy in the tdtCtc110m repository folder is tried first, with low-precision
    // accumulation off.
    const fs::path local = modelsRoot / Repo(Repo::parakeetTdtCtc110m).folderName() / "CtcHead.mlmodelc";
    std::error_code status;
    if (fs::exists(local, status)) {
        try {
            auto model = coreml::MLModel::load(local, configurationWith(units, false));
            logger().info("[Beta] Loaded CTC head model from local directory");
            return model;
        } catch (const std::exception&) {
            logger().warning("CTC head model found but failed to load: " + local.string());
        }
    }
    // The hub fallback fetches from the parakeetCtc110m repository. Any failure is logged and
    // gives null, because the head is optional.
    try {
        auto model = loadOne(Repo::parakeetCtc110m, "CtcHead.mlmodelc", modelsRoot, units, std::nullopt,
                                    progressHandler);
        if (model) logger().info("[Beta] Loaded CTC head model from HF repo");
        return model;
    } catch (const std::exception& error) {
        logger().warning(std::string("CTC head model not available: ") + error.what());
        return nullptr;
    }
}

}  // namespace

std::map<std::string, AsrModels::ModelPtr> AsrModels::loadThroughHub(Repo repo, const std::vector<std::string>& names,
                                                                    const fs::path& modelsRoot, MLComputeUnits units,
                                                                    const std::optional<std::string>& variant,
                                                                    const ProgressHandler& progressHandler) {
    SystemInfo::logOnce(logger());
    const MLModelConfiguration configuration = configurationWith(units);
    std::map<std::string, ModelPtr> models;
    DownloadUtils::loadModelBundles(repo, names, modelsRoot, variant, progressHandler,
                                    [&](const std::string& name, const fs::path& bundle) {
                                        // Each bundle the loader reports is stored under its name.
                                        // Names it does not report are absent from the map.
                                        models[name] = coreml::MLModel::load(bundle, configuration);
                                    });
    return models;
}

void AsrModels::removeCacheFolder(const fs::path& folder, Repo repo) {
    const fs::path cache = folder.parent_path() / repo.folderName();
    // symlink_status lets a dangling link also be removed. remove_all throws on failure, since no
    // error code is passed.
    if (fs::symlink_status(cache).type() != fs::file_type::not_found) fs::remove_all(cache);
}

const ModelNames::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

MLModelConfiguration AsrModels::defaultConfiguration() {
    return configurationWith(MLComputeUnits::cpuAndNeuralEngine);
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    // Only the presence of the CI variable matters; any value, even empty, selects CPU only.
    const bool onCI = std::getenv("CI") != nullptr;
    return configurationWith(onCI ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine, enableFP16);
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
}

std::string AsrModels::computeUnitsName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Values outside the known cases print their numeric value.
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path root = repositoryFolder(folder, version);
    std::error_code status;
    bool modelsPresent = true;
    // Every required model and the vocabulary must exist. A filesystem error counts as absence.
    for (const auto& name : version.requiredModels(precision)) {
        if (!fs::exists(root / name, status)) {
            modelsPresent = false;
            break;
        }
    }
    const bool vocabularyPresent = fs::exists(root / version.vocabularyFile(), status);
    return modelsPresent && vocabularyPresent;
}

bool AsrModels::modelsExist(const fs::path& folder) {
    std::string path = folder.string();
    // Matching is done case-insensitively on the whole path. The first matching pattern wins, and
    // no match means v3. Precision int8 is always assumed. For example, ".../Parakeet-TDT-0.6b-v2"
    // gives v2.
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::pair<AsrModelVersion, std::string> patterns[] = {
        {AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m"},
        {AsrModelVersion::v2, "parakeet-tdt-0.6b-v2"},
        {AsrModelVersion::v3, "parakeet-tdt-0.6b-v3"},
        {AsrModelVersion::tdtJa, "parakeet-ja"},
    };
    AsrModelVersion version = AsrModelVersion::v3;
    for (const auto& [candidate, pattern] : patterns) {
        if (path.find(pattern) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(folder, version, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version, precision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path root = repositoryFolder(folder, version);
    std::vector<std::pair<std::string, std::string>> models = {{"Preprocessor", version.preprocessorFile()}};
    if (version != AsrModelVersion::tdtCtc110m) models.emplace_back("Encoder", *version.encoderFile(precision));
    models.emplace_back("Decoder", version.decoderFile());
    models.emplace_back("Joint", version.jointFile());
    MLModelConfiguration configuration;
    // Each model is loaded on the CPU only. The first load failure is logged and makes the check
    // false.
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    for (const auto& [label, file] : models) {
        try {
            coreml::MLModel::load(root / file, configuration);
        } catch (const std::exception& error) {
            logger().error("Model validation failed: " + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

fs::path AsrModels::download(const std::optional<fs::path>& folder, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision precision, const ProgressHandler& progressHandler) {
    const fs::path target = folder.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path modelsRoot = target.parent_path();
    // force removes the whole repository folder before fetching. Without force, an existing
    // complete set returns early.
    if (force) {
        removeCacheFolder(target, version.repo());
    } else if (modelsExist(target, version, precision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    const auto variant = version.downloadVariant(precision);
    for (const ModelSpec& spec : downloadSpecs(version, precision)) {
        // Each file is loaded only to make the hub fetch it; the loaded model is thrown away.
        loadOne(version.repo(), spec.fileName, modelsRoot, spec.computeUnits, variant, progressHandler);
    }
    logger().info("Successfully downloaded ASR models");
    // Returns the given folder; the files themselves live in its repositoryFolder.
    return target;
}

AsrModels AsrModels::load(const fs::path& folder, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler) {
    logger().info("Loading ASR models from: " + folder.string());
    AsrModels models;
    models.configuration = configuration.value_or(defaultConfiguration());
    models.version = version;
    const MLComputeUnits units = models.configuration.computeUnits;
    const fs::path modelsRoot = folder.parent_path();
    const Repo repo = version.repo();
    const auto variant = version.downloadVariant(precision);
    // Every file comes from the version's repository with the precision's download variant.
    auto loadFile = [&](const std::string& file, MLComputeUnits fileUnits) {
        return loadOne(repo, file, modelsRoot, fileUnits, variant, progressHandler);
    };
    auto frontEnd = [&](const std::string& file, MLComputeUnits fileUnits) {
        ModelPtr model = loadFile(file, fileUnits);
        if (model) logger().info("Loaded " + file + " with compute units: " + computeUnitsName(fileUnits));
        return model;
    };

    if (version == AsrModelVersion::tdtCtc110m) {
        models.preprocessor = frontEnd(version.preprocessorFile(), units);
    } else {
        // Split versions always put the preprocessor on the CPU. The encoder uses its own compute
        // units when given, else the configuration's units.
        models.preprocessor = frontEnd(version.preprocessorFile(), MLComputeUnits::cpuOnly);
        models.encoder = frontEnd(*version.encoderFile(precision), encoderComputeUnits.value_or(units));
    }
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (version != AsrModelVersion::tdtCtc110m && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    models.decoder = loadFile(version.decoderFile(), units);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    models.joint = loadFile(version.jointFile(), units);
    if (!models.joint) {
        // v3 adds recovery advice to the error text.
        const std::string suffix = version == AsrModelVersion::v3
                                       ? " (required for v3; delete the models directory to force a fresh download)"
                                       : "";
        throw AsrModelsError::loadingFailed("Failed to load joint model " + version.jointFile() + suffix);
    }
    logger().info("Loaded " + version.jointFile());
    // The CTC head is loaded only for tdtCtc110m and may stay null.
    if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadCtcHead(modelsRoot, units, progressHandler);
    models.vocabulary =
        std::make_shared<const Vocabulary>(loadVocabularyRepairing(folder, version, variant, progressHandler));
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
    // Without force, so files already present are not fetched again.
    const fs::path target = download(folder, false, version, precision, progressHandler);
    return load(target, configuration, version, precision, encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler) {
    // Always loads the default cache folder with int8 precision.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler) {
    // Always loads v3 with int8 precision, from the given folder or else the v3 default cache
    // folder.
    return load(folder.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

std::optional<AsrModels::Vocabulary> AsrModels::vocabularyFromJson(const Json& document) {
    Vocabulary vocabulary;
    // An array's indices become the token ids. For example, ["x", "y"] gives {0: "x", 1: "y"}.
    if (document.is_array()) {
        for (size_t id = 0; id < document.size(); ++id) {
            if (!document[id].is_string()) return std::nullopt;
            vocabulary.emplace(static_cast<int>(id), document[id].get<std::string>());
        }
        return vocabulary;
    }
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            // A single non-string value rejects the whole document.
            if (!value.is_string()) return std::nullopt;
            // Keys that are not integers are skipped. Since emplace does not overwrite, keys
            // parsing to the same id keep the first value.
            if (const auto id = tokenIdFromKey(key)) vocabulary.emplace(*id, value.get<std::string>());
        }
        return vocabulary;
    }
    // Any other JSON type gives no vocabulary.
    return std::nullopt;
}

}  // namespace vocalith
