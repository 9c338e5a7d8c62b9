#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <chrono>
#include <cstdio>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

std::string formatted(const char* format, double value) {
    char text[32];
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
    const std::lock_guard lock(mutex_);
    if (!models_.empty()) return;
    const fs::path repo = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> loaded;
    for (const KokoroAneStage stage : KokoroAneStages::allCases) {
        const std::string bundle(KokoroAneStages::bundleName(stage));
        if (!fs::exists(repo / bundle)) throw KokoroAneError::modelNotLoaded(bundle);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.forStage(stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        loaded[stage] = coreml::MLModel::load(repo / bundle, configuration);
        logger_.info("  loaded " + bundle + " in " + formatted("%.0f", secondsSince(stageStart) * 1000) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", secondsSince(start)) + "s");
    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repo / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");
    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    repoDirectory_ = repo;
    voicePackLocked(std::string(KokoroAneVariants::defaultVoice(variant_)));
}

std::shared_ptr<coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    const std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(KokoroAneStages::bundleName(stage)));
    return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    const std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return voicePackLocked(name);
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePackLocked(const std::string& name) {
    if (const auto cached = voicePacks_.find(name); cached != voicePacks_.end()) return cached->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(name, *repoDirectory_, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    voicePacks_[name] = pack;
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return models_.size() == KokoroAneStages::allCases.size() && vocab_ != nullptr;
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
    mandarinCustomLexicon_ = std::move(lexicon);
}

void KokoroAneModelStore::cleanup() {
    const std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

}  // namespace vocalith
