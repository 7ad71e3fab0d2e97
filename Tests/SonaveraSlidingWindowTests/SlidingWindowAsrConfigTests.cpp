// The sliding-window configuration: presets, derived sample counts, the refusal of
// configurations the window schedule cannot run, the update record and the error texts.
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

// One row per preset or builder: the configuration it builds and the six values it must hold, in
// the constructor's order of chunk, hypothesis, left context, right context, minimum context for
// confirmation and threshold.
struct Expected {
    const char* name;
    SlidingWindowAsrConfig config;
    double chunk, hypothesis, left, right, minContext, threshold;
};

// The builders differ only in what they set. A 4 s custom chunk gets a 1.0 s hypothesis chunk, a
// 1.5 s one gets 0.75 s, and a NaN chunk is kept as NaN with a 1.0 s hypothesis chunk.
TEST(SlidingWindowAsrConfigTest, PresetsAndConstructorsGiveTheirValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Expected cases[] = {
        {"default", SlidingWindowAsrConfig::defaultConfig(), 15.0, 2.0, 10.0, 2.0, 10.0, 0.85},
        {"streaming", SlidingWindowAsrConfig::streaming(), 11.0, 1.0, 2.0, 2.0, 10.0, 0.8},
        {"custom 4", SlidingWindowAsrConfig::custom(4.0, 0.9), 4.0, 1.0, 10.0, 2.0, 10.0, 0.9},
        {"threshold 4", SlidingWindowAsrConfig::withThreshold(0.9, 4.0), 4.0, 1.0, 10.0, 2.0, 10.0, 0.9},
        {"custom 1.5", SlidingWindowAsrConfig::custom(1.5, 0.7), 1.5, 0.75, 10.0, 2.0, 10.0, 0.7},
        {"NaN chunk", SlidingWindowAsrConfig::custom(nan, 0.7), nan, 1.0, 10.0, 2.0, 10.0, 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // NaN never compares equal to itself, so a NaN chunk is checked with isnan rather than
        // EXPECT_EQ.
        if (std::isnan(c.chunk)) {
            EXPECT_TRUE(std::isnan(c.config.chunkSeconds));
        } else {
            EXPECT_EQ(c.config.chunkSeconds, c.chunk);
        }
        EXPECT_EQ(c.config.hypothesisChunkSeconds, c.hypothesis);
        EXPECT_EQ(c.config.leftContextSeconds, c.left);
        EXPECT_EQ(c.config.rightContextSeconds, c.right);
        EXPECT_EQ(c.config.minContextForConfirmation, c.minContext);
        EXPECT_EQ(c.config.confirmationThreshold, c.threshold);
        // No preset or builder sets a TDT configuration; asrConfig then falls back to the TDT
        // default, as checked below.
        EXPECT_FALSE(c.config.tdtConfig);
    }
    // withThreshold takes threshold then chunk, the reverse of custom, and both give equal
    // configurations.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9), SlidingWindowAsrConfig::withThreshold(0.9, 4.0));
}

TEST(SlidingWindowAsrConfigTest, DerivedSampleCountsAndTheBatchRecogniserSettings) {
    const auto standard = SlidingWindowAsrConfig::defaultConfig();
    // Sample counts are seconds times 16,000: 15 s gives 240,000, 10 s gives 160,000 and 2 s gives
    // 32,000.
    EXPECT_EQ(standard.chunkSamples(), 240000);
    EXPECT_EQ(standard.leftContextSamples(), 160000);
    EXPECT_EQ(standard.rightContextSamples(), 32000);
    // The longest window is what the model set demands of a preprocessor, and what the
    // bundle document states.
    EXPECT_EQ(standard.leftContextSamples() + standard.chunkSamples() + standard.rightContextSamples(),
              AsrModels::longestAudioSignalSamples);
    // The streaming preset: 11 s gives 176,000 and both 2 s contexts give 32,000.
    const auto streaming = SlidingWindowAsrConfig::streaming();
    EXPECT_EQ(streaming.chunkSamples(), 176000);
    EXPECT_EQ(streaming.leftContextSamples(), 32000);
    EXPECT_EQ(streaming.rightContextSamples(), 32000);
    // Truncated toward zero.
    EXPECT_EQ(SlidingWindowAsrConfig(0.00009, 0, 0, 0, 0, 0).chunkSamples(), 1);

    // Without its own TDT configuration the batch settings carry the default TDT configuration and
    // the default streaming threshold.
    EXPECT_EQ(standard.asrConfig().tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(standard.asrConfig().streamingThreshold, ASRConfig::defaultConfig().streamingThreshold);

    // Both fields differ from the default, so the equality below shows the applied configuration
    // is the one passed on.
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = 3;
    tdt.blankId = 1024;
    // applying sets only the TDT configuration; seconds and threshold stay those of the streaming
    // preset.
    const auto applied = streaming.applying(tdt);
    EXPECT_EQ(applied.chunkSeconds, 11.0);
    EXPECT_EQ(applied.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(applied.confirmationThreshold, 0.8);
    ASSERT_TRUE(applied.tdtConfig);
    // The remaining batch settings the recogniser is built with, pinned here whatever TDT
    // configuration is applied.
    const ASRConfig asr = applied.asrConfig();
    EXPECT_EQ(asr.tdtConfig, tdt);
    EXPECT_EQ(asr.sampleRate, 16000);
    EXPECT_EQ(asr.encoderHiddenSize, 1024);
    EXPECT_EQ(asr.parallelChunkConcurrency, 4);
    EXPECT_TRUE(asr.melChunkContext);
    EXPECT_FALSE(asr.dualDecodeArbitration);
}

// The manager's constructor checks the configuration, so each case below is built into a manager
// and must throw an invalidConfiguration error.
TEST(SlidingWindowAsrConfigTest, ConfigurationsTheScheduleCannotRunAreRefusedAtConstruction) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        const char* fragment;
    };
    // 0.00001 s is 0.16 of a sample and so less than one sample; 1e300 s must be refused with a
    // message containing "too long".
    const Case cases[] = {
        {"zero chunk", {0.0, 1, 2, 2, 10, 0.8}, "chunkSeconds of 0.0 is shorter than one sample"},
        {"sub-sample chunk", {0.00001, 1, 2, 2, 10, 0.8}, "shorter than one sample"},
        {"negative left", {11, 1, -2, 2, 10, 0.8}, "leftContextSeconds must be"},
        {"infinite right", {11, 1, 2, inf, 10, 0.8}, "rightContextSeconds must be"},
        {"NaN chunk", {nan, 1, 2, 2, 10, 0.8}, "chunkSeconds must be"},
        {"NaN minimum context", {11, 1, 2, 2, nan, 0.8}, "minContextForConfirmation must be"},
        {"huge chunk", {1e300, 1, 2, 2, 10, 0.8}, "too long"},
    };
    // A case that constructs without throwing is reported as accepted. An exception of another
    // type escapes the catch and fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SlidingWindowAsrManager manager(c.config);
            ADD_FAILURE() << "accepted";
        } catch (const SlidingWindowAsrError& e) {
            EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
            // rfind from position 0 only matches at the start, so this checks the message prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid configuration: ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
    // A NaN threshold is not refused: it simply never confirms.
    EXPECT_NO_THROW(SlidingWindowAsrManager(SlidingWindowAsrConfig(11, 1, 2, 2, 10, nan)));
    // The smallest configuration accepted: a 1 s chunk with zero contexts and zero minimum
    // context.
    EXPECT_NO_THROW(SlidingWindowAsrManager(SlidingWindowAsrConfig(1, 1, 0, 0, 0, 0.5)));
}

// tokens() is built from tokenTimings only; token ids without timings give an empty list.
TEST(SlidingWindowAsrConfigTest, UpdateTokensComeFromTheTimingsAlone) {
    SlidingWindowTranscriptionUpdate update;
    update.tokenIds = {5, 6};
    EXPECT_TRUE(update.tokens().empty());
    // The multi-byte prefix of the first token is returned as it stands, not converted.
    update.tokenTimings = {{"\xE2\x96\x81" "a", 5, 0.0, 0.08, 0.9f}, {"b", 6, 0.08, 0.16, 0.9f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\xE2\x96\x81" "a", "b"}));
}

// what() gives the readable description and plainDescription gives the case name with its
// argument. A wrapping case shows the wrapped error's own message.
TEST(SlidingWindowAsrConfigTest, ErrorDescriptionsAndPlainForms) {
    // The same wrapped ASRError is reused for the three cases that carry an underlying exception.
    const auto underlying = std::make_exception_ptr(ASRError::processingFailed("x"));
    struct Case {
        SlidingWindowAsrError error;
        const char* description;
        const char* plain;
    };
    const Case cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system",
         "streamAlreadyExists(system)"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(underlying),
         "Audio buffer processing failed: ASR processing failed: x",
         "audioBufferProcessingFailed(ASR processing failed: x)"},
        {SlidingWindowAsrError::audioConversionFailed(underlying), "Audio conversion failed: ASR processing failed: x",
         "audioConversionFailed(ASR processing failed: x)"},
        {SlidingWindowAsrError::modelProcessingFailed(underlying), "Model processing failed: ASR processing failed: x",
         "modelProcessingFailed(ASR processing failed: x)"},
        {SlidingWindowAsrError::invalidConfiguration("m"), "Invalid configuration: m", "invalidConfiguration(\"m\")"},
        {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded", "modelsNotLoaded"},
        {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred", "bufferOverflow"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.plainDescription(), c.plain);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
