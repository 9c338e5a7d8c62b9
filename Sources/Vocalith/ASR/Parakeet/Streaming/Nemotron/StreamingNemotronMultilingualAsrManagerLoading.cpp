// Model set-up of the multilingual recognizer: its own load of a variant folder, the shared sets
// several recognizers attach to, and the per-recognizer output arrays and input buffers.

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/ModelSubfolderCache.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/PathPresence.hpp"

#include "Platform/CoreML/ModelPackage.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLModelConfiguration;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ModelPtr = SharedNemotronMultilingualModels::ModelPtr;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

// Bundle and package names of a model: "encoder" gives "encoder.mlmodelc" and "encoder.mlpackage".
std::string compiledName(const std::string& model) { return model + ".mlmodelc"; }
std::string packageName(const std::string& model) { return model + ".mlpackage"; }

// True when either the compiled bundle or the package is in the folder. The optional loaders check
// it first, so an absent optional model gives null instead of an error.
bool hasModel(const fs::path& folder, const std::string& model) {
    return isPresentAt(folder / compiledName(model)) || isPresentAt(folder / packageName(model));
}

// A compiled bundle to load; a temporary one is removed once loaded.
struct LocatedBundle {
    fs::path path;
    // Set only for a bundle compiled into the temporary folder. loadOwnModel deletes such a bundle
    // once the model is loaded.
    bool temporary = false;
};

// The model's compiled bundle in the folder. A package is compiled once into a staging folder
// beside it and renamed into place, so later loads find the bundle and an interrupted compile
// leaves nothing under the bundle's name; where the folder cannot take it, the bundle is compiled
// to the temporary folder for this load alone.
LocatedBundle locateModelBundle(const fs::path& folder, const std::string& model, const AppLogger& logger) {
    const fs::path compiled = folder / compiledName(model);
    // A bundle already in place wins over the package, so the compile below runs only while
    // nothing sits under the bundle's name.
    if (isPresentAt(compiled)) return {compiled};
    const fs::path package = folder / packageName(model);
    // Having neither form is an error for every caller, because the optional loaders call hasModel
    // before reaching this.
    if (!isPresentAt(package)) {
        throw ASRError::processingFailed("Could not find " + compiledName(model) + " or " + packageName(model) + " in " +
                                         folder.string());
    }
    logger.info("Compiling " + packageName(model) + " to .mlmodelc (first run only)...");
    // Opening the package sits outside the try. A package that cannot be opened therefore fails
    // the load instead of falling back to the temporary compile.
    const coreml::ModelPackage opened = coreml::ModelPackage::open(package);
    try {
        // compile writes into a staging folder inside `folder` and returns its path; the rename
        // then gives it the bundle's name.
        const fs::path staged = opened.compile(folder);
        std::error_code error;
        // The error_code overload reports a failed rename here instead of throwing, so a bundle
        // another load put in place can be accepted.
        fs::rename(staged, compiled, error);
        if (error) {
            // Another load put its bundle there first: that one is as good.
            fs::remove_all(staged);
            // Thrown only when the bundle is still absent. The catch below turns this, like any
            // compile or rename failure, into the temporary compile.
            if (!isPresentAt(compiled)) throw fs::filesystem_error("cannot move the compiled bundle", staged, compiled, error);
        }
        return {compiled};
    } catch (const std::exception& failure) {
        logger.warning(std::string("Could not cache compiled model next to .mlpackage (") + failure.what() +
                       "); using temp path.");
    }
    // Reached after any failure to cache the bundle. A failure of this compile propagates to the
    // caller.
    return {coreml::MLModel::compileModel(package), true};
}

// Loads one model of a recognizer's own set with the configuration the caller chose. It throws
// when neither the bundle nor the package is in the folder.
ModelPtr loadOwnModel(const fs::path& folder, const std::string& model, const MLModelConfiguration& configuration,
                      const AppLogger& logger) {
    const LocatedBundle bundle = locateModelBundle(folder, model, logger);
    // Deletes a temporary bundle on leaving, whether load returns or throws. The destructor runs
    // after the returned model is made, so the bundle goes only once the model is loaded.
    struct Removal {
        const LocatedBundle& bundle;
        ~Removal() {
            std::error_code ignored;
            if (bundle.temporary) fs::remove_all(bundle.path, ignored);
        }
    } removal{bundle};
    return coreml::MLModel::load(bundle.path, configuration);
}

