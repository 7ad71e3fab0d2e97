/*
 * Tests fastcluster_compute_centroid_linkage against plain::centroidLinkage on random data, on
 * hand-worked inputs with ties and a non-monotone merge, and on its status codes. It then checks
 * how AHCClustering cuts a dendrogram and clusters rows by a cosine threshold. Each merge row is
 * four doubles: the two cluster ids with the lower first, the merge distance and the merged size.
 * Merged clusters are numbered n, n + 1 and on.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "SonaveraOfflineDiarizerTests/PlainReferences.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Rows = std::vector<double>;

// Sizes the output to four values per merge, prefilled with −1 so unwritten slots show, and
// requires status 0.
Rows link(const std::vector<double>& data, std::size_t n, std::size_t dim) {
    Rows out(4 * (n - 1), -1);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()), 0u);
    return out;
}

TEST(CentroidLinkage, MatchesBruteForceOnRandomSets) {
    // Seeds 1 to 6 give 27 to 62 rows in 1 to 4 dimensions.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal;
        const std::size_t n = 20 + 7 * seed, dim = 1 + seed % 4;
        std::vector<double> data(n * dim);
        for (double& x : data) x = normal(rng);
        const Rows fast = link(data, n, dim), reference = plain::centroidLinkage(data, n, dim);
        ASSERT_EQ(fast.size(), reference.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            // Only the distances, every fourth value from index 2, may differ by rounding; ids and
            // sizes must be exact.
            if (i % 4 == 2) EXPECT_NEAR(fast[i], reference[i], 1e-12) << "seed " << seed << " value " << i;
            else EXPECT_EQ(fast[i], reference[i]) << "seed " << seed << " value " << i;
        }
    }
}

TEST(CentroidLinkage, MatchesBruteForceOnWiderRows) {
    // Enough rows for whole groups of candidates and queries, rows of odd length.
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    const std::size_t n = 131, dim = 37;
    std::vector<double> data(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) data[i * dim + d] = normal(rng) + 3.0 * double(i % 5 == d % 5);
    const Rows fast = link(data, n, dim), reference = plain::centroidLinkage(data, n, dim);
    ASSERT_EQ(fast.size(), reference.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
        if (i % 4 == 2) EXPECT_NEAR(fast[i], reference[i], 1e-12) << "value " << i;
        else EXPECT_EQ(fast[i], reference[i]) << "value " << i;
    }
}

TEST(CentroidLinkage, KnownRowsIncludingTiesAndInversions) {
    // Two equal points merge at distance 0 into size 2. In 1-D {0, 1, 3}, 0 and 1 merge at 1 into
    // cluster 3 centred at 0.5, which joins 2 at distance 2.5. In {0, 1, 2, 3} every neighbour gap
    // ties at 1 and the lowest pair goes first: 0 and 1 form 4, then 2 and 3 form 5, then 4 and 5
    // merge at 2.
    EXPECT_EQ(link({1, 2, 1, 2}, 2, 2), (Rows{0, 1, 0, 2}));
    EXPECT_EQ(link({0, 1, 3}, 3, 1), (Rows{0, 1, 1, 2, 2, 3, 2.5, 3}));
    EXPECT_EQ(link({0, 1, 2, 3}, 4, 1), (Rows{0, 1, 1, 2, 2, 3, 1, 2, 4, 5, 2, 4}));
    // The centroid of {A, B} is nearer C than A and B are to each other: the rows keep
    // merge order, so the later row is lower.
    const Rows inverted = link({0, 0, 1, 0, 0.5, 0.9}, 3, 2);
    EXPECT_EQ(inverted[0], 0);
    EXPECT_EQ(inverted[1], 1);
    EXPECT_DOUBLE_EQ(inverted[2], 1.0);
    EXPECT_NEAR(inverted[6], 0.9, 1e-15);
    // Cut top-down: the root within the threshold takes its subtree whole, even though
    // its child lies above it.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(inverted, 3, 0.95), (std::vector<std::int64_t>{0, 0, 0}));
    // At 0.85 both merges lie above the threshold, so each row stays alone, renumbered 0, 1, 2.
    EXPECT_EQ(AHCClustering::remapClusterIds(AHCClustering::assignmentsFromDendrogram(inverted, 3, 0.85)),
              (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(CentroidLinkage, StatusTable) {
    const std::vector<double> data{0, 1, 3, std::numeric_limits<double>::quiet_NaN()};
    // Filled with −7 so any write shows; every row, whether it fails or has nothing to merge, must
    // leave it untouched.
    std::vector<double> out(16, -7);
    struct Row {
        const char* name;
        const double* data;
        std::size_t n, dim;
        double* out;
        std::size_t length;
        std::uint32_t status;
    };
    // Codes seen here: 1 for a null pointer or zero width, and 2 when the row count or width
    // reaches 2^31. 3 means the output is short: three rows need 8 values and 7 are given. 5 means
    // a NaN in the data. 0 is returned for zero or one row, which need no output.
    const Row rows[] = {
        {"null data", nullptr, 2, 1, out.data(), 4, 1},
        {"null output", data.data(), 2, 1, nullptr, 4, 1},
        {"no rows", data.data(), 0, 1, out.data(), 0, 0},
        {"no dimension", data.data(), 1, 0, out.data(), 4, 1},
        {"too many rows", data.data(), std::size_t{1} << 31, 1, out.data(), 4, 2},
        {"too wide", data.data(), 2, std::size_t{1} << 31, out.data(), 4, 2},
        {"output short by one", data.data(), 3, 1, out.data(), 7, 3},
        {"one row", data.data(), 1, 1, out.data(), 0, 0},
        {"NaN", data.data(), 4, 1, out.data(), 12, 5},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fastcluster_compute_centroid_linkage(row.data, row.n, row.dim, row.out, row.length), row.status)
            << row.name;
        EXPECT_EQ(out, std::vector<double>(16, -7)) << row.name << " wrote output";
    }
}

TEST(AHCClusteringCluster, CutsAtTheCosineThreshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // b is a unit vector at cosine 0.7 to a, so a threshold of 0.6 merges them and 0.8 keeps them
    // apart; c points nearly opposite a.
    const std::vector<double> a{1, 0}, b{0.7, std::sqrt(1 - 0.49)}, c{-1, 0.2};
    AHCClustering ahc;
    struct Row {
        std::vector<std::vector<double>> rows;
        double threshold;
        std::vector<std::int64_t> labels;
    };
    const Row table[] = {
        {{a, b}, 0.6, {0, 0}},
        {{a, b}, 0.8, {0, 1}},
        {{a, a, b}, 1.5, {0, 0, 1}},  // distance 0: only duplicates merge
        {{a, b, c}, nan, {0, 0, 0}},
        {{c, a, b, c}, 0.6, {0, 1, 1, 0}},  // numbered by first appearance
        {{{2, 0}, {5, 0}, {0, 0}}, 0.9, {0, 0, 1}},  // scale ignored; a zero row stays apart
        {{a, {1, 0, 0}, b}, 0.6, {0, 1, 2}},  // unequal lengths: one cluster each
        {{}, 0.6, {}},
        {{{}, {}}, 0.6, {0, 0}},
        {{a}, 0.6, {0}},
    };
    for (const Row& row : table) EXPECT_EQ(ahc.cluster(row.rows, row.threshold), row.labels);
    // A similarity of −3 maps to 2.0, the largest distance between unit vectors. NaN maps to
    // infinity, which is why the NaN row puts everything in one cluster.
    EXPECT_EQ(ahc.convertThresholdToDistance(-3), 2.0);
    EXPECT_TRUE(std::isinf(ahc.convertThresholdToDistance(nan)));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
