/*
 * Refines a first speaker labelling with variational Bayes over per-frame features. refine() turns
 * the labels into a one-hot warm start, flattens the features, runs runVBx() and labels each frame
 * by its most likely speaker. runVBx() first updates per-speaker posterior means (alpha) and
 * diagonal variances (invL) from the responsibilities gamma. It then recomputes gamma and the
 * weights pi from per-frame log-likelihoods, repeating until the lower bound settles.
 * refineWithConstraints() switches to K-Means on separate embeddings when the speaker count lies
 * outside the bounds.
 */
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace vocalith {

namespace {

constexpr double logTwoPi = 1.8378770664093453;

bool finitePositive(double value) { return std::isfinite(value) && value > 0; }

// Each row divided by its sum; a row whose sum is not a finite positive number becomes uniform.
void normalizeRows(double* values, int64_t rows, int64_t columns) {
    // A non-finite or non-positive sum makes the row uniform, for example 0.25 each for 4 columns.
    for (int64_t t = 0; t < rows; ++t) {
        double* row = values + t * columns;
        double sum = 0;
        for (int64_t s = 0; s < columns; ++s) sum += row[s];
        if (finitePositive(sum)) {
            for (int64_t s = 0; s < columns; ++s) row[s] /= sum;
        } else {
            std::fill_n(row, columns, 1.0 / static_cast<double>(columns));
        }
    }
}

// Each row becomes softmax(scale × row).
void smoothRows(double* values, int64_t rows, int64_t columns, double scale) {
    for (int64_t t = 0; t < rows; ++t) {
        double* row = values + t * columns;
        // Subtracting the row maximum keeps exp from overflowing. With scale 7, a one-hot row [1,
        // 0, 0] becomes about [0.998, 0.0009, 0.0009].
        double maximum = -std::numeric_limits<double>::infinity();
        for (int64_t s = 0; s < columns; ++s) maximum = std::max(maximum, scale * row[s]);
        for (int64_t s = 0; s < columns; ++s) row[s] = std::exp(scale * row[s] - maximum);
    }
    normalizeRows(values, rows, columns);
}

void checkRange(int64_t value, const char* what) {
    // BLAS takes these sizes as blasint, so larger values are refused with an ASRError, which
    // refine() catches.
    if (value > std::numeric_limits<int32_t>::max()) throw ASRError::processingFailed(std::string(what) + " exceeds supported range");
}

int64_t argmax(const std::vector<double>& row) {
    int64_t best = 0;
    for (size_t s = 1; s < row.size(); ++s) {
        // The strict comparison keeps the first index on ties.
        if (row[s] > row[static_cast<size_t>(best)]) best = static_cast<int64_t>(s);
    }
    return best;
}

std::string histogramText(const std::vector<int64_t>& labels) {
    std::map<int64_t, int64_t> counts;
    // std::map orders labels ascending, so [2, 0, 2] prints as [0: 1, 2: 2].
    for (const int64_t label : labels) ++counts[label];
    std::string text = "[";
    for (const auto& [label, count] : counts) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger, std::optional<uint64_t> kMeansSeed)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)), kMeansSeed_(kMeansSeed) {}

