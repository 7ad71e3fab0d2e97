#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <numbers>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::AudioMelSpectrogram;

// A tone over deterministic noise: every band carries energy well above float32 rounding,
// so the comparison with double precision is meaningful in every band.
std::vector<float> tone(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (double(state >> 8) / double(1 << 24)) - 0.5;
        x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000.0) + 0.3 * noise);
    }
    return x;
}

// Band b of every frame computed in double precision from the definition: preemphasis,
// centre padding, a centred Hann window, |DFT|^2, the filter bank, log(x + floor).
std::vector<std::vector<double>> referenceMel(const std::vector<float>& audio, const AudioMelSpectrogram& m) {
    const int nFFT = m.nFFT, hop = m.hopLength, win = m.winLength, half = nFFT / 2;
    std::vector<double> s(audio.size() + 2 * half, 0.0);
    for (std::size_t k = 0; k < audio.size(); ++k) {
        s[half + k] = double(audio[k]) - double(m.preemph) * (k == 0 ? 0.0 : double(audio[k - 1]));
    }
    const int frames = (int(s.size()) - win) / hop + 1;
    const int o = (nFFT - win) / 2;
    std::vector<std::vector<double>> out(static_cast<std::size_t>(frames));
    for (int t = 0; t < frames; ++t) {
        std::vector<double> frame(nFFT, 0.0);
        for (int j = 0; j < win; ++j) {
            const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * j / double(win - 1)));
            const std::size_t at = std::size_t(t * hop + o + j);
            if (at < s.size()) frame[o + j] = s[at] * w;
        }
        std::vector<double> power(nFFT / 2 + 1);
        for (int k = 0; k <= nFFT / 2; ++k) {
            std::complex<double> acc;
            for (int n = 0; n < nFFT; ++n) acc += frame[n] * std::polar(1.0, -2 * std::numbers::pi * k * n / nFFT);
            power[k] = std::norm(acc);
        }
        for (const auto& row : m.getFilterbank()) {
            double e = 0;
            for (std::size_t k = 0; k < power.size(); ++k) e += double(row[k]) * power[k];
            out[t].push_back(std::log(e + double(m.logFloor)));
        }
    }
    return out;
}

TEST(AudioMelSpectrogramTest, OneSecondMatchesADoublePrecisionReferenceInBothLayouts) {
    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.fMax, 8000.0f);
    EXPECT_EQ(mel.melFilterbankFlat.size(), 32896u);
    const auto audio = tone(16000);
    const auto flat = mel.computeFlat(audio);
    EXPECT_EQ(flat.melLength, 101);
    EXPECT_EQ(flat.numFrames, 101);
    ASSERT_EQ(flat.mel.size(), 12928u);
    const auto transposed = mel.computeFlatTransposed(audio);
    EXPECT_EQ(transposed.melLength, 101);
    ASSERT_EQ(transposed.mel.size(), 12928u);

    const auto reference = referenceMel(audio, mel);
    ASSERT_EQ(reference.size(), 101u);
    for (int t = 0; t < 101; ++t) {
        for (int b = 0; b < 128; ++b) {
            const double expected = reference[t][b];
            // 1e-4 relative: edge frames hold mostly padding, where energies near 1e-7 sit at
            // the limit of float32 rounding.
            ASSERT_NEAR(flat.mel[b * 101 + t], expected, 1e-4 * std::max(1.0, std::abs(expected))) << t << "," << b;
            ASSERT_EQ(transposed.mel[t * 128 + b], flat.mel[b * 101 + t]);
        }
    }
}

TEST(AudioMelSpectrogramTest, FrameCountsAndFallbacks) {
    AudioMelSpectrogram mel;
    AudioMelSpectrogram padded(16000, 128, 512, 160, 400, 0.97f, 8);
    const auto second = tone(16000);
    const auto p = padded.computeFlat(second);
    EXPECT_EQ(p.melLength, 101);
    EXPECT_EQ(p.numFrames, 104);
    for (int b = 0; b < 128; ++b) {
        for (int t = 101; t < 104; ++t) EXPECT_EQ(p.mel[b * 104 + t], 0.0f);
    }
    for (const auto& r : {mel.computeFlat({}), mel.computeFlatTransposed({})}) {
        EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
        EXPECT_EQ(r.melLength, 0);
        EXPECT_EQ(r.numFrames, 1);
    }
    EXPECT_EQ(mel.compute({}).melLength, 0);
    EXPECT_TRUE(mel.compute({}).mel.empty());
    EXPECT_EQ(mel.compute(tone(300)).melLength, 1);
    EXPECT_EQ(mel.compute(tone(200)).melLength, 0);
    struct Case {
        std::size_t samples;
        int frames;
    };
    for (const Case c : {Case{512, 1}, Case{353, 1}, Case{352, 0}, Case{672, 2}}) {
        const auto r = mel.computeFlatTransposed(tone(c.samples), 0, AudioMelSpectrogram::PaddingMode::prePadded);
        EXPECT_EQ(r.melLength, c.frames) << c.samples;
    }
    // Frames beyond the signal are the log of silence.
    const auto beyond = mel.computeFlatTransposed(tone(1600), 0, AudioMelSpectrogram::PaddingMode::center, 40);
    EXPECT_EQ(beyond.melLength, 40);
    EXPECT_FLOAT_EQ(beyond.mel[39 * 128 + 5], std::log(5.9604645e-8f));
}

