/*
 * Compares VBxClustering::runVBx with a plain-loop restatement of the same update and checks when
 * a run stops, then covers refine, refineWithConstraints, SpeakerCountConstraints::resolve and the
 * seeded KMeansClustering. runVBx takes flat row-major arrays, the other entry points nested rows.
 * randomRows and twoGroups build the data from fixed seeds, so expected labels can be pinned
 * exactly. refineWithConstraints is expected to leave the result unadjusted when VBx's cluster
 * count fits the bounds, and otherwise to take K-Means labels and centroids computed over a
 * separate training set.
 */
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace vocalith;

namespace {

using Rows = std::vector<std::vector<double>>;

// The iteration written out with plain loops, for comparison.
VBxClustering::Fit referenceVBx(const Rows& x, const std::vector<double>& phi, Rows gamma, int iterations, double epsilon, double Fa,
                                double Fb, double smoothing) {
    // T frames, D dimensions taken from phi and S components from the first row of gamma, so gamma
    // must hold at least one row.
    const size_t T = x.size(), D = phi.size(), S = gamma.front().size();
    // Each starting row becomes a softmax of smoothing times its values, shifted by the row
    // maximum so exp cannot overflow: a one-hot row {1, 0, 0} with smoothing 7 becomes about
    // {0.9982, 0.0009, 0.0009}.
    for (auto& row : gamma) {
        double m = -INFINITY, sum = 0;
        for (double v : row) m = std::max(m, smoothing * v);
        for (double& v : row) sum += (v = std::exp(smoothing * v - m));
        for (double& v : row) v /= sum;
    }
    // Component weights start uniform; elbos collects one bound per iteration run.
    std::vector<double> pi(S, 1.0 / static_cast<double>(S)), elbos;
    for (int i = 0; i < iterations; ++i) {
        Rows invL(S, std::vector<double>(D)), alpha(S, std::vector<double>(D, 0.0));
        // Per component, n is its soft frame count; invL shrinks as n or phi grows, and alpha is
        // the gamma-weighted sum of x scaled by sqrt(phi), multiplied by Fa/Fb and invL.
        for (size_t s = 0; s < S; ++s) {
            double n = 0;
            for (size_t t = 0; t < T; ++t) n += gamma[t][s];
            for (size_t d = 0; d < D; ++d) {
                invL[s][d] = 1 / (1 + Fa / Fb * n * phi[d]);
                for (size_t t = 0; t < T; ++t) alpha[s][d] += gamma[t][s] * x[t][d] * std::sqrt(phi[d]);
                alpha[s][d] *= Fa / Fb * invL[s][d];
            }
        }
        double elbo = 0;
        // g is the log density of the frame under a standard normal in D dimensions, the same for
        // every component.
        for (size_t t = 0; t < T; ++t) {
            double g = 0;
            for (size_t d = 0; d < D; ++d) g += x[t][d] * x[t][d];
            g = -0.5 * (g + static_cast<double>(D) * std::log(2 * M_PI));
            std::vector<double> z(S);
            double m = -INFINITY;
            for (size_t s = 0; s < S; ++s) {
                double dot = 0, penalty = 0;
                for (size_t d = 0; d < D; ++d) {
                    dot += x[t][d] * std::sqrt(phi[d]) * alpha[s][d];
                    penalty += (invL[s][d] + alpha[s][d] * alpha[s][d]) * phi[d];
                }
                // The 1e-8 floor keeps the log finite when a component's weight falls to zero.
                z[s] = Fa * (dot - 0.5 * penalty + g) + std::log(std::max(pi[s], 1e-8));
                m = std::max(m, z[s]);
            }
            // A log-sum-exp over components: gamma takes the normalized exponentials and the bound
            // gains the frame's log normalizer m + log Z.
            double Z = 0;
            for (size_t s = 0; s < S; ++s) Z += std::exp(z[s] - m);
            for (size_t s = 0; s < S; ++s) gamma[t][s] = std::exp(z[s] - m) / Z;
            elbo += m + std::log(Z);
        }
        // The weights become the column sums of gamma divided by their total.
        double total = 0;
        for (size_t s = 0; s < S; ++s) {
            pi[s] = 0;
            for (size_t t = 0; t < T; ++t) pi[s] += gamma[t][s];
            total += pi[s];
        }
        for (double& p : pi) p /= total;
        // The divergence over all components and dimensions, weighted by Fb / 2, completes the
        // bound.
        double divergence = 0;
        for (size_t s = 0; s < S; ++s)
            for (size_t d = 0; d < D; ++d) divergence += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d] + 1;
        elbo += Fb / 2 * divergence;
        // The comparison uses the previous bound before this one is stored and is skipped on the
        // first iteration; the bound is stored before breaking, so a run that stops at i = 1 holds
        // two bounds.
        const bool stop = i > 0 && std::abs(elbo - elbos.back()) < epsilon;
        elbos.push_back(elbo);
        if (stop) break;
    }
    VBxClustering::Fit fit;
    // Flattening row by row gives the T × S layout runVBx returns.
    for (const auto& row : gamma) fit.gamma.insert(fit.gamma.end(), row.begin(), row.end());
    fit.pi = pi;
    fit.elbos = elbos;
    return fit;
}

