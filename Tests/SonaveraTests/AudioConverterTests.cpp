/*
 * Checks AudioConverter's resampling of files, PCM buffers and plain arrays to mono at the model
 * rate, 16000 Hz unless another rate is given. It also checks AudioWAV's packing of floats into a
 * 16-bit mono WAV. Input files are written to a temporary directory with writeWav, and tone purity
 * is judged with a single-bin DFT.
 */
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Support/TempDirectory.hpp"
#include "WavFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

using sonavera::test::writeWav;

// Returns the squared magnitude of the DFT of x at one frequency, summing each sample times
// e^(-2πi·f·n/rate). A pure tone at f gives a large value; other frequencies give small ones.
double power(const std::vector<float>& x, double frequency, double rate) {
    std::complex<double> acc;
    for (std::size_t i = 0; i < x.size(); ++i) acc += double(x[i]) * std::polar(1.0, -2 * std::numbers::pi * frequency * double(i) / rate);
    return std::norm(acc);
}

TEST(AudioConverterTest, StereoFileBecomesMonoAtTheModelRate) {
    kestovy::test::TempDirectory dir;
    std::vector<float> left(44100), right(44100);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = right[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 44100.0));
    }
    writeWav(dir / "tone.wav", {left, right}, 44100);
    AudioConverter converter;
    const auto samples = converter.resampleAudioFile(dir / "tone.wav");
    // One second at 44100 Hz becomes about 16000 samples; the margin of 2 allows for edge
    // handling.
    EXPECT_NEAR(double(samples.size()), 16000.0, 2.0);
    const double peak = power(samples, 1000, 16000);
    // The 1000 Hz bin must exceed each listed other frequency by a factor of 100, so resampling
    // has not smeared or aliased the tone.
    for (double other : {500.0, 900.0, 1100.0, 2000.0, 4000.0}) EXPECT_GT(peak, 100 * power(samples, other, 16000)) << other;

    // A file already at 16000 Hz keeps its length and level.
    writeWav(dir / "at-rate.wav", {std::vector<float>(1600, 0.25f)}, 16000);
    const auto same = converter.resampleAudioFile(dir / "at-rate.wav");
    ASSERT_EQ(same.size(), 1600u);
    EXPECT_NEAR(same[800], 0.25, 1e-4);
    writeWav(dir / "empty.wav", {std::vector<float>{}}, 16000);
    EXPECT_TRUE(converter.resampleAudioFile(dir / "empty.wav").empty());
    std::ofstream(dir / "junk.wav") << "not audio";
    // A file holding text instead of audio makes resampling throw.
    EXPECT_ANY_THROW(converter.resampleAudioFile(dir / "junk.wav"));
}

// Each channel c is offset by c*0.125, so the mono mix is the channel mean. Going from 48000 to
// 16000 Hz, output sample i equals that mean at frame 3*i.
TEST(AudioConverterTest, SixChannelBuffersAverageExactly) {
    AudioPCMBuffer buffer(AudioFormat{48000, 6, AudioFormat::CommonFormat::float32, false}, 30);
    buffer.setFrameLength(30);
    for (int c = 0; c < 6; ++c) {
        for (std::uint32_t i = 0; i < 30; ++i) buffer.floatChannelData(c)[i] = float(c) * 0.125f + float(i) * 0.5f;
    }
    auto mean = [](std::uint32_t i) { return (0 + 1 + 2 + 3 + 4 + 5) * 0.125f / 6 + float(i) * 0.5f; };
    const auto down = AudioConverter().resampleBuffer(buffer);
    ASSERT_EQ(down.size(), 10u);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(down[i], mean(3 * i));
    // With a target rate of 48000 the mix comes back without a rate change, 30 samples.
    const auto same = AudioConverter(48000.0).resampleBuffer(buffer);
    ASSERT_EQ(same.size(), 30u);
    EXPECT_FLOAT_EQ(same[7], mean(7));
    // A three-channel interleaved int16 buffer is rejected with the conversion-buffer message,
    // while the two-channel int16 buffer below converts.
    AudioPCMBuffer ints(AudioFormat{48000, 3, AudioFormat::CommonFormat::int16, true}, 4);
    ints.setFrameLength(4);
    try {
        AudioConverter().resampleBuffer(ints);
        ADD_FAILURE();
    } catch (const AudioConverterError& error) {
        EXPECT_STREQ(error.what(), "Failed to create conversion buffer");
    }
}

