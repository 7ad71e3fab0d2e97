/*
 * Tests the array conversions, the stage and result records, and the synthesizer chain. The chain
 * is run against the scripted bundles from StageBundles. Each chain test writes bundles into a
 * temporary directory and sets the durations the duration stage will answer. It then loads
 * BundleStageModels and calls synthesize. Finally it checks the recorded stage order, the values
 * the stages saw, the result fields and the exact error text and codes.
 */
#include "StageBundles.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::BundleStageModels;
using kestovy::test::StageBundles;
using kestovy::test::TempDirectory;

namespace {

// 128 values per style half. The last test shows that 127 are refused before any stage runs.
const std::vector<float> styleS(128, 0.1f);
const std::vector<float> styleTimbre(128, 0.2f);

// Token ids of 5 with 0 at both ends; ids(4) is {0, 5, 5, 0}.
std::vector<std::int32_t> ids(std::size_t count) {
    std::vector<std::int32_t> out(count, 5);
    out.front() = 0;
    out.back() = 0;
    return out;
}

}  // namespace

TEST(ZuradiDurArrays, HalfPrecisionRoundsAndCopiesKeepBytes) {
    std::vector<float> values(128, 1.0f);
    values[1] = 0.1f;
    // 0.1f has no exact half value; the nearest half is 0.0999755859375, which is what reads back.
    const auto half = ZuradiDurArrays::float16Array({1, 128}, values);
    const std::vector<float> back = ZuradiDurArrays::readFloats(*half);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 0.0999755859375f);

    // 16 -> 16 is a byte copy (a NaN payload survives), 16 -> 32 is exact, 32 -> 16 rounds.
    half->data<std::uint16_t>()[2] = 0x7e01;
    // Same 128 elements under a different shape. The 256 bytes compared are 128 elements of 2
    // bytes each.
    const auto again = ZuradiDurArrays::float16Array({128}, *half);
    EXPECT_EQ(0, std::memcmp(again->dataPointer(), half->dataPointer(), 256));
    EXPECT_EQ(ZuradiDurArrays::float32Array({1, 128}, *half)->data<float>()[1], 0.0999755859375f);
    const auto wide = ZuradiDurArrays::float32Array({2}, std::vector<float>{0.1f, 3.0f});
    // Narrowing a float32 source must give the same bits as host::dsp::floatToHalf.
    EXPECT_EQ(ZuradiDurArrays::float16Array({2}, *wide)->data<std::uint16_t>()[0], host::dsp::floatToHalf(0.1f));

    const auto ints = ZuradiDurArrays::int32Array({3}, std::vector<std::int32_t>{1, 2, 3});
    EXPECT_EQ(ZuradiDurArrays::readFloats(*ints), (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(ZuradiDurArrays::readFloats(*MultiArray::make({0}, MultiArrayDataType::float32)).empty());
    // Three values cannot fill a 2x2 shape of four elements.
    EXPECT_THROW(ZuradiDurArrays::float32Array({2, 2}, std::vector<float>{1, 2, 3}), std::invalid_argument);
}

TEST(ZuradiDurArrays, StridedSourcesAreReadThroughTheirStrides) {
    // A 2x2 transposed view of [[1, 2], [3, 4]]: logical order 1, 3, 2, 4.
    std::vector<float> storage{1, 2, 3, 4};
    // Strides {1, 2} put element (i, j) at storage[i + 2j]. So (0,1) reads storage[2] = 3 and
    // (1,0) reads storage[1] = 2.
    const auto view = MultiArray::wrap(storage.data(), sizeof(float) * 4, {2, 2}, MultiArrayDataType::float32, {1, 2});
    EXPECT_EQ(ZuradiDurArrays::readFloats(*view), (std::vector<float>{1, 3, 2, 4}));
    EXPECT_EQ(ZuradiDurArrays::readFloats(*ZuradiDurArrays::float16Array({2, 2}, *view)), (std::vector<float>{1, 3, 2, 4}));
    EXPECT_EQ(ZuradiDurArrays::readFloats(*ZuradiDurArrays::float32Array({4}, *view)), (std::vector<float>{1, 3, 2, 4}));
}

TEST(ZuradiDurRecords, StagesTimingsAndResults) {
    // fromRawValue is case-sensitive: "PostAlbert" yields nothing.
    EXPECT_EQ(ZuradiDurStage::fromRawValue("postAlbert"), ZuradiDurStage(ZuradiDurStage::postAlbert));
    EXPECT_FALSE(ZuradiDurStage::fromRawValue("PostAlbert"));
    EXPECT_EQ(ZuradiDurStage(ZuradiDurStage::tail).bundleName(), "KokoroTail.mlmodelc");
    ZuradiDurStageTimings timings;
    EXPECT_EQ(timings.totalMs(), 0);
    timings.vocoder = 12.5;
    EXPECT_EQ(timings.totalMs(), 12.5);
    EXPECT_NE(timings, ZuradiDurStageTimings{});
    // durationSeconds is samples over sample rate: 48000 / 24000 = 2.0, and no samples give 0.
    EXPECT_EQ((ZuradiDurSynthesisResult{std::vector<float>(48000), 24000, 0, 0, {}}).durationSeconds(), 2.0);
    EXPECT_EQ((ZuradiDurSynthesisResult{{}, 24000, 0, 0, {}}).durationSeconds(), 0.0);
}

TEST(ZuradiDurChain, DurationsRoundHalfAwayAndLastAtLeastOneFrame) {
    // Halves round away from zero: 0.5→1, 1.5→2, 2.5→3, 7.5→8. 0.2 and -3.0 would round to 0 and
    // -3 but come out 1, so no duration here is below one frame.
    EXPECT_EQ(ZuradiDurSynthesizer::integerDurations(std::vector<float>{0.2f, 0.5f, 1.49f, -3.0f, 1.5f, 7.5f, 2.5f}),
              (std::vector<std::int32_t>{1, 1, 1, 1, 2, 8, 3}));
    // NaN, infinity and 3e9, which is beyond the int32 range, each fail as a postAlbert prediction
    // failure.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e9f}) {
        try {
            ZuradiDurSynthesizer::integerDurations(std::vector<float>{1.0f, bad});
            ADD_FAILURE() << bad;
        } catch (const ZuradiDurError& error) {
            EXPECT_EQ(error.code(), ZuradiDurError::Code::predictionFailed);
            EXPECT_TRUE(std::string(error.what()).starts_with("ZuradiDur stage 'postAlbert' failed: ")) << error.what();
        }
    }
}

