/*
 * Lets a library user describe a Parakeet transducer model of their own as a type of static
 * members, and provides download, cache check and loading for it. The template turns the
 * configuration into a FileSet through files(), and the non-template helpers test that set against
 * a folder and read its vocabulary. download fetches through AsrModels::loadThroughHub unless the
 * folder already passes modelsExist. load fetches and loads the models through the same helper and
 * then reads the vocabulary, so downloadAndLoad just runs the two in order on one folder.
 */
#pragma once

#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <concepts>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// What a library user states about a Parakeet transducer model of their own: a type with these
// static members.
template <typename Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankId } -> std::convertible_to<int>;
    { Config::repo } -> std::convertible_to<Repo>;
    { Config::displayName } -> std::convertible_to<std::string>;
    { Config::logCategory } -> std::convertible_to<std::string>;
    { Config::preprocessorFile } -> std::convertible_to<std::string>;
    { Config::encoderFile } -> std::convertible_to<std::string>;
    { Config::decoderFile } -> std::convertible_to<std::string>;
    { Config::vocabularyFile } -> std::convertible_to<std::string>;
    { Config::jointFile } -> std::convertible_to<std::optional<std::string>>;
    { Config::hasEncoderVariants } -> std::convertible_to<bool>;
    { Config::fp32EncoderFile } -> std::convertible_to<std::optional<std::string>>;
};

// The parts of the bundle that do not depend on the configuration type.
namespace parakeet_language_models {

// The model files a folder must hold, as the configuration and encoder choice say.
struct FileSet {
    std::string preprocessor;
    // The encoder to load: the fp32 file when that variant was chosen, otherwise encoderFile.
    std::string encoder;
    std::string decoder;
    std::optional<std::string> joint;
    std::string vocabulary;
    bool hasEncoderVariants = false;
    // Used only when hasEncoderVariants is set; when absent, the encoder choice is ignored
    // everywhere.
    std::optional<std::string> fp32Encoder;
    std::string encoderFile;  // the configuration's (8-bit) encoder file
};

bool modelsExist(const std::filesystem::path& folder, const FileSet& files);

// The vocabulary file of the folder; modelNotFound (named "vocab.json") when absent,
// loadingFailed when it is no array or object of strings.
AsrModels::Vocabulary loadVocabulary(const std::filesystem::path& folder, const FileSet& files,
                                     const std::string& displayName, const AppLogger& logger);

}  // namespace parakeet_language_models

