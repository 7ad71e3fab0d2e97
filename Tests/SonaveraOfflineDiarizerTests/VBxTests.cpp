/*
 * Compares VBxClustering::refine with the plain::vbx reference on random features, then covers
 * edge cases. These are zero iterations, a single speaker, stopping on tolerance, a psi of the
 * wrong length, empty input, and refineWithConstraints moving the cluster count into given bounds.
 * makeVBx sets psi, the iteration cap and the convergence tolerance, the only settings varied
 * here.
 */
#include "Sonavera/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "SonaveraOfflineDiarizerTests/PlainReferences.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Matrix = std::vector<std::vector<double>>;

// Each value is standard normal noise plus spread·(t % 3), with the sign flipping between even and
// odd columns, so rows form three groups by t % 3; spread 0 leaves pure noise.
Matrix randomRows(std::size_t T, std::size_t D, unsigned seed, double spread = 1.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Matrix X(T, std::vector<double>(D));
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t d = 0; d < D; ++d) X[t][d] = normal(rng) + spread * double(t % 3) * (d % 2 ? 1 : -1);
    return X;
}

VBxClustering makeVBx(std::vector<double> psi, std::int64_t iterations = 20, double tolerance = 1e-4) {
    VBxClustering vbx;
    vbx.psi = std::move(psi);
    vbx.config.vbx.maxIterations = iterations;
    vbx.config.vbx.convergenceTolerance = tolerance;
    return vbx;
}

TEST(VBx, MatchesThePlainReference) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::size_t T = 40, D = 8;
        const Matrix X = randomRows(T, D, seed);
        std::vector<std::int64_t> labels(T);
        // Labels cycle through 0 to 2 with a seed-dependent phase, e.g. seed 1 gives 1, 2, 0, 1, …
        for (std::size_t t = 0; t < T; ++t) labels[t] = static_cast<std::int64_t>((t * 7 + seed) % 3);
        std::vector<double> psi(D);
        for (std::size_t d = 0; d < D; ++d) psi[d] = 0.2 + 0.5 * double(d);
        psi[0] = 0;  // floored to 1e-12
        const VBxOutput out = makeVBx(psi, 20, 1e-9).refine(X, labels);
        // The reference gets the same labels, 3 clusters, psi, cap and tolerance, plus the
        // constants 0.07 and 0.8; ELBOs, pi and gamma must agree to 1e-9.
        const plain::VBxResult ref = plain::vbx(X, labels, 3, psi, 20, 1e-9, 0.07, 0.8);
        ASSERT_EQ(out.elbos.size(), ref.elbos.size());
        for (std::size_t i = 0; i < ref.elbos.size(); ++i) EXPECT_NEAR(out.elbos[i], ref.elbos[i], 1e-9);
        for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(out.pi[s], ref.pi[s], 1e-9);
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(out.gamma[t][s], ref.gamma[t][s], 1e-9);
        EXPECT_EQ(out.numClusters, 3);
        // hardClusters holds a single row with one label per frame.
        ASSERT_EQ(out.hardClusters.size(), 1u);
        EXPECT_EQ(out.hardClusters[0].size(), T);
    }
}

TEST(VBx, MatchesThePlainReferenceOnUnevenShapes) {
    // Widths that leave partial vectors and row counts that leave partial blocks.
    struct Shape {
        std::size_t T, D, S;
    };
    for (const Shape shape : {Shape{300, 37, 5}, Shape{9, 8, 9}, Shape{517, 128, 20}, Shape{13, 3, 1}}) {
        const Matrix X = randomRows(shape.T, shape.D, unsigned(shape.T), 0.3);
        std::vector<std::int64_t> labels(shape.T);
        for (std::size_t t = 0; t < shape.T; ++t) labels[t] = static_cast<std::int64_t>((t * 5 + t / 11) % shape.S);
        std::vector<double> psi(shape.D);
        for (std::size_t d = 0; d < shape.D; ++d) psi[d] = 0.1 + 0.05 * double(d % 11);
        // A negative tolerance can never be met, so both run all 6 iterations and their ELBO lists
        // line up one to one.
        const VBxOutput out = makeVBx(psi, 6, -1).refine(X, labels);
        const plain::VBxResult ref = plain::vbx(X, labels, shape.S, psi, 6, -1, 0.07, 0.8);
        ASSERT_EQ(out.elbos.size(), 6u) << shape.T;
        for (std::size_t i = 0; i < ref.elbos.size(); ++i)
            EXPECT_NEAR(out.elbos[i], ref.elbos[i], 1e-9 * std::max(1.0, std::fabs(ref.elbos[i]))) << shape.T;
        for (std::size_t s = 0; s < shape.S; ++s) EXPECT_NEAR(out.pi[s], ref.pi[s], 1e-9) << shape.T;
        ASSERT_EQ(out.gamma.size(), shape.T);
        for (std::size_t t = 0; t < shape.T; ++t) {
            ASSERT_EQ(out.gamma[t].size(), shape.S);
            for (std::size_t s = 0; s < shape.S; ++s) EXPECT_NEAR(out.gamma[t][s], ref.gamma[t][s], 1e-9) << shape.T;
        }
    }
}

