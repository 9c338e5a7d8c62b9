/*
 * Assigns a speaker label to each embedding. Rows are checked for one length, scaled to unit
 * length into a flat row-major matrix, and merged by centroid linkage in fastcluster. The
 * resulting tree is cut top-down at the Euclidean distance matching a cosine-similarity threshold,
 * and the labels are renumbered by first appearance. Empty, zero-length and single-row inputs
 * return early.
 */
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vocalith {

namespace {

// The rows one after another, each scaled to unit length (a zero row stays zero).
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, size_t dimension) {
    std::vector<double> flat(rows.size() * dimension, 0.0);
    for (size_t i = 0; i < rows.size(); ++i) {
        double* target = flat.data() + i * dimension;
        const auto length = static_cast<blasint>(dimension);
        const double squared = cblas_ddot(length, rows[i].data(), 1, rows[i].data(), 1);
        // The negated test also catches NaN, so a row with no finite positive length stays all
        // zeros.
        if (!(squared > 0)) continue;
        std::copy_n(rows[i].begin(), dimension, target);
        cblas_dscal(length, 1.0 / std::sqrt(squared), target, 1);
    }
    return flat;
}

}  // namespace

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const {
    const size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const size_t dimension = embeddingFeatures.front().size();
    for (size_t i = 1; i < n; ++i) {
        if (embeddingFeatures[i].size() == dimension) continue;
        throw OfflineDiarizationError::processingFailed("Clustering needs embeddings of one length: row " + std::to_string(i) + " has " +
                                                        std::to_string(embeddingFeatures[i].size()) + " values, row 0 " +
                                                        std::to_string(dimension));
    }
    // Zero-length embeddings carry no distance, so all rows share cluster 0.
    if (dimension == 0) return std::vector<int64_t>(n, 0);
    if (n == 1) return {0};

    const std::vector<double> points = normalizeFeatures(embeddingFeatures, dimension);
    // One row of four doubles per merge. assignmentsFromDendrogram reads the first two as the
    // merged node ids and the third as the merge height.
    std::vector<double> linkage(4 * (n - 1), 0.0);
    const int32_t status = fastcluster_compute_centroid_linkage(points.data(), n, dimension, linkage.data(), linkage.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        std::vector<int64_t> own(n);
        // Falls back to labels 0 … n − 1, one cluster per row.
        std::iota(own.begin(), own.end(), int64_t{0});
        return own;
    }
    const double distance = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    // NaN gives +∞, so every finite merge height passes the cut and all rows form one cluster.
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::abs(threshold) > 1) {
        logger_.debug("Clustering threshold " + StringUtils::shortestDecimal(threshold) + " outside cosine range; clamping to [-1, 1]");
    }
    if (threshold >= 1) return 0;
    // For unit vectors |a − b|² = 2 − 2·cos, so t = 0.5 gives distance 1. A t below −1 is clamped
    // to −1, giving 2, and the outer max keeps rounding from going negative.
    return std::sqrt(std::max(0.0, 2 - 2 * std::max(threshold, -1.0)));
}

std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                               double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    // Leaves are ids 0 … count − 1, merge i becomes node count + i, and the last merge, id 2·count
    // − 2, is the root.
    const int64_t nodes = 2 * count - 1;
    std::vector<int64_t> left(static_cast<size_t>(nodes), -1), right(static_cast<size_t>(nodes), -1);
    std::vector<double> height(static_cast<size_t>(nodes), 0.0);
    for (int64_t i = 0; i + 1 < count; ++i) {
        const auto node = static_cast<size_t>(count + i);
        left[node] = static_cast<int64_t>(linkage[static_cast<size_t>(4 * i)]);
        right[node] = static_cast<int64_t>(linkage[static_cast<size_t>(4 * i + 1)]);
        height[node] = linkage[static_cast<size_t>(4 * i + 2)];
    }

    std::vector<int64_t> labels(static_cast<size_t>(count), -1);
    int64_t nextLabel = 0;
    std::vector<int64_t> stack = {nodes - 1};
    std::vector<int64_t> below;
    while (!stack.empty()) {
        const int64_t node = stack.back();
        stack.pop_back();
        if (node < count) {
            // A leaf reached through splits alone is a singleton cluster.
            if (labels[static_cast<size_t>(node)] == -1) labels[static_cast<size_t>(node)] = nextLabel++;
            continue;
        }
        // The inner stack walks the whole subtree and gives each leaf below it the current label.
        if (height[static_cast<size_t>(node)] <= distanceThreshold) {
            // Every point below the node joins one new cluster.
            below.assign(1, node);
            while (!below.empty()) {
                const int64_t current = below.back();
                below.pop_back();
                if (current < count) {
                    labels[static_cast<size_t>(current)] = nextLabel;
                } else {
                    below.push_back(left[static_cast<size_t>(current)]);
                    below.push_back(right[static_cast<size_t>(current)]);
                }
            }
            ++nextLabel;
            continue;
        }
        stack.push_back(left[static_cast<size_t>(node)]);
        stack.push_back(right[static_cast<size_t>(node)]);
    }
    // Any leaf the walk did not reach still gets a label of its own.
    for (int64_t& label : labels) {
        if (label == -1) label = nextLabel++;
    }
    return labels;
}

std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& labels) {
    std::map<int64_t, int64_t> renumbered;
    std::vector<int64_t> result;
    result.reserve(labels.size());
    for (const int64_t label : labels) {
        // try_emplace inserts only on first sight, giving the next number, so [3, 3, 1, 3, 0]
        // becomes [0, 0, 1, 0, 2].
        const auto [entry, inserted] = renumbered.try_emplace(label, static_cast<int64_t>(renumbered.size()));
        result.push_back(entry->second);
    }
    return result;
}

}  // namespace vocalith
