/*
 * Tests fastcluster_compute_centroid_linkage against a plain reference on random points, on a
 * triangle whose second merge is closer than its first, on identical points and on invalid
 * arguments. The function fills one row of four doubles per merge: the two merged cluster ids,
 * their distance and the new cluster's size. The reference's Merge mirrors that layout.
 */
#include "FastClusterWrapper/FastClusterWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// One reference merge: the ids of the joined clusters, a below b, their centroid distance and the
// merged size.
struct Merge {
    int a, b;
    double distance;
    int size;
};

// Centroid linkage the obvious way: every step merges the closest pair of current clusters
// (their centroids' Euclidean distance) into a new cluster at the size-weighted mean.
std::vector<Merge> bruteForceLinkage(const std::vector<double>& points, int n, int dim) {
    // Clusters are indexed the way the output numbers them: points are 0 to n-1, and the merge
    // made at step s becomes cluster n+s.
    std::vector<std::vector<double>> centroid;
    std::vector<int> size;
    std::vector<bool> active;
    for (int i = 0; i < n; ++i) {
        centroid.emplace_back(points.begin() + i * dim, points.begin() + (i + 1) * dim);
        size.push_back(1);
        active.push_back(true);
    }
    std::vector<Merge> merges;
    // n points need n-1 merges, and each one scans every active pair, so the reference takes time
    // cubic in n.
    for (int step = 0; step < n - 1; ++step) {
        int bestA = -1, bestB = -1;
        double best = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < centroid.size(); ++i) {
            for (size_t j = i + 1; j < centroid.size(); ++j) {
                if (!active[i] || !active[j]) continue;
                // Squared distances are compared, and the square root is taken only when the merge
                // is recorded. Because the test is strict, a tie keeps the first pair in index
                // order.
                double d = 0;
                for (int k = 0; k < dim; ++k) d += (centroid[i][static_cast<size_t>(k)] - centroid[j][static_cast<size_t>(k)]) * (centroid[i][static_cast<size_t>(k)] - centroid[j][static_cast<size_t>(k)]);
                if (d < best) {
                    best = d;
                    bestA = static_cast<int>(i);
                    bestB = static_cast<int>(j);
                }
            }
        }
        std::vector<double> merged(static_cast<size_t>(dim));
        const int total = size[static_cast<size_t>(bestA)] + size[static_cast<size_t>(bestB)];
        for (int k = 0; k < dim; ++k) {
            // Example: merging a single point at 0 with a two-point cluster centred at 3 gives
            // (1·0 + 2·3)/3 = 2.
            merged[static_cast<size_t>(k)] = (size[static_cast<size_t>(bestA)] * centroid[static_cast<size_t>(bestA)][static_cast<size_t>(k)] +
                                              size[static_cast<size_t>(bestB)] * centroid[static_cast<size_t>(bestB)][static_cast<size_t>(k)]) / total;
        }
        active[static_cast<size_t>(bestA)] = active[static_cast<size_t>(bestB)] = false;
        centroid.push_back(merged);
        size.push_back(total);
        active.push_back(true);
        // a is always below b, since j starts above i.
        merges.push_back({bestA, bestB, std::sqrt(best), total});
    }
    return merges;
}

std::vector<double> randomPoints(int n, int dim, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> points(static_cast<size_t>(n * dim));
    // Standard normal coordinates from a fixed seed make each case repeatable.
    for (double& value : points) value = normal(generator);
    return points;
}

}  // namespace