// The same seed always gives the same rows; offset shifts every value.
Rows randomRows(size_t count, size_t dimension, unsigned seed, double offset = 0) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Rows rows(count, std::vector<double>(dimension));
    for (auto& row : rows)
        for (double& v : row) v = normal(generator) + offset;
    return rows;
}

// Two groups of points around ±3 in every dimension, interleaved.
Rows twoGroups(size_t perGroup, size_t dimension) {
    // Seeds 5 and 6 fix both groups; even indices come from the +3 group and odd ones from the -3
    // group, which the label checks below rely on.
    Rows rows;
    const Rows a = randomRows(perGroup, dimension, 5, 3), b = randomRows(perGroup, dimension, 6, -3);
    for (size_t i = 0; i < perGroup; ++i) {
        rows.push_back(a[i]);
        rows.push_back(b[i]);
    }
    return rows;
}

}  // namespace

TEST(VBxClusteringTest, RunVBxMatchesAPlainLoopReference) {
    const Rows x = randomRows(9, 4, 11);
    const std::vector<double> phi = {2.0, 1.0, 0.5, 0.25};
    Rows gamma(9, std::vector<double>(3, 0.0));
    // Frames are dealt one-hot to components 0, 1, 2 in turn, so each component starts with three
    // frames.
    for (size_t t = 0; t < 9; ++t) gamma[t][t % 3] = 1.0;
    std::vector<double> flatX, flatGamma;
    for (const auto& row : x) flatX.insert(flatX.end(), row.begin(), row.end());
    for (const auto& row : gamma) flatGamma.insert(flatGamma.end(), row.begin(), row.end());

    // Arguments follow the reference's order after the sizes T = 9, D = 4 and S = 3: 6 iterations,
    // tolerance 1e-12, Fa 0.3, Fb 0.8 and smoothing 7.
    const auto fit = VBxClustering::runVBx(flatX, 9, 4, phi, flatGamma, 3, 6, 1e-12, 0.3, 0.8, 7.0);
    const auto expected = referenceVBx(x, phi, gamma, 6, 1e-12, 0.3, 0.8, 7.0);
    ASSERT_EQ(fit.gamma.size(), expected.gamma.size());
    for (size_t i = 0; i < fit.gamma.size(); ++i) EXPECT_NEAR(fit.gamma[i], expected.gamma[i], 1e-9) << i;
    for (size_t s = 0; s < 3; ++s) EXPECT_NEAR(fit.pi[s], expected.pi[s], 1e-9);
    ASSERT_EQ(fit.elbos.size(), expected.elbos.size());
    // Bounds are compared relative to each expected value, within one millionth of it.
    for (size_t i = 0; i < fit.elbos.size(); ++i) EXPECT_NEAR(fit.elbos[i], expected.elbos[i], 1e-6 * std::abs(expected.elbos[i]));
}

