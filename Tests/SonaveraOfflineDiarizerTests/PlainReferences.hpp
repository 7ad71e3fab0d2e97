/*
 * Gives plain forms of centroid linkage, the VBx iteration and seeded k-means, which the tests
 * compare the optimised code against. Each works on nested vectors and shares no state with the
 * others. kmeans draws only through the generator passed in, so a generator seeded like the
 * clustering's reproduces its choices.
 */
#pragma once

// Plain, unoptimised forms of the clustering steps: the yardsticks of the tests and of
// the benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace sonavera::plain {

using Matrix = std::vector<std::vector<double>>;

// Merges the globally closest pair of clusters each step, measuring every pair afresh.
inline std::vector<double> centroidLinkage(const std::vector<double>& data, std::size_t n, std::size_t dim) {
    // size is a double so the weighted mean needs no cast; id is the input index, or n + s for the
    // cluster made at step s.
    struct Node {
        std::vector<double> centroid;
        double size;
        std::size_t id;
    };
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < n; ++i) nodes.push_back({{data.begin() + i * dim, data.begin() + (i + 1) * dim}, 1, i});
    std::vector<double> out;
    for (std::size_t s = 0; s + 1 < n; ++s) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t a = 0, b = 0;
        // Compares squared distances and keeps only a strictly smaller one, so ties go to the pair
        // met first in node order; the square root is taken once, for the output.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            for (std::size_t j = i + 1; j < nodes.size(); ++j) {
                double d2 = 0;
                for (std::size_t d = 0; d < dim; ++d) d2 += std::pow(nodes[i].centroid[d] - nodes[j].centroid[d], 2);
                if (d2 < best) best = d2, a = i, b = j;
            }
        // The merged centroid is the size-weighted mean of its two parts.
        Node merged{std::vector<double>(dim), nodes[a].size + nodes[b].size, n + s};
        for (std::size_t d = 0; d < dim; ++d)
            merged.centroid[d] = (nodes[a].centroid[d] * nodes[a].size + nodes[b].centroid[d] * nodes[b].size) / merged.size;
        out.insert(out.end(), {double(std::min(nodes[a].id, nodes[b].id)), double(std::max(nodes[a].id, nodes[b].id)),
                               std::sqrt(best), merged.size});
        // b is erased before a because b > a, which keeps a's index valid. The merged node goes to
        // the end, after every surviving node.
        nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(b));
        nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(a));
        nodes.push_back(std::move(merged));
    }
    return out;
}

struct VBxResult {
    Matrix gamma;
    std::vector<double> pi, elbos;
};

// The iteration written out in plain loops over nested vectors, no matrix routines.
inline VBxResult vbx(const Matrix& X, const std::vector<std::int64_t>& labels, std::size_t S,
                       const std::vector<double>& phi, int maxIterations, double eps, double Fa, double Fb) {
    // X must be non-empty and each label within [0, S); rows past the end of labels start all
    // zero.
    const std::size_t T = X.size(), D = X[0].size();
    Matrix gamma(T, std::vector<double>(S, 0.0));
    for (std::size_t t = 0; t < labels.size(); ++t) gamma[t][labels[t]] = 1;
    // Each row is scaled by 7 and softmaxed. With S = 2, a one-hot row becomes about [0.9991,
    // 0.0009], and an all-zero row becomes uniform at 1/S.
    for (auto& row : gamma) {
        double m = -std::numeric_limits<double>::infinity(), z = 0;
        for (double v : row) m = std::max(m, 7 * v);
        for (double& v : row) z += (v = std::exp(7 * v - m));
        for (double& v : row) v /= z;
    }
    std::vector<double> pi(S, 1.0 / S), phiC(D), elbos;
    // phi is floored at 1e-12 before its square root is taken below.
    for (std::size_t d = 0; d < D; ++d) phiC[d] = std::max(phi[d], 1e-12);
    Matrix rho(T, std::vector<double>(D));
    std::vector<double> G(T);
    // rho is X scaled by sqrt(phi) per dimension. G holds a per-frame value from the squared norm
    // of X that no iteration changes.
    for (std::size_t t = 0; t < T; ++t) {
        double sq = 0;
        for (std::size_t d = 0; d < D; ++d) rho[t][d] = X[t][d] * std::sqrt(phiC[d]), sq += X[t][d] * X[t][d];
        G[t] = -0.5 * (sq + D * 1.8378770664093453);
    }
    double prev = 0;
    for (int i = 0; i < maxIterations; ++i) {
        Matrix invL(S, std::vector<double>(D)), alpha(S, std::vector<double>(D, 0.0));
        std::vector<double> q(S, 0.0);
        // For each speaker, N is its soft frame count from the previous responsibilities. invL and
        // alpha follow from N and the gamma-weighted sum of rho, and q gathers a per-speaker term
        // shared by every frame.
        for (std::size_t s = 0; s < S; ++s) {
            double N = 0;
            for (std::size_t t = 0; t < T; ++t) N += gamma[t][s];
            for (std::size_t d = 0; d < D; ++d) {
                invL[s][d] = 1 / (1 + Fa / Fb * N * phiC[d]);
                for (std::size_t t = 0; t < T; ++t) alpha[s][d] += gamma[t][s] * rho[t][d];
                alpha[s][d] *= Fa / Fb * invL[s][d];
                q[s] += (invL[s][d] + alpha[s][d] * alpha[s][d]) * phiC[d];
            }
        }
        double L = 0;
        // Responsibilities are recomputed with log-sum-exp: subtracting the row maximum m keeps
        // exp finite, and m + log z adds the frame's log normaliser to L. Priors are floored at
        // 1e-8 before the log.
        for (std::size_t t = 0; t < T; ++t) {
            std::vector<double> v(S);
            double m = -std::numeric_limits<double>::infinity(), z = 0;
            for (std::size_t s = 0; s < S; ++s) {
                double dot = 0;
                for (std::size_t d = 0; d < D; ++d) dot += rho[t][d] * alpha[s][d];
                v[s] = Fa * (dot - 0.5 * q[s] + G[t]) + std::log(std::max(pi[s], 1e-8));
                m = std::max(m, v[s]);
            }
            for (std::size_t s = 0; s < S; ++s) z += std::exp(v[s] - m);
            for (std::size_t s = 0; s < S; ++s) gamma[t][s] = std::exp(v[s] - m) / z;
            L += m + std::log(z);
        }
        // The priors become the column sums of the new responsibilities, normalised to sum to 1.
        double total = 0;
        for (std::size_t s = 0; s < S; ++s) {
            pi[s] = 0;
            for (std::size_t t = 0; t < T; ++t) pi[s] += gamma[t][s];
            total += pi[s];
        }
        for (double& p : pi) p /= total;
        double extra = 0;
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t d = 0; d < D; ++d)
                extra += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d] + 1;
        elbos.push_back(L + Fb / 2 * extra);
        // The first iteration never stops the loop, since prev means nothing until one ELBO
        // exists. After that the loop stops once the ELBO changes by less than eps.
        if (i > 0 && std::fabs(elbos.back() - prev) < eps) break;
        prev = elbos.back();
    }
    return {gamma, pi, elbos};
}

