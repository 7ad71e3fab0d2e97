/*
 * Refines a warm-start clustering by variational Bayes over PLDA-transformed features. runVBx
 * keeps per-frame responsibilities gamma, speaker weights pi, and per-speaker posterior means
 * alpha with variances invL. It alternates between rebuilding the speaker models from gamma and
 * recomputing gamma from the models, until the ELBO change falls below epsilon or the iterations
 * run out. The heavy products go through vbx::matrixProducts kernels on lane-padded rows, in
 * blocks of 256 frames. refine takes the speaker count from the warm-start labels, runs VBx and
 * labels each frame by its largest responsibility. refineWithConstraints replaces those labels by
 * k-means when the count falls outside the bounds.
 */
#include "Sonavera/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Sonavera/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/VBxProducts.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Host/Text/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace sonavera {

namespace {

// Natural logarithm of 2π, the per-dimension Gaussian normaliser used in G.
constexpr double log2Pi = 1.8378770664093453;

// Softmax of a row in place; returns (max, sum of exponentials).
void uniformRow(double* row, std::int64_t s) {
    // Every one of the s entries gets 1/s; used wherever a row cannot be normalised.
    for (std::int64_t k = 0; k < s; ++k) row[k] = 1.0 / static_cast<double>(s);
}

// Sums the first `columns` entries of each row at the given stride, so lane padding past them is
// ignored.
void columnSums(const double* m, std::int64_t rows, std::int64_t columns, std::int64_t stride, double* out) {
    std::fill(out, out + columns, 0.0);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c) out[c] += m[r * stride + c];
}

// Divides by the row sum. A sum that is zero, negative, infinite or NaN gives a uniform row
// instead.
void normalizeRow(double* row, std::int64_t s) {
    double z = 0;
    for (std::int64_t k = 0; k < s; ++k) z += row[k];
    if (z > 0 && std::isfinite(z)) {
        for (std::int64_t k = 0; k < s; ++k) row[k] /= z;
    } else {
        uniformRow(row, s);
    }
}

VBxOutput emptyOutput() { return {}; }

}  // namespace

