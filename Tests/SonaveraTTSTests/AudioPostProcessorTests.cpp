/*
 * Checks the in-place filters of AudioPostProcessor on 24 kHz sample buffers. The deEss shelf is
 * checked against its own impulse response, and the one-pole removeRumble and
 * smoothHighFrequencies are checked on short and constant inputs. applyTtsPostProcessing is
 * compared with the same filters called by hand.
 */
#include "Sonavera/TTS/Shared/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

namespace pp = sonavera::AudioPostProcessor;

namespace {

std::vector<float> impulse(std::size_t n) {
    std::vector<float> x(n, 0.0f);
    x[0] = 1.0f;
    return x;
}

}  // namespace

TEST(AudioPostProcessor, DeEssShelfCoefficientsFromItsImpulseResponse) {
    // y0 = b0, y1 = b1 - a1 b0, y2 = b2 - a1 y1 - a2 y0 for a shelf of -3 dB at 6 kHz, 24 kHz.
    std::vector<float> y = impulse(3);
    pp::deEss(y, 24000, 6000, -3);
    const float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f, a1 = -0.10106043f, a2 = 0.17330593f;
    EXPECT_FLOAT_EQ(y[0], b0);
    EXPECT_FLOAT_EQ(y[1], b1 - a1 * b0);
    EXPECT_FLOAT_EQ(y[2], b2 - a1 * y[1] - a2 * y[0]);

    // A gain of 0 is an identity up to rounding.
    std::vector<float> signal{0.5f, -0.25f, 1.0f, 0.75f};
    const std::vector<float> original = signal;
    pp::deEss(signal, 24000, 6000, 0);
    for (std::size_t i = 0; i < signal.size(); ++i) EXPECT_NEAR(signal[i], original[i], 1e-6f);
}

TEST(AudioPostProcessor, OnePoleFilters) {
    const float alpha = [] {
        // alpha = RC / (RC + dt), with RC = 1 / (2π·80) and dt = 1/24000, which comes to about
        // 0.9795.
        const float rc = 1.0f / (6.283185f * 80.0f);
        const float dt = 1.0f / 24000.0f;
        return rc / (rc + dt);
    }();
    std::vector<float> two{1, 2};
    pp::removeRumble(two, 24000, 80);
    // The first sample passes through unchanged, and the second becomes alpha.
    EXPECT_EQ(two, (std::vector<float>{1, alpha}));
    std::vector<float> constant(5, 0.3f);
    pp::removeRumble(constant, 24000, 80);
    // A constant input drops to zero after its first sample, so a steady offset is removed.
    EXPECT_EQ(constant, (std::vector<float>{0.3f, 0, 0, 0, 0}));
    std::vector<float> flat(5, 0.3f);
    pp::smoothHighFrequencies(flat, 24000, 10000);
    for (const float v : flat) EXPECT_FLOAT_EQ(v, 0.3f);

    // 0, 1 and 2 samples: short inputs the filters leave alone, and the first one they change.
    for (std::size_t n : {0u, 1u, 2u}) {
        std::vector<float> x(n, 0.5f);
        std::vector<float> y = x;
        // deEss leaves any buffer of fewer than three samples unchanged. The one-pole pair changes
        // the buffer only from two samples up.
        pp::deEss(y, 24000, 6000, -6);
        EXPECT_EQ(y, x) << n;
        y = x;
        pp::removeRumble(y, 24000, 80);
        pp::smoothHighFrequencies(y, 24000, 10000);
        if (n < 2) EXPECT_EQ(y, x) << n;
        else EXPECT_NE(y, x);
    }
}

TEST(AudioPostProcessor, ChainRunsTheShelfOnlyForCuts) {
    const std::vector<float> input{0.1f, -0.4f, 0.9f, 0.2f, -0.7f, 0.3f};
    std::vector<float> rumbleOnly = input;
    pp::removeRumble(rumbleOnly, 24000, 80);
    for (const float amount : {0.0f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> x = input;
        pp::applyTtsPostProcessing(x, 24000, amount, false);
        // With the last argument false, an amount of zero, a positive amount and NaN all reduce to
        // rumble removal alone.
        EXPECT_EQ(x, rumbleOnly) << amount;
    }
    std::vector<float> expected = rumbleOnly;
    // With a -6 dB cut and the last argument true, the chain is rumble removal, then the 6 kHz
    // shelf, then 10 kHz smoothing, in that order.
    pp::deEss(expected, 24000, 6000, -6);
    pp::smoothHighFrequencies(expected, 24000, 10000);
    std::vector<float> x = input;
    pp::applyTtsPostProcessing(x, 24000, -6, true);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(x[i], expected[i]);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
