#include "Sonavera/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Sonavera/Diarizer/Offline/Core/Signposter.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace sonavera {

namespace {

__extension__ using UInt128 = unsigned __int128;

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

std::uint64_t systemSeed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
        else if (got < 0 && errno != EINTR) break;
    }
    if (filled < sizeof seed)  // no random source: the clock still varies between runs
        seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
}

using Matrix = std::vector<std::vector<double>>;

Matrix normalizeEmbeddings(const Matrix& embeddings) {
    Matrix out = embeddings;
    for (auto& v : out) {
        double s = 0;
        for (const double x : v) s += x * x;
        const double norm = std::sqrt(s);
        if (norm > 1e-10)
            for (double& x : v) x /= norm;
    }
    return out;
}

Matrix initializeCentroids(const Matrix& u, std::size_t k, KMeansClustering::SeededRNG& rng) {
    const std::size_t n = u.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t p = 0; p + 1 < n; ++p) {
        const std::size_t j = static_cast<std::size_t>(rng.below(n - p));
        if (j != 0) std::swap(order[p], order[p + j]);
    }
    Matrix centroids;
    centroids.reserve(k);
    for (std::size_t i = 0; i < k; ++i) centroids.push_back(u[order[i]]);
    return centroids;
}

std::vector<std::int64_t> assignToCentroids(const Matrix& u, const Matrix& centroids) {
    std::vector<std::int64_t> labels(u.size(), 0);
    for (std::size_t i = 0; i < u.size(); ++i) {
        const auto& v = u[i];
        std::int64_t best = 0;
        double bestDistance = std::numeric_limits<double>::max();
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const auto& centroid = centroids[c];
            double distance = std::numeric_limits<double>::max();
            if (centroid.size() == v.size()) {
                distance = 0;
                for (std::size_t d = 0; d < v.size(); ++d) {
                    const double diff = v[d] - centroid[d];
                    distance += diff * diff;
                }
            }
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<std::int64_t>(c);
            }
        }
        labels[i] = best;
    }
    return labels;
}

Matrix updateCentroids(const Matrix& u, const std::vector<std::int64_t>& labels, std::size_t k, std::size_t dim,
                       KMeansClustering::SeededRNG& rng) {
    Matrix sums(k, std::vector<double>(dim, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t j = 0; j < u.size(); ++j) {
        const auto label = static_cast<std::size_t>(labels[j]);
        auto& sum = sums[label];
        const std::size_t m = std::min(dim, u[j].size());
        for (std::size_t d = 0; d < m; ++d) sum[d] += u[j][d];
        ++counts[label];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            for (double& x : sums[c]) x *= scale;
        } else if (!u.empty()) {
            // An emptied cluster restarts from a vector the generator picks.
            sums[c] = u[static_cast<std::size_t>(rng.below(u.size()))];
        }
    }
    return sums;
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::below(std::uint64_t n) {
    UInt128 product = static_cast<UInt128>(next()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t floor = (0 - n) % n;  // (2^64 - n) mod n
        while (low < floor) {
            product = static_cast<UInt128>(next()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                std::int64_t numClusters, std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
    const auto interval = Signposter::diarization().beginInterval("KMeans Clustering");
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t dim = embeddings[0].size();
    if (dim == 0) return {std::vector<std::int64_t>(n, 0), {}};
    const std::int64_t k = std::min(static_cast<std::int64_t>(n), numClusters);
    if (k <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    if (numClusters >= static_cast<std::int64_t>(n)) {
        Result own{std::vector<std::int64_t>(n), embeddings};
        std::iota(own.clusters.begin(), own.clusters.end(), 0);
        return own;
    }

    SeededRNG rng(seed ? *seed : systemSeed());
    const Matrix u = normalizeEmbeddings(embeddings);
    Matrix centroids = initializeCentroids(u, static_cast<std::size_t>(k), rng);
    std::vector<std::int64_t> labels(n, 0);
    if (maxIterations <= 0) return {labels, centroids};
    for (std::int64_t i = 0;; ++i) {
        std::vector<std::int64_t> assigned = assignToCentroids(u, centroids);
        if (assigned == labels) return {std::move(assigned), std::move(centroids)};
        centroids = updateCentroids(u, assigned, static_cast<std::size_t>(k), dim, rng);
        if (i >= 81) kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        if (i + 1 == maxIterations) return {std::move(assigned), std::move(centroids)};
        labels = std::move(assigned);
    }
}

}  // namespace sonavera
