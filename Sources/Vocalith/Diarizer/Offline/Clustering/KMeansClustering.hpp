#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

// K-Means over unit-length embeddings into an exact number of clusters, for speaker counts
// that VBx left outside the caller's bounds. Deterministic for a given seed.
struct KMeansClustering {
    KMeansClustering() = delete;

    struct Result {
        std::vector<int64_t> clusters;               // one label per embedding
        std::vector<std::vector<double>> centroids;  // one per cluster, means of normalised rows
    };

    // A linear congruential generator over one 64-bit state, seeded directly.
    class SeededRNG {
    public:
        explicit SeededRNG(uint64_t seed) : state_(seed) {}
        uint64_t next() {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            return state_;
        }
        // An unbiased integer in [0, bound), bound > 0.
        uint64_t below(uint64_t bound);

    private:
        uint64_t state_;
    };

    // Without a seed the generator starts from the system's random source.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                       int64_t maxIterations, std::optional<uint64_t> seed = std::nullopt);
};

}  // namespace vocalith