// A shared set's model: its compiled bundle, else its package compiled for this load alone (the
// compiled result is not kept), else none.
ModelPtr loadShared(const fs::path& folder, const std::string& model, const MLModelConfiguration& configuration,
                    const AppLogger* logger) {
    const fs::path compiled = folder / compiledName(model);
    if (isPresentAt(compiled)) {
        ModelPtr loaded = coreml::MLModel::load(compiled, configuration);
        if (logger) logger->info("Loaded shared " + compiledName(model));
        return loaded;
    }
    const fs::path package = folder / packageName(model);
    // Absence is not an error here. requiredShared and the decode-route checks of preloadShared
    // decide what a missing model means.
    if (!isPresentAt(package)) return nullptr;
    ModelPtr loaded = coreml::MLModel::compileAndLoad(package, configuration);
    if (logger) logger->info("Compiled + loaded shared " + packageName(model));
    return loaded;
}

// For the preprocessor and encoder, which every set needs. It loads without logging and throws,
// naming both file forms, when neither is present.
ModelPtr requiredShared(const fs::path& folder, const std::string& model, const MLModelConfiguration& configuration) {
    ModelPtr loaded = loadShared(folder, model, configuration, nullptr);
    if (!loaded) {
        throw ASRError::processingFailed("Neither " + compiledName(model) + " nor " + packageName(model) + " found in " +
                                         folder.string());
    }
    return loaded;
}

// True when any one of the three fused decode models is loaded. preloadShared accepts a set with
// one of these, or with both the bare decoder and joint.
bool hasFusedModel(const SharedNemotronMultilingualModels& m) {
    return m.decoderJoint || m.decoderJointArgmax || m.decoderJointNoEncProj;
}

// Casting each char to unsigned char keeps std::toupper defined for bytes above 127; e.g.
// "cpu_and_ne" becomes "CPU_AND_NE".
std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Takes an already upper-cased name. "CPU" and "CPU_ONLY" both give cpuOnly; any other spelling
// gives none, which computeUnitOverride logs and ignores.
std::optional<coreml::MLComputeUnits> computeUnitsNamed(const std::string& upper) {
    using coreml::MLComputeUnits;
    if (upper == "CPU" || upper == "CPU_ONLY") return MLComputeUnits::cpuOnly;
    if (upper == "CPU_AND_NE") return MLComputeUnits::cpuAndNeuralEngine;
    if (upper == "CPU_AND_GPU") return MLComputeUnits::cpuAndGPU;
    if (upper == "ALL") return MLComputeUnits::all;
    return std::nullopt;
}

// Which decode route the loaded models leave: speculative windows when the batched joint is there
// and the switch does not turn them off, else the per-frame loop.
void reportSpeculativePath(const SharedNemotronMultilingualModels& models, const AppLogger& logger) {
    // Read from the batched joint model. When it declares no window, the enabled message falls
    // back to defaultWindow.
    const std::optional<int64_t> declared = NemotronChunkDecoder::declaredWindow(models.jointNoEncProjBatched);
    if (declared) {
        logger.info("Smart-spec K = " + std::to_string(*declared) + " (from joint_noencproj_batched encoder_proj input shape)");
    }
    const char* value = std::getenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
    // Three outcomes, checked in this order: turned off by the switch, batched joint absent, or
    // enabled.
    if (Manager::speculativeSwitchedOff()) {
        logger.info(std::string("Smart-spec: explicitly disabled via VOCALITH_ENABLE_SMART_SPECULATIVE=") + value);
    } else if (!models.jointNoEncProjBatched) {
        const std::string message = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // A missing batched joint is a warning only when the variable is set but does not turn the
        // path off; with the variable unset it is plain information.
        value != nullptr ? logger.warning(message) : logger.info(message);
    } else {
        logger.info("Smart-spec: enabled (default-on; assets present; K=" +
                    std::to_string(declared.value_or(NemotronChunkDecoder::defaultWindow)) + ")");
    }
}

// A published variant: "<group>/<chunk>ms" of the multilingual repository, complete once its
// metadata, vocabulary, preprocessor and encoder are in place (files arrive by rename, so a present
// one is whole); packages are never fetched, compiled bundles are.
ModelSubfolderCache::Subfolder variantSubfolder(const std::string& languageCode, int64_t chunkMs) {
    // E.g. 560 ms gives "<language directory>/560ms". All four listed files must be present for
    // the variant to count as complete, and the predicate picks out every path containing
    // ".mlpackage".
    return {Manager::languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms",
            {"metadata.json", "tokenizer.json", compiledName("preprocessor"), compiledName("encoder")},
            [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; }};
}