TEST(VBx, WarmStartOnlyWithZeroIterations) {
    const Matrix X = randomRows(3, 4, 7);
    // With zero iterations the result is the warm start alone: no ELBOs, gamma built from the
    // labels, and uniform pi.
    const VBxOutput out = makeVBx({1, 1, 1, 1}, 0).refine(X, {0, 0, 1});
    EXPECT_TRUE(out.elbos.empty());
    // A frame's own cluster scores 7 against 0 for the other, so its share is e^7 / (e^7 + 1) ≈
    // 0.9991.
    const double own = std::exp(7.0) / (std::exp(7.0) + 1);
    EXPECT_NEAR(out.gamma[0][0], own, 1e-15);
    EXPECT_NEAR(out.gamma[0][0], 0.9991, 1e-4);
    EXPECT_NEAR(out.gamma[2][1], own, 1e-15);
    // pi is 0.5 each even though the labels split 2 to 1.
    EXPECT_EQ(out.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(out.hardClusters[0], (std::vector<std::int64_t>{0, 0, 1}));
}

TEST(VBx, SingleSpeakerAndNoPruning) {
    const Matrix X = randomRows(6, 4, 3, 0.0);
    // A single label gives one cluster, with pi 1 and gamma 1 on every frame.
    const VBxOutput one = makeVBx({1, 1, 1, 1}).refine(X, std::vector<std::int64_t>(6, 0));
    EXPECT_EQ(one.pi, std::vector<double>{1.0});
    for (const auto& row : one.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
    EXPECT_EQ(one.hardClusters[0], std::vector<std::int64_t>(6, 0));

    // One frame in a second cluster among identical ones: its weight collapses, but the
    // speaker keeps its entry and column.
    Matrix same(8, X[0]);
    const VBxOutput kept = makeVBx({1, 1, 1, 1}).refine(same, {0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(kept.numClusters, 2);
    EXPECT_EQ(kept.pi.size(), 2u);
    for (const auto& row : kept.gamma) EXPECT_EQ(row.size(), 2u);
}

TEST(VBx, StopsOnASmallChangeEitherWay) {
    const Matrix X = randomRows(20, 4, 5);
    std::vector<std::int64_t> labels(20);
    for (std::size_t t = 0; t < 20; ++t) labels[t] = static_cast<std::int64_t>(t % 2);
    // A huge tolerance stops at the second ELBO, the first point where a change can be measured; a
    // tiny one runs to the cap of 5.
    EXPECT_EQ(makeVBx({1, 1, 1, 1}, 20, 1e300).refine(X, labels).elbos.size(), 2u);
    EXPECT_EQ(makeVBx({1, 1, 1, 1}, 5, 1e-300).refine(X, labels).elbos.size(), 5u);
}

TEST(VBx, PsiOfTheWrongLengthFallsBackToIdentity) {
    const Matrix X = randomRows(10, 128, 9);
    std::vector<std::int64_t> labels(10);
    for (std::size_t t = 0; t < 10; ++t) labels[t] = static_cast<std::int64_t>(t % 2);
    testing::internal::CaptureStderr();
    // psi has 127 entries for 128-wide rows. The message goes to stderr, and the run must give
    // exactly the ELBOs of an all-ones psi.
    const VBxOutput fallback = makeVBx(std::vector<double>(127, 3.0)).refine(X, labels);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("PLDA psi dimension (127) mismatches rho dimension (128); falling back to identity"),
              std::string::npos);
    const VBxOutput identity = makeVBx(std::vector<double>(128, 1.0)).refine(X, labels);
    EXPECT_FALSE(fallback.elbos.empty());
    EXPECT_EQ(fallback.elbos, identity.elbos);
}

TEST(VBx, EmptyInputAndConstraints) {
    const VBxClustering vbx = makeVBx({1, 1});
    const VBxOutput empty = vbx.refine({}, {});
    EXPECT_EQ(empty.numClusters, 0);
    EXPECT_TRUE(empty.gamma.empty() && empty.pi.empty() && empty.hardClusters.empty());
    testing::internal::CaptureStderr();
    // Two rows of zero-width features also give zero clusters, with a message.
    EXPECT_EQ(vbx.refine({{}, {}}, {0, 0}).numClusters, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("VBx received empty feature vectors"), std::string::npos);

    const Matrix rho = randomRows(6, 2, 11, 0.0);
    const Matrix embeddings{{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}, {1, 0.05}, {0.05, 1}};
    // Under these bounds one cluster is raised to two and three clusters are left alone.
    // originalClusterCount records the count before raising and stays empty when nothing changed.
    const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    const VBxOutput raised = vbx.refineWithConstraints(rho, embeddings, std::vector<std::int64_t>(6, 0), bounds);
    EXPECT_TRUE(raised.wasAdjusted);
    EXPECT_EQ(raised.numClusters, 2);
    EXPECT_EQ(raised.originalClusterCount, 1);
    EXPECT_EQ(raised.centroids.size(), 2u);
    EXPECT_EQ(raised.hardClusters[0].size(), 6u);
    EXPECT_EQ(raised.gamma.size(), 6u);  // VBx's own responsibilities stay

    const VBxOutput within = vbx.refineWithConstraints(rho, embeddings, {0, 1, 2, 0, 1, 2}, bounds);
    EXPECT_FALSE(within.wasAdjusted);
    EXPECT_EQ(within.numClusters, 3);
    EXPECT_FALSE(within.originalClusterCount.has_value());

    // No rho and no labels count as zero clusters before raising.
    const VBxOutput fromNothing = vbx.refineWithConstraints({}, embeddings, {}, bounds);
    EXPECT_TRUE(fromNothing.wasAdjusted);
    EXPECT_EQ(fromNothing.numClusters, 2);
    EXPECT_EQ(fromNothing.originalClusterCount, 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