TEST(FastClusterWrapperTest, CentroidLinkageMakesTheSameMergesAsTheBruteForceOne) {
    // Sizes run from the smallest input with a merge, 2 points, up to 120 points in 16 dimensions.
    for (const auto& [n, dim, seed] : std::vector<std::tuple<int, int, unsigned>>{{2, 3, 1}, {7, 2, 2}, {40, 5, 3}, {120, 16, 4}}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " dim=" << dim);
        const auto points = randomPoints(n, dim, seed);
        // The output is exactly 4(n-1) doubles, prefilled with -7 so that an unwritten cell would
        // show.
        std::vector<double> out(static_cast<size_t>(4 * (n - 1)), -7.0);
        ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), static_cast<size_t>(n), static_cast<size_t>(dim), out.data(), out.size()), 0);
        const auto expected = bruteForceLinkage(points, n, dim);
        for (int i = 0; i < n - 1; ++i) {
            const double* row = out.data() + 4 * i;
            // Ids and sizes are compared exactly, and distances within 1e-9.
            EXPECT_EQ(row[0], expected[static_cast<size_t>(i)].a) << "merge " << i;
            EXPECT_EQ(row[1], expected[static_cast<size_t>(i)].b) << "merge " << i;
            EXPECT_NEAR(row[2], expected[static_cast<size_t>(i)].distance, 1e-9) << "merge " << i;
            EXPECT_EQ(row[3], expected[static_cast<size_t>(i)].size) << "merge " << i;
        }
    }
}

TEST(FastClusterWrapperTest, ALaterMergeMayBeCloserThanAnEarlierOneAndRowsStayInMergeOrder) {
    // An equilateral triangle of side 2: the first pair merges at 2, its midpoint is √3 from
    // the third point.
    const std::vector<double> points = {0, 0, 2, 0, 1, std::sqrt(3.0)};
    // Capacity 8 holds the two rows that three points produce.
    std::vector<double> out(8);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), 3, 2, out.data(), out.size()), 0);
    // out[2] is the first row's distance, out[6] the second's, and out[7] the final size of all
    // three points.
    EXPECT_NEAR(out[2], 2.0, 1e-12);
    EXPECT_NEAR(out[6], std::sqrt(3.0), 1e-12);
    EXPECT_EQ(out[7], 3);
}

TEST(FastClusterWrapperTest, StatusCodesAndOutputLeftUntouchedOnFailure) {
    const std::vector<double> two = {0, 0, 1, 1};
    const std::vector<double> withNaN = {0, 0, std::nan(""), 1, 2, 2};
    std::vector<double> out(16, -7.0);
    // Each case gives its arguments and the expected status. For capacity 4n - 5 with n = 2 that
    // is 3, one short of the 4 a merge needs. The 2^31 counts go with data of only four values.
    const struct {
        const char* name;
        const double* data;
        size_t n, dim;
        double* out;
        size_t capacity;
        int32_t status;
    } cases[] = {
        {"null data", nullptr, 2, 2, out.data(), 4, 1},
        {"null out", two.data(), 2, 2, nullptr, 4, 1},
        {"no points", two.data(), 0, 2, out.data(), 0, 0},
        {"no dimensions", two.data(), 2, 0, out.data(), 4, 1},
        {"too many points", two.data(), size_t{1} << 31, 2, out.data(), 16, 2},
        {"too many dimensions", two.data(), 2, size_t{1} << 31, out.data(), 16, 2},
        {"capacity 4n - 5", two.data(), 2, 2, out.data(), 3, 3},
        {"one point", two.data(), 1, 2, out.data(), 0, 0},
        {"a NaN coordinate", withNaN.data(), 3, 2, out.data(), 8, 5},
    };
    // Expected statuses: 0 for no points or one point, 1 for a null pointer or zero dimensions, 2
    // for counts too large, 3 for too little capacity and 5 for a NaN. After every call all 16
    // cells must still hold -7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.dim, c.out, c.capacity), c.status);
        for (const double value : out) EXPECT_EQ(value, -7.0);
    }
}

TEST(FastClusterWrapperTest, IdenticalPointsMergeAtDistanceZero) {
    const std::vector<double> points = {0.5, 0.5, 0.5, 0.5};
    std::vector<double> out(4);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), 2, 2, out.data(), out.size()), 0);
    // Two equal points merge at distance 0 into a cluster of size 2, giving the row 0 1 0 2.
    EXPECT_EQ(out, (std::vector<double>{0, 1, 0, 2}));
}