// The preprocessor's reusable inputs for one chunk, or none where they cannot be made.
NemotronTensors::AudioInput makeAudioInput(const NemotronMultilingualStreamingConfig& config) {
    // One float32 array of shape [1, chunkSamples] for the samples, plus an int32 scalar holding
    // the same count; e.g. 8960 samples give a 1×8960 array and the scalar 8960.
    try {
        NemotronTensors::AudioInput input{MLMultiArray::make({1, config.chunkSamples()}, MLMultiArrayDataType::float32),
                                          NemotronTensors::int32Scalar(config.chunkSamples())};
        return input;
    } catch (const std::exception&) {
        // Any allocation failure yields an input whose audio is null, and loadModelsFrom then
        // keeps the input it already had.
        return {};
    }
}

}  // namespace

// Reads the environment variable `name`. Unset returns `base` unchanged; an unknown value is
// logged and `base` returned. A known value, in any letter case, returns a default configuration
// carrying only those compute units, not base's other settings.
MLModelConfiguration Manager::computeUnitOverride(const std::string& name, const MLModelConfiguration& base,
                                                  const AppLogger& logger) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return base;
    const std::string upper = upperCased(value);
    const std::optional<coreml::MLComputeUnits> units = computeUnitsNamed(upper);
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
        return base;
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    // The log shows the enum's integer value, not its name.
    logger.info(name + "=" + upper + " \xE2\x86\x92 MLComputeUnits." + std::to_string(static_cast<int>(*units)));
    return configuration;
}

