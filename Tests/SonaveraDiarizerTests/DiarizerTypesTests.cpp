/*
 * Checks the diarizer's value types and input checks. TimedSpeakerSegment draws a new id on each
 * construction; DiarizerConfig has fixed defaults. PipelineTimings derives totals, stage
 * percentages and a bottleneck, and its JSON keeps stored totals and needs every key.
 * ChunkEmbedding round-trips through JSON and rejects missing or mistyped keys. AudioValidation
 * lists audio issues in a fixed order and accepts embeddings only when finite with a norm above
 * 0.1.
 */
#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonavera/Diarizer/Segmentation/AudioValidation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

TEST(DiarizerTypes, SegmentsDrawAFreshIdentityEachTime) {
    const TimedSpeakerSegment a("1", {1, 0}, 1.5f, 4.0f, 0.5f);
    const TimedSpeakerSegment b("1", {1, 0}, 1.5f, 4.0f, 0.5f);
    // Equal arguments still give different ids, so the id is not derived from the contents.
    EXPECT_NE(a.id, b.id);
    // Duration is end minus start: 4.0 - 1.5 = 2.5.
    EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);
}

TEST(DiarizerTypes, DefaultConfigurationHoldsTheDocumentedValues) {
    const DiarizerConfig c = DiarizerConfig::defaultConfig();
    EXPECT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_EQ(c.minSpeechDuration, 1.0f);
    EXPECT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(c.minSilenceGap, 0.5f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_EQ(c.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(c.debugMode);
    EXPECT_EQ(c.chunkDuration, 10.0f);
    EXPECT_EQ(c.chunkOverlap, 0.0f);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // Six stage times in constructor order; with all zero there are no percentages and the
    // bottleneck falls back to the first stage.
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(zero.totalProcessingSeconds, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    // Segmentation and embedding both take 2 s; the tie goes to Segmentation, the earlier of the
    // two.
    const PipelineTimings tie(0, 0, 2, 2, 0, 0);
    EXPECT_EQ(tie.bottleneckStage(), "Segmentation");
    EXPECT_EQ(tie.totalInferenceSeconds, 4);
    // Each of the six stages gets an entry, as a share of the 4 s total.
    const auto percent = tie.stagePercentages();
    ASSERT_EQ(percent.size(), 6u);
    EXPECT_EQ(percent.at("Segmentation"), 50);
    EXPECT_EQ(percent.at("Embedding Extraction"), 50);
    EXPECT_EQ(percent.at("Post Processing"), 0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN in every stage gives the first-stage fallback; NaN in one stage leaves no percentages at
    // all.
    EXPECT_EQ(PipelineTimings(nan, nan, nan, nan, nan, nan).bottleneckStage(), "Model Compilation");
    EXPECT_TRUE(PipelineTimings(nan, 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimings, JSONKeepsStoredTotalsAndRequiresEveryKey) {
    PipelineTimings t(1, 2, 3, 4, 5, 6);
    t.totalInferenceSeconds = 100;  // disagrees with the stages on purpose
    // fromJSON keeps the stored 100 instead of adding the stages, while totalProcessingSeconds is
    // 1 + 2 + ... + 6 = 21.
    const PipelineTimings back = PipelineTimings::fromJSON(t.toJSON());
    EXPECT_EQ(back.totalInferenceSeconds, 100);
    EXPECT_EQ(back.totalProcessingSeconds, 21);
    EXPECT_EQ(back.postProcessingSeconds, 6);
    // Renaming any one of these keys makes the JSON unreadable.
    for (const char* key : {"modelCompilationSeconds", "totalInferenceSeconds", "totalProcessingSeconds"}) {
        std::string json = t.toJSON();
        const auto at = json.find(key);
        json.replace(at, std::string(key).size(), "renamed");
        EXPECT_THROW(PipelineTimings::fromJSON(json), std::invalid_argument) << key;
    }
    // A JSON array and truncated JSON are also refused.
    EXPECT_THROW(PipelineTimings::fromJSON("[1]"), std::invalid_argument);
    EXPECT_THROW(PipelineTimings::fromJSON("{"), std::invalid_argument);
}

TEST(ChunkEmbedding, RoundTripsAndRefusesMissingOrMistypedKeys) {
    ChunkEmbedding c{"2", 3, 1, 1.5, 2.5, {0.25f, -0.5f}, {0.125}};
    const ChunkEmbedding back = ChunkEmbedding::fromJSON(c.toJSON());
    EXPECT_EQ(back.speakerId, "2");
    EXPECT_EQ(back.chunkIndex, 3);
    EXPECT_EQ(back.embedding256, c.embedding256);
    EXPECT_EQ(back.rho128, c.rho128);
    // rho128 is missing here.
    EXPECT_THROW(ChunkEmbedding::fromJSON(R"({"speakerId":"2","chunkIndex":3,"speakerIndex":1,
        "startTimeSeconds":1,"endTimeSeconds":2,"embedding256":[1]})"),
                 std::invalid_argument);
    // embedding256 is a number here, not an array.
    EXPECT_THROW(ChunkEmbedding::fromJSON(R"({"speakerId":"2","chunkIndex":3,"speakerIndex":1,
        "startTimeSeconds":1,"endTimeSeconds":2,"embedding256":1,"rho128":[]})"),
                 std::invalid_argument);
}

TEST(AudioValidation, AudioIssuesInOrder) {
    const AudioValidation v;
    struct Case {
        std::vector<float> samples;
        bool valid;
        std::vector<std::string> issues;
    };
    // Empty input lists all three issues in this order; 15999 samples fall one short of 1 s at 16
    // kHz, while 16000 pass; 2 s of zeros are only too quiet.
    const std::vector<Case> cases = {
        {{}, false, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(15999, 0.5f), false, {"Audio too short (minimum 1 second)"}},
        {std::vector<float>(16000, 0.5f), true, {}},
        {std::vector<float>(32000, 0.0f), false, {"Audio too quiet or silent"}},
    };
    for (const Case& c : cases) {
        const AudioValidationResult r = v.validateAudio(c.samples);
        EXPECT_EQ(r.isValid, c.valid) << c.samples.size();
        EXPECT_EQ(r.issues, c.issues) << c.samples.size();
        // Duration is sample count over 16000, even for invalid audio.
        EXPECT_FLOAT_EQ(r.durationSeconds, static_cast<float>(c.samples.size()) / 16000);
    }
}

TEST(AudioValidation, EmbeddingNeedsFiniteValuesAndANormAboveOneTenth) {
    const AudioValidation v;
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(v.validateEmbedding({}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>(256, 0.0f)));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{1.0f, inf}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{1.0f, std::nanf("")}));
    // A norm of exactly 0.1 is refused; it has to be above 0.1, as 0.11 is.
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{0.1f}));
    EXPECT_TRUE(v.validateEmbedding(std::vector<float>{0.11f}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
