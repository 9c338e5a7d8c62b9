/*
 * Loads one PocketTTS language pack's CoreML models, the key maps found in them and the constants,
 * then hands them out to callers. loadIfNeeded lets one loader run at a time on loadMutex_. It has
 * the downloader ensure the pack, then loadFrom records the root and loads either the state
 * pipeline or the separate models, and the constants after them. Each step goes through
 * loadMissing, which checks a field under mutex_, builds the value with the lock released and
 * stores it under mutex_, so a retry fills only the fields still empty. Accessors hold mutex_
 * briefly and throw modelNotFound for an empty field; voices and the Mimi encoder live in
 * KeyedOnce fields outside that lock.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"

#include "Vocalith/SynthesisModelNames.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <chrono>
#include <cstdio>

namespace vocalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
using coreml::MLComputeUnits;
using Kind = PocketTtsLayerKeys::ModelKind;

namespace {

// Elapsed time since `start` with two decimals; a load that took 1.234 s gives "1.23".
std::string seconds(std::chrono::steady_clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return text;
}

// Returns a reference into the field itself, so callers copy it out while they still hold mutex_.
template <typename T>
const T& required(const std::optional<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return *value;
}

// Returns a shared copy, which keeps the model alive after mutex_ is released.
std::shared_ptr<coreml::MLModel> required(const std::shared_ptr<coreml::MLModel>& model, const char* message) {
    if (!model) throw PocketTTSError::modelNotFound(message);
    return model;
}

// mimiEncoder() uses this message both when the cache has no entry and when the entry is null.
constexpr const char* encoderMissing = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory, PocketTtsPrecision precision,
                                         PocketTtsModelPlacement placement)
    : language_(language), directory_(std::move(directory)), precision_(precision), placement_(placement) {}

// The caller must hold mutex_. The aneState placement counts only the state models. Other
// placements need all three step models and both layer key maps. The Mimi decoder, its keys and
// the constants are needed in every placement; condPrefillModel_ is not checked because it only
// aliases condStepModel_.
bool PocketTtsModelStore::isLoadedLocked() const {
    const bool models = placement_ == PocketTtsModelPlacement::aneState
                            ? stateModelsStore_.has_value()
                            : condStepModel_ && flowlmStepModel_ && flowDecoderModel_ && condLayerKeys_ && flowlmLayerKeys_;
    return models && mimiDecoderModel_ && mimiDecoderKeysCache_ && constantsBundle_;
}

bool PocketTtsModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoadedLocked();
}

// `reading` learns the path before the load starts, so a load that throws is blamed on this
// bundle. `function` picks one function of a multifunction bundle, which is how loadStatePipeline
// opens one file twice.
std::shared_ptr<coreml::MLModel> PocketTtsModelStore::loadModel(const fs::path& root, const std::string& file, MLComputeUnits units,
                                                                const TtsAssetRepair::Reading& reading,
                                                                const std::optional<std::string>& function) const {
    reading(root / file);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = function;
    return coreml::MLModel::load(root / file, configuration);
}

// If the first check finds the field filled, an earlier run already loaded it and the load is
// skipped. If `load` throws, the field stays empty and the next loadIfNeeded tries it again. Only
// the loader, serialized by loadMutex_, calls this, so nothing else can fill the field between the
// check and the store.
template <typename T, typename Load>
void PocketTtsModelStore::loadMissing(T& slot, Load load) {
    {
        const std::lock_guard lock(mutex_);
        if (slot) return;
    }
    auto value = load();
    const std::lock_guard lock(mutex_);
    slot = std::move(value);
}

template <typename Keys, typename Discover>
void PocketTtsModelStore::discoverMissing(std::optional<Keys>& keys, std::initializer_list<std::shared_ptr<coreml::MLModel>*> slots,
                                          const fs::path& bundle, const TtsAssetRepair::Reading& reading, Discover discover) {
    // `reading` is called before `discover`, so a discovery failure is blamed on the model's
    // bundle.
    loadMissing(keys, [&] {
        reading(bundle);
        try {
            return discover();
        } catch (...) {
            // The exception is rethrown after the clearing, so the repair still sees the failure
            // and refetches.
            const std::lock_guard lock(mutex_);
            for (std::shared_ptr<coreml::MLModel>* slot : slots) slot->reset();
            throw;
        }
    });
}

void PocketTtsModelStore::loadIfNeeded() {
    // Loaders take turns; the download and the loads run outside mutex_, so readers never wait.
    const std::lock_guard loading(loadMutex_);
    // This is checked only after loadMutex_ is held, so a caller that waited behind a finished
    // load returns here at once.
    if (isLoaded()) return;
    // The ensure step fills `root` and the load step reads it, so the ensure step must run first.
    fs::path root;
    // A bundle or constant that does not load is deleted and fetched once more.
    TtsAssetRepair::load(
        PocketTtsResourceDownloader::repositoryFolder(directory_), PocketTtsLanguages::repoSubdirectory(language_),
        [&] { root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_); },
        [&](const TtsAssetRepair::Reading& reading) { loadFrom(root, reading); });
}

void PocketTtsModelStore::loadFrom(const fs::path& root, const TtsAssetRepair::Reading& reading) {
    {
        const std::lock_guard lock(mutex_);
        // The root is stored before any model loads, so voiceData() and repoDir() work even when a
        // later step throws.
        languageRootDirectory_ = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(PocketTtsLanguages::rawValue(language_)) +
                 ", precision=" + std::string(caseName(precision_)) + ")...");
    if (placement_ == PocketTtsModelPlacement::aneState) loadStatePipeline(root, reading);
    else loadSeparateModels(root, reading);
    // The constants load last, after the models of either placement.
    loadMissing(constantsBundle_, [&] {
        PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(root, reading);
        logger_.info("PocketTTS constants loaded");
        return bundle;
    });
}

// Only the loader, one at a time, writes the fields: it reads them here without mutex_.
void PocketTtsModelStore::loadSeparateModels(const fs::path& root, const TtsAssetRepair::Reading& reading) {
    const auto start = std::chrono::steady_clock::now();
    // Only the ane placement changes file names and compute units here; any other non-state
    // placement uses the default files and MLComputeUnits::all.
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    // Later code looks up bundle paths by position (0, 1 and 3), so this order must not change.
    const struct {
        std::shared_ptr<coreml::MLModel>* slot;
        std::string file;
        MLComputeUnits units;
    } slots[] = {
        {&condStepModel_, std::string(ane ? Names::condPrefillAneFile : Names::condPrefillFile), MLComputeUnits::all},
        {&flowlmStepModel_, ane ? std::string(Names::flowlmStepAneFile) : Names::flowlmStepFileFor(precision_),
         ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all},
        {&flowDecoderModel_, std::string(Names::flowDecoderFusedFile), MLComputeUnits::all},
        {&mimiDecoderModel_, std::string(Names::mimiDecoderFile), MLComputeUnits::cpuOnly},
    };
    for (const auto& slot : slots) {
        // A model already in its field from an earlier partial load is kept and not read again.
        loadMissing(*slot.slot, [&] {
            auto model = loadModel(root, slot.file, slot.units, reading);
            logger_.info("Loaded " + slot.file + " (computeUnits=" + std::to_string(static_cast<int>(slot.units)) + ")");
            return model;
        });
    }
    {
        const std::lock_guard lock(mutex_);
        // The prefill model is the same object as the cond step model, so a failed cond key
        // discovery below clears both.
        condPrefillModel_ = condStepModel_;
    }
    const int layers = PocketTtsLanguages::transformerLayers(language_);
    discoverMissing(condLayerKeys_, {&condStepModel_, &condPrefillModel_}, root / slots[0].file, reading, [&] {
        // The ane files get keys built from the layer count alone; other files are searched for
        // their layer names.
        return ane ? PocketTtsLayerKeys::aneKeys(layers, Kind::cond)
                   : PocketTtsLayerKeys::discover(*condStepModel_, Kind::cond, layers, std::string(Names::condPrefill));
    });
    discoverMissing(flowlmLayerKeys_, {&flowlmStepModel_}, root / slots[1].file, reading, [&] {
        return ane ? PocketTtsLayerKeys::aneKeys(layers, Kind::flowlm)
                   : PocketTtsLayerKeys::discover(*flowlmStepModel_, Kind::flowlm, layers, std::string(Names::flowlmStep));
    });
    {
        const std::lock_guard lock(mutex_);
        // This copy runs only after both discoveries succeeded; a throw above leaves
        // condPrefillLayerKeys_ unchanged.
        condPrefillLayerKeys_ = condLayerKeys_;
    }
    discoverMissing(mimiDecoderKeysCache_, {&mimiDecoderModel_}, root / slots[3].file, reading,
                    [&] { return PocketTtsMimiKeys::discover(*mimiDecoderModel_); });
    logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
}

void PocketTtsModelStore::loadStatePipeline(const fs::path& root, const TtsAssetRepair::Reading& reading) {
    const auto start = std::chrono::steady_clock::now();
    // One bundle is opened twice, once per function (prefill and generate), both on CPU and Neural
    // Engine. The value is wrapped in an optional to match the field's type.
    loadMissing(stateModelsStore_, [&] {
        const std::string file(Names::pocketStateFile);
        PocketTtsStateModels models{
            loadModel(root, file, MLComputeUnits::cpuAndNeuralEngine, reading, std::string(Names::StateFunction::prefill)),
            loadModel(root, file, MLComputeUnits::cpuAndNeuralEngine, reading, std::string(Names::StateFunction::generate))};
        logger_.info("Loaded " + file + " (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
        return std::optional<PocketTtsStateModels>(std::move(models));
    });
    // The Mimi decoder runs on the CPU only, the same as in the separate-model path.
    loadMissing(mimiDecoderModel_, [&] {
        auto model = loadModel(root, std::string(Names::mimiDecoderFile), MLComputeUnits::cpuOnly, reading);
        logger_.info("Loaded " + std::string(Names::mimiDecoderFile) + " (computeUnits=cpuOnly)");
        return model;
    });
    discoverMissing(mimiDecoderKeysCache_, {&mimiDecoderModel_}, root / Names::mimiDecoderFile, reading,
                    [&] { return PocketTtsMimiKeys::discover(*mimiDecoderModel_); });
    logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    // A voice already cached returns without touching mutex_ or the root, so it does not wait for
    // a running load.
    if (const auto cached = voiceCache_.find(voice)) return *cached;
    const auto root = languageRootDirectory();
    // A voice cannot be fetched before loadIfNeeded has set the language root.
    if (!root) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    // On a cache miss, ensureVoice downloads the file if needed and parses it; that call repairs
    // the file itself.
    return voiceCache_.get(voice, [&] { return PocketTtsResourceDownloader::ensureVoice(voice, language_, *root); });
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    // The empty key makes this a single cached entry. The encoder lives in the shared repository
    // folder, not the language pack, so it is ensured on its own path.
    mimiEncoderModel_.get({}, [&] {
        fs::path bundle;
        // An encoder that does not load is deleted and fetched once more.
        return TtsAssetRepair::load(
            PocketTtsResourceDownloader::repositoryFolder(directory_), std::string(Names::mimiEncoderFile),
            [&] { bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_); },
            [&](const TtsAssetRepair::Reading& reading) {
                logger_.info("Loading Mimi encoder for voice cloning...");
                const auto start = std::chrono::steady_clock::now();
                // ensureMimiEncoder returns the bundle's full path; it is split so that loadModel
                // joins it back and `reading` sees the same path.
                auto model = loadModel(bundle.parent_path(), bundle.filename().string(), MLComputeUnits::cpuAndGPU, reading);
                logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
                return model;
            });
    });
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    // The state models are copied while mutex_ is held; only the aneState placement ever fills
    // them.
    return required(stateModelsStore_, "PocketTTS state models not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return required(condStepModel_, "PocketTTS cond_step model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return required(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}

bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    // This is true only after the separate-model path ran; the state pipeline never sets
    // condPrefillModel_.
    return condPrefillModel_ != nullptr;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    // Unlike its siblings, this returns an empty optional instead of throwing when the keys are
    // missing.
    return condPrefillLayerKeys_;
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return required(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return required(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return required(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

PocketTtsConstantsBundle PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return required(constantsBundle_, "PocketTTS constants not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return required(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return required(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return required(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return required(languageRootDirectory_, "PocketTTS repository not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiEncoder() const {
    const auto model = mimiEncoderModel_.find({});
    // An entry that is absent and an entry holding null both end in the same modelNotFound.
    return required(model.value_or(nullptr), encoderMissing);
}

std::optional<fs::path> PocketTtsModelStore::languageRootDirectory() const {
    std::lock_guard lock(mutex_);
    return languageRootDirectory_;
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    const auto root = languageRootDirectory();
    // Before loadIfNeeded records a root, this answers false without checking the disk.
    if (!root) return false;
    std::error_code ec;
    // Only checks the disk; a filesystem error counts as absent, and nothing is loaded.
    return fs::exists(root->parent_path().parent_path() / Names::mimiEncoderFile, ec);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& url) const {
    // Throws until loadMimiEncoderIfNeeded() has succeeded. The local shared_ptr keeps the encoder
    // alive while cloning runs.
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(url, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    return PocketTtsVoiceCloner::cloneVoice(samples, *mimiEncoder());
}

}  // namespace vocalith