TEST(ZuradiDurChain, FullLengthInputRunsEveryStage) {
    TempDirectory repo;
    StageBundles bundles(repo.path());
    // 512 tokens of exactly 2000 frames: 48 * 3 + 464 * 4.
    bundles.durations.assign(512, 3.6f);
    for (std::size_t i = 0; i < 48; ++i) bundles.durations[i] = 2.6f;
    const BundleStageModels models(repo.path());
    const ZuradiDurSynthesisResult result = ZuradiDurSynthesizer::synthesize(ids(512), styleS, styleTimbre, 1.1f, models);

    EXPECT_EQ(bundles.stagesRun,
              (std::vector<std::string>{"albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail"}));
    EXPECT_EQ(result.encoderTokens, 512);
    EXPECT_EQ(result.acousticFrames, 2000);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(bundles.predDurSeen.size(), 512u);
    EXPECT_EQ(bundles.predDurSeen[0], 3);
    EXPECT_EQ(bundles.predDurSeen[511], 4);
    // The speed and the style reach the duration stage as 16-bit values.
    EXPECT_EQ(bundles.speedSeen, 1.099609375f);
    EXPECT_EQ(bundles.styleSeen.at(0), 0.0999755859375f);
    // audio = the F0 curve (2 values per frame) narrowed to 16 bits, ten samples each.
    ASSERT_EQ(result.samples.size(), 10u * 2 * 2000);
    EXPECT_EQ(result.samples.front(), host::dsp::halfToFloat(host::dsp::floatToHalf(0.1f)));
    EXPECT_GE(result.timings.tail, 0.0);
    EXPECT_EQ(result.timings.totalMs(), result.timings.albert + result.timings.postAlbert + result.timings.alignment +
                                            result.timings.prosody + result.timings.noise + result.timings.vocoder +
                                            result.timings.tail);
}

TEST(ZuradiDurChain, TooManyFramesStopBeforeAlignment) {
    TempDirectory repo;
    StageBundles bundles(repo.path());
    // 500 × 3 + 501 = 2001 frames, one over the cap of 2000.
    bundles.durations.assign(4, 500.0f);
    bundles.durations[3] = 501.0f;
    const BundleStageModels models(repo.path());
    try {
        ZuradiDurSynthesizer::synthesize(ids(4), styleS, styleTimbre, 1.0f, models);
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_EQ(error.code(), ZuradiDurError::Code::acousticFramesExceedCap);
        EXPECT_STREQ(error.what(), "ZuradiDur PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    }
    // The cap is checked on the postAlbert durations, so alignment never runs.
    EXPECT_EQ(bundles.stagesRun, (std::vector<std::string>{"albert", "postAlbert"}));
}

TEST(ZuradiDurChain, FailuresNameTheStage) {
    TempDirectory repo;
    StageBundles bundles(repo.path());
    // The tail bundle is deleted before loading, so the chain runs six stages and fails when it
    // asks for the tail model.
    std::filesystem::remove_all(repo.path() / "KokoroTail.mlmodelc");
    {
        const BundleStageModels models(repo.path());
        try {
            ZuradiDurSynthesizer::synthesize(ids(3), styleS, styleTimbre, 1.0f, models);
            FAIL();
        } catch (const ZuradiDurError& error) {
            EXPECT_STREQ(error.what(), "ZuradiDur model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.");
        }
        EXPECT_EQ(bundles.stagesRun.size(), 6u);
    }

    // stagesRun accumulates across runs, so it is reset before the next check.
    bundles.stagesRun.clear();
    // Without x_source_1 in the noise description, the noise script fills only one output and the
    // chain reports the missing array.
    bundles.dropOutput(ZuradiDurStage::noise, "x_source_1");
    const BundleStageModels models(repo.path());
    try {
        ZuradiDurSynthesizer::synthesize(ids(3), styleS, styleTimbre, 1.0f, models);
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_STREQ(error.what(),
                     "ZuradiDur stage 'noise' returned unexpected shape (expected MLMultiArray for 'x_source_1', got nil).");
    }

    // A network that fails is reported under its stage's raw value.
    bundles.durations = {1.0f};  // one value for three tokens: the script throws
    try {
        ZuradiDurSynthesizer::synthesize(ids(3), styleS, styleTimbre, 1.0f, models);
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_EQ(error.code(), ZuradiDurError::Code::predictionFailed);
        EXPECT_TRUE(std::string(error.what()).starts_with("ZuradiDur stage 'postAlbert' failed: ")) << error.what();
    }

    // Style halves are checked before any stage runs.
    bundles.stagesRun.clear();
    try {
        ZuradiDurSynthesizer::synthesize(ids(3), std::vector<float>(127), styleTimbre, 1.0f, models);
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_EQ(error.code(), ZuradiDurError::Code::inputProcessingFailed);
    }
    EXPECT_TRUE(bundles.stagesRun.empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
