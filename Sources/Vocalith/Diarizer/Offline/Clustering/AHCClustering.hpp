#pragma once

#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace vocalith {

// First speaker labels of the offline pipeline: centroid linkage over the unit-length
// embeddings, its tree cut at the distance that a cosine-similarity threshold gives.
class AHCClustering {
public:
    explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger_(std::move(logger)) {}

    // One label per row, numbered 0, 1, … by first appearance; every row must have the first
    // row's length. A failed linkage is logged and gives every row a cluster of its own.
    std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    // The cut distance between unit vectors of cosine similarity t: √(2 − 2t), 0 for t ≥ 1,
    // +∞ for NaN.
    double convertThresholdToDistance(double threshold) const;
    // Top-down cut of a linkage matrix of `count` points: a node at or below the threshold is
    // one cluster; labels in visiting order, right subtrees first.
    static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count, double distanceThreshold);
    // Labels renumbered by first appearance.
    static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels);

private:
    AppLogger logger_;
};

}  // namespace vocalith