// Lloyd's iteration row by row on normalised copies, drawing from `rng` exactly as the
// clustering does: the shuffle that picks the first centroids, then one draw per
// emptied cluster.
template <class RNG>
inline std::pair<std::vector<std::int64_t>, Matrix> kmeans(Matrix u, std::size_t k, std::int64_t maxIterations,
                                                           RNG& rng) {
    const std::size_t n = u.size(), dim = u[0].size();
    // Rows with norm up to 1e-10 are left as they are, so zero rows stay zero.
    for (auto& v : u) {
        double s = 0;
        for (double x : v) s += x * x;
        if (std::sqrt(s) > 1e-10)
            for (double& x : v) x /= std::sqrt(s);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // A forward Fisher–Yates shuffle: position p swaps with a position drawn from [p, n), using n
    // − 1 draws. The first k positions give the starting centroids, so k must not exceed n.
    for (std::size_t p = 0; p + 1 < n; ++p) std::swap(order[p], order[p + rng.below(n - p)]);
    Matrix centroids;
    for (std::size_t c = 0; c < k; ++c) centroids.push_back(u[order[c]]);
    std::vector<std::int64_t> labels(n, 0);
    // labels starts all zero, so if the first assignment puts every row in cluster 0, the loop
    // ends with the starting centroids unchanged.
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        std::vector<std::int64_t> assigned(n, 0);
        for (std::size_t j = 0; j < n; ++j) {
            double best = std::numeric_limits<double>::max();
            for (std::size_t c = 0; c < k; ++c) {
                double distance = 0;
                for (std::size_t d = 0; d < dim; ++d) {
                    const double diff = u[j][d] - centroids[c][d];
                    distance += diff * diff;
                }
                // The strict comparison gives ties to the lower centroid index.
                if (distance < best) best = distance, assigned[j] = static_cast<std::int64_t>(c);
            }
        }
        // Stops as soon as an assignment repeats, before recomputing means, so the returned
        // centroids are the means of the returned labels.
        if (assigned == labels) break;
        Matrix sums(k, std::vector<double>(dim, 0.0));
        std::vector<std::size_t> counts(k, 0);
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t d = 0; d < dim; ++d) sums[assigned[j]][d] += u[j][d];
            ++counts[assigned[j]];
        }
        // An empty cluster takes a random input row, one draw each, in cluster order. Other
        // clusters scale their sum by the reciprocal of the count, which can round differently
        // from division; the bit-for-bit test compares against exactly this arithmetic.
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) sums[c] = u[rng.below(n)];
            else
                for (double& x : sums[c]) x *= 1.0 / double(counts[c]);
        }
        centroids = sums;
        labels = assigned;
    }
    return {labels, centroids};
}

}  // namespace sonavera::plain
