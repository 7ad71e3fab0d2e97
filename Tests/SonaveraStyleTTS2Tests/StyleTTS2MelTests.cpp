/*
 * Checks StyleTTS2MelExtractor's frame count, window, reflect padding and filterbank. It also
 * compares the extractor's output for a 1 kHz tone, within 1e-3, against referenceMel, a
 * double-precision recomputation. The reference reflect-pads by half the 2048-point frame and
 * applies a periodic Hann window of 1200 samples centred in that frame. It then takes direct DFT
 * power and 80 triangular mel bands up to 8 kHz on 16 kHz bin spacing, then log(1e-5 + energy)
 * scaled by (x + 4) / 4. Output is band-major, with band m of frame t at m * frames + t.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

// The normalised value of a band whose energy is zero.
const float silentValue = (std::log(1e-5f) + 4.0f) / 4.0f;

// The whole extractor again in double precision, from its definition: reflect padding,
// the periodic window centred in the frame, a direct DFT, the HTK filterbank for 16 kHz.
std::vector<double> referenceMel(const std::vector<float>& audio, std::int64_t& frames) {
    // bins = 1025, the non-negative frequencies of a 2048-point DFT.
    constexpr int n = 2048, win = 1200, hop = 300, mels = 80, bins = n / 2 + 1;
    std::vector<double> padded;
    const auto size = static_cast<int>(audio.size());
    // The left pad is written outermost first: sample min(size - 1, i) for i = 1024 down to 1. The
    // first sample is not repeated, and input that is too short clamps to its last sample.
    for (int i = n / 2; i >= 1; --i) padded.push_back(audio[static_cast<std::size_t>(std::min(size - 1, i))]);
    padded.insert(padded.end(), audio.begin(), audio.end());
    // The right pad mirrors about the last sample (size - 2, size - 3, and so on), clamped at
    // index 0.
    for (int i = 0; i < n / 2; ++i) padded.push_back(audio[static_cast<std::size_t>(std::max(0, size - 2 - i))]);
    std::vector<double> window(n, 0.0);
    // A periodic Hann (dividing by win, not win - 1) offset by (2048 - 1200) / 2 = 424. Its first
    // value is zero, so the nonzero values run from 425 to 1623.
    for (int i = 0; i < win; ++i) window[static_cast<std::size_t>(424 + i)] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / win));
    const auto mel = [](double hz) { return 2595 * std::log10(1 + hz / 700); };
    std::vector<double> edges(mels + 2);
    for (int i = 0; i < mels + 2; ++i) {
        // 82 edges equally spaced on the mel scale from 0 to mel(8000), mapped back to Hz.
        const double point = i * mel(8000.0) / (mels + 1);
        edges[static_cast<std::size_t>(i)] = 700 * (std::pow(10.0, point / 2595) - 1);
    }
    std::vector<double> cosTable(n), sinTable(n);
    for (int i = 0; i < n; ++i) {
        cosTable[static_cast<std::size_t>(i)] = std::cos(2 * std::numbers::pi * i / n);
        sinTable[static_cast<std::size_t>(i)] = std::sin(2 * std::numbers::pi * i / n);
    }
    // padded holds size + 2048 samples, so frames = size / 300 + 1. For example, 6000 samples give
    // 21 frames.
    frames = static_cast<std::int64_t>((padded.size() - n) / hop + 1);
    std::vector<double> out(static_cast<std::size_t>(mels * frames));
    std::vector<double> frame(n), power(bins);
    for (std::int64_t t = 0; t < frames; ++t) {
        for (int i = 0; i < n; ++i) {
            frame[static_cast<std::size_t>(i)] =
                padded[static_cast<std::size_t>(t * hop + i)] * window[static_cast<std::size_t>(i)];
        }
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < n; ++i) {
                // k * i mod n indexes the one-period tables, so no cos or sin call is needed per
                // term.
                const auto index = static_cast<std::size_t>((static_cast<long>(k) * i) % n);
                re += frame[static_cast<std::size_t>(i)] * cosTable[index];
                im -= frame[static_cast<std::size_t>(i)] * sinTable[index];
            }
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        for (int m = 0; m < mels; ++m) {
            const double left = edges[static_cast<std::size_t>(m)], centre = edges[static_cast<std::size_t>(m + 1)],
                         right = edges[static_cast<std::size_t>(m + 2)];
            double energy = 0;
            for (int k = 0; k < bins; ++k) {
                // Bins are 16000 / 2048 = 7.8125 Hz apart, whatever rate the audio was sampled at.
                const double f = k * 16000.0 / n;
                double w = 0;
                // The rising edge includes both ends. The falling edge starts strictly above the
                // centre, so the centre bin is counted once.
                if (f >= left && f <= centre) w = (f - left) / (centre - left);
                if (f > centre && f <= right) w = (right - f) / (right - centre);
                energy += w * power[static_cast<std::size_t>(k)];
            }
            out[static_cast<std::size_t>(m * frames + t)] = (std::log(1e-5 + energy) + 4) / 4;
        }
    }
    return out;
}

}  // namespace

TEST(StyleTTS2Mel, FrameCountsFollowTheHop) {
    const StyleTTS2MelExtractor extractor;
    // Empty audio still yields one frame, all of it silent.
    const auto empty = extractor.compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    for (const float value : empty.mel) EXPECT_FLOAT_EQ(value, silentValue);
    // 299 samples give 299 / 300 + 1 = 1 frame, 300 give 2, and 24000 give 81.
    for (const auto& [samples, frames] : {std::pair{299, 1}, {300, 2}, {24000, 81}}) {
        const auto result = extractor.compute(std::vector<float>(static_cast<std::size_t>(samples), 0.0f));
        EXPECT_EQ(result.frames, frames) << samples;
        EXPECT_EQ(result.mel.size(), 80u * static_cast<std::size_t>(frames)) << samples;
    }
}

TEST(StyleTTS2Mel, WindowAndPadding) {
    const StyleTTS2MelExtractor extractor;
    const std::vector<float>& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    for (std::size_t i = 0; i < window.size(); ++i) {
        // Nonzero exactly from 425 to 1623, and peaking at 1024, the centre of the 2048-sample
        // frame.
        EXPECT_EQ(window[i] != 0.0f, i >= 425 && i <= 1623) << i;
    }
    EXPECT_EQ(std::max_element(window.begin(), window.end()) - window.begin(), 1024);

    // Mirror about the edge samples, which are not repeated; a lone sample fills both sides.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2, 3, 4}, 2),
              (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{5}, 3), std::vector<float>(7, 5.0f));
    // With two samples and a pad of 3, the mirror runs out and clamps. The left side repeats the
    // last sample and the right side repeats the first.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), std::vector<float>(4, 0.0f));

    // The top band ends on the last bin: every bin up to 8 kHz is inside the filterbank.
    const std::vector<float>& bank = extractor.melFilterbankFlat();
    // 80 bands by 1025 bins, band-major.
    ASSERT_EQ(bank.size(), 80u * 1025u);
    // Bin 1023 is 7992.19 Hz, just below the 8000 Hz top edge where the last band's weight reaches
    // zero.
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);
    // Bin 1, at 7.8 Hz, already lies inside band 0.
    EXPECT_GT(bank[0 * 1025 + 1], 0.0f);
}

TEST(StyleTTS2Mel, ToneMatchesADoublePrecisionReference) {
    std::vector<float> tone(6000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // A 1 kHz sine of amplitude 0.5 at 24 kHz, 6000 samples long, giving 21 frames.
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 24000.0));
    }
    std::int64_t frames = 0;
    const std::vector<double> expected = referenceMel(tone, frames);
    const auto result = StyleTTS2MelExtractor().compute(tone);
    ASSERT_EQ(result.frames, frames);
    ASSERT_EQ(result.mel.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(result.mel[i], expected[i], 1e-3) << i;
    // The tone lands in the band around 1 kHz of the 16 kHz layout, far above silence.
    float loudest = silentValue;
    // Frame 10 of 21 lies mid-tone, away from the padded edges.
    for (std::int64_t m = 0; m < 80; ++m) loudest = std::max(loudest, result.mel[static_cast<std::size_t>(m * frames + 10)]);
    EXPECT_GT(loudest, 2.0f);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
