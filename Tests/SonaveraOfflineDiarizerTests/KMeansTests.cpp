/*
 * Tests KMeansClustering: its seeded generator against a 128-bit reference, repeatability and blob
 * separation under a fixed seed, and bit-for-bit agreement with plain::kmeans. It also covers
 * reseeding of emptied clusters, the iteration limit and degenerate inputs. blobs builds separable
 * input, unit reproduces the normalisation for expected means, and ReferenceRNG mirrors the
 * generator's draws.
 */
#include "Sonavera/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "SonaveraOfflineDiarizerTests/PlainReferences.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Matrix = std::vector<std::vector<double>>;
__extension__ using UInt128 = unsigned __int128;

// The generator computed in 128-bit arithmetic with the full modulus, no shortcuts.
struct ReferenceRNG {
    // Starts at the seed and is reduced modulo 2^64 each step, so it stays below 2^64 and its
    // product with the 64-bit multiplier fits in 128 bits.
    UInt128 state;
    std::uint64_t next() {
        state = (state * 6364136223846793005ULL + 1442695040888963407ULL) % (UInt128(1) << 64);
        return static_cast<std::uint64_t>(state);
    }
    // Multiply-and-shift with rejection: the high 64 bits of next() × n lie in [0, n). A low word
    // below (2^64 − n) mod n, which equals 2^64 mod n, is redrawn so every value is equally
    // likely; n must be nonzero. For n = 1 the threshold is 0 and every draw returns 0. For n =
    // 2^63 + 1 it is 2^63 − 1, so nearly half the draws are redrawn.
    std::uint64_t below(std::uint64_t n) {
        const UInt128 threshold = ((UInt128(1) << 64) - n) % n;
        while (true) {
            const UInt128 product = UInt128(next()) * n;
            if (product % (UInt128(1) << 64) >= threshold) return static_cast<std::uint64_t>(product >> 64);
        }
    }
};

// Point i is centre i % 3 plus Gaussian noise of deviation 0.05, scaled by 1 to 5. Points of one
// blob therefore differ in length but hardly in direction.
Matrix blobs(std::size_t perBlob, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0, 0.05);
    const Matrix centres{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Matrix out;
    for (std::size_t i = 0; i < perBlob * 3; ++i) {
        auto v = centres[i % 3];
        for (double& x : v) x += noise(rng);
        for (double& x : v) x *= 1 + double(i % 5);  // scale is normalised away
        out.push_back(v);
    }
    return out;
}

// Scales v to unit length, as the clustering does to its input before averaging.
std::vector<double> unit(std::vector<double> v) {
    double s = 0;
    for (double x : v) s += x * x;
    for (double& x : v) x /= std::sqrt(s);
    return v;
}

TEST(KMeans, GeneratorMatchesA128BitReference) {
    // The sizes cover the trivial bound, small and even sizes, one just above 2^63 where redraws
    // are most frequent, and the largest 64-bit value.
    for (const std::uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1, ~0ULL}) {
        KMeansClustering::SeededRNG rng(42);
        ReferenceRNG reference{42};
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(rng.below(n), reference.below(n)) << "n " << n << " draw " << i;
    }
}

TEST(KMeans, SeededRunsRepeatAndSeparateBlobs) {
    const Matrix data = blobs(10, 3);
    const auto first = KMeansClustering::clusterWithCentroids(data, 3, 100, 1234);
    const auto second = KMeansClustering::clusterWithCentroids(data, 3, 100, 1234);
    EXPECT_EQ(first.clusters, second.clusters);
    EXPECT_EQ(first.centroids, second.centroids);
    // Point i belongs to blob i % 3, so each point must share the label of its blob's first point,
    // and the three blobs must get three different labels.
    for (std::size_t i = 3; i < data.size(); ++i) EXPECT_EQ(first.clusters[i], first.clusters[i % 3]);
    EXPECT_NE(first.clusters[0], first.clusters[1]);
    EXPECT_NE(first.clusters[1], first.clusters[2]);
    EXPECT_NE(first.clusters[0], first.clusters[2]);
    // Without a seed no result is compared; the run must only complete.
    EXPECT_NO_THROW(KMeansClustering::clusterWithCentroids(data, 3, 100, std::nullopt));
}

