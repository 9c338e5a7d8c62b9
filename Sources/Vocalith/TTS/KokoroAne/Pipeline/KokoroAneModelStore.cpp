/*
 * Loads and holds the models, vocabulary and voice packs of one Kokoro variant. load() hands
 * TtsAssetRepair a download step, which finds the folder and checks every stage bundle exists, and
 * a loading step, loadFrom, which names each file through `reading` before opening it. Results sit
 * in KeyedOnce caches: one entry for the whole load, one per voice name, one for the Mandarin
 * front end. cleanup clears all three caches, while the Mandarin user lexicon and its change
 * counts, guarded by mutex_, stay.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <chrono>
#include <cstdio>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

std::string formatted(const char* format, double value) {
    char text[32];
    // Text longer than the 32-byte buffer is truncated.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

void KokoroAneModelStore::loadIfNeeded() {
    // Runs load() once; later calls find the cached result.
    loaded_.get({}, [&] { return load(); });
    // Runs on every call, so loadIfNeeded also fails when the default voice pack cannot load;
    // after the first success the pack comes from voicePacks_.
    voicePack(std::string(KokoroAneVariants::defaultVoice(variant_)));
}

std::shared_ptr<const KokoroAneModelStore::Loaded> KokoroAneModelStore::load() const {
    const Repo repo = KokoroAneVariants::repo(variant_);
    fs::path folder;
    // A stage or vocabulary that does not load is deleted and fetched once more.
    return TtsAssetRepair::load(
        KokoroAneResourceDownloader::modelsRoot(directory_), repo.folderName(),
        [&] {
            // `folder` is captured by reference and set here, before the loading step runs and
            // reads it.
            folder = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
            // A stage that is not there even now (a link to a drive that is gone) is refused as
            // it stands: no repair of ours could bring it back.
            for (const KokoroAneStage stage : KokoroAneStages::allCases) {
                const std::string bundle(KokoroAneStages::bundleName(stage));
                if (!fs::exists(folder / bundle)) throw KokoroAneError::modelNotLoaded(bundle);
            }
        },
        [&](const TtsAssetRepair::Reading& reading) { return loadFrom(folder, reading); });
}

std::shared_ptr<const KokoroAneModelStore::Loaded> KokoroAneModelStore::loadFrom(const fs::path& repo,
                                                                                 const TtsAssetRepair::Reading& reading) const {
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    auto made = std::make_shared<Loaded>();
    for (const KokoroAneStage stage : KokoroAneStages::allCases) {
        const std::string bundle(KokoroAneStages::bundleName(stage));
        // Each path is handed to `reading` before it is opened.
        reading(repo / bundle);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.forStage(stage);
        // Set for every stage, whichever unit it is assigned.
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        made->models[stage] = coreml::MLModel::load(repo / bundle, configuration);
        logger_.info("  loaded " + bundle + " in " + formatted("%.0f", secondsSince(stageStart) * 1000) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", secondsSince(start)) + "s");
    reading(repo / "vocab.json");
    made->vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repo / "vocab.json"));
    // The count is the number of vocabulary entries, logged for inspection.
    logger_.info("Loaded vocab (" + std::to_string(made->vocab->map().size()) + " entries)");
    made->repoDirectory = repo;
    return made;
}

std::shared_ptr<const KokoroAneModelStore::Loaded> KokoroAneModelStore::loaded() const {
    const auto found = loaded_.find({});
    // find does not start a load, so this is null before a load and after cleanup.
    return found ? *found : nullptr;
}

std::shared_ptr<coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    const auto current = loaded();
    if (current) {
        // A stage missing from the map throws the same error as an unloaded store.
        if (const auto found = current->models.find(stage); found != current->models.end()) return found->second;
    }
    throw KokoroAneError::modelNotLoaded(std::string(KokoroAneStages::bundleName(stage)));
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    const auto current = loaded();
    if (!current) throw KokoroAneError::modelNotLoaded("vocab.json");
    return current->vocab;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    const auto current = loaded();
    if (!current) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    // The pack is read from the repository folder of the load captured above, once per name.
    return voicePacks_.get(name, [&] {
        auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneResourceDownloader::loadVoicePack(name, current->repoDirectory, variant_));
        logger_.info("Loaded voice pack '" + name + "'");
        return pack;
    });
}

bool KokoroAneModelStore::isLoaded() const { return loaded() != nullptr; }

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    mandarinCustomLexicon_ = std::move(lexicon);
    ++mandarinLexiconVersion_;
    // When no front end is assembled yet, only the lexicon and its count change here.
    if (const auto frontEnd = mandarinG2P_.find({})) {
        (*frontEnd)->setCustomLexicon(mandarinCustomLexicon_);
        // Recording the count marks the assembled front end as holding the latest lexicon.
        frontEndLexiconVersion_ = mandarinLexiconVersion_;
    }
}

void KokoroAneModelStore::cleanup() {
    // The loaded models go first, then the voice packs and the Mandarin front end, which came from
    // them.
    loaded_.clear();
    voicePacks_.clear();
    mandarinG2P_.clear();
}

}  // namespace vocalith
