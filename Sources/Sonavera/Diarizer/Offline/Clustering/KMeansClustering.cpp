/*
 * Lloyd k-means over unit-length embeddings, driven by a seeded linear congruential generator.
 * clusterWithCentroids first settles degenerate sizes and counts. When every row has the same
 * length, points are packed in lane groups and assigned by a SIMD kernel chosen once for the CPU;
 * otherwise a row-by-row path measures each point against each centroid. Both paths pick initial
 * centroids from a shuffle and re-seed emptied clusters from the generator. Iteration stops when
 * an assignment repeats the previous one or the cap is reached.
 */
#include "Sonavera/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Sonavera/Diarizer/Offline/Core/Signposter.hpp"
#include "Sonavera/Diarizer/Offline/Utils/ScratchArray.hpp"
#include "Sonavera/Diarizer/Offline/Utils/SimdLanes.hpp"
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

// Fills the 8 seed bytes from getrandom, retrying on short reads and on EINTR. Any other error
// ends the loop, and the partly filled seed is then mixed with the steady clock.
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

// Scales a copy of each row to unit length. Rows with a norm at or below 1e-10 are left unscaled,
// so near-zero vectors do not blow up.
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

// Fisher-Yates shuffle: position p swaps with a uniform pick among p..n-1. It uses exactly n-1
// draws for n >= 1 and none for n = 0.
std::vector<std::size_t> shuffledOrder(std::size_t n, KMeansClustering::SeededRNG& rng) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t p = 0; p + 1 < n; ++p) {
        const std::size_t j = static_cast<std::size_t>(rng.below(n - p));
        if (j != 0) std::swap(order[p], order[p + j]);
    }
    return order;
}

// Requires k <= u.size(). Taking the first k of a permutation gives k distinct points as starting
// centroids.
Matrix initializeCentroids(const Matrix& u, std::size_t k, KMeansClustering::SeededRNG& rng) {
    const std::vector<std::size_t> order = shuffledOrder(u.size(), rng);
    Matrix centroids;
    centroids.reserve(k);
    for (std::size_t i = 0; i < k; ++i) centroids.push_back(u[order[i]]);
    return centroids;
}

// Uses squared Euclidean distance. A centroid of another length scores the double maximum, so it
// never beats a real distance. Only a strictly smaller distance replaces the best, so ties go to
// the lowest centroid index.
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

// Each point adds up to dim values to its cluster's sum, so shorter rows add only what they have.
// Emptied clusters draw their replacement in index order, which keeps the draws fixed for a given
// seed.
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

namespace avx512 {
// The shared kernel file is compiled three times, under different target attributes, lane types
// and centroid counts, giving one nearestCentroids per instruction set.
#define TARGET __attribute__((target("avx512f")))
using V = simd::Avx512;
constexpr int kCentroids = 8;
#include "Sonavera/Diarizer/Offline/Clustering/KMeansKernels.inc"
#undef TARGET
}  // namespace avx512

namespace avx2 {
#define TARGET __attribute__((target("avx2,fma")))
using V = simd::Avx2;
constexpr int kCentroids = 8;
#include "Sonavera/Diarizer/Offline/Clustering/KMeansKernels.inc"
#undef TARGET
}  // namespace avx2

namespace portable {
#define TARGET
using V = simd::Portable;
constexpr int kCentroids = 4;
#include "Sonavera/Diarizer/Offline/Clustering/KMeansKernels.inc"
#undef TARGET
}  // namespace portable

struct AssignKernel {
    std::size_t lanes;
    void (*nearest)(const double* packed, std::size_t n, std::size_t dim, const double* centroids, std::size_t k,
                    std::int64_t* labels);
};

// CPU detection runs once, at the first call. It prefers AVX-512F, then AVX2 together with FMA,
// and otherwise uses the portable kernel.
const AssignKernel& assignKernel() {
    static const AssignKernel kernel = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return AssignKernel{simd::Avx512::lanes, avx512::nearestCentroids};
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return AssignKernel{simd::Avx2::lanes, avx2::nearestCentroids};
        return AssignKernel{simd::Portable::lanes, portable::nearestCentroids};
    }();
    return kernel;
}

// Normalised points of one length, in groups of `lanes` stored dimension-major.
class PackedPoints {
public:
    // Storage rounds n up to whole lane groups: n = 10, lanes = 4, dim = 3 gives 12 x 3 = 36
    // doubles. The slots past point n-1 are never written here.
    PackedPoints(const Matrix& rows, std::size_t dim, std::size_t lanes)
        : n_(rows.size()), dim_(dim), lanes_(lanes), data_((n_ + lanes - 1) / lanes * lanes * dim) {
        for (std::size_t i = 0; i < n_; ++i) {
            const auto& v = rows[i];
            double s = 0;
            for (const double x : v) s += x * x;
            const double norm = std::sqrt(s);
            for (std::size_t d = 0; d < dim_; ++d) data_[index(i, d)] = norm > 1e-10 ? v[d] / norm : v[d];
        }
    }
    const double* data() const { return data_.data(); }
    double at(std::size_t i, std::size_t d) const { return data_[index(i, d)]; }
    void copyRow(std::size_t i, double* out) const {
        for (std::size_t d = 0; d < dim_; ++d) out[d] = at(i, d);
    }

private:
    // Point i sits in group i / lanes. Inside a group each dimension holds `lanes` consecutive
    // values, one per point. With lanes 4 and dim 3, point 5 dimension 2 is at ((1 x 3) + 2) x 4 +
    // 1 = 21.
    std::size_t index(std::size_t i, std::size_t d) const { return ((i / lanes_) * dim_ + d) * lanes_ + i % lanes_; }

