/*
 * Loads the Supertonic3 CoreML models from one cached folder and hands them out to concurrent
 * syntheses. loadIfNeeded holds loadMutex_ for the whole load and passes a fetch step
 * (ensureModels) and a read step (loadFrom, then `finish`) to TtsAssetRepair::load. loadFrom
 * records the folder, reads the config, and loads each empty model slot. The slow loads run
 * outside mutex_, and each result is stored under it. The accessors lock mutex_ only to copy a
 * shared_ptr and throw notInitialized while a slot is empty. Bucketed estimators load later, one
 * bucket at a time, from the folder that loadIfNeeded recorded, and are cached in bucketModels_ by
 * bucket size.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/PathPresence.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <algorithm>
#include <chrono>

namespace vocalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;
using coreml::MLComputeUnits;
using coreml::MLModel;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

void Supertonic3ModelStore::loadIfNeeded(const FolderLoader& finish) {
    // Loaders take turns; the download and the loads run outside mutex_, so readers never wait.
    const std::lock_guard loading(loadMutex_);
    // A non-empty `finish` skips this early return, so its files are read even when every model is
    // already loaded.
    if (isLoaded() && !finish) return;
    fs::path folder;
    // A model, or what `finish` reads, that does not load is deleted and fetched once more.
    TtsAssetRepair::load(
        Supertonic3ResourceDownloader::cacheRoot(directory_), Repo(Repo::supertonic3).folderName(),
        [&] { folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant()); },
        [&](const TtsAssetRepair::Reading& reading) {
            // Loading runs inside the read step, so a model that fails to load lets the repair
            // delete it and fetch it once more.
            loadFrom(folder, reading);
            if (finish) finish(folder, reading);
        });
}

void Supertonic3ModelStore::loadFrom(const fs::path& folder, const TtsAssetRepair::Reading& reading) {
    {
        const std::lock_guard lock(mutex_);
        // The folder is recorded before any model loads, so repoDir() and the bucket loads can use
        // it even when a later model fails.
        repoDirectory_ = folder;
    }
    readConfig(folder);
    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // The slot is checked under the lock, loaded without it and stored under it again. A slot
    // already filled by an earlier, partly failed attempt is skipped, and `reading` names the file
    // first so that the repair knows what to delete.
    const auto loadMissing = [&](std::shared_ptr<MLModel>& slot, const std::string& file, MLComputeUnits units) {
        {
            const std::lock_guard lock(mutex_);
            if (slot) return;
        }
        reading(folder / file);
        std::shared_ptr<MLModel> model = loadModel(folder, file, units);
        const std::lock_guard lock(mutex_);
        slot = std::move(model);
    };
    for (auto [model, file] : {std::pair{&textEncoderModel_, Names::textEncoderFile}, std::pair{&durationPredictorModel_, Names::durationPredictorFile},
                               std::pair{&vocoderModel_, Names::vocoderFile}}) {
        loadMissing(*model, std::string(file), computeUnits_);
    }
    // The estimator loads here only when the option names an any-length file; a bucketed estimator
    // loads in vectorEstimator() instead.
    if (const std::optional<std::string> file = veOption_.anyLengthFile()) loadMissing(vectorEstimatorModel_, *file, estimatorUnits());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("Supertonic-3 models loaded in " + StringUtils::fixedDecimal(seconds, 2) + "s");
}

void Supertonic3ModelStore::readConfig(const fs::path& folder) {
    const fs::path file = folder / Names::configFile;
    // A missing config file keeps whatever config_ already holds, either the defaults or an
    // earlier decode.
    if (!isPresentAt(file)) return;
    try {
        // Decoding runs before the lock is taken; only the assignment is guarded, and it happens
        // only when the decode succeeds.
        Supertonic3Config decoded = Supertonic3Config::decode(FileContents::read(file));
        const std::lock_guard lock(mutex_);
        config_ = decoded;
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to decode tts.json (") + error.what() + "); using compile-time defaults");
    }
}

bool Supertonic3ModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return isLoadedLocked();
}

bool Supertonic3ModelStore::isLoadedLocked() const {
    // A bucketed variant counts as ready without vectorEstimatorModel_, because its buckets load
    // on demand.
    const bool estimatorReady = veOption_.kind() == Supertonic3VectorEstimator::Kind::aneBucketed || vectorEstimatorModel_;
    return textEncoderModel_ && durationPredictorModel_ && vocoderModel_ && estimatorReady;
}

MLComputeUnits Supertonic3ModelStore::estimatorUnits() const {
    // cpuOnly always wins. Otherwise, for example, a store on cpuAndNeuralEngine with a dynamic
    // estimator runs that estimator on cpuAndGPU.
    if (computeUnits_ == MLComputeUnits::cpuOnly) return computeUnits_;
    switch (veOption_.kind()) {
    case Supertonic3VectorEstimator::Kind::dynamic: return MLComputeUnits::cpuAndGPU;
    case Supertonic3VectorEstimator::Kind::aneBucketed: return MLComputeUnits::cpuAndNeuralEngine;
    case Supertonic3VectorEstimator::Kind::fp16Dynamic: break;
    }
    return computeUnits_;
}

std::shared_ptr<MLModel> Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName, MLComputeUnits units) const {
    const fs::path bundle = repoDir / fileName;
    // An absent bundle gives modelFileNotFound; a bundle that is present but fails to load gives
    // corruptedModel with the loader's message.
    if (!isPresentAt(bundle)) throw Supertonic3Error::modelFileNotFound(fileName);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(bundle, configuration);
    } catch (const std::exception& error) {
        throw Supertonic3Error::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

std::shared_ptr<MLModel> Supertonic3ModelStore::loaded(const std::shared_ptr<MLModel>& model) {
    // Callers get their own shared_ptr, so a model they hold stays alive after unload() resets the
    // slot.
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

std::shared_ptr<MLModel> Supertonic3ModelStore::textEncoder() const {
    const std::lock_guard lock(mutex_);
    return loaded(textEncoderModel_);
}

std::shared_ptr<MLModel> Supertonic3ModelStore::durationPredictor() const {
    const std::lock_guard lock(mutex_);
    return loaded(durationPredictorModel_);
}

std::shared_ptr<MLModel> Supertonic3ModelStore::vocoder() const {
    const std::lock_guard lock(mutex_);
    return loaded(vocoderModel_);
}

Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(int latentLength) {
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        const std::lock_guard lock(mutex_);
        // An any-length model takes the latent length unpadded as its paddedLength.
        return {loaded(vectorEstimatorModel_), latentLength};
    }
    // The first bucket not smaller than the length is the smallest that fits only if aneBuckets is
    // ascending. For example, with buckets 128 and 256, a length of 200 picks 256, and 300 throws
    // below.
    const auto bucket = std::find_if(Names::aneBuckets.begin(), Names::aneBuckets.end(), [&](int b) { return b >= latentLength; });
    if (bucket == Names::aneBuckets.end()) {
        throw Supertonic3Error::inferenceFailed("vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                                                        std::to_string(Names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    }
    // A bucket already in the cache is returned without touching the folder.
    if (const auto cached = bucketModels_.find(*bucket)) return {*cached, *bucket};
    // This throws notInitialized when no loadIfNeeded has recorded a folder; after unload() the
    // folder stays, so buckets can still load.
    const fs::path folder = repoDir();
    // A bucket loads outside the store's lock: syntheses with loaded buckets go on meanwhile.
    return {bucketModels_.get(*bucket, [&] { return loadBucket(folder, *bucket); }), *bucket};
}

std::shared_ptr<MLModel> Supertonic3ModelStore::loadBucket(const fs::path& folder, int bucket) const {
    // The fetch step downloads only when the bucket file is absent and downloads are allowed.
    // Otherwise loadModel reports the missing file itself.
    const std::string file = veOption_.bucketFile(bucket);
    // A bucket that does not load is deleted and fetched once more, under the folder's lock.
    return TtsAssetRepair::load(
        Supertonic3ResourceDownloader::cacheRoot(directory_), Repo(Repo::supertonic3).folderName(),
        [&] {
            // Only a bucket gone from the folder (a repair deleted it) is fetched, with the
            // variant's files; offline it stays the store's own modelFileNotFound.
            if (!isPresentAt(folder / file) && !DownloadUtils::enforceOffline()) {
                Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
            }
        },
        [&](const TtsAssetRepair::Reading& reading) {
            reading(folder / file);
            // A bucket runs on estimatorUnits(), which is the neural engine unless the store is
            // CPU only.
            return loadModel(folder, file, estimatorUnits());
        });
}

fs::path Supertonic3ModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    // The folder is set only by loadFrom, so this fails until a load has at least started.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / Names::unicodeIndexerFile; }

Supertonic3Config Supertonic3ModelStore::config() const {
    const std::lock_guard lock(mutex_);
    return config_;
}

void Supertonic3ModelStore::unload() {
    const std::lock_guard lock(mutex_);
    // Clearing the slots makes isLoaded() false, so the next loadIfNeeded reloads every model.
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    vocoderModel_.reset();
    bucketModels_.clear();
}

}  // namespace vocalith
