/*
 * Splits embeddings into a fixed number of clusters. Rows are scaled to unit length, and k
 * distinct rows are picked as starting centroids by a shuffle driven by the seeded generator.
 * Assignment to the nearest centroid then alternates with recomputing the means until the labels
 * repeat or the iteration budget is spent. Empty input, zero length or a count of at least the row
 * count return before any generator is built.
 */
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace vocalith {

namespace {

using Rows = std::vector<std::vector<double>>;

const AppLogger& logger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

uint64_t systemSeed() {
    std::random_device device;
    // Two 32-bit draws fill the high and low halves of the seed.
    return (static_cast<uint64_t>(device()) << 32) | device();
}

Rows normalizeEmbeddings(const Rows& embeddings) {
    Rows rows = embeddings;
    for (auto& row : rows) {
        const auto length = static_cast<blasint>(row.size());
        const double norm = std::sqrt(cblas_ddot(length, row.data(), 1, row.data(), 1));
        // Rows of near-zero length are left unscaled.
        if (norm > 1e-10) cblas_dscal(length, 1.0 / norm, row.data(), 1);
    }
    return rows;
}

Rows initializeCentroids(const Rows& rows, size_t k, KMeansClustering::SeededRNG& rng) {
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Fisher–Yates shuffle: step i swaps position i with one of positions i … n − 1. Only the
    // first k positions are used afterwards, so the starting centroids are k distinct rows.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        const auto j = static_cast<size_t>(rng.below(order.size() - i));
        if (j != 0) std::swap(order[i], order[i + j]);
    }
    Rows centroids;
    // k is below the row count here, since the caller returns early when numClusters ≥ count.
    for (size_t i = 0; i < k; ++i) centroids.push_back(rows[order[i]]);
    return centroids;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t d = 0; d < a.size(); ++d) {
        const double difference = a[d] - b[d];
        sum += difference * difference;
    }
    return sum;
}

std::vector<int64_t> assignToCentroids(const Rows& rows, const Rows& centroids) {
    std::vector<int64_t> labels(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (size_t c = 0; c < centroids.size(); ++c) {
            if (centroids[c].size() != rows[i].size()) continue;
            const double distance = squaredDistance(rows[i], centroids[c]);
            // The strict comparison keeps the lowest centroid index on ties. A row matching no
            // centroid's length keeps label 0.
            if (distance < best) {
                best = distance;
                labels[i] = static_cast<int64_t>(c);
            }
        }
    }
    return labels;
}

Rows updateCentroids(const Rows& rows, const std::vector<int64_t>& labels, size_t k, size_t dimension,
                     KMeansClustering::SeededRNG& rng) {
    Rows sums(k, std::vector<double>(dimension, 0.0));
    std::vector<int64_t> counts(k, 0);
    const auto length = static_cast<blasint>(dimension);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != dimension) continue;  // never read past a shorter row
        const auto c = static_cast<size_t>(labels[i]);
        cblas_daxpy(length, 1.0, rows[i].data(), 1, sums[c].data(), 1);
        ++counts[c];
    }
    for (size_t c = 0; c < k; ++c) {
        if (counts[c] == 0) {
            // An emptied cluster restarts at a random normalised row.
            sums[c] = rows[static_cast<size_t>(rng.below(rows.size()))];
        } else {
            // Centroids are plain means and are not rescaled to unit length.
            cblas_dscal(length, 1.0 / static_cast<double>(counts[c]), sums[c].data(), 1);
        }
    }
    return sums;
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::below(uint64_t bound) {
    // The high 64 bits of next() × bound lie in [0, bound). Draws whose low half falls below 2⁶⁴
    // mod bound, computed as (0 − bound) % bound, are redrawn to remove bias. For bound 3 that
    // remainder is 1, so only a low half of 0 is rejected.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<uint64_t>(product);
    if (low < bound) {
        const uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<uint64_t>(product);
        }
    }
    return static_cast<uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const Rows& embeddings, int64_t numClusters,
                                                                int64_t maxIterations, std::optional<uint64_t> seed) {
    const size_t count = embeddings.size();
    if (count == 0) return {};
    const size_t dimension = embeddings.front().size();
    if (dimension == 0) return {std::vector<int64_t>(count, 0), {}};
    const int64_t k = std::min(static_cast<int64_t>(count), numClusters);
    if (k <= 0) return {std::vector<int64_t>(count, 0), {}};
    // One cluster per row; the centroids are the embeddings as given, not normalised.
    if (numClusters >= static_cast<int64_t>(count)) {
        std::vector<int64_t> labels(count);
        std::iota(labels.begin(), labels.end(), int64_t{0});
        return {std::move(labels), embeddings};
    }

    SeededRNG rng(seed.value_or(systemSeed()));
    const Rows rows = normalizeEmbeddings(embeddings);
    Rows centroids = initializeCentroids(rows, static_cast<size_t>(k), rng);
    // Starting from all zeros, a first assignment that puts every row in cluster 0 returns at once
    // with the initial centroids.
    std::vector<int64_t> previous(count, 0);
    for (int64_t i = 0; i < maxIterations; ++i) {
        std::vector<int64_t> labels = assignToCentroids(rows, centroids);
        if (labels == previous) return {std::move(labels), std::move(centroids)};
        centroids = updateCentroids(rows, labels, static_cast<size_t>(k), dimension, rng);
        // Warns on every iteration from the 82nd on.
        if (i >= 81) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        if (i + 1 == maxIterations) return {std::move(labels), std::move(centroids)};
        previous = std::move(labels);
    }
    // Reached only when maxIterations ≤ 0: all-zero labels with the starting centroids.
    return {std::move(previous), std::move(centroids)};
}

}  // namespace vocalith