TEST(VBxClusteringTest, IterationCountAndUniformRows) {
    const Rows x = randomRows(4, 2, 3);
    std::vector<double> flat;
    for (const auto& row : x) flat.insert(flat.end(), row.begin(), row.end());
    // All-zero starting rows become uniform after the softmax, 0.5 and 0.5 for two components.
    const std::vector<double> zeros(8, 0.0);
    // An iteration cap of 1 yields exactly one bound.
    EXPECT_EQ(VBxClustering::runVBx(flat, 4, 2, {1, 1}, zeros, 2, 1, 1e-4, 0.07, 0.8, 7.0).elbos.size(), 1u);
    // A huge tolerance stops after the second bound.
    EXPECT_EQ(VBxClustering::runVBx(flat, 4, 2, {1, 1}, zeros, 2, 20, 1e300, 0.07, 0.8, 7.0).elbos.size(), 2u);
    // A cap far beyond any run costs nothing until it is reached: the bounds grow per iteration.
    EXPECT_EQ(VBxClustering::runVBx(flat, 4, 2, {1, 1}, zeros, 2, 100'000'000'000, 1e300, 0.07, 0.8, 7.0).elbos.size(), 2u);
    // A bound that is no number ends the run: it can never converge.
    std::vector<double> broken = flat;
    // Index 3 is row 1, dimension 1 of the 4 × 2 input.
    broken[3] = std::numeric_limits<double>::quiet_NaN();
    // runVBx ends at the first NaN bound; comparing successive bounds alone would never stop
    // there, since any comparison with NaN is false.
    const auto stopped = VBxClustering::runVBx(broken, 4, 2, {1, 1}, zeros, 2, 50, 1e-4, 0.07, 0.8, 7.0);
    ASSERT_EQ(stopped.elbos.size(), 1u);
    EXPECT_TRUE(std::isnan(stopped.elbos[0]));
}

TEST(VBxClusteringTest, RefineKeepsTheWarmStartComponentsAndLabelsRows) {
    OfflineDiarizerConfig config;
    // Twelve rows of 8 dimensions; labels i % 2 follow the interleaving, so the warm start already
    // separates the groups.
    const Rows rows = twoGroups(6, 8);
    std::vector<int64_t> labels;
    for (size_t i = 0; i < rows.size(); ++i) labels.push_back(static_cast<int64_t>(i % 2));
    const auto output = VBxClustering(config, std::vector<double>(8, 1.0)).refine(rows, labels);
    EXPECT_EQ(output.numClusters, 2);
    ASSERT_EQ(output.hardClusters.size(), 1u);
    // With no count bounds the single hard clustering equals the warm-start labels, gamma holds
    // one entry per row, pi one weight per component, and no centroids are produced.
    EXPECT_EQ(output.hardClusters[0], labels);
    EXPECT_EQ(output.gamma.size(), rows.size());
    EXPECT_EQ(output.pi.size(), 2u);
    EXPECT_FALSE(output.wasAdjusted);
    EXPECT_TRUE(output.centroids.empty());

    // Three warm-start labels give three components even when one ends empty; a psi of the
    // wrong length falls back to ones.
    std::vector<int64_t> three = labels;
    three[0] = 2;
    EXPECT_EQ(VBxClustering(config, std::vector<double>(3, 1.0)).refine(rows, three).numClusters, 3);
    // Empty input and rows of zero length both give zero clusters rather than an error.
    EXPECT_EQ(VBxClustering(config, {}).refine({}, {}).numClusters, 0);
    EXPECT_EQ(VBxClustering(config, {}).refine({{}, {}}, {0, 0}).numClusters, 0);
}

TEST(VBxClusteringTest, CountBoundsReplaceTheLabelsWithKMeans) {
    OfflineDiarizerConfig config;
    // Ten rows of 6 dimensions; the training embeddings are a separate 10 × 4 set, and the K-Means
    // result is compared against a run over them alone.
    const Rows rows = twoGroups(5, 6);
    const Rows training = randomRows(rows.size(), 4, 8);
    // Every warm-start label is 0, so VBx alone finds one cluster.
    const std::vector<int64_t> labels(rows.size(), 0);
    const VBxClustering vbx(config, std::vector<double>(6, 1.0), AppLogger("OfflineVBx"), 42);
    const struct {
        int64_t min, max, expected;
        bool adjusted;
    } cases[] = {{2, 4, 2, true}, {1, 1, 1, false}, {1, 3, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min);
        const auto output = vbx.refineWithConstraints(rows, training, labels, SpeakerCountConstraints{std::nullopt, c.min, c.max});
        EXPECT_EQ(output.numClusters, c.expected);
        EXPECT_EQ(output.wasAdjusted, c.adjusted);
        if (!c.adjusted) continue;
        // K-Means to the nearest bound over the training embeddings, 100 iterations, the seed.
        const auto kmeans = KMeansClustering::clusterWithCentroids(training, 2, 100, 42);
        EXPECT_EQ(output.originalClusterCount, 1);
        EXPECT_EQ(output.hardClusters, std::vector<std::vector<int64_t>>{kmeans.clusters});
        EXPECT_EQ(output.centroids, kmeans.centroids);
        EXPECT_EQ(output.gamma.size(), rows.size()) << "VBx's own responsibilities stay";
    }
    // Without constraints no adjustment is made.
    EXPECT_FALSE(vbx.refineWithConstraints(rows, training, labels, std::nullopt).wasAdjusted);
}

TEST(SpeakerCountConstraintsTest, Resolve) {
    const struct {
        std::optional<int64_t> num, min, max;
        SpeakerCountConstraints expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {std::nullopt, 1, 10}},
        {4, std::nullopt, std::nullopt, {4, 4, 4}},
        {15, std::nullopt, std::nullopt, {10, 10, 10}},
        {std::nullopt, 5, 3, {3, 3, 3}},
        {std::nullopt, 0, std::nullopt, {std::nullopt, 1, 10}},
        {std::nullopt, 2, 4, {std::nullopt, 2, 4}},
    };
    // Every count is capped at the first argument, 10: no input gives the range 1 to 10, an exact
    // 4 fixes all three at 4, 15 is held to 10, a minimum of 5 above a maximum of 3 becomes the
    // exact count 3, and a minimum of 0 is raised to 1.
    for (const auto& c : cases) EXPECT_EQ(SpeakerCountConstraints::resolve(10, c.num, c.min, c.max), c.expected);
}

TEST(KMeansClusteringTest, SeededRunsRepeatAndTheGeneratorFollowsItsRecurrence) {
    KMeansClustering::SeededRNG rng(0);
    // The first output from seed 0 is pinned, fixing the recurrence; below(7) must stay under 7 on
    // every one of 1000 draws.
    EXPECT_EQ(rng.next(), 1442695040888963407ull);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(rng.below(7), 7u);

    const Rows rows = twoGroups(8, 4);
    // Two runs with seed 9 must match exactly in labels and centroids.
    const auto first = KMeansClustering::clusterWithCentroids(rows, 2, 100, 9);
    const auto again = KMeansClustering::clusterWithCentroids(rows, 2, 100, 9);
    EXPECT_EQ(first.clusters, again.clusters);
    EXPECT_EQ(first.centroids, again.centroids);
    // Rows alternate between the two groups, so each label must equal that of row 0 or row 1 by
    // parity, and those two must differ.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(first.clusters[i], first.clusters[i % 2]);
    EXPECT_NE(first.clusters[0], first.clusters[1]);
    for (const auto& centroid : first.centroids) EXPECT_EQ(centroid.size(), 4u);

    // Seed 0 shuffles five rows to 0, 1, 3, 2, 4 (draws j = 0, 0, 1, 0 swap row i with i + j):
    // without iterations the first four are the centroids, in that order.
    const Rows compass = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {3, 3}};
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(compass, 4, 0, 0).centroids, (Rows{{1, 0}, {0, 1}, {0, -1}, {-1, 0}}));
    // Two clusters from rows 0 and 1: (1, 1) ties and takes the lower index; the second pass
    // changes no label.
    const auto two = KMeansClustering::clusterWithCentroids(compass, 2, 100, 0);
    EXPECT_EQ(two.clusters, (std::vector<int64_t>{0, 1, 1, 0, 0}));
    ASSERT_EQ(two.centroids.size(), 2u);
    const double half = std::sqrt(0.5);
    // The first centroid is the mean of (1, 0), (0, -1) and (3, 3) scaled to unit length, (half,
    // half): ((1 + half) / 3, (half - 1) / 3).
    EXPECT_NEAR(two.centroids[0][0], (1 + half) / 3, 1e-12);
    EXPECT_NEAR(two.centroids[0][1], (half - 1) / 3, 1e-12);
    // The second is the mean of (0, 1) and (-1, 0), exactly (-0.5, 0.5).
    EXPECT_EQ(two.centroids[1], (std::vector<double>{-0.5, 0.5}));
}