// Preallocates arrays for a model's fixed-shape multi-array outputs, so predictions write into
// arrays this recognizer owns. Returns none for a null model or when no output qualifies, leaving
// every prediction to allocate.
std::optional<coreml::MLPredictionOptions> Manager::makePredictionOptions(const ModelPtr& model) {
    // Fed back as the next step's state: a shared array would be overwritten while still an input.
    static const std::set<std::string> loopbackOutputNames = {"h_out",          "c_out",         "cache_channel_out",
                                                              "cache_time_out", "cache_len_out", "mel_cache_out"};
    if (!model) return std::nullopt;
    coreml::MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames.contains(name) || description.type != coreml::MLFeatureType::multiArray) continue;
        // A flexible output's shape is known only once it is computed.
        const auto& shape = description.multiArrayShape;
        // Flexible means a non-fixed shape constraint or any dimension below 1. E.g. [1, 0, 640]
        // and [1, -1] are skipped, while [1, 640, 1] gets an array.
        const bool flexible = description.shapeConstraint.type != coreml::MLMultiArrayShapeConstraint::Type::fixed ||
                              std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; });
        if (shape.empty() || flexible) continue;
        try {
            options.outputBackings[name] = MLMultiArray::make(shape, description.dataType);
        } catch (const std::exception&) {
            // Without its array the output is simply made fresh by every prediction.
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Builds a recognizer's own set from one folder. Metadata, preprocessor and encoder are required
// and the decode models optional; each model may take its own compute units from an environment
// variable.
std::shared_ptr<const SharedNemotronMultilingualModels> Manager::loadFolder(const fs::path& folder,
                                                                           const MLModelConfiguration& base) const {
    logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    if (!isPresentAt(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    }
    auto set = std::make_shared<SharedNemotronMultilingualModels>();
    set->mlConfiguration = base;
    set->config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    // Validated before any model loads, so a bad metadata file costs no model load.
    set->config.validate();
    const NemotronMultilingualStreamingConfig& c = set->config;
    logger_.info("Loaded multilingual config: " + std::to_string(c.chunkMs) + "ms chunks, vocab=" + std::to_string(c.vocabSize) +
                 ", " + std::to_string(c.numPrompts) + " prompts, default=" + std::to_string(c.defaultPromptId));
    // Loads a required model, throwing when neither form is present. With a variable name, that
    // variable's compute-unit override is applied to `base`.
    const auto load = [&](const std::string& model, const char* variable) {
        return loadOwnModel(folder, model, variable ? computeUnitOverride(variable, base, logger_) : base, logger_);
    };
    // Null when the model is absent from the folder; otherwise it is loaded like a required one,
    // with an optional log line.
    const auto optional = [&](const std::string& model, const char* variable, const char* announcement) -> ModelPtr {
        if (!hasModel(folder, model)) return nullptr;
        ModelPtr loaded = load(model, variable);
        if (announcement) logger_.info(announcement);
        return loaded;
    };
    set->preprocessor = load("preprocessor", "VOCALITH_PREPROCESSOR_CU");
    set->encoder = load("encoder", "VOCALITH_ENCODER_CU");
    // An encoder that declares any state counts as stateful.
    set->encoderIsStateful = !set->encoder->modelDescription().stateDescriptionsByName.empty();
    if (set->encoderIsStateful) logger_.info("Loaded stateful encoder (MLState cache) \xE2\x80\x94 using ANE-resident cache path");
    // decoder and joint are looked for independently of the fused models.
    set->decoder = optional("decoder", "VOCALITH_DECODER_CU", nullptr);
    set->joint = optional("joint", "VOCALITH_JOINT_CU", nullptr);
    // At most one fused model is kept: argmax first, then the no-projection fusion, then plain
    // decoder_joint. With both argmax and decoder_joint present, only argmax is loaded.
    set->decoderJointArgmax = optional("decoder_joint_argmax", "VOCALITH_DECODERJOINT_CU",
                                       "Loaded decoder_joint_argmax \xE2\x80\x94 using triple-fusion inner-loop path");
    if (!set->decoderJointArgmax) {
        set->decoderJointNoEncProj = optional("decoder_joint_noencproj", nullptr,
                                              "Loaded decoder_joint_noencproj \xE2\x80\x94 using B3+B1 inner-loop path");
    }
    if (!set->decoderJointArgmax && !set->decoderJointNoEncProj) {
        set->decoderJoint = optional("decoder_joint", nullptr, "Loaded decoder_joint \xE2\x80\x94 using merged inner-loop path");
    }
    set->jointNoEncProjBatched = optional("joint_noencproj_batched", "VOCALITH_JOINT_BATCHED_CU",
                                          "Loaded joint_noencproj_batched \xE2\x80\x94 smart speculative-blank path available");
    reportSpeculativePath(*set, logger_);
    // Built from the folder's tokenizer.json and the language-tag ids from the metadata.
    set->tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", c.langTagTokenIds);
    return set;
}

void Manager::loadModelsFrom(const fs::path& folder) {
    // The whole set is loaded before the lock is taken, so the slow part does not block the
    // recognizer; the switch to it happens under the lock.
    auto models = loadFolder(folder, mlConfiguration());
    const Lock lock(mutex_);
    attach(std::move(models));
    // Replaced only when the new input could be made; on a failure the earlier audio input stays.
    if (NemotronTensors::AudioInput input = makeAudioInput(config_); input.audio) audioInput_ = std::move(input);
    // Runs with the lock held, after attach has installed the new models and config.
    warmUp();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Attaches a set loaded elsewhere. Unlike loadModelsFrom, it neither builds the audio input nor
// warms up.
void Manager::loadFromShared(std::shared_ptr<const SharedNemotronMultilingualModels> models) {
    const Lock lock(mutex_);
    attach(std::move(models));
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Everything that can fail is made first; the recognizer changes only once all of it exists.
// The output arrays are this recognizer's own, even over a shared set.
void Manager::attach(std::shared_ptr<const SharedNemotronMultilingualModels> models) {
    const NemotronMultilingualStreamingConfig& c = models->config;
    // The decoder and encoder output arrays are built before anything of the recognizer changes,
    // so a failure here leaves it as it was.
    auto decoder = std::make_unique<NemotronChunkDecoder>(
        models->decodeModels(),
        NemotronChunkDecoder::Options{makePredictionOptions(models->decoder), makePredictionOptions(models->joint),
                                      makePredictionOptions(models->decoderJoint), makePredictionOptions(models->decoderJointArgmax),
                                      makePredictionOptions(models->decoderJointNoEncProj),
                                      makePredictionOptions(models->jointNoEncProjBatched)});
    std::optional<coreml::MLPredictionOptions> encoderOptions = makePredictionOptions(models->encoder);
    // Copies to restore if resetStates, which already works on the new models and config, throws.
    const NemotronMultilingualStreamingConfig previous = config_;
    auto previousModels = models_;
    models_ = std::move(models);
    config_ = c;
    try {
        resetStates();
    } catch (...) {
        models_ = std::move(previousModels);
        config_ = previous;
        throw;
    }
    // Only after the reset succeeds is the old decoder retired and replaced; nothing past this
    // point is undone.
    retireDecoder();
    decoder_ = std::move(decoder);
    encoderOptions_ = std::move(encoderOptions);
    mlConfiguration_ = models_->mlConfiguration;
    // Each attach starts again at the metadata's default prompt.
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
}

// Ensures the variant's files are cached, downloading what is missing. Returns the base folder,
// then the repository's folder name, then "<group>/<chunk>ms".
fs::path Manager::downloadVariant(const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& baseFolder,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
    const ModelSubfolderCache::Subfolder variant = variantSubfolder(languageCode, chunkMs);
    // Without a base folder, the models root is used.
    const fs::path base = baseFolder.value_or(Folders::modelsRoot());
    ModelSubfolderCache::load(Repo::nemotronMultilingual, variant, base, progressHandler);
    return base / Repo(Repo::nemotronMultilingual).folderName() / variant.path;
}

// Like downloadVariant, but the set is preloaded from the folder inside the callback the cache
// runs. `models` stays empty unless the cache calls it.
std::shared_ptr<const SharedNemotronMultilingualModels> Manager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& baseFolder,
    const std::optional<MLModelConfiguration>& configuration, const DownloadUtils::ProgressHandler& progressHandler) {
    std::shared_ptr<const SharedNemotronMultilingualModels> models;
    ModelSubfolderCache::load(Repo::nemotronMultilingual, variantSubfolder(languageCode, chunkMs),
                                      baseFolder.value_or(Folders::modelsRoot()), progressHandler,
                                      [&](const fs::path& folder) { models = preloadShared(folder, configuration); });
    return models;
}

// Builds a set that several recognizers can attach to. All its models share one configuration,
// except the batched joint, which may take an override. Before returning, it checks that the set
// offers a usable decode route.
std::shared_ptr<const SharedNemotronMultilingualModels> Manager::preloadShared(const fs::path& folder,
                                                                              const std::optional<MLModelConfiguration>& configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    auto set = std::make_shared<SharedNemotronMultilingualModels>();
    // Without a configuration, the default for CPU and Neural Engine is used.
    set->mlConfiguration = configuration.value_or(
        MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine));
    const MLModelConfiguration& c = set->mlConfiguration;
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    if (!isPresentAt(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    set->config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    set->config.validate();
    logger.info("Loaded multilingual config: " + std::to_string(set->config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set->config.vocabSize) + ", " + std::to_string(set->config.numPrompts) + " prompts");
    set->preprocessor = requiredShared(folder, "preprocessor", c);
    set->encoder = requiredShared(folder, "encoder", c);
    set->encoderIsStateful = !set->encoder->modelDescription().stateDescriptionsByName.empty();
    if (set->encoderIsStateful) logger.info("Encoder has MLState \xE2\x80\x94 per-stream state will be allocated on consumer init");
    // Absent models come back null; which of them had to exist is checked only after all are
    // loaded.
    set->decoder = loadShared(folder, "decoder", c, &logger);
    set->joint = loadShared(folder, "joint", c, &logger);
    set->decoderJointArgmax = loadShared(folder, "decoder_joint_argmax", c, &logger);
    // Same preference as loadFolder: argmax, then the no-projection fusion, then decoder_joint.
    if (!set->decoderJointArgmax) set->decoderJointNoEncProj = loadShared(folder, "decoder_joint_noencproj", c, &logger);
    if (!set->decoderJointArgmax && !set->decoderJointNoEncProj) set->decoderJoint = loadShared(folder, "decoder_joint", c, &logger);
    // Formed before the batched joint is looked for, so its line is written even without one.
    const MLModelConfiguration batched = computeUnitOverride("VOCALITH_JOINT_BATCHED_CU", c, logger);
    set->jointNoEncProjBatched = loadShared(folder, "joint_noencproj_batched", batched, &logger);
    const bool bare = set->decoder && set->joint;
    // A folder with only decoder, and no joint or fused model, fails here; one with
    // decoder_joint_argmax alone passes.
    if (!hasFusedModel(*set) && !bare) {
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    }
    // The batched joint needs both bare models, so batched plus argmax without decoder and joint
    // throws.
    if (set->jointNoEncProjBatched && !bare) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \xE2\x80\x94 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    }
    // Reached with a fused model only and none of decoder, joint or batched joint.
    if (!set->jointNoEncProjBatched && !set->decoder && !set->joint) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
    set->tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", set->config.langTagTokenIds);
    logger.info("Shared models preload complete \xE2\x80\x94 ready for N consumers");
    return set;
}

}  // namespace vocalith
