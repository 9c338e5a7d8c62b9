/*
 * Gets the offline models ready for use. initialize takes a caller-built set once all four models
 * are present. prepareModels loads from disk, and if that throws it purges the cached diarizer
 * folder and loads once more, rethrowing a second failure. After each successful load in
 * prepareModels, the segmentation model and the embedding stack each run once on a silent window,
 * and failures there are only logged. The purge is skipped in offline mode.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <chrono>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The path without "." and ".." components or a trailing separator.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // Drops a trailing separator: "/models/" becomes "/models", while the root "/" is left as it
    // is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

std::string seconds(Clock::time_point start, int digits) {
    // Seconds elapsed since start, formatted with a fixed number of decimals.
    return StringUtils::fixedDecimal(std::chrono::duration<double>(Clock::now() - start).count(), digits);
}

}  // namespace

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models.requireAll();
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& root, const std::string& failureLog) const {
    // Offline mode cannot fetch the models again, so what is cached stays.
    if (DownloadUtils::enforceOffline()) {
        logger_.warning("Offline mode: keeping the cached diarizer models at " + (root / "speaker-diarization").string());
        return;
    }
    std::error_code error;
    const fs::path folder = root / "speaker-diarization";
    // symlink_status also finds a dangling link, and remove_all deletes the link itself, not its
    // target.
    if (fs::exists(fs::symlink_status(folder, error))) fs::remove_all(folder, error);
    // The error may come from either call. It is only logged, so the load that follows still runs.
    if (error) logger_.warning(failureLog + error.message());
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory, const std::optional<coreml::MLModelConfiguration>&,
                                           bool forceRedownload) {
    // Models already present are kept unless a reload is forced.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path root = standardized(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory()));
    // Clears the cached folder before the first load when forced.
    if (forceRedownload) purgeDiarizerRepo(root, "Failed to purge diarizer cache during forced reload: ");
    try {
        models_ = OfflineDiarizerModels::load(root);
        logger_.info("Offline diarizer models initialized");
        prewarmModelsIfNeeded(*models_);
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    } catch (const std::exception& error) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
    }
    logger_.info("Attempting fallback download and compilation");
    purgeDiarizerRepo(root, "Failed to remove cached diarizer repo before fallback: ");
    try {
        // The model set is loaded into a local, so a second failure leaves models_ as it was.
        OfflineDiarizerModels models = OfflineDiarizerModels::load(root);
        models_ = std::move(models);
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        // Rethrows the second failure unchanged to the caller.
        throw;
    }
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(*models_);
    logger_.info("Fallback download + compile completed in " + StringUtils::fixedDecimal(models_->compilationDuration, 1) + "s at " +
                 root.string());
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto start = Clock::now();
    try {
        const int64_t window = config_.samplesPerWindow();
        // A 1×1×window float32 input sized to one segmentation window.
        const auto audio = ANEMemoryOptimizer().createAlignedArray({1, 1, window}, coreml::MLMultiArrayDataType::float32);
        // One prediction with the output discarded.
        models.segmentationModel->prediction(ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::multiArray(audio)}}));
        logger_.debug("Segmentation model prewarmed in " + seconds(start, 2) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    start = Clock::now();
    try {
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                  config_);
        // A minimal segmentation: one chunk of one frame with one speaker at full weight, starting
        // at time 0.
        SegmentationOutput one;
        one.logProbs = {FrameMatrix(1, 1)};
        one.speakerWeights = {FrameMatrix(1, 1)};
        one.speakerWeights.front().values = {1.0f};
        one.numChunks = one.numFrames = one.numSpeakers = 1;
        one.chunkOffsets = {0.0};
        // The frame duration is floored at 1 ms.
        one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        // A window of zero samples, with a negative window size clamped to no samples.
        extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(std::max<int64_t>(config_.samplesPerWindow(), 0)), 0.0f), one);
        logger_.debug("Embedding stack prewarmed in " + seconds(start, 2) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

}  // namespace vocalith
