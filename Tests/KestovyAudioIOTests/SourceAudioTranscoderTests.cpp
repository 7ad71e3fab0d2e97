/*
 * Tests transcodeToALAC, which reads a source recording and stores it as an ALAC track in an M4A
 * file; results are checked with ffprobe and ffmpeg decodes. Integer WAV and CAF sources keep
 * every sample and their bit depth, and compressed sources are stored at 16 bits. Missing
 * destination folders are created and an existing destination is replaced. Output goes through a
 * hidden, UUID-named temporary file beside the destination, so a failure at any stage leaves the
 * previous destination and no temporary file. The optional manager and encoder factory arguments
 * let tests inject failing encoders or record the path the encoder was given.
 */
#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/SourceAudioTranscoder.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Media/AudioEncoder.hpp"

#include "M4ATestSupport.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::SourceAudioTranscodeResult;
using kestovy::SourceAudioTranscoderError;
using kestovy::test::FailingEncoders;
using kestovy::test::TempDirectory;
namespace SourceAudioTranscoder = kestovy::SourceAudioTranscoder;

TEST(SourceAudioTranscoderTest, IntegerSourcesBecomeALACWithEverySampleKept) {
    TempDirectory folder;
    // 30001 frames of full-scale stereo sine, written identically into a 48 kHz WAV and a 44.1 kHz
    // CAF.
    const auto samples = kestovy::readertest::sine(30'001, 2, 48'000, 1.0F);
    kestovy::readertest::writeWAV(folder / "mic.wav", 48'000, 2, samples);
    kestovy::readertest::writeCAF(folder / "speaker.caf", 44'100, 2, samples);
    for (const char* name : {"mic.wav", "speaker.caf"}) {
        SCOPED_TRACE(name);
        const auto source = folder / name;
        // The nested folders do not exist yet, so the transcoder must create them.
        const auto destination = folder / "out" / "nested" / (std::filesystem::path(name).stem().string() + ".m4a");
        const SourceAudioTranscodeResult result = SourceAudioTranscoder::transcodeToALAC(source, destination);
        // The first letter picks the expected rate: mic.wav is 48000 Hz and speaker.caf is 44100
        // Hz.
        EXPECT_EQ(result, (SourceAudioTranscodeResult{destination, name[0] == 'm' ? 48'000.0 : 44'100.0, 2, 30'001}));
        EXPECT_EQ(kestovy::test::ffprobe(destination).codecName, "alac");
        // Equal 16-bit decodes of source and output show that the conversion dropped or changed no
        // sample.
        EXPECT_EQ(kestovy::test::ffmpegDecodeS16(destination), kestovy::test::ffmpegDecodeS16(source));
        // No temporary file may stay beside the output, and the source must be left in place.
        EXPECT_TRUE(kestovy::test::temporaryFiles(destination.parent_path()).empty());
        EXPECT_TRUE(std::filesystem::exists(source));
    }
}

TEST(SourceAudioTranscoderTest, TwentyFourBitSourcesKeepTwentyFourBits) {
    TempDirectory folder;
    std::vector<std::int32_t> values;
    // The product wraps in 32-bit unsigned arithmetic. Shifting right by 8 leaves 0 to 2^24 - 1,
    // and subtracting 2^23 spreads the values over the signed 24-bit range, -8388608 to 8388607.
    for (int i = 0; i < 9'000; ++i) values.push_back(static_cast<std::int32_t>((i * 2654435761u) >> 8) - (1 << 23));
    kestovy::readertest::writeBytes(folder / "wide.wav",
                                    kestovy::readertest::wavFile({.channels = 2, .sampleRate = 96'000, .bitsPerSample = 24},
                                                                 kestovy::readertest::int24Bytes(values)));
    const auto destination = folder / "wide.m4a";
    SourceAudioTranscoder::transcodeToALAC(folder / "wide.wav", destination);
    // ffprobe must report 24 raw bits, not a reduction to 16.
    EXPECT_NE(kestovy::test::runCommand("ffprobe -v error -show_entries stream=bits_per_raw_sample '" +
                                        destination.string() + "'")
                  .find("bits_per_raw_sample=24"),
              std::string::npos);
    // 9000 samples in two channels are 4500 frames, so this compares every frame of source and
    // output.
    EXPECT_EQ(kestovy::AVAudioSampleReader::readWindow(destination, 0, 4'500),
              kestovy::AVAudioSampleReader::readWindow(folder / "wide.wav", 0, 4'500));
}

TEST(SourceAudioTranscoderTest, CompressedSourcesAreStoredWithSixteenBits) {
    TempDirectory folder;
    const auto aac = folder / "import.m4a";
    {
        // One second of mono AAC at 48 kHz serves as the compressed source.
        auto encoder = host::makeM4AEncoder(aac, {host::AudioCodec::aac, 48'000, 1, 16, 0});
        const auto samples = kestovy::readertest::sine(48'000, 1, 48'000);
        encoder->writeInterleaved(samples.data(), 48'000);
        encoder->finish();
    }
    const auto destination = folder / "mic.m4a";
    const auto result = SourceAudioTranscoder::transcodeToALAC(aac, destination);
    // The expected count is what the reader reports for the AAC source, not the 48000 frames
    // handed to its encoder.
    EXPECT_EQ(result.frameCount, kestovy::AVAudioSampleReader::descriptor(aac).frameCount);
    // ffprobe prints each requested entry on its own line, so both values are searched for as
    // adjacent lines.
    EXPECT_NE(kestovy::test::runCommand("ffprobe -v error -show_entries stream=codec_name,bits_per_raw_sample '" +
                                        destination.string() + "'")
                  .find("codec_name=alac\nbits_per_raw_sample=16"),
              std::string::npos);
}

TEST(SourceAudioTranscoderTest, ReplacesAnExistingDestinationAndTakesAnEmptySource) {
    TempDirectory folder;
    kestovy::readertest::writeWAV(folder / "empty.wav", 16'000, 1, {});
    // A stale destination that the empty transcode must overwrite.
    kestovy::test::writeFile(folder / "mic.m4a", "previous");
    const auto result = SourceAudioTranscoder::transcodeToALAC(folder / "empty.wav", folder / "mic.m4a");
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_EQ(result.sampleRate, 16'000);
    EXPECT_NE(kestovy::test::readFile(folder / "mic.m4a"), "previous");
}

TEST(SourceAudioTranscoderTest, AMissingSourceNamesTheFileAndWritesNothing) {
    TempDirectory folder;
    try {
        SourceAudioTranscoder::transcodeToALAC(folder / "nosuch.wav", folder / "out" / "x.m4a");
        ADD_FAILURE() << "transcoded a missing file";
    } catch (const SourceAudioTranscoderError& error) {
        EXPECT_EQ(error, SourceAudioTranscoderError::unreadableSource(folder / "nosuch.wav"));
        // The message names only the file name, not the full path.
        EXPECT_STREQ(error.what(), "Could not read source audio: nosuch.wav");
    }
    // The source is checked before any destination folder is created.
    EXPECT_FALSE(std::filesystem::exists(folder / "out"));
}

TEST(SourceAudioTranscoderTest, AFolderThatCannotBeMadeFailsWithTheFileSystemError) {
    TempDirectory folder;
    kestovy::readertest::writeWAV(folder / "mic.wav", 16'000, 1, kestovy::readertest::sine(100, 1, 16'000));
    kestovy::test::writeFile(folder / "blocker", "a file where a folder should be");
    // The folder error passes through as host::FileSystemError rather than being wrapped in the
    // transcoder's error.
    EXPECT_THROW(SourceAudioTranscoder::transcodeToALAC(folder / "mic.wav", folder / "blocker" / "mic.m4a"),
                 host::FileSystemError);
}

TEST(SourceAudioTranscoderTest, AFailedConversionLeavesThePreviousDestinationAndNoTemporaryFile) {
    TempDirectory folder;
    kestovy::readertest::writeWAV(folder / "mic.wav", 48'000, 2, kestovy::readertest::sine(100'000, 2, 48'000));
    const auto destination = folder / "mic.m4a";
    kestovy::test::writeFile(destination, "previous");
    // The injected encoder fails at creation, on the write after three successful ones, or when
    // finishing.
    for (FailingEncoders::When when :
         {FailingEncoders::When::creating, FailingEncoders::When::onWrite, FailingEncoders::When::onFinish}) {
        FailingEncoders encoders{.when = when, .writesBeforeFailure = 3};
        try {
            SourceAudioTranscoder::transcodeToALAC(folder / "mic.wav", destination,
                                                   kestovy::AudioFileManager::standard(), encoders.factory());
            ADD_FAILURE() << "conversion succeeded";
        } catch (const SourceAudioTranscoderError& error) {
            // Each stage reports writeFailed, and the message carries the encoder's own text after
            // the prefix.
            EXPECT_EQ(error.errorCase(), SourceAudioTranscoderError::Case::writeFailed);
            EXPECT_TRUE(std::string(error.what()).starts_with("Audio transcode failed: Injected")) << error.what();
        }
        // Exactly one encoder is made per attempt, so a failure is not retried.
        EXPECT_EQ(encoders.created, 1);
        EXPECT_EQ(kestovy::test::readFile(destination), "previous");
        EXPECT_TRUE(kestovy::test::temporaryFiles(folder.path()).empty());
    }
    // A destination that cannot be replaced (a folder is in the way).
    std::filesystem::create_directories(folder / "taken.m4a" / "inside");
    EXPECT_THROW(SourceAudioTranscoder::transcodeToALAC(folder / "mic.wav", folder / "taken.m4a"),
                 SourceAudioTranscoderError);
    EXPECT_TRUE(kestovy::test::temporaryFiles(folder.path()).empty());
    // The blocking folder and its contents survive the failed replace.
    EXPECT_TRUE(std::filesystem::is_directory(folder / "taken.m4a" / "inside"));
}

TEST(SourceAudioTranscoderTest, WritesThroughAHiddenTemporaryFileBesideTheDestination) {
    TempDirectory folder;
    kestovy::readertest::writeWAV(folder / "mic.wav", 16'000, 1, kestovy::readertest::sine(100, 1, 16'000));
    const auto destination = folder / "out" / "mic.m4a";
    std::filesystem::path written;
    // Wraps the real M4A encoder and remembers the path it was asked to write.
    const host::AudioEncoderFactory recording = [&](const std::filesystem::path& path,
                                                    const host::AudioEncoderSettings& settings) {
        written = path;
        return host::makeM4AEncoder(path, settings);
    };
    SourceAudioTranscoder::transcodeToALAC(folder / "mic.wav", destination, kestovy::AudioFileManager::standard(),
                                           recording);
    EXPECT_EQ(written.parent_path(), destination.parent_path());
    const std::string name = written.filename().string();
    // The expected name is a dot, the destination's file name, a dot, a UUID, then .tmp.m4a.
    const std::string prefix = ".mic.m4a.";
    const std::string suffix = ".tmp.m4a";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << written;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto uuid = host::UUID::fromString(middle);
    ASSERT_TRUE(uuid) << written;
    // The UUID must print back as the same text, so the middle is in its canonical form.
    EXPECT_EQ(middle, uuid->uuidString());
    // After success the temporary file is gone and the destination exists.
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_TRUE(std::filesystem::exists(destination));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