TEST(AudioConverterTest, BuffersAndArraysInOtherFormatsAreConverted) {
    AudioConverter converter;
    AudioPCMBuffer target(AudioFormat::monoFloat(16000), 8);
    target.setFrameLength(3);
    target.floatChannelData(0)[2] = 0.5f;
    // A mono float buffer at the target rate returns only its frame length, 3 of 8 frames.
    EXPECT_EQ(converter.resampleBuffer(target), (std::vector<float>{0, 0, 0.5f}));
    AudioPCMBuffer interleaved(AudioFormat{16000, 2, AudioFormat::CommonFormat::int16, true}, 2);
    interleaved.setFrameLength(2);
    // In interleaved stereo, index 2 is frame 1's left sample. 16384 reads as 0.5, and averaged
    // with a silent right channel it gives 0.25.
    interleaved.int16Data()[2] = 16384;  // frame 1, left
    EXPECT_EQ(converter.resampleBuffer(interleaved), (std::vector<float>{0, 0.25f}));
    // Empty input stays empty, and input already at the target rate comes back unchanged.
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    const std::vector<float> same{1, 2};
    EXPECT_EQ(converter.resample(same, 16000), same);
    EXPECT_NEAR(double(converter.resample(std::vector<float>(48000, 0.1f), 48000).size()), 16000.0, 2.0);
    // The failure text carries a fallback reason when none is given.
    EXPECT_STREQ(AudioConverterError::conversionFailed().what(), "Audio conversion failed: Unknown error");
}

// Samples are scaled by their peak magnitude, so 0.5 becomes 32767 and -0.25 about half of that,
// written after a fixed 44-byte header.
TEST(AudioWAVTest, PacksNormalisedSixteenBitMono) {
    const std::vector<std::uint8_t> golden{
        'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0,
        0xFF, 0x7F, 0x01, 0xC0};  // 32767, -16383
    EXPECT_EQ(AudioWAV::data(std::vector<float>{0.5f, -0.25f}, 16000), golden);
    // With no samples only the header remains, and the fractional rate is stored truncated to
    // 22050.
    const auto empty = AudioWAV::data({}, 22050.5);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty[4], 36);
    EXPECT_EQ(empty[24] | empty[25] << 8, 22050);
    EXPECT_EQ(empty[28] | empty[29] << 8 | empty[30] << 16, 44101);
    const auto zeros = AudioWAV::data(std::vector<float>{0, 0}, 16000);
    // All-zero input yields zero samples instead of dividing by a zero peak.
    EXPECT_EQ(zeros[44] | zeros[45] | zeros[46] | zeros[47], 0);
    // A NaN or infinity does not become the peak and flatten every other sample to zero.
    const auto withNaN = AudioWAV::data(std::vector<float>{0.5f, NAN, INFINITY, -0.5f}, 16000);
    // The peak comes from the finite samples, 0.5, so 0.5 maps to 32767 and -0.5 to -32767; the
    // NaN sample at index 1 also reads back as 32767.
    EXPECT_EQ(static_cast<std::int16_t>(withNaN[44] | withNaN[45] << 8), 32767);
    EXPECT_EQ(static_cast<std::int16_t>(withNaN[46] | withNaN[47] << 8), 32767);
    EXPECT_EQ(static_cast<std::int16_t>(withNaN[50] | withNaN[51] << 8), -32767);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
