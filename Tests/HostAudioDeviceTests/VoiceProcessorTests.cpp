/*
 * Tests the voice processor's framing and its echo cancellation. Input is consumed only in whole
 * 480-sample frames, and the remainder is carried into the next call. The echo test runs the same
 * near signal twice, once with the far reference fed in before each frame, and compares the energy
 * of the two outputs.
 */
#include "Host/AudioDevice/VoiceProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace host {
namespace {
namespace KESTOVY_UNITY_ID {

// Mean square of samples[from, to); to must exceed from, or the division is by zero.
double energy(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum / static_cast<double>(to - from);
}

TEST(VoiceProcessorTest, ProcessesWhole10msFramesAndKeepsTheRest) {
    VoiceProcessor processor;
    std::vector<float> output(VoiceProcessor::maxOutputSamples(700));
    const std::vector<float> input(700, 0.01f);
    // 700 samples give one 480-sample frame and leave 220 buffered; 220 plus 260 make a second
    // whole frame, and the last 100 stay buffered, so nothing comes out.
    EXPECT_EQ(processor.process(input, output), 480u);
    std::vector<float> more(VoiceProcessor::maxOutputSamples(260));
    EXPECT_EQ(processor.process(std::vector<float>(260, 0.01f), more), 480u);
    EXPECT_EQ(processor.process(std::vector<float>(100, 0.01f), more), 0u);
}

// Speech-band noise played through the output and heard again by the microphone: once
// the reference arrives, most of it is cancelled.
TEST(VoiceProcessorTest, CancelsTheEchoOfTheReference) {
    // A fixed seed keeps the noise, and so the measured energies, the same on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const std::size_t seconds = 6;
    std::vector<float> far(VoiceProcessor::sampleRate * seconds);
    for (float& sample : far) sample = noise(random);
    std::vector<float> near(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) near[i] = i >= 480 ? 0.5f * far[i - 480] : 0.0f;  // 10 ms late

    auto run = [&](bool withReference) {
        VoiceProcessor processor;
        std::vector<float> output(far.size());
        std::vector<float> frame(VoiceProcessor::frameSamples);
        for (std::size_t at = 0; at + VoiceProcessor::frameSamples <= far.size(); at += VoiceProcessor::frameSamples) {
            if (withReference) processor.addReference({far.data() + at, VoiceProcessor::frameSamples});
            processor.process({near.data() + at, VoiceProcessor::frameSamples}, frame);
            std::copy(frame.begin(), frame.end(), output.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Only the final second is measured, after the canceller has had five seconds of reference
        // to adapt to.
        return energy(output, output.size() - VoiceProcessor::sampleRate, output.size());
    };
    const double withoutReference = run(false);
    const double cancelled = run(true);
    // Output with the reference must keep under a tenth of the energy without it, a 10 dB drop.
    EXPECT_LT(cancelled, withoutReference * 0.1) << cancelled << " vs " << withoutReference;
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace host
