/*
 * Checks the AudioIOError value type from the caller's side: the exact message each factory
 * produces, equality over both the error case and its payload, and the accessors a catch block can
 * read. One test also drives Float32CAFFileWriter at a path whose folder does not exist and checks
 * the text of the host::FileSystemError it throws. Each test builds its errors directly through
 * the static factories, so none depends on the state of another.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/Float32CAFFileWriter.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;

// Each row pairs a factory call with its full expected text. Sample rates print with at least one
// decimal place, so 44100 reads 44100.0 while 0.25 keeps its digits. NaN and negative infinity
// print as nan and -inf.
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
        // what() must return the same characters as description(), so code that only sees a
        // std::exception gets the same message.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

TEST(AudioIOErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(AudioIOError::invalidSampleCount(2, 5), AudioIOError::invalidSampleCount(2, 5));
    // Payload order matters: 2 expected and 5 actual is a different error from 5 expected and 2
    // actual.
    EXPECT_NE(AudioIOError::invalidSampleCount(2, 5), AudioIOError::invalidSampleCount(5, 2));
    EXPECT_EQ(AudioIOError::invalidFormat("a"), AudioIOError::invalidFormat("a"));
    // The same text under a different case is unequal, so the case takes part in the comparison,
    // not only the payload.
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
        // The error is thrown by value and caught by const reference, and it keeps its case and
        // both counts.
        throw AudioIOError::invalidSampleCount(2, 5);
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error.errorCase(), AudioIOError::Case::invalidSampleCount);
        EXPECT_EQ(error.expectedMultipleOf(), 2);
        EXPECT_EQ(error.actual(), 5);
    }
}

// A failed file call reads "Could not <operation> <path>: <reason>" once: the
// operation passed to the file error is a bare verb phrase.
TEST(AudioIOErrorTest, FileErrorsSayCouldNotOnce) {
    // The folder under the system temporary directory is assumed absent, so creating the writer
    // must fail.
    const std::filesystem::path missing = std::filesystem::temp_directory_path() / "kestovy-no-such-folder" / "a.caf";
    try {
        kestovy::Float32CAFFileWriter writer(missing, 48000, 1);
        FAIL() << "created a file in a missing folder";
    } catch (const host::FileSystemError& error) {
        const std::string text = error.what();
        // rfind with position 0 only matches at the start, so this checks that the text begins
        // with the operation, the path and a colon.
        EXPECT_EQ(text.rfind("Could not create " + missing.string() + ": ", 0), 0u) << text;
        // A doubled prefix would mean the operation passed in already carried the words Could not.
        EXPECT_EQ(text.find("Could not Could not"), std::string::npos) << text;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