    std::size_t n_, dim_, lanes_;
    ScratchArray<double> data_;
};

Matrix toRows(const std::vector<double>& flat, std::size_t k, std::size_t dim) {
    Matrix rows(k);
    for (std::size_t c = 0; c < k; ++c)
        rows[c].assign(flat.begin() + static_cast<std::ptrdiff_t>(c * dim),
                       flat.begin() + static_cast<std::ptrdiff_t>((c + 1) * dim));
    return rows;
}

// Lloyd's iteration over rows that all have `dim` values: the same steps, draws and
// sums as the row-by-row form below, on packed points measured several at a time.
KMeansClustering::Result lloydPacked(const Matrix& embeddings, std::size_t dim, std::size_t k,
                                     std::int64_t maxIterations, KMeansClustering::SeededRNG& rng) {
    const std::size_t n = embeddings.size();
    const AssignKernel& kernel = assignKernel();
    const PackedPoints u(embeddings, dim, kernel.lanes);
    const std::vector<std::size_t> order = shuffledOrder(n, rng);
    std::vector<double> centroids(k * dim);
    for (std::size_t c = 0; c < k; ++c) u.copyRow(order[c], centroids.data() + c * dim);
    std::vector<std::int64_t> labels(n, 0), assigned(n, 0);
    // With no iterations allowed, the shuffled starting centroids are returned with every label 0,
    // and no assignment is made.
    if (maxIterations <= 0) return {labels, toRows(centroids, k, dim)};
    std::vector<std::size_t> counts(k);
    for (std::int64_t i = 0;; ++i) {
        kernel.nearest(u.data(), n, dim, centroids.data(), k, assigned.data());
        // The first comparison is against all zeros, so a first assignment of every point to
        // centroid 0 ends the run at once with the starting centroids.
        if (assigned == labels) return {std::move(assigned), toRows(centroids, k, dim)};
        std::fill(centroids.begin(), centroids.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t j = 0; j < n; ++j) {
            const auto label = static_cast<std::size_t>(assigned[j]);
            double* sum = centroids.data() + label * dim;
            for (std::size_t d = 0; d < dim; ++d) sum[d] += u.at(j, d);
            ++counts[label];
        }
        for (std::size_t c = 0; c < k; ++c) {
            double* sum = centroids.data() + c * dim;
            if (counts[c] > 0) {
                const double scale = 1.0 / static_cast<double>(counts[c]);
                for (std::size_t d = 0; d < dim; ++d) sum[d] *= scale;
            } else {
                u.copyRow(static_cast<std::size_t>(rng.below(n)), sum);
            }
        }
        if (i >= 81) kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        // At the cap, the returned centroids are the means of the returned labels, not the
        // centroids those labels were assigned against.
        if (i + 1 == maxIterations) return {std::move(assigned), toRows(centroids, k, dim)};
        // Swapping keeps both buffers allocated; the old labels in `assigned` are overwritten by
        // the next kernel call.
        labels.swap(assigned);
    }
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::below(std::uint64_t n) {
    // Multiply-high: the top 64 bits of next() x n fall in [0, n). They are uniform once products
    // whose low half is below 2^64 mod n are rejected. For n = 3, 2^64 mod 3 = 1, so only a low
    // half of 0 is redrawn.
    UInt128 product = static_cast<UInt128>(next()) * n;
    auto low = static_cast<std::uint64_t>(product);
    // The rejection floor is always below n, so a low half of at least n is never rejected, and
    // the modulo is skipped.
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
    // Sizes handled before any randomness: no embeddings give an empty result, and zero-length
    // rows or numClusters <= 0 label everything 0 with no centroids. numClusters >= n makes each
    // point its own cluster, with its raw embedding as the centroid; 3 embeddings and 5 requested
    // clusters give labels 0, 1, 2.
    const std::int64_t k = std::min(static_cast<std::int64_t>(n), numClusters);
    if (k <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    if (numClusters >= static_cast<std::int64_t>(n)) {
        Result own{std::vector<std::int64_t>(n), embeddings};
        std::iota(own.clusters.begin(), own.clusters.end(), 0);
        return own;
    }

    // A given seed makes the labels reproducible; without one every call differs.
    SeededRNG rng(seed ? *seed : systemSeed());
    const bool even = std::all_of(embeddings.begin(), embeddings.end(),
                                  [dim](const std::vector<double>& row) { return row.size() == dim; });
    // The packed path needs one row length; ragged input takes the row-by-row loop below, which
    // has the same stopping rules.
    if (even) return lloydPacked(embeddings, dim, static_cast<std::size_t>(k), maxIterations, rng);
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