TEST(KMeans, EqualsThePlainLoopsBitForBit) {
    // Unclustered data runs many iterations; widths and counts leave partial groups of
    // points and of centroids; the duplicates empty clusters and force reseeds.
    struct Case {
        std::size_t n, dim, k;
        std::int64_t iterations;
        bool duplicates;
    };
    for (const Case c : {Case{203, 19, 11, 100, false}, Case{64, 8, 8, 7, false}, Case{5, 3, 2, 100, false},
                         Case{40, 4, 9, 30, true}}) {
        std::mt19937_64 rng(c.n * 31 + c.k);
        std::normal_distribution<double> normal;
        Matrix data(c.n, std::vector<double>(c.dim));
        for (auto& row : data)
            for (double& x : row) x = normal(rng);
        // All rows become copies of the first two, so nine clusters over two distinct vectors must
        // empty and reseed.
        if (c.duplicates)
            for (std::size_t i = 1; i < c.n; ++i) data[i] = data[i % 2];
        // The reference gets a generator seeded the same way, so both make the same shuffle and
        // reseed draws and must match exactly, centroids included.
        for (const std::uint64_t seed : {1ULL, 77ULL}) {
            const auto fast = KMeansClustering::clusterWithCentroids(data, std::int64_t(c.k), c.iterations, seed);
            KMeansClustering::SeededRNG reference(seed);
            const auto [labels, centroids] = plain::kmeans(data, c.k, c.iterations, reference);
            EXPECT_EQ(fast.clusters, labels) << c.n << " seed " << seed;
            EXPECT_EQ(fast.centroids, centroids) << c.n << " seed " << seed;
        }
    }
}

TEST(KMeans, EmptiedClusterIsReseeded) {
    // Only one vector differs, so at least two starting centroids coincide and the
    // higher one loses every vector to the lower.
    const Matrix data{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}};
    // Normalisation maps the first four vectors to (1, 0), leaving only two directions for three
    // centroids. Every centroid must be finite with squared length above 0.5, which rules out zero
    // or NaN rows left by an emptied cluster.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const auto result = KMeansClustering::clusterWithCentroids(data, 3, 10, seed);
        ASSERT_EQ(result.centroids.size(), 3u);
        for (const auto& c : result.centroids) {
            ASSERT_EQ(c.size(), 2u);
            EXPECT_TRUE(std::isfinite(c[0]) && std::isfinite(c[1]));
            EXPECT_GT(c[0] * c[0] + c[1] * c[1], 0.5) << "seed " << seed;
        }
    }
}

TEST(KMeans, IterationLimitsAndDegenerateInputs) {
    const Matrix data = blobs(4, 8);
    const auto once = KMeansClustering::clusterWithCentroids(data, 3, 1, 99);
    // The centroids are the means of the returned assignment, not a later one.
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<double> mean(3, 0.0);
        double count = 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            if (once.clusters[i] == static_cast<std::int64_t>(c)) {
                const auto u = unit(data[i]);
                for (std::size_t d = 0; d < 3; ++d) mean[d] += u[d];
                ++count;
            }
        // A cluster emptied by the single iteration is reseeded rather than averaged, so it has no
        // mean to compare.
        if (count == 0) continue;
        for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(once.centroids[c][d], mean[d] / count, 1e-12);
    }
    // With no iterations every label stays 0, and each centroid is one of the initial picks, a
    // normalised input row.
    const auto none = KMeansClustering::clusterWithCentroids(data, 3, 0, 99);
    EXPECT_EQ(none.clusters, std::vector<std::int64_t>(data.size(), 0));
    for (const auto& c : none.centroids) {
        bool isInput = false;
        for (const auto& v : data) isInput = isInput || unit(v) == c;
        EXPECT_TRUE(isInput);
    }

    const Matrix four{{3, 4}, {1, 0}, {0, 2}, {5, 5}};
    // Six clusters for four rows: each row becomes its own cluster in input order, and the
    // centroids are the rows unnormalised.
    const auto own = KMeansClustering::clusterWithCentroids(four, 6, 100, 1);
    EXPECT_EQ(own.clusters, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(own.centroids, four);
    // Empty input gives no labels; rows of zero width and k = 0 both leave every label 0.
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10, 1).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 2, 10, 1).clusters, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(four, 0, 10, 1).clusters, std::vector<std::int64_t>(4, 0));
    // Zero vectors stay zero and are still assigned.
    const auto zeros = KMeansClustering::clusterWithCentroids({{0, 0}, {0, 0}, {1, 0}}, 2, 10, 5);
    EXPECT_EQ(zeros.clusters[0], zeros.clusters[1]);
    EXPECT_NE(zeros.clusters[0], zeros.clusters[2]);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
