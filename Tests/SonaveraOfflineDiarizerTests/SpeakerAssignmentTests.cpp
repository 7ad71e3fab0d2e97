/*
 * Checks the SpeakerAssignment steps that turn clustering output into speaker labels. These are
 * choosing training embeddings, building one centroid per active cluster from a VBxOutput or from
 * hard labels, picking each embedding's nearest centroid by cosine similarity, laying labels on a
 * chunk-by-slot grid, and building public per-chunk records. Every input is a small hand-made
 * matrix whose expected result can be worked by hand.
 */
#include "Sonavera/Diarizer/Offline/Core/SpeakerAssignment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace SA = SpeakerAssignment;
using Matrix = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TimedEmbedding timed(std::vector<float> values, std::int64_t chunk = 0, std::int64_t slot = 0) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = slot;
    e.embedding256 = std::move(values);
    e.startTime = 1.5 * double(chunk);
    e.endTime = e.startTime + 1;
    e.rho128 = {double(chunk), double(slot)};
    return e;
}

TEST(SpeakerAssignment, TrainingSelection) {
    const float fnan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The row holding NaN at index 1 is dropped while the empty row at index 2 is kept; the next
    // line pins the cases of a lone NaN and of an infinity.
    EXPECT_EQ(SA::selectTrainingEmbeddings({timed({1}), timed({fnan, 1}), timed({})}), (Labels{0, 2}));
    EXPECT_EQ(SA::selectTrainingEmbeddings({timed({fnan}), timed({1, inf})}), (Labels{0, 1}));
    EXPECT_TRUE(SA::selectTrainingEmbeddings({}).empty());
}

TEST(SpeakerAssignment, CentroidsFromEachClusteringResult) {
    const Matrix training{{1, 0}, {3, 0}, {0, 2}};
    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{1, 1}, {2, 2}, {3, 3}};
    adjusted.gamma = {{1, 0}, {1, 0}, {1, 0}};
    adjusted.pi = {1, 0};
    // With wasAdjusted set, the result is exactly the stored centroids with an identity mapping,
    // whatever gamma, pi and the labels hold.
    const auto forced = SA::computeCentroids(training, adjusted, {0, 0, 0});
    EXPECT_EQ(forced.centroids, adjusted.centroids);
    EXPECT_EQ(forced.mapping, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}, {2, 2}}));

    VBxOutput soft;
    soft.gamma = {{0.5, 0.2, 0.3}, {0.5, 0.0, 0.5}, {0.0, 0.0, 1.0}};
    soft.pi = {0.6, 1e-8, 0.4};
    // Cluster 1 has pi 1e-8 and gets no centroid, so clusters 0 and 2 map to 0 and 1. Centroids
    // are gamma-weighted means: cluster 2 weights 0.3, 0.5 and 1.0 sum to 1.8, giving x = (0.3·1 +
    // 0.5·3) / 1.8 and y = 1.0·2 / 1.8.
    const auto weighted = SA::computeCentroids(training, soft, {0, 0, 1});
    EXPECT_EQ(weighted.mapping, (std::map<std::int64_t, std::int64_t>{{0, 0}, {2, 1}}));
    ASSERT_EQ(weighted.centroids.size(), 2u);
    EXPECT_EQ(weighted.centroids[0], (std::vector<double>{2, 0}));  // (0.5*1 + 0.5*3) / 1
    EXPECT_NEAR(weighted.centroids[1][0], (0.3 + 1.5) / 1.8, 1e-15);
    EXPECT_NEAR(weighted.centroids[1][1], 2.0 / 1.8, 1e-15);

    VBxOutput unclaimed;
    unclaimed.gamma = {{1, 0}, {1, 0}, {1, 0}};
    unclaimed.pi = {0.5, 0.5};
    // Cluster 1 has pi weight but zero gamma on every row, so its centroid is the zero vector.
    EXPECT_EQ(SA::computeCentroids(training, unclaimed, {}).centroids[1], (std::vector<double>{0, 0}));

    VBxOutput inactive;
    inactive.gamma = {{1}, {1}, {1}};
    inactive.pi = {nan};
    // A NaN pi, like an empty VBxOutput below, makes centroids come from the hard labels. Label 1
    // averages rows 0 and 1 to {2, 0}, label 4 takes row 2, and labels map in ascending order.
    const auto fallback = SA::computeCentroids(training, inactive, {1, 1, 4});
    EXPECT_EQ(fallback.centroids, (Matrix{{2, 0}, {0, 2}}));
    EXPECT_EQ(SA::computeCentroids(training, VBxOutput{}, {1, 1, 4}).centroids, (Matrix{{2, 0}, {0, 2}}));
    EXPECT_EQ(SA::computeCentroids(training, VBxOutput{}, {1, 1, 4}).mapping,
              (std::map<std::int64_t, std::int64_t>{{1, 0}, {4, 1}}));
    // Two labels for three training rows, or no training rows, yield no centroids.
    EXPECT_TRUE(SA::computeCentroids(training, VBxOutput{}, {1, 1}).centroids.empty());
    EXPECT_TRUE(SA::computeCentroids({}, soft, {}).centroids.empty());
    // The fallback is the mean of all rows: (1 + 3 + 0) / 3 and (0 + 0 + 2) / 3.
    EXPECT_EQ(SA::computeFallbackCentroids(training), (Matrix{{4.0 / 3, 2.0 / 3}}));
    EXPECT_TRUE(SA::computeFallbackCentroids({}).empty());
}

