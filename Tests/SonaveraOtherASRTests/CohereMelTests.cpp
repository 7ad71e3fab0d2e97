/*
 * Checks the mel spectrogram front end: window and filterbank geometry, how many frames and valid
 * frames short inputs produce, one raw frame against a double-precision reference, per-band
 * normalisation over the valid frames, and padOrTruncate to a fixed frame count. Each test builds
 * a CohereMelSpectrogram from a Config, then reads compute() output or its accessors, while
 * noise() supplies repeatable audio.
 */
#include "Sonavera/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::CohereMelSpectrogram;

// The model's settings as the tests bear them out: 16000 Hz audio, a 400-sample window, a
// 160-sample hop, 128 bands from 0 to 8000 Hz and 0.97 pre-emphasis.
CohereMelSpectrogram::Config modelConfig() {
    return {16000, 400, 160, 128, 0.0F, 8000.0F, 0.97F, 2.0F, 5.96e-8F, 1e-5F};
}

// Uniform samples in [-0.5, 0.5) from a Mersenne Twister with a fixed seed, so every run sees the
// same audio.
std::vector<float> noise(std::size_t count, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5F, 0.5F);
    std::vector<float> samples(count);
    for (float& s : samples) s = uniform(generator);
    return samples;
}

TEST(CohereMel, WindowAndFilterShape) {
    const CohereMelSpectrogram mel(modelConfig());
    ASSERT_EQ(mel.nFFT(), 512);
    const auto& window = mel.paddedWindow();
    // The 400-point window is centred in the 512-point frame: (512 - 400) / 2 = 56 zeros on each
    // side, and its midpoint 56 + 200 = 256 is the peak near 1.
    for (int i = 0; i < 56; ++i) {
        EXPECT_EQ(window[static_cast<std::size_t>(i)], 0.0F);
        EXPECT_EQ(window[static_cast<std::size_t>(511 - i)], 0.0F);
    }
    EXPECT_NEAR(window[56 + 200], 1.0F, 1e-4);
    ASSERT_EQ(mel.melFilter().size(), 128U);
    // 512 / 2 + 1 = 257 frequency bins per band.
    ASSERT_EQ(mel.melFilter()[0].size(), 257U);
    // Area normalisation: each triangle integrates (in Hz) to about 1.
    for (const std::size_t band : {100U, 120U, 127U}) {  // wide enough for a sum over bins
        double area = 0.0;
        // Each bin spans 16000 / 512 = 31.25 Hz, so summing weight times bin width approximates
        // the triangle's area in Hz.
        for (const float w : mel.melFilter()[band]) area += w * 16000.0 / 512.0;
        EXPECT_NEAR(area, 1.0, 0.05) << band;
    }
    // A one-sample window gives a one-point transform, while a zero hop is rejected.
    EXPECT_EQ(CohereMelSpectrogram(CohereMelSpectrogram::Config{16000, 1, 160, 4, 0, 8000, 0, 2, 1e-6F, 1e-5F}).nFFT(), 1);
    EXPECT_THROW(CohereMelSpectrogram(CohereMelSpectrogram::Config{16000, 400, 0, 4, 0, 8000, 0, 2, 1e-6F, 1e-5F}),
                 std::invalid_argument);
}

