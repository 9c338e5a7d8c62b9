#pragma once

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// Diarizes whole recordings: windowed segmentation and embedding extraction run at once on two
// threads joined by a channel of windows, then agglomerative clustering refined by VBx (under
// optional speaker-count bounds), assignment of every embedding to a centroid and the rebuilt
// speaker timeline. Calls on one manager are expected one at a time.
class OfflineDiarizerManager {
public:
    // Windows segmented so far and the run's window count; called on the segmentation thread,
    // once per window, in order.
    using ProgressCallback = std::function<void(int64_t segmented, int64_t total)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

    // Pins the K-Means that replaces labels outside the speaker-count bounds (a fresh random
    // seed each run when unset).
    void setKMeansSeed(std::optional<uint64_t> seed) { kMeansSeed_ = seed; }

    // Uses a model set loaded by the caller; no warm-up. A set with a missing model is refused
    // (modelNotLoaded) and the stored one kept.
    void initialize(OfflineDiarizerModels models);
    // Loads the models below `directory` (the models root; default the library's), repairing a
    // damaged cache once, and warms them up. In offline mode cached models are never deleted.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt, bool forceRedownload = false);

    // Samples at the configured sample rate (16 kHz mono by default).
    DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progressCallback = {});
    // A file of any format FFmpeg reads; its converted copy is removed on every path.
    DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback = {});
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});

    // The steps between clustering and reconstruction.
    // Indices of the embeddings whose 256 values are all finite; all of them when none is.
    static std::vector<size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                             const VBxOutput& vbxOutput, const std::vector<int64_t>& initialClusters);
    static std::vector<std::vector<double>> computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                                         const std::vector<int64_t>& clusters);
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& rows);
    // The index of each embedding's most similar centroid by cosine (the lower of equals).
    static std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 const std::vector<std::vector<double>>& centroids);
    // Windows × local speakers of centroid indices, −2 where none was assigned.
    static std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                   const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                   const std::vector<int64_t>& assignments, int64_t clusterCount);
    // Writes the embeddings with their clusters as one compact JSON array, replacing the file.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                                 const std::string& path);
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<int64_t>& assignments, const AppLogger& logger);

private:
    struct StageResults;
    StageResults runStages(const AudioSampleSource& audioSource, const OfflineDiarizerModels& models,
                           const ProgressCallback& progressCallback) const;
    void purgeDiarizerRepo(const std::filesystem::path& root, const std::string& failureLog) const;
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
    std::optional<uint64_t> kMeansSeed_;
};

}  // namespace vocalith
