/*
 * Checks AHCClustering's threshold conversion, row labelling and dendrogram cutting through its
 * public and static entry points. cluster takes rows and a similarity threshold and returns one
 * label per row, numbered in the order clusters first appear. assignmentsFromDendrogram cuts a
 * flat linkage array at a distance, and remapClusterIds renumbers the result. Rows of unequal
 * length raise OfflineDiarizationError, while a linkage that cannot be built leaves every row in
 * its own cluster.
 */
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vocalith;

namespace {

using Rows = std::vector<std::vector<double>>;

}  // namespace

TEST(AHCClusteringTest, ThresholdIsReadAsACosineSimilarity) {
    const AHCClustering ahc;
    const struct {
        double threshold, distance;
    } cases[] = {{0.6, std::sqrt(0.8)}, {1.0, 0.0}, {1.2, 0.0}, {-1.0, 2.0}, {-3.0, 2.0}, {0.0, std::sqrt(2.0)},
                 {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}};
    // Each expected distance is sqrt(2 - 2t) with t held to [-1, 1], the chord between unit
    // vectors at cosine t: 0.6 gives sqrt(0.8) ≈ 0.894, 1.2 is held to 1 and gives 0, -3 is held
    // to -1 and gives 2, and NaN gives an infinite distance.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(c.threshold), c.distance) << c.threshold;
}

TEST(AHCClusteringTest, ClustersUnitDirectionsAndNumbersByFirstAppearance) {
    const AHCClustering ahc;
    const Rows e1e2e1 = {{1, 0, 0}, {0, 1, 0}, {2, 0, 0}};
    const struct {
        const char* name;
        Rows rows;
        double threshold;
        std::vector<int64_t> labels;
    } cases[] = {
        {"empty", {}, 0.6, {}},
        {"one row", {{1, 2}}, 0.6, {0}},
        {"empty rows", {{}, {}}, 0.6, {0, 0}},
        {"identical rows", {{1, 1}, {1, 1}}, 0.6, {0, 0}},
        {"identical rows, strict threshold", {{1, 1}, {1, 1}}, 1.2, {0, 0}},
        {"e1 e2 e1", e1e2e1, 0.6, {0, 1, 0}},
        {"e1 e2 e1 at -3 is one cluster", e1e2e1, -3.0, {0, 0, 0}},
        {"near directions split at threshold 1", {{1, 0}, {1, 0.01}}, 1.0, {0, 1}},
        {"row 0 is always label 0", {{0, 1}, {1, 0}, {1, 0.05}, {0, 1.1}}, 0.6, {0, 1, 1, 0}},
        {"a zero row sits at distance 1 from unit rows", {{0, 0}, {1, 0}, {0, 1}}, 0.6, {0, 1, 2}},
        {"NaN threshold joins everything finite", {{1, 0}, {0, 1}, {-1, 0}}, std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}},
    };
    // At 0.6 the cut distance is about 0.894: {2, 0, 0} points the same way as {1, 0, 0} and joins
    // it, e1 and e2 are sqrt(2) apart and stay split, and the zero row is 1 from each unit row,
    // also above 0.894, so it stands alone.
    for (const auto& c : cases) EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.labels) << c.name;
}

TEST(AHCClusteringTest, RowsOfDifferentLengthsAreRefused) {
    for (const Rows& rows : {Rows{{1, 0, 0}, {0, 1}, {1, 0, 0}}, Rows{{1, 0}, {0, 1, 0, 0}}, Rows{{}, {1}}}) {
        try {
            AHCClustering().cluster(rows, 0.6);
            // Reached only if cluster returned; any other exception type escapes the try and fails
            // the test. Every case first mismatches at row 1, hence the search for "row 1 has".
            ADD_FAILURE() << "clustered rows of " << rows[0].size() << " and " << rows[1].size() << " values";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::processingFailed);
            EXPECT_NE(error.message().find("row 1 has"), std::string::npos) << error.message();
        }
    }
}

TEST(AHCClusteringTest, AFailedLinkageGivesEveryRowItsOwnCluster) {
    const Rows rows = {{1, 0}, {std::nan(""), 1}, {0, 1}};
    // The NaN in row 1 makes the linkage fail, and the result is 0, 1, 2 rather than an error.
    EXPECT_EQ(AHCClustering().cluster(rows, 0.6), (std::vector<int64_t>{0, 1, 2}));
}

TEST(AHCClusteringTest, TheTreeIsCutTopDownRightSubtreeFirst) {
    // Points 0..3; node 4 = (0, 1) at 0.1, node 5 = (2, 3) at 0.2, root 6 = (4, 5) at 1.0.
    const std::vector<double> linkage = {0, 1, 0.1, 2, 2, 3, 0.2, 2, 4, 5, 1.0, 4};
    // At 0.5 the root (1.0) is split and its right subtree, points 2 and 3, is numbered first, so
    // they get 0 and points 0 and 1 get 1.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 4, 0.5), (std::vector<int64_t>{1, 1, 0, 0}));
    // At 0.15 node 5 (0.2) is split too: point 3 takes 0, point 2 takes 1, and node 4 at 0.1 stays
    // whole as 2.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 4, 0.15), (std::vector<int64_t>{2, 2, 1, 0}));
    // A node whose height equals the cut distance is kept whole, so the root at 1.0 leaves all
    // four points in cluster 0.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 4, 1.0), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(AHCClustering::remapClusterIds({2, 2, 1, 0}), (std::vector<int64_t>{0, 0, 1, 2}));
}