// validFrames is samples / 160 rounded down, and the frame count is one more, whatever the window:
// 320 samples give 2 valid frames out of 3, and 159 give 0 of 1.
TEST(CohereMel, ShortInputs) {
    struct Case {
        int winLength;
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    // Empty audio is one frame under any window, the one-point transform's included.
    for (const Case& c : {Case{400, 0, 1, 0}, Case{400, 159, 1, 0}, Case{400, 160, 2, 1}, Case{400, 319, 2, 1},
                          Case{400, 320, 3, 2}, Case{1, 0, 1, 0}, Case{0, 0, 1, 0}, Case{2, 0, 1, 0},
                          Case{1, 3, 1, 0}, Case{1, 161, 2, 1}}) {
        auto config = modelConfig();
        config.winLength = c.winLength;
        const CohereMelSpectrogram mel(config);
        const auto output = mel.compute(noise(c.samples));
        EXPECT_EQ(output.validFrames, c.valid) << c.winLength << " " << c.samples;
        ASSERT_EQ(output.mel.size(), 128U);
        ASSERT_EQ(output.mel[0].size(), c.frames) << c.winLength << " " << c.samples;
        for (const auto& row : output.mel) {
            // Frames past the valid count stay zero.
            for (std::size_t t = static_cast<std::size_t>(c.valid); t < row.size(); ++t) EXPECT_EQ(row[t], 0.0F);
        }
    }
    const CohereMelSpectrogram mel(modelConfig());
    // A negative length gives no frames; 560000 / 160 = 3500.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    EXPECT_EQ(mel.validFrameCount(560000), 3500);
}

// Frame 0 of a 200-sample input is not normalised: compare with a double-precision DFT.
TEST(CohereMel, RawFrameMatchesReferenceTransform) {
    const auto config = modelConfig();
    const CohereMelSpectrogram mel(config);
    const auto audio = noise(200);
    const auto output = mel.compute(audio);
    ASSERT_EQ(output.validFrames, 1);

    // Pre-emphasis: each sample minus 0.97 times the one before, with the first sample kept as is.
    std::vector<double> emphasised(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i)
        emphasised[i] = i == 0 ? audio[0] : audio[i] - 0.97 * static_cast<double>(audio[i - 1]);
    std::vector<double> frame(512, 0.0);  // frame 0 starts 256 zeros before the signal
    // Copy only while the signal lasts; 200 samples fill indices 256 to 455, and the rest stay
    // zero.
    for (std::size_t m = 256; m < 512 && m - 256 < emphasised.size(); ++m) frame[m] = emphasised[m - 256];
    for (std::size_t m = 0; m < 512; ++m) {
        // A symmetric 400-point Hann window (denominator 399), placed at indices 56 to 455 as in
        // the padded window.
        const bool inside = m >= 56 && m < 456;
        frame[m] *= inside ? 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(m - 56) / 399.0)) : 0.0;
    }
    std::vector<double> power(257);
    for (std::size_t k = 0; k < 257; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t m = 0; m < 512; ++m)
            sum += frame[m] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * m) / 512.0);
        power[k] = std::norm(sum);
    }
    for (std::size_t j = 0; j < 128; ++j) {
        double energy = 0.0;
        for (std::size_t k = 0; k < 257; ++k) energy += mel.melFilter()[j][k] * power[k];
        // Filterbank energy, then the log with logZeroGuard added so that zero energy stays
        // finite; the 2e-3 tolerance allows for float against double.
        const double expected = std::log(static_cast<double>(config.logZeroGuard) + energy);
        EXPECT_NEAR(output.mel[j][0], expected, 2e-3) << "band " << j;
    }
}

TEST(CohereMel, NormalisesEachBandOverValidFrames) {
    const CohereMelSpectrogram mel(modelConfig());
    const auto output = mel.compute(noise(16000));
    // 16000 samples / 160 = 100 valid frames, plus a 101st frame that normalisation leaves at
    // zero.
    ASSERT_EQ(output.validFrames, 100);
    for (const std::size_t band : {0U, 50U, 127U}) {
        const auto& row = output.mel[band];
        double sum = 0.0;
        double squares = 0.0;
        for (std::size_t t = 0; t < 100; ++t) sum += row[t];
        for (std::size_t t = 0; t < 100; ++t) squares += (row[t] - sum / 100) * (row[t] - sum / 100);
        EXPECT_NEAR(sum / 100, 0.0, 1e-4);
        EXPECT_NEAR(std::sqrt(squares / 99), 1.0, 1e-3);  // sample deviation
        EXPECT_EQ(row[100], 0.0F);
    }
    // Silence: every band constant over its valid frames -> zeros.
    const auto silent = mel.compute(std::vector<float>(1600, 0.0F));
    for (const auto& row : silent.mel) {
        for (const float v : row) EXPECT_EQ(v, 0.0F);
    }
}

TEST(CohereMel, PadOrTruncate) {
    // 3501 frames are cut to 3500, and the feature length is capped to match.
    auto fixed = CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(2, std::vector<float>(3501, 1.0F)),
                                                     3500, 3500);
    EXPECT_EQ(fixed.featureLength, 3500);
    EXPECT_EQ(fixed.mel[1].size(), 3500U);
    // 200 frames padded to 3500 keep the given length 199; frame 199 keeps its data, and padding
    // starts at 200.
    fixed = CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(2, std::vector<float>(200, 1.0F)),
                                                199, 3500);
    EXPECT_EQ(fixed.featureLength, 199);
    ASSERT_EQ(fixed.mel[0].size(), 3500U);
    EXPECT_EQ(fixed.mel[0][199], 1.0F);
    EXPECT_EQ(fixed.mel[0][200], 0.0F);
    EXPECT_EQ(fixed.mel[1][3499], 0.0F);
    // Empty input reports length 0 even though 10 was asked for.
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).featureLength, 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