TEST(KMeansClusteringTest, DegenerateInputs) {
    const Rows five = randomRows(5, 3, 1);
    // With as many clusters as rows, each row is its own cluster in order and the centroids equal
    // the rows as given.
    const auto all = KMeansClustering::clusterWithCentroids(five, 5, 10, 1);
    EXPECT_EQ(all.clusters, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(all.centroids, five);
    // Empty input gives no labels, rows of no values all take label 0, and zero clusters put every
    // row under label 0.
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10, 1).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 2, 10, 1).clusters, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(five, 0, 10, 1).clusters, std::vector<int64_t>(5, 0));

    const Rows same(4, std::vector<double>{3, 4});
    const auto identical = KMeansClustering::clusterWithCentroids(same, 2, 10, 1);
    EXPECT_EQ(identical.clusters, std::vector<int64_t>(4, 0));
    ASSERT_EQ(identical.centroids.size(), 2u);
    // All four identical rows take label 0, yet two centroids come back; the second's first value
    // is 0.6, that of (3, 4) scaled to unit length, 3 / 5.
    EXPECT_NEAR(identical.centroids[1][0], 0.6, 1e-12);
    // With zero iterations and two clusters every row is still labelled 0.
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(five, 2, 0, 1).clusters, std::vector<int64_t>(5, 0));
}