TEST(SpeakerAssignment, NearestCentroidByCosine) {
    const Matrix centroids{{1, 0}, {0, 5}};
    struct Row {
        std::vector<double> embedding;
        std::int64_t expected;
    };
    const Row rows[] = {
        {{2, 0.1}, 0}, {{0.1, 9}, 1}, {{1, 1}, 0},  // tie: lower index
        {{0, 0}, 0},                                 // zero embedding: similarity 0 everywhere
        {{-1, -0.5}, 1},                             // nearest even when all are negative
        {{nan, 1}, 0},                               // NaN never wins
        {{1, 2, 3}, 0},                              // length mismatch: similarity 0
    };
    Matrix embeddings;
    Labels expected;
    for (const Row& row : rows) {
        embeddings.push_back(row.embedding);
        expected.push_back(row.expected);
    }
    EXPECT_EQ(SA::assignEmbeddings(embeddings, centroids), expected);
    EXPECT_EQ(SA::assignEmbeddings(embeddings, {}), Labels(embeddings.size(), 0));
    EXPECT_TRUE(SA::assignEmbeddings({}, centroids).empty());
}

TEST(SpeakerAssignment, ChunkGridAndPublicRecords) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 3;
    segmentation.numSpeakers = 3;
    using Grid = std::vector<Labels>;
    // With no embeddings, every cell of the numChunks × numSpeakers grid holds -2.
    EXPECT_EQ(SA::buildChunkAssignments(segmentation, {}, {}, 2), Grid(3, Labels(3, -2)));
    const std::vector<TimedEmbedding> embeddings{timed({1}, 0, 1), timed({1}, 2, 0), timed({1}, 3, 0),
                                                 timed({1}, 1, 3), timed({1}, 1, 2), timed({1}, 2, 0),
                                                 timed({1}, 1, -1)};
    // Chunk 3, slot 3 and slot -1 fall outside the 3 × 3 grid and are skipped. The second (2, 0)
    // entry replaces the first. As the grid shows, label 2 at (1, 2) leaves its cell at -2 when 2
    // is passed last.
    EXPECT_EQ(SA::buildChunkAssignments(segmentation, embeddings, {1, 0, 1, 1, 2, 1, 0}, 2),
              (Grid{{-2, 1, -2}, {-2, -2, -2}, {1, -2, -2}}));  // later overwrites; out of range skipped

    AppLogger logger("OfflineDiarizer");
    // Speaker ids are "S" followed by label + 1, so label 1 gives S2.
    const auto records = SA::buildPublicChunkEmbeddings({embeddings[0], embeddings[1]}, {1, 0}, logger);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].speakerId, "S2");
    EXPECT_EQ(records[1].speakerId, "S1");
    EXPECT_EQ(records[1].chunkIndex, 2);
    EXPECT_EQ(records[1].startTimeSeconds, 3.0);
    EXPECT_EQ(records[1].endTimeSeconds, 4.0);
    EXPECT_EQ(records[0].rho128, (std::vector<double>{0, 1}));
    testing::internal::CaptureStderr();
    // Five embeddings against four labels give no records and a message on stderr.
    EXPECT_TRUE(SA::buildPublicChunkEmbeddings(std::vector<TimedEmbedding>(5), {0, 0, 0, 0}, logger).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "buildPublicChunkEmbeddings: timedEmbeddings.count (5) != assignments.count (4); chunkEmbeddings "
                  "will be empty"),
              std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