VBxClustering::RunResult VBxClustering::runVBx(const std::vector<std::vector<double>>& rows, std::int64_t dimension,
                                               const std::vector<double>& phi,
                                               const std::vector<std::int64_t>& initialClusters,
                                               std::int64_t speakerCount, std::int64_t maxIterations, double epsilon,
                                               double Fa, double Fb, double initSmoothing) {
    // Sizes above the 32-bit signed maximum are refused with processingFailed before anything is
    // allocated.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    const auto frameCount = static_cast<std::int64_t>(rows.size());
    if (frameCount > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (speakerCount < 0 || speakerCount > limit)
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (dimension < 0 || dimension > limit)
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");

    const std::int64_t T = frameCount, S = speakerCount, D = dimension;
    const auto SD = static_cast<std::size_t>(S * D);
    // Working rows are padded with zeros to whole vectors of the product kernels.
    const vbx::MatrixProducts& products = vbx::matrixProducts();
    // Rounds up to whole lane vectors: with 4 lanes, S = 3 becomes 4 and D = 130 becomes 132.
    const auto roundUp = [&](std::int64_t n) {
        const auto lanes = static_cast<std::int64_t>(products.lanes);
        return (n + lanes - 1) / lanes * lanes;
    };
    const std::int64_t Sp = roundUp(S), Dp = roundUp(D);
    RunResult result;
    result.gamma = initialGamma(static_cast<std::size_t>(T), S, initialClusters, static_cast<std::size_t>(Sp));
    ScratchArray<double>& gamma = result.gamma;

    for (std::int64_t t = 0; t < T; ++t) {
        double* row = gamma.data() + t * Sp;
        // Smooths the warm start into softmax(initSmoothing x row), with the maximum subtracted to
        // avoid overflow. With smoothing 7 and S = 3, a one-hot row becomes e^7 / (e^7 + 2) ≈
        // 0.998 on its speaker. A negative smoothing leaves the row as it is.
        if (initSmoothing >= 0) {
            double m = -std::numeric_limits<double>::infinity();
            for (std::int64_t k = 0; k < S; ++k) m = std::max(m, initSmoothing * row[k]);
            double z = 0;
            for (std::int64_t k = 0; k < S; ++k) z += (row[k] = std::exp(initSmoothing * row[k] - m));
            if (z > 0 && std::isfinite(z)) {
                for (std::int64_t k = 0; k < S; ++k) row[k] /= z;
            } else {
                uniformRow(row, S);
            }
        }
        // Makes every row sum to 1, including unsmoothed frames beyond the warm-start labels,
        // which become uniform.
        normalizeRow(row, S);
    }

    result.pi.assign(static_cast<std::size_t>(S), S > 0 ? 1.0 / static_cast<double>(S) : 0.0);
    std::vector<double> phiC(static_cast<std::size_t>(D)), sqrtPhi(static_cast<std::size_t>(D));
    for (std::int64_t d = 0; d < D; ++d) {
        // Floors phi at 1e-12, so its square root is real and each speaker-model denominator stays
        // at least 1 for non-negative counts.
        phiC[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
        sqrtPhi[d] = std::sqrt(phiC[d]);
    }
    // Rows shorter than the dimension count as zero-padded, longer ones are cut.
    ScratchArray<double> rho(static_cast<std::size_t>(T * Dp));
    std::vector<double> G(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) {
        const double* x = rows[t].data();
        const std::int64_t present = std::min<std::int64_t>(D, static_cast<std::int64_t>(rows[t].size()));
        double* out = rho.data() + t * Dp;
        double squares = 0;
        for (std::int64_t d = 0; d < present; ++d) {
            out[d] = x[d] * sqrtPhi[d];
            squares += x[d] * x[d];
        }
        // G is the frame's Gaussian constant, -0.5(|x|^2 + D ln 2π). It is taken from the raw
        // features rather than rho, over at most D values.
        G[t] = -0.5 * (squares + static_cast<double>(D) * log2Pi);
    }

    // The ratio Fa/Fb weights the soft counts N and statistics in the speaker-model update.
    const double ratio = Fa / Fb;
    const auto sp = static_cast<std::size_t>(Sp), dp = static_cast<std::size_t>(Dp);
    // Per-speaker rows are padded to Sp; logPi's padding is -infinity so that padding
    // columns take no weight. `weighted` is gamma^T rho of the current responsibilities
    // (S x Dp), built in the pass that produces them, so that the features are read
    // once per iteration.
    std::vector<double> N(sp), invL(SD), alpha(SD), halfQ(sp, 0.0),
        logPi(sp, -std::numeric_limits<double>::infinity()), weighted(static_cast<std::size_t>(S) * dp, 0.0),
        alphaT(dp * sp, 0.0);
    // Starting counts come from the initial gamma. The Gram pass below builds `weighted` for the
    // first iteration and is skipped entirely when there are no iterations.
    columnSums(gamma.data(), T, S, Sp, N.data());
    constexpr std::int64_t block = 256;  // rows whose features stay in cache between the two products
    for (std::int64_t t0 = 0; t0 < T && maxIterations > 0; t0 += block)
        products.accumulateGram(gamma.data() + t0 * Sp, static_cast<std::size_t>(S), sp, rho.data() + t0 * Dp,
                                static_cast<std::size_t>(std::min(block, T - t0)), dp, weighted.data());
    double previous = 0;
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        for (std::int64_t s = 0; s < S; ++s)
            for (std::int64_t d = 0; d < D; ++d) {
                // invL[s, d] = 1 / (1 + (Fa/Fb) N_s phi_d): with ratio 1, N = 9 and phi = 1 it is
                // 0.1. A denominator at or below 1e-12 is replaced by 1e12.
                const double denominator = 1.0 + ratio * N[s] * phiC[d];
                invL[s * D + d] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        for (std::int64_t s = 0; s < S; ++s) {
            double sum = 0;
            for (std::int64_t d = 0; d < D; ++d) {
                double& a = alpha[s * D + d];
                // alpha = (Fa/Fb) invL (gamma^T rho) is the speaker mean. alphaT keeps it
                // dimension-major with stride Sp for the likelihood kernel. halfQ is half of sum
                // (invL + alpha^2) phi, the expected quadratic term per speaker.
                a = weighted[s * Dp + d] * (ratio * invL[s * D + d]);
                alphaT[d * Sp + s] = a;
                sum += (invL[s * D + d] + a * a) * phiC[d];
            }
            halfQ[s] = 0.5 * sum;
        }
        // Floors weights at 1e-8, so a vanished speaker keeps a finite log prior; padding columns
        // stay at -infinity.
        for (std::int64_t s = 0; s < S; ++s) logPi[s] = std::log(std::max(result.pi[s], 1e-8));

        // The last iteration leaves `weighted` alone, since no later update reads it.
        const bool last = i + 1 == maxIterations;
        if (!last) std::fill(weighted.begin(), weighted.end(), 0.0);
        double L = 0;
        // N and L are zeroed because the responsibilities kernel adds each block's counts and
        // log-likelihood to them.
        std::fill(N.begin(), N.end(), 0.0);
        for (std::int64_t t0 = 0; t0 < T; t0 += block) {
            const std::int64_t t1 = std::min(T, t0 + block);
            // The log-likelihoods rho alpha^T take gamma's place, then become the new
            // responsibilities in place.
            products.logLikelihoods(rho.data() + t0 * Dp, static_cast<std::size_t>(t1 - t0), dp, alphaT.data(), sp,
                                    gamma.data() + t0 * Sp);
            products.responsibilities(gamma.data() + t0 * Sp, static_cast<std::size_t>(t1 - t0),
                                      static_cast<std::size_t>(S), sp, G.data() + t0, halfQ.data(), logPi.data(), Fa,
                                      N.data(), L);
            if (!last)
                products.accumulateGram(gamma.data() + t0 * Sp, static_cast<std::size_t>(S), sp, rho.data() + t0 * Dp,
                                        static_cast<std::size_t>(t1 - t0), dp, weighted.data());
        }
        // The column sums are both the next iteration's counts and the weights.
        std::copy_n(N.begin(), S, result.pi.begin());
        normalizeRow(result.pi.data(), S);

        // ELBO = L + Fb/2 x sum over the S x D entries of (log invL - invL - alpha^2 + 1),
        // recorded every iteration.
        double sumLogInvL = 0, sumInvL = 0, sumAlpha2 = 0;
        for (std::size_t k = 0; k < SD; ++k) {
            sumLogInvL += std::log(invL[k]);
            sumInvL += invL[k];
            sumAlpha2 += alpha[k] * alpha[k];
        }
        const double elbo = L + (Fb / 2) * (sumLogInvL - sumInvL - sumAlpha2 + static_cast<double>(S * D));
        result.elbos.push_back(elbo);
        // The first iteration never ends the loop, so a run with two or more allowed iterations
        // does at least two.
        if (i > 0 && std::fabs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    // Rows packed to S columns; moving forward never overwrites a row not yet moved.
    if (Sp != S)
        for (std::int64_t t = 1; t < T; ++t)
            std::memmove(gamma.data() + t * S, gamma.data() + t * Sp, static_cast<std::size_t>(S) * sizeof(double));
    return result;
}

ScratchArray<double> VBxClustering::initialGamma(std::size_t T, std::int64_t S,
                                                 const std::vector<std::int64_t>& initialClusters, std::size_t stride) {
    // The stride is at least S. With no warm start every frame is uniform. Otherwise the first
    // min(T, labels) frames get a 1 at their label, clamped to [0, S-1]. Labels are expected to be
    // 0..S-1; labels {0, 7} with S = 2 put 7 in column 1.
    const auto s = static_cast<std::size_t>(S);
    if (stride < s) stride = s;
    ScratchArray<double> gamma(T * stride);
    if (initialClusters.empty()) {
        for (std::size_t t = 0; t < T; ++t) std::fill_n(gamma.begin() + t * stride, s, 1.0 / static_cast<double>(S));
    } else {
        for (std::size_t j = 0; j < std::min(T, initialClusters.size()); ++j) {
            const std::int64_t label = std::clamp<std::int64_t>(initialClusters[j], 0, S - 1);
            gamma[j * stride + static_cast<std::size_t>(label)] = 1.0;
        }
    }
    return gamma;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const std::size_t T = rhoFeatures.size();
    // No frames, or frames with no features, give an empty result without running VBx.
    if (T == 0) return emptyOutput();
    const std::size_t D = rhoFeatures[0].size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return emptyOutput();
    }
    const auto interval = signposter.beginInterval("VBx Clustering Algorithm");

    // A psi of the wrong length is replaced by ones, so every dimension gets unit between-speaker
    // variance.
    std::vector<double> phi = psi;
    if (phi.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                       std::to_string(D) + "); falling back to identity");
        phi.assign(D, 1.0);
    }

    std::map<std::int64_t, std::int64_t> histogram;
    for (const std::int64_t label : initialClusters) ++histogram[label];
    // S is the number of distinct warm-start labels, never below 1; an empty warm start logs the
    // histogram as "[:]".
    const std::int64_t S = std::max<std::int64_t>(static_cast<std::int64_t>(histogram.size()), 1);
    std::string histogramText = "[";
    for (const auto& [label, count] : histogram) {
        if (histogramText.size() > 1) histogramText += ", ";
        histogramText += std::to_string(label) + ": " + std::to_string(count);
    }
    histogramText += histogram.empty() ? ":]" : "]";
    logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText);

    const auto s = static_cast<std::size_t>(S);
    RunResult run;
    // If runVBx throws, the output is the warm start itself: gamma rebuilt from the labels,
    // uniform weights and no ELBOs.
    try {
        run = runVBx(rhoFeatures, static_cast<std::int64_t>(D), phi, initialClusters, S, config.vbx.maxIterations,
                     config.vbx.convergenceTolerance, config.clustering.warmStartFa, config.clustering.warmStartFb,
                     7.0);
    } catch (const std::exception& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        run.gamma = initialGamma(T, S, initialClusters);
        run.pi.assign(s, 1.0 / static_cast<double>(S));
        run.elbos.clear();
    }

    VBxOutput output;
    output.gamma.reserve(T);
    std::vector<std::int64_t> labels(T, 0);
    // Reads each row of the compacted gamma with stride S. The hard label is the largest
    // responsibility, with ties going to the lower speaker index.
    for (std::size_t t = 0; t < T; ++t) {
        output.gamma.emplace_back(run.gamma.begin() + static_cast<std::ptrdiff_t>(t * s),
                                  run.gamma.begin() + static_cast<std::ptrdiff_t>((t + 1) * s));
        const auto& row = output.gamma.back();
        std::size_t best = 0;
        for (std::size_t k = 1; k < row.size(); ++k)
            if (row[k] > row[best]) best = k;
        labels[t] = static_cast<std::int64_t>(best);
    }
    if (run.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        const auto [minIt, maxIt] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger.debug("VBx mixture weights \u2013 min: " + host::Text::swiftDescription(*minIt) +
                     ", max: " + host::Text::swiftDescription(*maxIt) + ", count: " + std::to_string(S));
    }
    output.pi = std::move(run.pi);
    output.hardClusters = {std::move(labels)};
    // numClusters is S even when some speaker wins no frame.
    output.numClusters = S;
    output.elbos = std::move(run.elbos);
    return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    // found equals the number of distinct warm-start labels, since refine sets numClusters to S.
    VBxOutput output = refine(rhoFeatures, initialClusters);
    if (!constraints) return output;
    const std::int64_t found = output.numClusters;
    std::int64_t target;
    if (found < constraints->minSpeakers) target = constraints->minSpeakers;
    else if (found > constraints->maxSpeakers) target = constraints->maxSpeakers;
    else return output;

    logger.info("Speaker count " + std::to_string(found) + " outside bounds [" +
                std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                "]; re-clustering to " + std::to_string(target));
    // Unseeded k-means, at most 100 iterations, on the training embeddings. It replaces the hard
    // labels and centroids, while gamma, pi and the ELBOs still come from VBx.
    auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, std::nullopt);
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = found;
    return output;
}

}  // namespace sonavera
