/*
 * Runs offline diarization from start to finish on audio from a float buffer or from a file
 * converted to a disk-backed source at the configured rate. One thread segments the audio and
 * hands each window through a channel to a second thread that embeds it. The training embeddings
 * go through AHC and then VBx, which can take speaker-count constraints, to produce centroids.
 * Every embedding is then assigned to a centroid. Reconstruction turns the per-chunk assignments
 * into segments and a speaker database. Models are prepared lazily on the first run, and each
 * stage's time is reported.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineReconstruction.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"
#include "Vocalith/Shared/Channel.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <thread>

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;

// Uses a steady clock, so changes to the system clock do not distort stage timings.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// True when at least one embedding has all its values finite. A single NaN disqualifies the whole
// embedding.
bool anyFinite(const std::vector<TimedEmbedding>& embeddings) {
    return std::any_of(embeddings.begin(), embeddings.end(), [](const TimedEmbedding& e) {
        return std::all_of(e.embedding256.begin(), e.embedding256.end(), [](float v) { return std::isfinite(v); });
    });
}

}  // namespace

// Each field is written by only one stage thread and read only after both threads have joined.
struct OfflineDiarizerManager::StageResults {
    SegmentationOutput segmentation;
    double segmentationSeconds = 0;
    std::vector<TimedEmbedding> embeddings;
    double embeddingSeconds = 0;
};

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : logger_("OfflineDiarizer"), config_(std::move(config)) {}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio, const ProgressCallback& progressCallback) {
    const ArrayAudioSampleSource source(audio);
    // An in-memory buffer has no loading step, so the audio-loading time is 0.
    return process(source, 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback) {
    const AudioSourceFactory factory;
    const auto file = factory.open(audioFile);
    // An unreadable file fails first, but nothing is decoded at a rate the run would refuse; a
    // rate that passes fits an int.
    config_.validateSampleRate();
    DiskBackedSource converted = factory.makeDiskBackedSource(*file, static_cast<int>(config_.segmentation.sampleRate));
    // The destructor calls cleanup() on both the return path and an exception path, so the
    // converted source is always cleaned up.
    struct Cleanup {
        DiskBackedAudioSampleSource& source;
        ~Cleanup() { source.cleanup(); }
    } cleanup{converted.source};
    // The conversion time is reported as the audio-loading time.
    return process(converted.source, converted.loadDuration, progressCallback);
}

OfflineDiarizerManager::StageResults OfflineDiarizerManager::runStages(const AudioSampleSource& audioSource,
                                                                       const OfflineDiarizerModels& models,
                                                                       const ProgressCallback& progressCallback) const {
    Channel<SegmentationChunk> chunks;
    StageResults results;
    std::exception_ptr segmentationError, embeddingError;
    // A failing segmentation stops the embedding stage at once, without embedding the windows
    // still queued; a failing embedding stage closes the channel, so segmentation stops handing
    // windows on.
    std::stop_source embeddingStop;

    // If creating the embedding thread throws, this jthread's destructor requests stop on this
    // token and joins before the exception leaves.
    std::jthread segmentation([&](std::stop_token stop) {
        try {
            const auto start = Clock::now();
            const auto handler = [&](const SegmentationChunk& chunk, int64_t totalWindows) {
                if (progressCallback) progressCallback(chunk.chunkIndex + 1, totalWindows);
                // send fails once the embedding side has closed the channel. Returning stop then
                // ends segmentation at the current window.
                return chunks.send(chunk) ? SegmentationChunkContinuation::proceed : SegmentationChunkContinuation::stop;
            };
            results.segmentation = OfflineSegmentationProcessor().process(audioSource, *models.segmentationModel, config_, handler, stop);
            results.segmentationSeconds = secondsSince(start);
        } catch (...) {
            segmentationError = std::current_exception();
            // Stop is requested before the channel is closed, so the extractor quits instead of
            // embedding windows that are still queued.
            embeddingStop.request_stop();
        }
        // The channel is closed on both success and failure, so the extractor's reading of the
        // channel can end.
        chunks.close();
    });
    std::jthread embedding([&] {
        try {
            const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
            const auto start = Clock::now();
            results.embeddings = extractor.extractEmbeddings(audioSource, chunks, embeddingStop.get_token());
            results.embeddingSeconds = secondsSince(start);
        } catch (...) {
            embeddingError = std::current_exception();
            chunks.close();
        }
    });
    // Both threads are joined before anything is rethrown, because the lambdas capture locals by
    // reference. A segmentation error takes precedence over an embedding error.
    segmentation.join();
    embedding.join();
    if (segmentationError) std::rethrow_exception(segmentationError);
    if (embeddingError) std::rethrow_exception(embeddingError);
    return results;
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    // Validation comes before model preparation, so an invalid configuration throws before any
    // model is loaded.
    config_.validate();
    if (!models_) prepareModels();
    // prepareModels can leave models_ empty, and that case is reported as modelNotLoaded.
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels models = *models_;
    const auto runStart = Clock::now();

    StageResults stages = runStages(audioSource, models, progressCallback);
    const auto& timed = stages.embeddings;
    logger_.debug("Segmentation completed in " + StringUtils::shortestDecimal(stages.segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(timed.size()) + " vectors in " +
                  StringUtils::shortestDecimal(stages.embeddingSeconds) + "s (async)");
    // Checked before finiteness, so an empty result is reported as no speech rather than as a
    // processing failure.
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();
    if (!anyFinite(timed)) {
        throw OfflineDiarizationError::processingFailed("Every speaker embedding holds non-finite values (" + std::to_string(timed.size()) +
                                                        " embeddings); the embedding model's output cannot be clustered");
    }

    std::vector<std::vector<double>> features256, rhos;
    features256.reserve(timed.size());
    rhos.reserve(timed.size());
    for (const auto& e : timed) {
        features256.push_back(widened(e.embedding256));
        rhos.push_back(e.rho128);
    }
    const auto clusteringStart = Clock::now();
    // The returned indices point into timed. Both training lists are filled at matching positions,
    // so training256[k] and trainingRho[k] describe the same embedding.
    const std::vector<size_t> training = selectTrainingEmbeddings(timed);
    std::vector<std::vector<double>> training256, trainingRho;
    for (const size_t i : training) {
        training256.push_back(features256[i]);
        trainingRho.push_back(rhos[i]);
    }
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) + " embeddings (NaN filtered)");

    std::vector<int64_t> labels;
    // AHC needs at least two vectors. A single vector forms cluster 0, and no vectors leave the
    // labels empty.
    if (training256.size() >= 2) {
        labels = AHCClustering().cluster(training256, config_.clustering.threshold);
    } else if (training256.size() == 1) {
        labels = {0};
    }
    VBxOutput vbx;
    if (!trainingRho.empty() && !labels.empty()) {
        const auto& c = config_.clustering;
        std::optional<SpeakerCountConstraints> constraints;
        // Constraints exist only when some bound is set, and they are resolved against the
        // training count rather than the count of all embeddings.
        if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(training.size()), c.numSpeakers, c.minSpeakers, c.maxSpeakers);
        }
        vbx = VBxClustering(config_, models.pldaPsi, AppLogger("OfflineVBx"), kMeansSeed_).refineWithConstraints(trainingRho, training256, labels, constraints);
    } else {
        vbx.hardClusters = {labels};
        // Without VBx, the AHC labels form the one row of hard clusters. For example, labels {0,
        // 2, 1} give 3 clusters.
        vbx.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    }

    std::vector<std::vector<double>> centroids = computeCentroids(training256, vbx, labels);
    // When training yields no centroid, the fallback works from every feature.
    if (centroids.empty()) centroids = computeFallbackCentroids(features256);
    // The assignments cover every embedding, not just the training embeddings.
    const std::vector<int64_t> assignments = assignEmbeddings(features256, centroids);
    const auto chunkAssignments = buildChunkAssignments(stages.segmentation, timed, assignments, static_cast<int64_t>(centroids.size()));
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (!assignments.empty()) {
        std::map<int64_t, int64_t> histogram;
        // std::map keeps the centroid indices in order, so the log lists them in ascending order.
        for (const int64_t a : assignments) ++histogram[a];
        std::string text;
        for (const auto& [centroid, count] : histogram) text += (text.empty() ? "" : ", ") + std::to_string(centroid) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + StringUtils::shortestDecimal(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: [" + text + "])");
    } else {
        logger_.debug("Clustering completed in " + StringUtils::shortestDecimal(clusteringSeconds) + "s with no assignments");
    }

    const OfflineReconstruction reconstruction(config_);
    DiarizationResult result;
    result.segments = reconstruction.buildSegments(stages.segmentation, chunkAssignments, centroids);
    result.speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(result.segments);
    // Exports only when a path is set, and uses the assignments of all embeddings.
    if (config_.exportSettings.embeddingsPath) exportEmbeddings(timed, assignments, *config_.exportSettings.embeddingsPath);
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);

    const double total = secondsSince(runStart);
    // Segmentation and embedding overlap in time, so their sum can exceed the wall time they took.
    // For example, a total of 10 s minus 6 + 6 + 1 s gives -3 s, which the clamp turns into 0.
    const double postProcessing = std::max(0.0, total - stages.segmentationSeconds - stages.embeddingSeconds - clusteringSeconds);
    result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, stages.segmentationSeconds, stages.embeddingSeconds,
                                     clusteringSeconds, postProcessing);
    return result;
}

}  // namespace vocalith