// A Parakeet transducer model described by the library user's configuration type: download,
// cache check and loading of its compiled models and vocabulary.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
    using ModelPtr = std::shared_ptr<coreml::MLModel>;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    ModelPtr preprocessor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;  // null for a model without a joint
    coreml::MLModelConfiguration configuration;
    AsrModels::Vocabulary vocabulary;
    // Taken from the configuration; load leaves it unchanged.
    int blankId = Config::blankId;

    static coreml::MLModelConfiguration defaultConfiguration() {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        return configuration;
    }

    static std::filesystem::path defaultCacheDirectory() {
        return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Config::repo));
    }

    // Always builds the int8 set. The choice does not matter here, because the folder check tests
    // encoderFile and fp32Encoder directly rather than the chosen encoder.
    static bool modelsExist(const std::filesystem::path& folder) {
        return parakeet_language_models::modelsExist(folder, files(true));
    }

    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const ProgressHandler& progressHandler = {}) {
        const AppLogger logger = makeLogger();
        const std::filesystem::path target = folder.value_or(defaultCacheDirectory());
        logger.info("Preparing " + std::string(Config::displayName) + " models at: " + target.string());
        // force skips the presence check and removes the repository's cache folder beside target
        // (its parent joined with the repository's folder name), so the hub loader fetches anew.
        if (force) {
            AsrModels::removeCacheFolder(target, Config::repo);
        } else if (modelsExist(target)) {
            logger.info(std::string(Config::displayName) + " models already present at: " + target.string());
            return target;
        }
        const auto set = files(useInt8Encoder);
        std::vector<std::string> names = {set.preprocessor, set.decoder, set.encoder};
        // The other encoder is added only when asked and the configuration has both. With
        // useInt8Encoder true, the set's encoder is the 8-bit file, so the fp32 file is added.
        // With it false, the encoder is the fp32 file, so encoderFile is added.
        if (set.hasEncoderVariants && downloadBothEncoders && set.fp32Encoder) {
            names.push_back(useInt8Encoder ? *set.fp32Encoder : set.encoderFile);
        }
        if (set.joint) names.push_back(*set.joint);
        // The hub loader fetches missing files and loads each model, but the models are dropped
        // here, so the fixed compute units only affect that load check. target's parent is passed
        // as the models root.
        AsrModels::loadThroughHub(Config::repo, names, target.parent_path(), coreml::MLComputeUnits::cpuAndNeuralEngine,
                                  std::nullopt, progressHandler);
        logger.info("Successfully downloaded " + std::string(Config::displayName) + " models");
        return target;
    }

    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder = true,
                                       const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                       const ProgressHandler& progressHandler = {}) {
        const AppLogger logger = makeLogger();
        const std::string name = Config::displayName;
        logger.info("Loading " + name + " models from: " + folder.string());
        ParakeetLanguageModels bundle;
        bundle.configuration = configuration.value_or(defaultConfiguration());
        const auto set = files(useInt8Encoder);
        // Unlike download, load never adds the second encoder, so only the chosen one is fetched
        // or loaded.
        std::vector<std::string> names = {set.preprocessor, set.encoder, set.decoder};
        if (set.joint) names.push_back(*set.joint);
        // Only the configuration's compute units reach the models; the rest of it is stored on the
        // bundle, not applied by the loader.
        auto models = AsrModels::loadThroughHub(Config::repo, names, folder.parent_path(),
                                                 bundle.configuration.computeUnits, std::nullopt, progressHandler);
        // operator[] yields null for a name the loader did not return, and the check below turns
        // that into loadingFailed.
        bundle.preprocessor = models[set.preprocessor];
        bundle.encoder = models[set.encoder];
        bundle.decoder = models[set.decoder];
        if (!bundle.preprocessor || !bundle.encoder || !bundle.decoder) {
            throw AsrModelsError::loadingFailed("Failed to load " + name +
                                                " models (preprocessor, encoder, or decoder missing)");
        }
        // A joint is required only when the configuration names one; otherwise joint stays null.
        if (set.joint) {
            bundle.joint = models[*set.joint];
            if (!bundle.joint) throw AsrModelsError::loadingFailed("Failed to load " + name + " joint model");
        }
        const std::string label = Config::hasEncoderVariants ? (useInt8Encoder ? "int8" : "fp32") : "default";
        logger.info("Loaded preprocessor, encoder (" + label + "), decoder" + (bundle.joint ? ", and joint" : ""));
        // The vocabulary is read only after every model has loaded, so a missing or malformed
        // vocab file fails the call after that work is done.
        bundle.vocabulary = parakeet_language_models::loadVocabulary(folder, set, name, logger);
        logger.info("Successfully loaded " + name + " models with " + std::to_string(bundle.vocabulary.size()) +
                    " tokens");
        return bundle;
    }

    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& folder = std::nullopt, bool useInt8Encoder = true,
        const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
        const ProgressHandler& progressHandler = {}) {
        // Never forces a refetch and never fetches the second encoder. load then runs on the
        // folder download returned, which is the default cache folder when none was given.
        const auto target = download(folder, useInt8Encoder, false, false, progressHandler);
        return load(target, useInt8Encoder, configuration, progressHandler);
    }

private:
    static AppLogger makeLogger() { return AppLogger(std::string(Config::logCategory)); }

    // Example: with hasEncoderVariants true, useInt8Encoder false and fp32EncoderFile set, encoder
    // becomes the fp32 file. If fp32EncoderFile is empty or variants are off, the flag is ignored
    // and encoderFile is used.
    static parakeet_language_models::FileSet files(bool useInt8Encoder) {
        parakeet_language_models::FileSet set;
        set.preprocessor = Config::preprocessorFile;
        set.encoderFile = Config::encoderFile;
        set.fp32Encoder = Config::fp32EncoderFile;
        set.hasEncoderVariants = Config::hasEncoderVariants;
        set.encoder = set.encoderFile;
        if (set.hasEncoderVariants && !useInt8Encoder && set.fp32Encoder) set.encoder = *set.fp32Encoder;
        set.decoder = Config::decoderFile;
        set.joint = Config::jointFile;
        set.vocabulary = Config::vocabularyFile;
        return set;
    }
};

}  // namespace vocalith