VBxClustering::Fit VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                                         const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                                         int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing) {
    // The checks come before the casts to blasint below.
    checkRange(frameCount, "VBx frame count");
    checkRange(speakerCount, "VBx speaker count");
    checkRange(dimension, "VBx feature dimension");
    const int64_t T = frameCount, S = speakerCount, D = dimension;
    const auto t32 = static_cast<blasint>(T), s32 = static_cast<blasint>(S), d32 = static_cast<blasint>(D);

    std::vector<double> gamma = std::move(initialGamma);
    // A negative smoothing factor skips the softening. refine() passes 7, so a one-hot start is
    // never fully certain.
    if (initSmoothing >= 0) smoothRows(gamma.data(), T, S, initSmoothing);
    // Rows sum to 1 from here on whether or not smoothing ran; an all-zero row becomes uniform.
    normalizeRows(gamma.data(), T, S);

    std::vector<double> pi(static_cast<size_t>(S), 1.0 / static_cast<double>(S));
    std::vector<double> floored(static_cast<size_t>(D));
    // Variances are floored at 1e-12 so the square root and later products stay positive.
    for (int64_t d = 0; d < D; ++d) floored[static_cast<size_t>(d)] = std::max(phi[static_cast<size_t>(d)], 1e-12);
    std::vector<double> rho(features.size());
    std::vector<double> G(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
        double squares = 0;
        for (int64_t d = 0; d < D; ++d) {
            const double x = features[static_cast<size_t>(t * D + d)];
            squares += x * x;
            // Each feature is scaled by the square root of its dimension's variance. G holds each
            // frame's standard-normal log density, −½(‖x‖² + D·log 2π), which stays constant
            // across iterations.
            rho[static_cast<size_t>(t * D + d)] = x * std::sqrt(floored[static_cast<size_t>(d)]);
        }
        G[static_cast<size_t>(t)] = -0.5 * (squares + static_cast<double>(D) * logTwoPi);
    }

    const double ratio = Fa / Fb;
    const std::vector<double> ones(static_cast<size_t>(T), 1.0);
    std::vector<double> counts(static_cast<size_t>(S)), invL(static_cast<size_t>(S * D)), alpha(static_cast<size_t>(S * D));
    std::vector<double> logP(static_cast<size_t>(T * S)), penalty(static_cast<size_t>(S));
    Fit fit;
    for (int64_t i = 0; i < maxIterations; ++i) {
        // Soft frame count per speaker: the column sums of gamma.
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, s32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0, counts.data(), 1);
        for (int64_t s = 0; s < S; ++s) {
            for (int64_t d = 0; d < D; ++d) {
                const double denominator = 1 + ratio * counts[static_cast<size_t>(s)] * floored[static_cast<size_t>(d)];
                // Diagonal posterior variance 1/(1 + (Fa/Fb)·N_s·φ_d); a denominator at or below
                // 1e-12 is capped at 1e12.
                invL[static_cast<size_t>(s * D + d)] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
            }
        }
        // α = (Fa/Fb) · invL ⊙ (γᵀ ρ)
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s32, d32, t32, 1.0, gamma.data(), s32, rho.data(), d32, 0.0,
                    alpha.data(), d32);
        double divergence = 0;
        for (int64_t s = 0; s < S; ++s) {
            double sum = 0;
            for (int64_t d = 0; d < D; ++d) {
                const auto k = static_cast<size_t>(s * D + d);
                alpha[k] *= ratio * invL[k];
                // The per-speaker penalty ½ Σ_d (invL + α²)·φ_d enters each frame's log-likelihood
                // below.
                sum += (invL[k] + alpha[k] * alpha[k]) * floored[static_cast<size_t>(d)];
                // The divergence term of the bound, weighted by Fb/2 at the end of the iteration.
                divergence += std::log(invL[k]) - invL[k] - alpha[k] * alpha[k] + 1;
            }
            penalty[static_cast<size_t>(s)] = 0.5 * sum;
        }
        // log p = Fa · (ρ αᵀ − penalty + G)
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t32, s32, d32, 1.0, rho.data(), d32, alpha.data(), d32, 0.0,
                    logP.data(), s32);
        double contributions = 0;
        for (int64_t t = 0; t < T; ++t) {
            double* row = logP.data() + t * S;
            double maximum = -std::numeric_limits<double>::infinity();
            for (int64_t s = 0; s < S; ++s) {
                // The log weight is floored at 1e-8 so a speaker whose weight vanished keeps a
                // finite prior.
                row[s] = Fa * (row[s] - penalty[static_cast<size_t>(s)] + G[static_cast<size_t>(t)]) +
                         std::log(std::max(pi[static_cast<size_t>(s)], 1e-8));
                maximum = std::max(maximum, row[s]);
            }
            double Z = 0;
            // Log-sum-exp around the row maximum. Z is at least 1 unless the maximum is not
            // finite, in which case the frame falls back to uniform responsibilities.
            for (int64_t s = 0; s < S; ++s) Z += std::exp(row[s] - maximum);
            double* responsibilities = gamma.data() + t * S;
            if (finitePositive(Z)) {
                for (int64_t s = 0; s < S; ++s) responsibilities[s] = std::exp(row[s] - maximum) / Z;
                contributions += maximum + std::log(Z);
            } else {
                std::fill_n(responsibilities, S, 1.0 / static_cast<double>(S));
                contributions += maximum;
            }
        }
        // The new weights are the column sums of gamma, normalised to sum to 1, or uniform if the
        // total is unusable.
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, s32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0, pi.data(), 1);
        double total = 0;
        for (const double p : pi) total += p;
        for (double& p : pi) p = finitePositive(total) ? p / total : 1.0 / static_cast<double>(S);

        const double elbo = contributions + Fb / 2 * divergence;
        // The first iteration never converges. With epsilon 1e-4, bounds −100.00005 then
        // −100.00001 differ by 4e-5 and stop the loop.
        const bool converged = i > 0 && std::abs(elbo - fit.elbos.back()) < epsilon;
        fit.elbos.push_back(elbo);
        // A bound that is no number never converges: further iterations cannot mend it.
        if (converged || !std::isfinite(elbo)) break;
    }
    // With maxIterations ≤ 0 the fit is the prepared start with uniform weights and no bounds.
    fit.gamma = std::move(gamma);
    fit.pi = std::move(pi);
    return fit;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int64_t>& initialClusters) const {
    VBxOutput output;
    const auto T = static_cast<int64_t>(rhoFeatures.size());
    // No frames give the default output.
    if (T == 0) return output;
    const auto D = static_cast<int64_t>(rhoFeatures.front().size());
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return output;
    }
    std::vector<double> phi = psi_;
    if (static_cast<int64_t>(phi.size()) != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" + std::to_string(D) +
                        "); falling back to identity");
        // Identity fallback: every dimension gets variance 1.
        phi.assign(static_cast<size_t>(D), 1.0);
    }
    const std::set<int64_t> distinct(initialClusters.begin(), initialClusters.end());
    // The speaker count is the number of distinct initial labels, at least 1. runVBx keeps it, so
    // numClusters below is this count whatever weights the fit ends with.
    const int64_t S = std::max<int64_t>(static_cast<int64_t>(distinct.size()), 1);
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText(initialClusters));

    std::vector<double> gamma(static_cast<size_t>(T * S), 0.0);
    if (initialClusters.empty()) {
        std::fill(gamma.begin(), gamma.end(), 1.0 / static_cast<double>(S));
    } else {
        for (int64_t t = 0; t < T && t < static_cast<int64_t>(initialClusters.size()); ++t) {
            // Labels are treated as dense 0 … S − 1 and clamped: with labels {0, 5}, S is 2 and 5
            // lands in column 1. Frames beyond the labels keep a zero row, which becomes uniform
            // in runVBx.
            const int64_t k = std::clamp<int64_t>(initialClusters[static_cast<size_t>(t)], 0, S - 1);
            gamma[static_cast<size_t>(t * S + k)] = 1.0;
        }
    }
    std::vector<double> flat;
    flat.reserve(static_cast<size_t>(T * D));
    for (const auto& row : rhoFeatures) {
        // Rows of another length are cut or zero-padded to the first row's.
        const auto kept = std::min<int64_t>(D, static_cast<int64_t>(row.size()));
        flat.insert(flat.end(), row.begin(), row.begin() + kept);
        flat.resize(flat.size() + static_cast<size_t>(D - kept), 0.0);
    }

    Fit fit;
    try {
        // Warm-start Fa and Fb come from the clustering config; the iteration limit and tolerance
        // come from the VBx config.
        fit = runVBx(flat, T, D, phi, gamma, S, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                     config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const ASRError& error) {
        logger_.error("VBx failed to prepare BLAS arguments: " + error.description());
        // gamma was passed by value, so it still holds the unsmoothed one-hot start, and the hard
        // labels then follow the clamped initial labels.
        fit = {std::move(gamma), std::vector<double>(static_cast<size_t>(S), 1.0 / static_cast<double>(S)), {}};
    }

    std::vector<int64_t> labels;
    labels.reserve(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
        // Each frame's row of S responsibilities; its argmax is the frame's label.
        output.gamma.emplace_back(fit.gamma.begin() + t * S, fit.gamma.begin() + (t + 1) * S);
        labels.push_back(argmax(output.gamma.back()));
    }
    if (fit.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(fit.pi.begin(), fit.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + StringUtils::shortestDecimal(*low) + ", max: " +
                      StringUtils::shortestDecimal(*high) + ", count: " + std::to_string(S));
    }
    output.pi = std::move(fit.pi);
    // A single labelling with one entry per frame.
    output.hardClusters = {std::move(labels)};
    output.numClusters = S;
    output.elbos = std::move(fit.elbos);
    return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = refine(rhoFeatures, initialClusters);
    const int64_t count = output.numClusters;
    // Without constraints, or with the count inside them, the VBx result stands.
    if (!constraints || (count >= constraints->minSpeakers && count <= constraints->maxSpeakers)) return output;
    // The nearer bound is chosen: count 6 with bounds [2, 4] gives 4.
    const int64_t target = count < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger_.info("Speaker count " + std::to_string(count) + " outside bounds [" + std::to_string(constraints->minSpeakers) + ", " +
                 std::to_string(constraints->maxSpeakers) + "]; re-clustering to " + std::to_string(target));
    // K-Means runs on trainingEmbeddings rather than the features, for 100 iterations, with the
    // configured seed if any. gamma, pi and elbos still describe the VBx fit.
    auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, kMeansSeed_);
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = count;
    return output;
}

}  // namespace vocalith
