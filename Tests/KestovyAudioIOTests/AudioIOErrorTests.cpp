#include "KestovyAudioIO/AudioIOError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using kestovy::AudioIOError;

TEST(AudioIOErrorTest, DescriptionsFollowTheTable) {
    const struct {
        AudioIOError error;
        std::string description;
    } cases[] = {
        {AudioIOError::invalidFormat("Unexpected end of file."), "Invalid audio format: Unexpected end of file."},
        {AudioIOError::unsupportedFormat("Only PCM16 WAV is supported."),
         "Unsupported audio format: Only PCM16 WAV is supported."},
        {AudioIOError::invalidSampleRate(0), "Invalid sample rate: 0.0"},
        {AudioIOError::invalidSampleRate(44100), "Invalid sample rate: 44100.0"},
        {AudioIOError::invalidSampleRate(7999), "Invalid sample rate: 7999.0"},
        {AudioIOError::invalidSampleRate(0.25), "Invalid sample rate: 0.25"},
        {AudioIOError::invalidSampleRate(-48000), "Invalid sample rate: -48000.0"},
        {AudioIOError::invalidSampleRate(std::nan("")), "Invalid sample rate: nan"},
        {AudioIOError::invalidSampleRate(-std::numeric_limits<double>::infinity()), "Invalid sample rate: -inf"},
        {AudioIOError::invalidChannelCount(-3), "Invalid channel count: -3"},
        {AudioIOError::invalidSampleCount(2, 5), "Sample count 5 is not divisible by channel count 2."},
        {AudioIOError::missingChunk("fmt"), "WAV file is missing fmt chunk."},
        {AudioIOError::missingChunk("data"), "WAV file is missing data chunk."},
        {AudioIOError::unreadable("/tmp/a b/mic.caf"), "Audio file is unreadable: /tmp/a b/mic.caf"},
        {AudioIOError::writerAlreadyFinalized(), "WAV writer is already finalized."},
        {AudioIOError::writerFailed(), "WAV writer is in a failed state after a write error."},
        {AudioIOError::fileTooLarge(), "WAV file exceeds the RIFF 32-bit size limit."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

TEST(AudioIOErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(AudioIOError::invalidSampleCount(2, 5), AudioIOError::invalidSampleCount(2, 5));
    EXPECT_NE(AudioIOError::invalidSampleCount(2, 5), AudioIOError::invalidSampleCount(5, 2));
    EXPECT_EQ(AudioIOError::invalidFormat("a"), AudioIOError::invalidFormat("a"));
    EXPECT_NE(AudioIOError::invalidFormat("a"), AudioIOError::unsupportedFormat("a"));
    EXPECT_NE(AudioIOError::missingChunk("fmt"), AudioIOError::missingChunk("data"));
    EXPECT_EQ(AudioIOError::unreadable("/x/y"), AudioIOError::unreadable("/x/y"));
    EXPECT_NE(AudioIOError::unreadable("/x/y"), AudioIOError::unreadable("/x/z"));
    EXPECT_EQ(AudioIOError::writerFailed(), AudioIOError::writerFailed());
    EXPECT_EQ(AudioIOError::invalidSampleRate(48000), AudioIOError::invalidSampleRate(48000));
    // A not-a-number rate never equals itself.
    const AudioIOError nanRate = AudioIOError::invalidSampleRate(std::nan(""));
    EXPECT_NE(nanRate, nanRate);
}

TEST(AudioIOErrorTest, PayloadReachesTheCaller) {
    try {
        throw AudioIOError::invalidSampleCount(2, 5);
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error.errorCase(), AudioIOError::Case::invalidSampleCount);
        EXPECT_EQ(error.expectedMultipleOf(), 2);
        EXPECT_EQ(error.actual(), 5);
    }
}

}  // namespace
