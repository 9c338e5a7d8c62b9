/*
 * Turns clustering output into speaker assignments. It picks the embeddings fit for training and
 * builds centroids in one of three ways: VBx's own adjusted centroids, means weighted by VBx
 * responsibilities, or plain per-cluster means. It assigns every embedding to its nearest centroid
 * by cosine and lays those assignments into a windows-by-local-speakers table. It also writes
 * embeddings with their clusters to a JSON file and builds the public per-chunk records labelled
 * S1, S2 and so on. The functions share no state, and BLAS routines do the vector sums, scaling
 * and dot products.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Base/Json.hpp"

#include <cblas.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

namespace vocalith {

namespace {

using Rows = std::vector<std::vector<double>>;

// BLAS takes lengths as blasint, so each call converts the vector size here.
blasint length(const std::vector<double>& v) { return static_cast<blasint>(v.size()); }

// v / ‖v‖; a zero or empty vector stays as it is.
std::vector<double> unit(std::vector<double> v) {
    // The squared norm is the vector's dot product with itself.
    const double squared = cblas_ddot(length(v), v.data(), 1, v.data(), 1);
    // A zero norm fails the test, which avoids a division by zero, and so does a NaN norm; either
    // vector comes back unscaled.
    if (squared > 0) cblas_dscal(length(v), 1.0 / std::sqrt(squared), v.data(), 1);
    return v;
}

// An empty vector counts as finite, because all_of over no elements is true.
bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

std::vector<size_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<size_t> indices;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        // Indices stay in ascending order, so row k of the training set maps back to
        // timedEmbeddings[indices[k]].
        if (allFinite(timedEmbeddings[i].embedding256)) indices.push_back(i);
    }
    if (indices.empty()) {
        for (size_t i = 0; i < timedEmbeddings.size(); ++i) indices.push_back(i);
    }
    return indices;
}

Rows OfflineDiarizerManager::computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                                              const std::vector<int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    // Every centroid gets the length of the first training row, and rows of any other length are
    // left out of the weighted sums below.
    const size_t D = trainingEmbeddings.front().size();
    // Centroids that VBx has already adjusted are returned unchanged and take priority over both
    // derived forms.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    // Soft centroids: for each speaker s, the mean of the training rows weighted by their
    // responsibility gamma[i][s].
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        Rows centroids;
        // Only rows present in both lists are read, so lists of different lengths never index out
        // of range.
        const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        for (size_t s = 0; s < vbxOutput.pi.size(); ++s) {
            // The negated comparison also skips a NaN prior; a speaker at or below 1e-7 gets no
            // centroid, so centroid indices follow the surviving speakers in order.
            if (!(vbxOutput.pi[s] > 1e-7)) continue;
            std::vector<double> sum(D, 0.0);
            double weight = 0;
            for (size_t i = 0; i < rows; ++i) {
                const auto& row = vbxOutput.gamma[i];
                const double g = s < row.size() ? row[s] : 0.0;
                // Skips a zero, negative or NaN responsibility, and a missing column, which counts
                // as 0.
                if (!(g > 0) || trainingEmbeddings[i].size() != D) continue;
                // Example: rows [2,0] and [4,2] with responsibilities 0.5 and 1.0 sum to [5,2]
                // with weight 1.5, giving the centroid [3.33,1.33].
                cblas_daxpy(static_cast<blasint>(D), g, trainingEmbeddings[i].data(), 1, sum.data(), 1);
                weight += g;
            }
            // With no positive weight the sum stays all zeros, and that zero vector is still
            // pushed as the speaker's centroid.
            if (weight > 0) cblas_dscal(static_cast<blasint>(D), 1.0 / weight, sum.data(), 1);
            centroids.push_back(std::move(sum));
        }
        // When no speaker passes the prior test, the hard clusters below are used instead.
        if (!centroids.empty()) return centroids;
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

Rows OfflineDiarizerManager::computeCentroidsFromClusters(const Rows& embeddings, const std::vector<int64_t>& clusters) {
    // A label list that does not match the rows one to one yields no centroids.
    if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
    // std::map keeps labels in ascending order, so centroid j belongs to the j-th smallest label
    // and not to label j. For example, labels {5, 2} put label 2's mean at index 0.
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        // A label's sum is sized from its first row, so that row always adds and the count is at
        // least 1 by the division below.
        auto [entry, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
        auto& [sum, count] = entry->second;
        if (sum.size() != embeddings[i].size()) continue;  // never read past a row of another length
        cblas_daxpy(length(sum), 1.0, embeddings[i].data(), 1, sum.data(), 1);
        ++count;
    }
    Rows centroids;
    for (auto& [label, entry] : sums) {
        // Divides each sum by its row count to get the mean.
        cblas_dscal(length(entry.first), 1.0 / static_cast<double>(entry.second), entry.first.data(), 1);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

// A single centroid, the mean of the rows, used when no clustered centroids are available.
Rows OfflineDiarizerManager::computeFallbackCentroids(const Rows& rows) {
    if (rows.empty()) return {};
    std::vector<double> mean(rows.front().size(), 0.0);
    for (const auto& row : rows) {
        if (row.size() == mean.size()) cblas_daxpy(length(mean), 1.0, row.data(), 1, mean.data(), 1);
    }
    // The divisor is the full number of rows.
    cblas_dscal(length(mean), 1.0 / static_cast<double>(rows.size()), mean.data(), 1);
    return {std::move(mean)};
}

std::vector<int64_t> OfflineDiarizerManager::assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids) {
    if (embeddingFeatures.empty()) return {};
    // With no centroids, every embedding goes to index 0.
    if (centroids.empty()) return std::vector<int64_t>(embeddingFeatures.size(), 0);
    Rows units;
    units.reserve(centroids.size());
    // Centroids are normalized once, outside the loop over embeddings.
    for (const auto& centroid : centroids) units.push_back(unit(centroid));
    std::vector<int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const auto& embedding : embeddingFeatures) {
        // Both sides are unit length, so each dot product below is their cosine similarity.
        const std::vector<double> e = unit(embedding);
        double best = -std::numeric_limits<double>::infinity();
        int64_t index = 0;
        for (size_t j = 0; j < units.size(); ++j) {
            // An empty embedding, or a centroid of a different length, scores 0.
            const double score = !e.empty() && units[j].size() == e.size() ? cblas_ddot(length(e), e.data(), 1, units[j].data(), 1) : 0.0;
            // A NaN score never beats the best so far, so an embedding whose scores are all NaN
            // keeps index 0.
            if (score > best) {
                best = score;
                index = static_cast<int64_t>(j);
            }
        }
        assignments.push_back(index);
    }
    return assignments;
}

std::vector<std::vector<int64_t>> OfflineDiarizerManager::buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                                const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                                const std::vector<int64_t>& assignments,
                                                                                int64_t clusterCount) {
    // Negative window or speaker counts are clamped to an empty dimension, and every cell starts
    // at −2.
    std::vector<std::vector<int64_t>> table(static_cast<size_t>(std::max<int64_t>(segmentation.numChunks, 0)),
                                            std::vector<int64_t>(static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), -2));
    // Walks only as far as the shorter of the two lists.
    for (size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        // A non-finite embedding took no part in clustering; nearest to no centroid, its speech
        // stays unattributed rather than going to centroid 0.
        if (!allFinite(timedEmbeddings[i].embedding256)) continue;
        const int64_t c = timedEmbeddings[i].chunkIndex, s = timedEmbeddings[i].speakerIndex, a = assignments[i];
        // A chunk, speaker or cluster index out of range is skipped, so its cell keeps −2.
        if (c < 0 || c >= segmentation.numChunks || s < 0 || s >= segmentation.numSpeakers || a < 0 || a >= clusterCount) continue;
        // If two embeddings share a chunk and speaker, the later one overwrites the earlier.
        table[static_cast<size_t>(c)][static_cast<size_t>(s)] = a;
    }
    return table;
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                                              const std::string& path) {
    Json records = Json::array();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const TimedEmbedding& e = embeddings[i];
        Json floats = Json::array();
        for (const float v : e.embedding256) floats.push_back(jsonFloat(v));
        records.push_back({{"chunkIndex", e.chunkIndex},
                           {"speakerIndex", e.speakerIndex},
                           {"startFrame", e.startFrame},
                           {"endFrame", e.endFrame},
                           {"startTime", e.startTime},
                           {"endTime", e.endTime},
                           {"embedding256", std::move(floats)},
                           {"rho128", e.rho128},
                           {"cluster", i < assignments.size() ? assignments[i] : int64_t{-1}}});
    }
    const std::string text = dumpJson(records);
    // errno is cleared first, so a value left over from an earlier call is not reported as this
    // write's cause.
    errno = 0;
    // The file is opened in binary mode so the text is written byte for byte.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing checks that the buffered bytes actually reached the file, not just the stream.
    if (!file || !file.flush()) {
        // The file system's own reason (a missing folder, no permission, a full disk).
        const int reason = errno != 0 ? errno : EIO;
        throw std::filesystem::filesystem_error("Cannot write the embeddings", path, std::error_code(reason, std::generic_category()));
    }
    AppLogger("OfflineDiarizer").info("Exported " + std::to_string(records.size()) + " embeddings to " + path);
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                               const std::vector<int64_t>& assignments,
                                                                               const AppLogger& logger) {
    // Records are paired by index, so a length mismatch returns nothing rather than mislabelling
    // chunks.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) + ") != assignments.count (" +
                       std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> chunks;
    chunks.reserve(timedEmbeddings.size());
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const TimedEmbedding& e = timedEmbeddings[i];
        // Labels are 1-based: assignment 0 becomes "S1" and assignment 2 becomes "S3".
        chunks.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime, e.endTime, e.embedding256, e.rho128});
    }
    return chunks;
}

}  // namespace vocalith
