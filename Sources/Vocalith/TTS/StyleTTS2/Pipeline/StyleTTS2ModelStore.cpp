/*
 * Keeps the loaded Core ML models of the default stages, plus larger-token bundles for two stages,
 * behind one mutex so readers get shared pointers while loading goes on. loadIfNeeded downloads
 * and loads the default stages through the asset-repair helper and records the model folder.
 * bertModel and samplerModel return the default stage for small inputs. For larger inputs they
 * fetch, load and cache the bundle of the fitting bucket from that folder. unload empties the
 * caches but keeps the folder.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2ModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <chrono>
#include <cstdio>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModel;

namespace {

// Every stage other than bert maps to the sampler name. With bucket 128, bert gives its base name
// followed by _t128.mlmodelc.
std::string bucketFile(StyleTTS2Stage stage, int bucket) {
    const std::string_view base = stage == StyleTTS2Stage::bert ? ModelNames::StyleTTS2::bert : ModelNames::StyleTTS2::fusedDiffusionSampler;
    return std::string(base) + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

MLComputeUnits StyleTTS2ModelStore::unitsFor(MLComputeUnits preferred) const {
    // A CPU-only store overrides every stage's own placement.
    return computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : preferred;
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::load(const fs::path& folder, const std::string& file, MLComputeUnits units) const {
    // A filesystem error during the check counts as a missing file.
    std::error_code ignored;
    // Checking first means an absent file reports modelFileNotFound rather than a load failure.
    if (!fs::exists(folder / file, ignored)) throw StyleTTS2Error::modelFileNotFound(file);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
        return MLModel::load(folder / file, configuration);
    } catch (const std::exception& error) {
        // Any load failure is reported as a corrupted model and carries the underlying message.
        throw StyleTTS2Error::corruptedModel(file, Error::plainTextOf(error));
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // The lock is held through download and loading, so concurrent callers wait. If the first
    // caller succeeded, the next one returns at once.
    const std::lock_guard lock(mutex_);
    if (models_.size() == StyleTTS2Stages::allCases.size()) return;
    // repo is filled in by the download callback and read by the loading callback.
    fs::path repo;
    // A stage that does not load is deleted and fetched once more.
    TtsAssetRepair::load(
        StyleTTS2ResourceDownloader::modelsRoot(directory_), Repo(Repo::styletts2).folderName(),
        [&] { repo = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_); },
        [&](const TtsAssetRepair::Reading& reading) { loadStages(repo, reading); });
}

void StyleTTS2ModelStore::loadStages(const fs::path& repo, const TtsAssetRepair::Reading& reading) {
    // The folder is recorded before any stage loads, so bucket lookups and repoDir work even if a
    // later stage fails.
    repoDirectory_ = repo;
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    for (const StyleTTS2Stage stage : StyleTTS2Stages::allCases) {
        // Stages loaded by an earlier, failed attempt are skipped.
        if (models_.contains(stage)) continue;
        const std::string file(StyleTTS2Stages::fileName(stage));
        // The file is named to the repair helper before it is read.
        reading(repo / file);
        models_[stage] = load(repo, file, unitsFor(StyleTTS2Stages::computeUnits(stage)));
        logger_.info("Loaded " + file);
    }
    char elapsed[32];
    // The elapsed time is formatted in seconds with two decimals.
    std::snprintf(elapsed, sizeof elapsed, "%.2f", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info(std::string("StyleTTS2 default models loaded in ") + elapsed + "s");
}

bool StyleTTS2ModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return models_.size() == StyleTTS2Stages::allCases.size();
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::model(StyleTTS2Stage stage) const {
    const std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw StyleTTS2Error::notInitialized();
    return found->second;
}

int StyleTTS2ModelStore::resolveBucket(int64_t count) {
    // This returns the first listed size that holds count, which is the smallest only while the
    // list ascends. With 64, 128 and 256, a count of 100 gives 128.
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= count) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(count);
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::bertModel(int64_t tokenCount) {
    return bucketedModel(tokenCount, StyleTTS2Stage::bert, bucketBertModels_);
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::samplerModel(int64_t tokenCount) {
    return bucketedModel(tokenCount, StyleTTS2Stage::fusedDiffusionSampler, bucketSamplerModels_);
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::bucketedModel(int64_t tokenCount, StyleTTS2Stage stage, BucketMap& buckets) {
    // Counts up to defaultBertTokens use the default stage, for the sampler as well as for BERT.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(stage);
    const int bucket = resolveBucket(tokenCount);
    // bucketMutex_ is taken before mutex_ and held through the download, so only one caller at a
    // time checks and loads a bucket. No bucket is loaded twice. mutex_ is released meanwhile, so
    // model() and isLoaded are not held up.
    const std::lock_guard loading(bucketMutex_);
    fs::path repo;
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = buckets.find(bucket); found != buckets.end()) return found->second;
        // The folder comes from loadIfNeeded; before that has run there is nowhere to fetch into.
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        repo = *repoDirectory_;
    }
    const std::string file = bucketFile(stage, bucket);
    // A bucket bundle that does not load is deleted and fetched once more, alone.
    std::shared_ptr<MLModel> loaded = TtsAssetRepair::loadAlone(
        repo, file, [&] { StyleTTS2ResourceDownloader::ensureBucket(bucket, repo); },
        [&](const fs::path&) { return load(repo, file, unitsFor(MLComputeUnits::all)); });
    logger_.info("Loaded " + file);
    const std::lock_guard lock(mutex_);
    // A bundle is cached only after a successful load. A failure leaves the bucket absent, and the
    // next call tries again.
    buckets[bucket] = loaded;
    return loaded;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    const std::lock_guard lock(mutex_);
    // repoDirectory_ is kept, so buckets can load again without loadIfNeeded. model() throws until
    // loadIfNeeded runs again.
    models_.clear();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace vocalith
