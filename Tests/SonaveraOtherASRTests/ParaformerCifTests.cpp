/*
 * Checks continuous integrate-and-fire on tiny inputs. Weights add up frame by frame, each
 * crossing of 1 emits the weighted sum of the rows seen so far, and mismatched inputs are
 * rejected. The file also checks encoder bucket choice and precision parsing.
 */
#include "Sonavera/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonavera/ASR/Paraformer/ParaformerConfig.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::ParaformerCif::integrateAndFire;
using Rows = std::vector<std::vector<float>>;

// Sizes must match exactly and values must agree within 1e-6; the row index is streamed into each
// failure message so a bad row can be found.
void expectRows(const Rows& actual, const Rows& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << i;
        for (std::size_t d = 0; d < actual[i].size(); ++d) EXPECT_NEAR(actual[i][d], expected[i][d], 1e-6) << i;
    }
}

TEST(ParaformerCif, FiresAtThresholdAndTail) {
    const Rows rows = {{1.0F, 0.0F}, {0.0F, 1.0F}, {2.0F, 2.0F}};
    struct Case {
        std::vector<float> alphas;
        Rows expected;
    };
    const std::vector<Case> cases = {
        {{0.5F, 0.5F}, {{0.5F, 0.5F}}},   // exactly 1.0 fires; tail 0.45 fires nothing
        {{0.3F, 0.3F}, {{0.3F, 0.3F}}},   // the tail lifts 0.6 to 1.05
        {{0.2F, 0.2F}, {}},               // 0.85 after the tail
        {{2.5F, 0.0F, 0.0F}, {{1.0F, 0.0F}, {1.5F, -0.5F}}},  // one fire per frame; negative cur
    };
    for (const auto& c : cases) {
        // Only as many rows as there are weights are passed, so the row count always matches the
        // weights of the case.
        const Rows used(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.alphas.size()));
        expectRows(integrateAndFire(used, c.alphas), c.expected);
    }
    EXPECT_TRUE(integrateAndFire({}, {}).empty());
    // Width 0: the same firing points, empty embeddings.
    expectRows(integrateAndFire(Rows(2), {0.5F, 0.5F}), Rows(1));
    // Extra weights are ignored.
    expectRows(integrateAndFire({{1.0F}}, {1.0F, 5.0F}), {{1.0F}});
}

TEST(ParaformerCif, RejectsShortWeightsAndNarrowRows) {
    // Fewer weights than rows throws, and so do rows of unequal width.
    EXPECT_THROW(integrateAndFire({{1.0F}, {1.0F}}, {0.5F}), std::invalid_argument);
    EXPECT_THROW(integrateAndFire({{1.0F, 2.0F}, {1.0F}}, {0.5F, 0.5F}), std::invalid_argument);
}

TEST(ParaformerConfig, Buckets) {
    using sonavera::ParaformerConfig::pickEncoderBucket;
    // Frame counts round up to the next bucket, and 0 goes to the smallest bucket, 128. Anything
    // over 1800 is clamped, so 1801 and 5000 both give 1800.
    for (const auto& [frames, bucket] : std::vector<std::pair<int, int>>{
             {0, 128}, {128, 128}, {129, 256}, {1000, 1024}, {1801, 1800}, {5000, 1800}})
        EXPECT_EQ(pickEncoderBucket(frames), bucket) << frames;
    EXPECT_EQ(sonavera::paraformerPrecisionFromRawValue("int8"), sonavera::ParaformerPrecision::int8);
    // Raw precision names are case sensitive: FP16 yields an empty result rather than fp16.
    EXPECT_FALSE(sonavera::paraformerPrecisionFromRawValue("FP16"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
