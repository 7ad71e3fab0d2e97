/*
 * Checks OfflineDiarizerConfig's default window sizing, the order and exact wording of its
 * validation errors, the flat initializer, speaker-count copies and the error factories' texts. It
 * then checks how SpeakerCountConstraints::resolve clamps requested speaker counts against a count
 * n. The validation cases come from a table: each row edits a fresh default config and states
 * either that it passes or the error case and text that validation must throw first.
 */
#include "Sonavera/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Config = OfflineDiarizerConfig;
using Case = OfflineDiarizationError::Case;

// The window-too-long row shows a rate of 16000 Hz. So 160000 samples is a 10 s window, and 32000
// samples is a step ratio of 0.2.
TEST(OfflineConfig, DefaultPassesAndSizesTheWindow) {
    const Config config = Config::defaultConfig();
    EXPECT_NO_THROW(config.validate());
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    Config tiny = config;
    // 160000 × 1e-6 is 0.16 of a sample, yet the step still comes out as one sample, not zero.
    tiny.segmentationStepRatio() = 1e-6;
    EXPECT_EQ(tiny.samplesPerStep(), 1);
}

TEST(OfflineConfig, ValidationReportsTheFirstFaultWithItsText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A row with a null description must validate; otherwise expectedCase and the exact what()
    // text are both checked.
    struct Row {
        const char* name;
        std::function<void(Config&)> change;
        Case expectedCase;
        const char* description;  // nullptr: passes
    };
    // The accepted rows pin the bounds: sqrt(2) is inside the threshold range and 32 is a valid
    // batch size. An offset of 0.5 passes while 0.6 fails, so the default onset lies in [0.5,
    // 0.6). Whole doubles print with a trailing .0, as in "got 0.0" and "got 2.0".
    const Row rows[] = {
        {"sqrt2", [](Config& c) { c.clusteringThreshold() = 1.4142135623730951; }, Case::invalidConfiguration, nullptr},
        {"1.5", [](Config& c) { c.clusteringThreshold() = 1.5; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {"0", [](Config& c) { c.clusteringThreshold() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"nan", [nan](Config& c) { c.clusteringThreshold() = nan; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"threshold before window",
         [](Config& c) {
             // Both fields are bad, but the expected text names only the threshold, so the
             // threshold is checked before the window duration.
             c.clusteringThreshold() = 2;
             c.windowDuration() = -1;
         },
         Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 2.0"},
        {"Fa", [](Config& c) { c.Fa() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"window", [](Config& c) { c.windowDuration() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"rate", [](Config& c) { c.sampleRate() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"window too long", [](Config& c) { c.windowDuration() = 1e6; }, Case::invalidConfiguration,
         "Invalid configuration: samplesPerWindow must be within [1, 2147483647], got 16000000000.0"},
        {"window infinite", [](Config& c) { c.windowDuration() = std::numeric_limits<double>::infinity(); },
         Case::invalidConfiguration, "Invalid configuration: samplesPerWindow must be within [1, 2147483647], got inf"},
        {"window below one sample",
         [](Config& c) {
             // One sample a second for half a second is 0.5 samples, under the lower bound of one.
             // The message shows the unrounded product, so the range is checked before any
             // rounding.
             c.sampleRate() = 1;
             c.windowDuration() = 0.5;
         },
         Case::invalidConfiguration, "Invalid configuration: samplesPerWindow must be within [1, 2147483647], got 0.5"},
        {"step", [](Config& c) { c.segmentationStepRatio() = 1.5; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 32", [](Config& c) { c.embeddingBatchSize() = 32; }, Case::invalidConfiguration, nullptr},
        {"batch 0", [](Config& c) { c.embeddingBatchSize() = 0; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33 before a later fault",
         [](Config& c) {
             // 33 exceeds the limit of 32, and the later negative gap is never reported. So the
             // batch check runs before the gap check and has its own error case.
             c.embeddingBatchSize() = 33;
             c.minGapDuration() = -1;
         },
         Case::invalidBatchSize, "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations", [](Config& c) { c.maxVBxIterations() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance", [](Config& c) { c.convergenceTolerance() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment", [](Config& c) { c.minSegmentDuration() = -0.5; }, Case::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"gap", [nan](Config& c) { c.minGapDuration() = nan; }, Case::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"on", [](Config& c) { c.segmentationMinDurationOn() = -1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"off", [](Config& c) { c.segmentationMinDurationOff() = -1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset", [](Config& c) { c.speechOnsetThreshold() = 1.5f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset equal onset", [](Config& c) { c.speechOffsetThreshold() = 0.5f; }, Case::invalidConfiguration, nullptr},
        {"offset above onset", [](Config& c) { c.speechOffsetThreshold() = 0.6f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"tolerance in exponent form", [](Config& c) { c.convergenceTolerance() = 1e-5; }, Case::invalidConfiguration,
         nullptr},
    };
    // Each row starts from a fresh default, so edits never leak from one row into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Config config = Config::defaultConfig();
        row.change(config);
        if (row.description == nullptr) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        // A throw of any other type escapes the catch and gtest fails the test; no throw at all is
        // flagged by ADD_FAILURE.
        try {
            config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), row.expectedCase);
            EXPECT_STREQ(error.what(), row.description);
        }
    }
}

// A 5 s window at 8000 Hz gives 40000 samples, and the 0.5 step ratio gives 20000. flat leaves
// numSpeakers unset.
TEST(OfflineConfig, FlatInitializerAndSpeakerCopies) {
    const Config flat = Config::flat(0.5, 0.1, 0.9, 5.0, 8000, 0.5, 16, false,
                                     Config::EmbeddingSkipStrategy::maskSimilarity(0.9f), 2.0, 0.3, false, 0.7f,
                                     0.4f, 0.2, 0.1, 10, 1e-3, std::string("/tmp/x.json"));
    EXPECT_EQ(flat.samplesPerWindow(), 40000);
    EXPECT_EQ(flat.samplesPerStep(), 20000);
    EXPECT_EQ(flat.embeddingSkipStrategy(), Config::EmbeddingSkipStrategy::maskSimilarity(0.9f));
    EXPECT_EQ(flat.segmentation.minDurationOff, 0.1);
    EXPECT_EQ(flat.exportSettings.embeddingsPath, "/tmp/x.json");
    EXPECT_FALSE(flat.clustering.numSpeakers.has_value());
    EXPECT_NO_THROW(flat.validate());

    // The second withSpeakers call drops the earlier numSpeakers of 3, sets minSpeakers to 2 and
    // leaves maxSpeakers unset, so a later call replaces the earlier counts.
    const Config copy = Config::defaultConfig().withSpeakers(3).withSpeakers(2, std::nullopt);
    EXPECT_FALSE(copy.clustering.numSpeakers.has_value());
    EXPECT_EQ(copy.clustering.minSpeakers, 2);
    EXPECT_FALSE(copy.clustering.maxSpeakers.has_value());
}

// Each factory's text is a fixed prefix followed by its argument.
TEST(OfflineConfig, ErrorDescriptions) {
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("seg").what(), "Model not loaded: seg");
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("y").what(), "Failed to export data: y");
}

TEST(SpeakerCountConstraintsResolve, ClampsAndRepairs) {
    struct Row {
        std::int64_t n;
        std::optional<std::int64_t> num, min, max;
        std::optional<std::int64_t> wantNum;
        std::int64_t wantMin, wantMax;
    };
    // Row by row: a requested 8 is cut to n = 5 and pins both bounds. With nothing requested the
    // range is 1 to n. A min of 4 above a max of 2 is clamped to 2 with a warning, giving a single
    // count of 2. n = 0 still yields one speaker. An explicit num of 3 overrides the range 1 to 8.
    const Row rows[] = {
        {5, 8, std::nullopt, std::nullopt, 5, 5, 5},
        {10, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 10},
        {10, std::nullopt, 4, 2, 2, 2, 2},
        {0, std::nullopt, std::nullopt, std::nullopt, 1, 1, 1},
        {10, 3, 1, 8, 3, 3, 3},
    };
    for (const Row& row : rows) {
        // stderr is captured for every row so warnings stay out of the log, but its text is
        // checked only for the row with min 4, the one that warns.
        testing::internal::CaptureStderr();
        const auto c = SpeakerCountConstraints::resolve(row.n, row.num, row.min, row.max);
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.numSpeakers, row.wantNum);
        EXPECT_EQ(c.minSpeakers, row.wantMin);
        EXPECT_EQ(c.maxSpeakers, row.wantMax);
        if (row.min == 4) {
            EXPECT_NE(stderrText.find("minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"),
                      std::string::npos);
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
