/*
 * Tests the 16-bit PCM WAV helpers: building the 44-byte header and the order of its argument
 * checks, converting float samples to int16 and how they round, the bounds-checked little-endian
 * and ASCII readers, and the JSON coding of WAVAudioInfo. Expected failures are compared by value
 * through expectError, so a test checks which AudioIOError a call throws, including its message,
 * and not just that it throws.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"
#include "KestovyCore/JSONError.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::WAVAudioInfo;
namespace WAV = kestovy::WAVUtilities;

// Passes only if the call throws an AudioIOError equal to expected; an exception of any other type
// escapes the helper and fails the test through gtest itself.
void expectError(const auto& call, const AudioIOError& expected) {
    try {
        call();
        // Reached only when the call returned normally, so a missing throw is reported with the
        // message that was expected.
        ADD_FAILURE() << "expected " << expected.what();
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, expected) << error.what();
    }
}

TEST(WAVUtilitiesTest, HeaderForStereo48kHzIsTheCanonicalLayout) {
    const auto header = WAV::makePCM16WAVHeader(48'000, 2, 0);
    const std::vector<std::uint8_t> expected = {
        'R', 'I', 'F', 'F', 36,  0,   0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
        2,   0,   0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0,
    };
    EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);
    // 48000 Hz × 2 channels × 2 bytes gives 192000, and 2 channels × 2 bytes gives a block of 4.
    EXPECT_EQ(WAV::uint32LE(header, 28), 192'000u);  // byte rate
    EXPECT_EQ(WAV::uint16LE(header, 32), 4u);        // block alignment
}

TEST(WAVUtilitiesTest, HeaderAtTheSizeLimit) {
    // 4294967259 is the largest data size whose RIFF size still fits 32 bits: 4294967259 + 36 =
    // 4294967295.
    const auto header = WAV::makePCM16WAVHeader(48'000, 2, 4'294'967'259);
    EXPECT_EQ(WAV::uint32LE(header, 4), 4'294'967'295u);
    EXPECT_EQ(WAV::uint32LE(header, 40), 4'294'967'259u);
}

TEST(WAVUtilitiesTest, HeaderChecksRunInOrder) {
    // One byte past that limit is refused.
    expectError([] { WAV::makePCM16WAVHeader(48'000, 2, 4'294'967'260); }, AudioIOError::fileTooLarge());
    // The size check wins over a bad rate.
    expectError([] { WAV::makePCM16WAVHeader(0, 0, 4'294'967'260); }, AudioIOError::fileTooLarge());
    // With the size in range, the rate is checked before the channel count, so rate 0 with zero
    // channels reports the rate.
    expectError([] { WAV::makePCM16WAVHeader(0, 0, 0); }, AudioIOError::invalidSampleRate(0));
    // 4294967296 is 2^32, one past the 32-bit rate field; the error carries it as a double.
    expectError([] { WAV::makePCM16WAVHeader(4'294'967'296, 1, 0); }, AudioIOError::invalidSampleRate(4'294'967'296.0));
    expectError([] { WAV::makePCM16WAVHeader(48'000, 0, 0); }, AudioIOError::invalidChannelCount(0));
    // 65536 channels is one past what a 16-bit field holds.
    expectError([] { WAV::makePCM16WAVHeader(48'000, 65'536, 0); }, AudioIOError::invalidChannelCount(65'536));
    // Rate and channels are each valid, but the derived byte rate is not: 4e9 × 1 × 2 = 8e9, above
    // 4294967295.
    expectError([] { WAV::makePCM16WAVHeader(4'000'000'000, 1, 0); },
                AudioIOError::invalidFormat("Byte rate exceeds the WAV header limit."));
}

TEST(WAVUtilitiesTest, ConversionToSixteenBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Scaling is by 32767: 0.5 gives 16383.5, rounded away from zero to 16384; 0.99999 gives about
    // 32766.7, so 32767; inputs at or below -1.0 clamp to -32768, while -0.99999 only reaches
    // -32767; NaN and both infinities give 0.
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {0.0f, 0},          {0.5f, 16'384},     {-0.5f, -16'384},  {1.0f, 32'767}, {2.0f, 32'767},
        {-1.0f, -32'768},   {-2.0f, -32'768},   {nan, 0},          {inf, 0},       {-inf, 0},
        {0.99999f, 32'767}, {-0.99999f, -32'767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WAV::pcm16Sample(c.in), c.out) << c.in;
    }
    const std::vector<float> samples = {0.5f, -1.0f};
    // Samples are stored low byte first: 16384 is 0x4000, written 0x00 0x40, and -32768 is 0x8000.
    EXPECT_EQ(WAV::pcm16Data(samples), (std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x80}));
}

TEST(WAVUtilitiesTest, ConversionRoundsTheFloatProductHalfAwayFromZero) {
    // Every product that lands exactly on a half, and its float neighbours, over the range.
    for (int k = -32'767; k < 32'767; ++k) {
        // Scaled back by 32767 this value lands near k + 0.5, where the rounding direction decides
        // the result; its two float neighbours probe each side.
        const float half = (static_cast<float>(k) + 0.5f) / 32'767.0f;
        for (const float x : {std::nextafter(half, -1.0f), half, std::nextafter(half, 1.0f)}) {
            // Inputs at ±1 and beyond take the clamp path, which the std::round formula below does
            // not model (-1.0 would give -32767, not -32768).
            if (x <= -1.0f || x >= 1.0f) {
                continue;
            }
            // The product is formed in float, not double, so the conversion must round the same
            // float product to agree on every case.
            const auto expected = static_cast<std::int16_t>(std::round(x * 32'767.0f));
            // ASSERT stops at the first mismatch instead of logging up to about 196600 failures.
            ASSERT_EQ(WAV::pcm16Sample(x), expected) << x;
        }
    }
}

TEST(WAVUtilitiesTest, ReadersAreBoundsChecked) {
    const std::vector<std::uint8_t> bytes = {'R', 'I', 0xFF, 'F'};
    // Bytes are taken low first: 'R' 0x52, 'I' 0x49, 0xFF, 'F' 0x46 give 0x46FF4952.
    EXPECT_EQ(WAV::uint32LE(bytes, 0), 0x46FF4952u);
    EXPECT_EQ(WAV::uint16LE(bytes, 2), 0x46FFu);
    EXPECT_EQ(WAV::asciiString(bytes, 0, 2), "RI");
    EXPECT_EQ(WAV::asciiString(bytes, 1, 3), "I\xEF\xBF\xBD" "F");  // invalid byte → U+FFFD
    // A zero-length read exactly at the end is allowed and gives an empty string.
    EXPECT_EQ(WAV::asciiString(bytes, 4, 0), "");
    const AudioIOError endOfFile = AudioIOError::invalidFormat("Unexpected end of file.");
    EXPECT_EQ(endOfFile.description(), "Invalid audio format: Unexpected end of file.");
    // Each read below runs past the end, starts before the buffer or has a negative length, and
    // all report the same end-of-file error.
    expectError([&] { WAV::uint32LE(bytes, 1); }, endOfFile);
    expectError([&] { WAV::uint32LE(bytes, -1); }, endOfFile);
    expectError([&] { WAV::uint16LE(bytes, 3); }, endOfFile);
    expectError([&] { WAV::asciiString(bytes, 2, 3); }, endOfFile);
    expectError([&] { WAV::asciiString(bytes, 0, -1); }, endOfFile);
    // Offset plus length here does not fit int64, yet the result is still the same end-of-file
    // error.
    expectError([&] { WAV::asciiString(bytes, std::numeric_limits<std::int64_t>::max(), 1); }, endOfFile);
}

TEST(WAVAudioInfoTest, CodesTheSixFieldsAndComputesDuration) {
    const WAVAudioInfo info{.sampleRate = 48'000, .channelCount = 2, .bitsPerSample = 16,
                            .frameCount = 24'000, .isTruncated = true, .droppedFrameCount = 7};
    // 24000 frames at 48000 Hz last 0.5 s; a default-constructed info reports 0 seconds.
    EXPECT_DOUBLE_EQ(info.durationSeconds(), 0.5);
    EXPECT_EQ(WAVAudioInfo{}.durationSeconds(), 0);

    // With false the output is a single line; keys come out in alphabetical order, and sampleRate
    // is written as a floating value, 48000.0, while the counts are integers.
    const std::string json = kestovy::KestovyJSON::makeEncoder(false).encode(info);
    EXPECT_EQ(json,
              R"({"bitsPerSample":16,"channelCount":2,"droppedFrameCount":7,"frameCount":24000,"isTruncated":true,"sampleRate":48000.0})");
    EXPECT_EQ(kestovy::KestovyJSON::makeDecoder().decode<WAVAudioInfo>(json), info);
    // Decoding requires every field: this text lacks droppedFrameCount and is refused.
    EXPECT_THROW(kestovy::KestovyJSON::makeDecoder().decode<WAVAudioInfo>(
                     R"({"bitsPerSample":16,"channelCount":2,"frameCount":1,"isTruncated":false,"sampleRate":8000})"),
                 kestovy::JSONDecodingError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
