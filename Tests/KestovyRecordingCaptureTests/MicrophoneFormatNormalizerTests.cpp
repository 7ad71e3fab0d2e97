/*
 * Tests of MicrophoneFormatNormalizer, which turns float buffers into one target rate and channel
 * count. A buffer already in that format passes through by pointer, in whichever layout it came.
 * Any other format goes through a converter that is reused while the input format repeats. A
 * target or input format it cannot handle raises CaptureControllerError. The view helper wraps a
 * vector without copying it, so the tests can compare pointers and count converter creations.
 */
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/MicrophoneFormatNormalizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

host::AudioBufferView view(const std::vector<float>& samples, host::AudioStreamFormat format,
                           host::AudioSampleLayout layout = host::AudioSampleLayout::interleaved) {
    // The frame count is samples divided by channels, e.g. 960 samples at 2 channels make 480
    // frames.
    return {format, layout, static_cast<std::uint32_t>(samples.size() / format.channelCount), samples.data()};
}

TEST(MicrophoneFormatNormalizerTest, MatchingBuffersPassThroughUncopiedInTheirOwnLayout) {
    MicrophoneFormatNormalizer normalizer(48000, 2);
    const std::vector<float> samples(960, 0.5f);
    for (const auto layout : {host::AudioSampleLayout::interleaved, host::AudioSampleLayout::deinterleaved}) {
        const auto result = normalizer.normalize(view(samples, {48000, 2}, layout));
        // Equal pointers show that the buffer was handed back without any copy.
        EXPECT_EQ(result.samples, samples.data());
        EXPECT_EQ(result.layout, layout);
    }
    EXPECT_EQ(normalizer.convertersCreated(), 0u);
}

TEST(MicrophoneFormatNormalizerTest, ConvertsRateAndChannelsKeepingLevelAndLength) {
    MicrophoneFormatNormalizer normalizer(48000, 2);
    std::vector<float> sine(4410);
    // 4410 samples at 44100 Hz are 0.1 s of a 440 Hz sine with amplitude 0.5.
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 44100);
    std::int64_t frames = 0;
    double sumOfSquares = 0;
    std::vector<float> last;
    for (int buffer = 0; buffer < 10; ++buffer) {
        const auto result = normalizer.normalize(view(sine, {44100, 1}));
        EXPECT_EQ(result.format, (host::AudioStreamFormat{48000, 2}));
        EXPECT_EQ(result.layout, host::AudioSampleLayout::interleaved);
        EXPECT_LE(result.frameCount, MicrophoneFormatNormalizer::outputCapacity(44100, 48000, 4410));
        for (std::size_t i = 0; i < result.sampleCount(); i += 2) {
            // Only the even (left) samples are summed, so the level measured is one channel's
            // level.
            EXPECT_EQ(result.samples[i], result.samples[i + 1]);  // mono reaches both channels
            sumOfSquares += static_cast<double>(result.samples[i]) * result.samples[i];
        }
        frames += result.frameCount;
    }
    // The resampler's state carries over: ten buffers make one second, short only by its delay.
    EXPECT_NEAR(static_cast<double>(frames), 48000, 64);
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2 ≈ 0.354. Copying it to both channels must not
    // change that per-channel level.
    EXPECT_NEAR(std::sqrt(sumOfSquares / static_cast<double>(frames)), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_EQ(normalizer.convertersCreated(), 1u);
}

TEST(MicrophoneFormatNormalizerTest, ConverterIsRebuiltOnlyWhenTheInputFormatChanges) {
    MicrophoneFormatNormalizer normalizer(48000, 1);
    const std::vector<float> samples(882, 0.1f);
    normalizer.normalize(view(samples, {44100, 1}));
    normalizer.normalize(view(samples, {44100, 1}));
    EXPECT_EQ(normalizer.convertersCreated(), 1u);
    // Trace: the first 44100/1 buffer creates converter 1 and the repeat reuses it. 22050/2
    // creates converter 2, and going back to 44100/1 creates converter 3, since only the latest
    // format's converter is kept.
    normalizer.normalize(view(samples, {22050, 2}));
    normalizer.normalize(view(samples, {44100, 1}));
    normalizer.normalize(view(samples, {48000, 1}));  // canonical: bypasses the converter
    // The canonical buffer in between did not discard the kept converter, so this 44100/1 buffer
    // creates none and the total stays 3.
    normalizer.normalize(view(samples, {44100, 1}));
    EXPECT_EQ(normalizer.convertersCreated(), 3u);
}

TEST(MicrophoneFormatNormalizerTest, CapacityIsTheScaledLengthRoundedUpPlus64) {
    // 4410 × 48000 / 44100 = 4800 exactly, plus 64 gives 4864.
    EXPECT_EQ(MicrophoneFormatNormalizer::outputCapacity(44100, 48000, 4410), 4864);
    // 1000 × 16000 / 48000 = 333.3…, which rounds up to 334 before the 64 is added.
    EXPECT_EQ(MicrophoneFormatNormalizer::outputCapacity(48000, 16000, 1000), 334 + 64);
}

TEST(MicrophoneFormatNormalizerTest, RefusesFormatsItCannotRepresent) {
    struct Case {
        double rate;
        std::int64_t channels;
        const char* text;
    };
    // Each case's text is also the expected error payload. The rate is printed with one decimal
    // and the channel count as an integer.
    for (const Case& c : {Case{0, 1, "Canonical format was not representable: 0.0Hz/1ch."},
                          Case{48000, 0, "Canonical format was not representable: 48000.0Hz/0ch."},
                          Case{-1, 2, "Canonical format was not representable: -1.0Hz/2ch."}}) {
        try {
            MicrophoneFormatNormalizer normalizer(c.rate, c.channels);
            // Reached only when the constructor accepted a format it should refuse; the case text
            // names which one.
            ADD_FAILURE() << c.text;
        } catch (const CaptureControllerError& error) {
            EXPECT_EQ(error, CaptureControllerError::microphoneReconfigurationFailed(c.text));
        }
    }
    MicrophoneFormatNormalizer normalizer(48000, 1);
    // 65 channels × 4 frames, so view reports 4 frames.
    const std::vector<float> samples(65 * 4, 0.1f);
    try {
        normalizer.normalize(view(samples, {48000, 65}));
        ADD_FAILURE();
    } catch (const CaptureControllerError& error) {
        // The message describes both sides of the requested conversion in the same rate, channel,
        // sample type and layout terms.
        EXPECT_EQ(error.payload(), "Audio converter was not created for 65 ch, 48000.0 Hz, Float32, interleaved -> 1 ch, "
                                   "48000.0 Hz, Float32, interleaved.");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