TEST(AudioMelSpectrogramTest, WindowsAndClampedFloor) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    EXPECT_EQ(symmetric.front(), 0.0f);
    EXPECT_NEAR(symmetric.back(), 0.0f, 1e-6);
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_EQ(periodic.front(), 0.0f);
    EXPECT_GT(periodic.back(), 1e-5f);
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());

    AudioMelSpectrogram clamped(16000, 128, 512, 160, 400, 0.97f, 1, 1e-5f,
                                AudioMelSpectrogram::LogFloorMode::clamped);
    const auto silent = clamped.computeFlat(std::vector<float>(1600, 0.0f));
    EXPECT_EQ(silent.mel[0], std::log(1e-5f));
}

// The fast path (sparse filter bank, wide log) against the plain form the slow path
// keeps (dense products with every filter, std::log) on random input with a silent
// stretch, in both floor modes and several shapes. With the window as long as the DFT
// and no preemphasis, frame t of both paths is the same samples. A call reusing a
// larger result must come out the same as a fresh one.
TEST(AudioMelSpectrogramTest, FastPathMatchesThePlainFormOnRandomInput) {
    struct Shape {
        int rate, mels, fft, hop;
    };
    std::vector<float> audio(9000);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float u = float(state >> 8) / float(1 << 24) - 0.5f;
        audio[i] = i >= 3000 && i < 4200 ? 0.0f : u * (i % 3000 < 1500 ? 1.0f : 1e-4f);
    }
    for (const Shape shape : {Shape{16000, 128, 512, 160}, Shape{16000, 80, 400, 160}, Shape{8000, 40, 256, 80}}) {
        for (const auto mode : {AudioMelSpectrogram::LogFloorMode::additive, AudioMelSpectrogram::LogFloorMode::clamped}) {
            SCOPED_TRACE(std::to_string(shape.mels) + " bands, clamped " +
                         std::to_string(mode == AudioMelSpectrogram::LogFloorMode::clamped));
            AudioMelSpectrogram mel(shape.rate, shape.mels, shape.fft, shape.hop, shape.fft, 0.0f, 1, 1e-7f, mode);
            const auto plain = mel.compute(audio);
            AudioMelSpectrogram::FlatResult fast;
            fast.mel.assign(std::size_t(shape.mels) * 4000, 7.0f);  // stale values from a longer call
            mel.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt, fast);
            ASSERT_EQ(fast.melLength, plain.melLength);
            ASSERT_EQ(fast.mel.size(), std::size_t(shape.mels) * std::size_t(plain.melLength));
            const auto& rows = plain.mel.front();
            int floorFrames = 0;
            for (int t = 0; t < plain.melLength; ++t) {
                for (int b = 0; b < shape.mels; ++b) {
                    const float expected = rows[std::size_t(b)][std::size_t(t)];
                    const float actual = fast.mel[std::size_t(t * shape.mels + b)];
                    if (mode == AudioMelSpectrogram::LogFloorMode::clamped && expected == std::log(1e-7f)) {
                        ++floorFrames;
                        ASSERT_EQ(actual, expected) << t << "," << b;
                    }
                    ASSERT_NEAR(actual, expected, 2e-5f * std::max(1.0f, std::abs(expected))) << t << "," << b;
                }
            }
            if (mode == AudioMelSpectrogram::LogFloorMode::clamped) {
                EXPECT_GT(floorFrames, 0);
            }
        }
    }
}

TEST(AudioMelSpectrogramTest, NonFiniteInputGivesWhatTheLogGives) {
    AudioMelSpectrogram mel;
    auto audio = tone(3200);
    audio[1600] = std::numeric_limits<float>::quiet_NaN();
    const auto r = mel.computeFlatTransposed(audio);
    // Frames touching the bad sample are NaN throughout; the first frame is not.
    EXPECT_TRUE(std::isnan(r.mel[10 * 128 + 3]));
    EXPECT_TRUE(std::isfinite(r.mel[3]));
}

TEST(AudioMelSpectrogramTest, SettingsOutsideTheContractAreBroughtIntoRange) {
    // A zero hop would divide by zero and a window longer than the DFT would write past
    // the frame; both are clamped.
    AudioMelSpectrogram odd(16000, 8, 64, 0, 100);
    EXPECT_EQ(odd.hopLength, 1);
    EXPECT_EQ(odd.winLength, 64);
    const auto r = odd.computeFlat(tone(200));
    EXPECT_EQ(r.melLength, 201);
    for (float v : r.mel) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace

