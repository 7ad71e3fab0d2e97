/*
 * Unit-tests the pieces that sit between the StyleTTS2 networks. These are the seeded Gaussian
 * noise source, the karrasSigmas schedule, duration rounding, the token-to-frame alignment and its
 * shifted product, hifiganShift, style blending, StyleTTS2MultiArray construction and reading, and
 * the StyleTTS2Error descriptions. Each test feeds small hand-made arrays and compares the result
 * with values worked out by hand or recomputed in the test. One of those arrays is a strided view,
 * and others use float16 and float64 storage. Errors are checked by their full text through
 * test::errorText, or by code and message prefix.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Host/DSP/Float16.hpp"

#include "ErrorText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

namespace {


// Builds a float32 array of the given shape. makeFloat32 refuses a value count that does not match
// the shape, as ArraysBuildAndReadBack shows.
std::shared_ptr<MultiArray> logits(const host::ml::Shape& shape, const std::vector<float>& values) {
    return StyleTTS2MultiArray::makeFloat32(values, shape);
}

}  // namespace

TEST(StyleTTS2Noise, SeededStreamsGiveTheKnownValues) {
    struct Case {
        std::uint64_t seed;
        std::array<float, 4> values;
    };
    // Seed 0 and the large seed are expected to give the same first four draws.
    const Case cases[] = {
        {0, {-0.538383f, 0.871572f, -0.178760f, -2.53005f}},
        {0xDEADBEEFCAFEBABEull, {-0.538383f, 0.871572f, -0.178760f, -2.53005f}},
        {1, {-0.0282497f, -0.227920f, 0.103091f, -0.506204f}},
        {42, {0.414720f, -0.891886f, 1.72959f, 0.545620f}},
    };
    // The known values are given to six significant digits.
    for (const Case& c : cases) {
        StyleTTS2NoiseSource source(c.seed);
        for (const float expected : c.values) {
            // The tolerance is relative for magnitudes above 1 and absolute below, which covers
            // the six-digit rounding of the table.
            EXPECT_NEAR(source.nextGaussian(), expected, 5e-6 * std::max(1.0f, std::fabs(expected))) << c.seed;
        }
    }
    // An array is the same stream as single draws, and the source keeps its place.
    StyleTTS2NoiseSource single(42);
    StyleTTS2NoiseSource batched(42);
    // Three values drawn as an array followed by one single draw must equal four single draws, so
    // the array call advances the same state.
    const std::vector<float> three = batched.nextGaussianArray(3);
    const float fourth = batched.nextGaussian();
    EXPECT_EQ(three, (std::vector<float>{single.nextGaussian(), single.nextGaussian(), single.nextGaussian()}));
    EXPECT_EQ(fourth, single.nextGaussian());
    EXPECT_TRUE(batched.nextGaussianArray(0).empty());
    // A negative count throws std::invalid_argument, while zero returns an empty vector.
    EXPECT_THROW(batched.nextGaussianArray(-1), std::invalid_argument);
}

// The defining formula written out in the test, over a stream that crosses the blocks the
// source works in and ends off any vector width: the same values, each within one float
// step (the vector logarithm and cosine may differ from the scalar ones in their last bits).
TEST(StyleTTS2Noise, LongStreamsFollowTheDefiningFormula) {
    // Starts from the same seed as source below and is advanced in step with it.
    std::uint64_t state = 7;
    const auto uniform = [&state] {
        // Each uniform advances the 64-bit state by a fixed increment, then mixes a copy with two
        // xor-shift-multiply rounds and a final xor-shift.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits scaled by 2^-53 give a value in [0, 1). Clamping to the smallest normal
        // double keeps log(u1) finite when those bits are all zero.
        return std::max(static_cast<double>(z >> 11) * 0x1.0p-53, std::numeric_limits<double>::min());
    };
    StyleTTS2NoiseSource source(7);
    const std::vector<float> values = source.nextGaussianArray(1283);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each value takes two uniforms in order, as in Box-Muller's cosine branch: u1 sets the
        // radius sqrt(-2 ln u1) and u2 the angle.
        const double u1 = uniform();
        const double u2 = uniform();
        const auto expected = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
        // The bound is the gap between expected and the next float toward zero.
        ASSERT_LE(std::fabs(values[i] - expected), std::fabs(std::nextafter(expected, 0.0f) - expected)) << i;
    }
    // Equal states show the source consumed exactly two uniforms per value, 2566 for 1283 values,
    // and no more.
    EXPECT_EQ(source.state, state);
}

TEST(StyleTTS2Noise, KarrasScheduleFallsFromMaxToMinThenZero) {
    // The expected schedule falls from 3.0 to 0.0001 and then ends with an appended 0.
    const std::vector<double> sigmas =
        StyleTTS2DiffusionSchedule::karrasSigmas(StyleTTS2Constants::diffusionSteps, StyleTTS2Constants::sigmaMin,
                                                 StyleTTS2Constants::sigmaMax, StyleTTS2Constants::rhoSchedule);
    const std::vector<double> expected{3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    ASSERT_EQ(sigmas.size(), expected.size());
    // The tolerance is relative, so the final 0.0 must come out exactly zero.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    // A single step cannot span from maximum to minimum and is refused with std::invalid_argument.
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 1e-4, 3, 9), std::invalid_argument);
}

TEST(StyleTTS2Glue, DurationsRoundSigmoidSums) {
    // Per token: sums 2.5 (halves go up), 1.45 and about 0 (both at least 1), 3.0.
    const float big = 100.0f;
    // Shape [1, 4, 4] holds four tokens of four logits each, token-major.
    const auto array = logits({1, 4, 4}, {big, big, 0.0f, -big,            //
                                          big, -0.2f, -big, -big,          //
                                          -30.0f, -30.0f, -30.0f, -30.0f,  //
                                          big, big, big, -big});
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*array), (std::vector<std::int32_t>{3, 1, 1, 3}));

    // Read through the strides: the [1, 2, 2] view of a transposed [1, 2, 2] storage.
    std::vector<float> storage{big, -big, big, -big};  // (t, c) at c * 2 + t
    // Strides {4, 1, 2} put element (0, t, c) at t + 2c. Token 0 reads storage 0 and 2 (big, big,
    // so 2 frames). Token 1 reads 1 and 3 (two -big, a sum near 0, raised to 1).
    const auto view = MultiArray::wrap(storage.data(), storage.size() * sizeof(float), {1, 2, 2},
                                       MultiArrayDataType::float32, {4, 1, 2});
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*view), (std::vector<std::int32_t>{2, 1}));
    // Zero tokens give no durations rather than an error.
    EXPECT_TRUE(StyleTTS2GlueOps::roundDurations(*logits({1, 0, 5}, {})).empty());
}

TEST(StyleTTS2Glue, DurationLogitsOfAnotherShapeOrNotFiniteAreRefused) {
    // A rank-2 array is refused as a shape error.
    EXPECT_EQ(test::errorText([] { StyleTTS2GlueOps::roundDurations(*logits({2, 3}, std::vector<float>(6))); }),
              "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 3]");
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        try {
            // The bad value is the last logit of the last token, so the check must cover every
            // element.
            StyleTTS2GlueOps::roundDurations(*logits({1, 2, 2}, {0.0f, 0.0f, 1.0f, bad}));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.code(), StyleTTS2Error::Code::inferenceFailed);
            // rfind at position 0 tests only the message prefix.
            EXPECT_EQ(std::string(error.what()).rfind("StyleTTS2 duration_predictor inference failed: ", 0), 0u);
        }
    }
}

TEST(StyleTTS2Glue, AlignmentGivesEachTokenItsRunOfFrames) {
    const std::vector<std::int32_t> durations{2, 1};
    // The matrix is tokens by frames, row-major: token 0 covers frames 0-1 and token 1 covers
    // frame 2.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 3);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 1}));

    // Two channels of two tokens expand to each frame's owner.
    const std::vector<float> features{1, 2, 3, 4};
    // features is two channels by two tokens. Multiplying by the 2 x 3 matrix repeats each token's
    // value over its frames, so {1, 2} becomes {1, 1, 2}.
    EXPECT_EQ(StyleTTS2GlueOps::matmulAligned(features, 2, 2, alignment.matrix, 3),
              (std::vector<float>{1, 1, 2, 3, 3, 4}));
    // Declaring 4 frames expects 2 x 4 = 8 matrix values, but the matrix holds 6.
    EXPECT_EQ(test::errorText([&] { StyleTTS2GlueOps::matmulAligned(features, 2, 2, alignment.matrix, 4); }),
              "StyleTTS2 alignment tensor shape mismatch: expected [2 x 4], got 6 values");
    EXPECT_EQ(StyleTTS2GlueOps::buildAlignmentMatrix(std::vector<std::int32_t>{}).totalFrames, 0);

    // Product and shift in one pass equal the two steps, in storage reused from a larger
    // call; one frame, no tokens and no frames as the steps treat them.
    std::vector<float> kept(64, -1.0f);
    // The 64-entry buffer is resized to channels times frames, which is 6. Channel 0's product {1,
    // 1, 2} shifts to {1, 1, 1}.
    StyleTTS2GlueOps::matmulAlignedShifted(features, 2, 2, alignment.matrix, 3, kept);
    EXPECT_EQ(kept, (std::vector<float>{1, 1, 1, 3, 3, 3}));
    std::vector<float> reused;
    // This overload fills the given buffer and returns the frame count, here 1.
    const std::int64_t one = StyleTTS2GlueOps::buildAlignmentMatrix(std::vector<std::int32_t>{1}, reused);
    StyleTTS2GlueOps::matmulAlignedShifted(std::vector<float>{5, 6}, 2, 1, reused, one, kept);
    EXPECT_EQ(kept, (std::vector<float>{5, 6}));
    // No tokens over two frames leaves 2 x 2 zeros.
    StyleTTS2GlueOps::matmulAlignedShifted({}, 2, 0, {}, 2, kept);
    EXPECT_EQ(kept, (std::vector<float>(4, 0.0f)));
    // Zero frames is refused with the hifigan_shift error, even with no tokens.
    EXPECT_EQ(test::errorText([&] { StyleTTS2GlueOps::matmulAlignedShifted({}, 2, 0, {}, 0, kept); }),
              "StyleTTS2 hifigan_shift tensor shape mismatch: expected at least 1 frame, got 0");
}

TEST(StyleTTS2Glue, TransposeAndShift) {
    const std::vector<float> matrix{1, 2, 3, 4, 5, 6};
    // Two rows of three become three rows of two.
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D(matrix, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // Each channel shifts on its own: nothing crosses from one channel into the next.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(matrix, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    // A single frame shifts onto itself.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(std::vector<float>{7}, 1, 1), (std::vector<float>{7}));
    // Zero channels yield nothing, whatever the frame count.
    EXPECT_TRUE(StyleTTS2GlueOps::hifiganShift(std::vector<float>{}, 0, 5).empty());
    // 4 x 2 = 8 does not match the six values.
    EXPECT_THROW(StyleTTS2GlueOps::transposeLast2D(matrix, 4, 2), StyleTTS2Error);
}

TEST(StyleTTS2Glue, StyleBlendWeighsEachHalf) {
    std::vector<float> sampled(256);
    std::vector<float> reference(256);
    for (std::size_t i = 0; i < 256; ++i) {
        sampled[i] = static_cast<float>(i);
        reference[i] = 1000.0f + static_cast<float>(i);
    }
    // Zero weights take each half from the reference alone, and weights of one take each half from
    // the sampled style alone.
    const auto zero = StyleTTS2GlueOps::blendStyle(sampled, reference, 0, 0);
    EXPECT_EQ(zero.ref128, std::vector<float>(reference.begin(), reference.begin() + 128));
    EXPECT_EQ(zero.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    const auto one = StyleTTS2GlueOps::blendStyle(sampled, reference, 1, 1);
    EXPECT_EQ(one.ref128, std::vector<float>(sampled.begin(), sampled.begin() + 128));
    EXPECT_EQ(one.s128, std::vector<float>(sampled.begin() + 128, sampled.end()));
    // ref128 takes alpha of sampled and s128 takes beta of sampled, each over its own half. Index
    // 10 of s128 is element 138 overall.
    const auto defaults = StyleTTS2GlueOps::blendStyle(sampled, reference, StyleTTS2Constants::defaultAlpha,
                                                       StyleTTS2Constants::defaultBeta);
    EXPECT_FLOAT_EQ(defaults.ref128[10], 0.3f * 10.0f + 0.7f * 1010.0f);
    EXPECT_FLOAT_EQ(defaults.s128[10], 0.7f * 138.0f + 0.3f * 1138.0f);

    EXPECT_EQ(test::errorText([&] {
                  // Only 255 sampled values are given, so the blend is refused.
                  StyleTTS2GlueOps::blendStyle(std::vector<float>(255), reference, 0.3f, 0.7f);
              }),
              "StyleTTS2 style_blend tensor shape mismatch: expected 256 values, got 255 values");
}

TEST(StyleTTS2Glue, ArraysBuildAndReadBack) {
    const auto ints = StyleTTS2MultiArray::makeInt32(std::vector<std::int32_t>{1, -2, 3}, {1, 3});
    EXPECT_EQ(ints->dataType(), MultiArrayDataType::int32);
    // Int32 values read back as floats.
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*ints), (std::vector<float>{1, -2, 3}));
    EXPECT_EQ(StyleTTS2MultiArray::shape(*ints), (host::ml::Shape{1, 3}));
    EXPECT_EQ(test::errorText([] { StyleTTS2MultiArray::makeFloat32(std::vector<float>(5), {2, 3}); }),
              "StyleTTS2 multiarray tensor shape mismatch: expected [2, 3], got 5 values");

    const auto half = MultiArray::make({3}, MultiArrayDataType::float16);
    const float values[] = {0.5f, -2.25f, 1024.0f};
    // Each value is exactly representable in float16, so the round trip must be exact.
    host::dsp::convertFloat32ToFloat16(values, half->data<std::uint16_t>(), 3);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*half), (std::vector<float>{0.5f, -2.25f, 1024.0f}));
    const auto wide = MultiArray::make({2}, MultiArrayDataType::float64);
    wide->data<double>()[0] = 0.1;
    // float64 is narrowed to float, and 1 + 1e-12 rounds to exactly 1.0f.
    wide->data<double>()[1] = 1.0 + 1e-12;
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*wide), (std::vector<float>{0.1f, 1.0f}));
}

TEST(StyleTTS2Errors, DescriptionsReadAsTheEngineShowsThem) {
    // Pairs each error factory with its full description text.
    const std::pair<StyleTTS2Error, std::string> cases[] = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("a.mlmodelc", "bad"), "StyleTTS2 model appears corrupted: a.mlmodelc (bad)"},
        {StyleTTS2Error::downloadFailed("x"), "StyleTTS2 download failed: x"},
        {StyleTTS2Error::unsupportedReferenceAudio("y"), "StyleTTS2 reference audio could not be loaded: y"},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(-3), "No StyleTTS2 token-axis bucket fits -3 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("z"), "StyleTTS2 phonemization failed: z"},
        {StyleTTS2Error::inferenceFailed("bert", "boom"), "StyleTTS2 bert inference failed: boom"},
        {StyleTTS2Error::invalidTensorShape("s", "[1]", "[2]"), "StyleTTS2 s tensor shape mismatch: expected [1], got [2]"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
