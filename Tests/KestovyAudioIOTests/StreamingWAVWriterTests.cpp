/*
 * Exercises the streaming WAV writer. It checks its arguments before touching the path, then
 * replaces any file or symlink there with a new 0600 file holding a 44-byte PCM16 header whose
 * data size is 0, and appends floats converted to PCM16. Appends that would pass the data byte cap
 * lose whole frames, which finalize reports as truncation when it rewrites the header with the
 * real sizes. Failures injected through ScriptedFileManager show that a failed append is rolled
 * back and fails the writer, that a failed header write can be retried, and that a failed close is
 * final.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::StreamingWAVWriter;
using kestovy::WAVAudioInfo;
using kestovy::test::readFile;
using kestovy::test::ScriptedFileManager;
using kestovy::test::sineSamples;
using kestovy::test::TempDirectory;
namespace WAV = kestovy::WAVUtilities;

// Copies the file text into bytes for the WAVUtilities field readers.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string headerOf(const std::filesystem::path& path) { return readFile(path).substr(0, 44); }

// Expected headers come from the same WAVUtilities builder, with the rate and sizes given.
std::string canonicalHeader(std::int64_t rate, std::int64_t channels, std::int64_t dataBytes) {
    const auto header = WAV::makePCM16WAVHeader(rate, channels, dataBytes);
    return std::string(header.begin(), header.end());
}

// Same check as in the CAF tests: the whole thrown AudioIOError must equal expected.
void expectError(const auto& call, const AudioIOError& expected) {
    try {
        call();
        ADD_FAILURE() << "expected " << expected.what();
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, expected) << error.what();
    }
}

class StreamingWAVWriterTest : public ::testing::Test {
protected:
    TempDirectory folder;
    // Two folder levels are missing, so the constructor must create both.
    std::filesystem::path url = folder / "nested/session/mic-clean.wav";
};

TEST_F(StreamingWAVWriterTest, NewWriterLeavesAHeaderWithDataSizeZero) {
    StreamingWAVWriter writer(url, 48'000, 2);
    const std::string file = readFile(url);
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(file, canonicalHeader(48'000, 2, 0));
    const auto bytes = bytesOf(file);
    // RIFF size 36 = 44 - 8 with no data; byte rate 48'000 × 2 channels × 2 bytes = 192'000; block
    // align 4.
    EXPECT_EQ(WAV::uint32LE(bytes, 4), 36u);
    EXPECT_EQ(WAV::uint32LE(bytes, 28), 192'000u);
    EXPECT_EQ(WAV::uint16LE(bytes, 32), 4u);
    EXPECT_EQ(writer.url(), url);
    // 4'294'967'295 - 36 = 4'294'967'259, the most data for which the RIFF size still fits in 32
    // bits.
    EXPECT_EQ(writer.maximumDataByteCount(), 4'294'967'259);
    // The new file is readable and writable by its owner only.
    EXPECT_EQ(host::fileStatusNoFollow(url)->permissions, 0600u);
}

TEST_F(StreamingWAVWriterTest, WritesConvertedSamplesAndFinalHeader) {
    StreamingWAVWriter writer(url, 44'100.4, 2);  // the header holds the rounded rate
    const std::vector<float> samples = {0.5f, -0.5f, 1.0f, -2.0f, 0.0f, 0.25f};
    // 6 samples make 3 stereo frames, or 12 bytes. -2.0 lies outside [-1, 1] and must come out
    // just as pcm16Data converts it.
    writer.appendInterleavedFloat32(samples);
    // An empty append changes nothing.
    writer.appendInterleavedFloat32({});
    EXPECT_EQ(writer.framesWritten(), 3);
    EXPECT_EQ(readFile(url).size(), 44u + 12u);
    EXPECT_EQ(headerOf(url), canonicalHeader(44'100, 2, 0));  // untouched until finalize

    const WAVAudioInfo info = writer.finalize();
    // The reported rate keeps the requested 44'100.4, unlike the header.
    EXPECT_EQ(info, (WAVAudioInfo{.sampleRate = 44'100.4, .channelCount = 2, .bitsPerSample = 16, .frameCount = 3,
                                  .isTruncated = false, .droppedFrameCount = 0}));
    const auto data = WAV::pcm16Data(samples);
    EXPECT_EQ(readFile(url), canonicalHeader(44'100, 2, 12) + std::string(data.begin(), data.end()));
}

TEST_F(StreamingWAVWriterTest, PerChannelSamplesAreInterleaved) {
    const auto interleaved = sineSamples(40'000, 2, 48'000);
    std::vector<float> left, right;
    // Splits the 40'000 stereo frames into left and right channels.
    for (std::size_t i = 0; i < interleaved.size(); i += 2) {
        left.push_back(interleaved[i]);
        right.push_back(interleaved[i + 1]);
    }
    const std::array<std::span<const float>, 2> channels = {left, right};
    {
        StreamingWAVWriter writer(folder / "a.wav", 48'000, 2);
        writer.appendNonInterleavedFloat32(channels);
        writer.finalize();
    }
    {
        StreamingWAVWriter writer(folder / "b.wav", 48'000, 2);
        writer.appendInterleavedFloat32(interleaved);
        EXPECT_EQ(writer.framesWritten(), 40'000);
        writer.finalize();
    }
    const auto data = WAV::pcm16Data(interleaved);
    // 40'000 frames × 4 bytes = 160'000 data bytes in the header.
    EXPECT_EQ(readFile(folder / "a.wav"), canonicalHeader(48'000, 2, 160'000) + std::string(data.begin(), data.end()));
    EXPECT_EQ(readFile(folder / "a.wav"), readFile(folder / "b.wav"));
}

TEST_F(StreamingWAVWriterTest, RefusesBadAppends) {
    StreamingWAVWriter writer(url, 48'000, 2);
    expectError([&] { writer.appendInterleavedFloat32(std::vector<float>(5, 0.1f)); },
                AudioIOError::invalidSampleCount(2, 5));
    const std::vector<float> three(3), two(2);
    const std::array<std::span<const float>, 2> uneven = {three, two};
    expectError([&] { writer.appendNonInterleavedFloat32(uneven); },
                AudioIOError::invalidFormat("Non-interleaved channels must have the same frame count."));
    const std::array<std::span<const float>, 3> tooMany = {three, three, three};
    // Three channel spans for a two-channel writer are refused with the span count.
    expectError([&] { writer.appendNonInterleavedFloat32(tooMany); }, AudioIOError::invalidChannelCount(3));
    EXPECT_EQ(readFile(url).size(), 44u);
    EXPECT_EQ(writer.framesWritten(), 0);
}

TEST_F(StreamingWAVWriterTest, DropsWholeFramesAtTheCap) {
    // A 10-byte cap holds 2 whole stereo frames (8 bytes); a third would need 12.
    StreamingWAVWriter writer(url, 48'000, 2, 10);
    // 8 samples are 4 frames: 2 are written and 2 dropped.
    writer.appendInterleavedFloat32(std::vector<float>(8, 0.5f));
    EXPECT_EQ(writer.framesWritten(), 2);
    EXPECT_EQ(readFile(url).size(), 44u + 8u);
    // Nothing more fits, so both frames here are dropped, making 4 in all.
    writer.appendInterleavedFloat32(std::vector<float>(4, 0.5f));
    EXPECT_EQ(writer.framesWritten(), 2);
    const WAVAudioInfo info = writer.finalize();
    EXPECT_TRUE(info.isTruncated);
    EXPECT_EQ(info.droppedFrameCount, 4);
    EXPECT_EQ(info.frameCount, 2);
    EXPECT_EQ(headerOf(url), canonicalHeader(48'000, 2, 8));
    // Dropped samples are not measured.
    EXPECT_EQ(writer.levelSummary(std::nullopt).frameCount, 2);
}

TEST_F(StreamingWAVWriterTest, FinalizeIsRepeatableAndEndsAppends) {
    StreamingWAVWriter writer(url, 16'000, 1);
    writer.appendInterleavedFloat32(std::vector<float>(100, 0.1f));
    const WAVAudioInfo first = writer.finalize();
    EXPECT_EQ(writer.finalize(), first);
    expectError([&] { writer.appendInterleavedFloat32(std::vector<float>(1)); }, AudioIOError::writerAlreadyFinalized());
    const std::vector<float> one(1);
    const std::array<std::span<const float>, 1> channels = {one};
    expectError([&] { writer.appendNonInterleavedFloat32(channels); }, AudioIOError::writerAlreadyFinalized());
    // The argument is passed through as the summary's file byte count.
    EXPECT_EQ(writer.levelSummary(7).frameCount, 100);
    EXPECT_EQ(writer.levelSummary(7).audioFileByteCount, 7);
}

// Unlike the CAF writer, destruction without finalize leaves the data size at 0 while 4'000 bytes
// of audio follow. This is the state the WAVFileRepairer interrupted-writer tests start from.
TEST_F(StreamingWAVWriterTest, ReleasedWithoutFinalizeKeepsTheCreationHeader) {
    {
        StreamingWAVWriter writer(url, 48'000, 2);
        writer.appendInterleavedFloat32(sineSamples(1'000, 2, 48'000));
    }
    const std::string file = readFile(url);
    EXPECT_EQ(file.size(), 44u + 4'000u);
    EXPECT_EQ(file.substr(0, 44), canonicalHeader(48'000, 2, 0));
}

TEST_F(StreamingWAVWriterTest, InvalidArgumentsAreRefusedBeforeTheFileIsTouched) {
    std::filesystem::create_directories(url.parent_path());
    // This earlier file at the path must survive every refused construction below.
    kestovy::test::writeFile(url, "previous recording");
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    expectError([&] { StreamingWAVWriter(url, 0, 2); }, AudioIOError::invalidSampleRate(0));
    expectError([&] { StreamingWAVWriter(url, -inf, 2); }, AudioIOError::invalidSampleRate(-inf));
    try {
        StreamingWAVWriter(url, nan, 2);
        ADD_FAILURE();
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error.description(), "Invalid sample rate: nan");
    }
    expectError([&] { StreamingWAVWriter(url, 48'000, 0); }, AudioIOError::invalidChannelCount(0));
    // 65'536 channels do not fit the header's 16-bit channel field.
    expectError([&] { StreamingWAVWriter(url, 48'000, 65'536); }, AudioIOError::invalidChannelCount(65'536));
    // A negative cap, or one byte above maximumDataByteCount (4'294'967'259), is refused as
    // fileTooLarge.
    expectError([&] { StreamingWAVWriter(url, 48'000, 2, -1); }, AudioIOError::fileTooLarge());
    expectError([&] { StreamingWAVWriter(url, 48'000, 2, 4'294'967'260); }, AudioIOError::fileTooLarge());
    // Positive, but rounds to a rate the header cannot hold.
    expectError([&] { StreamingWAVWriter(url, 0.4, 2); }, AudioIOError::invalidSampleRate(0));
    // 4'294'967'295.6 rounds to 4'294'967'296, one past the 32-bit rate field, and the error
    // carries the rounded rate.
    expectError([&] { StreamingWAVWriter(url, 4'294'967'295.6, 1); }, AudioIOError::invalidSampleRate(4'294'967'296.0));
    // 3'000'000'000 Hz fits the rate field, but its byte rate 3'000'000'000 × 1 × 2 =
    // 6'000'000'000 does not fit in 32 bits.
    expectError([&] { StreamingWAVWriter(url, 3'000'000'000, 1); },
                AudioIOError::invalidFormat("Byte rate exceeds the WAV header limit."));
    EXPECT_EQ(readFile(url), "previous recording");

    // Once the arguments pass, the earlier file is replaced by a fresh 44-byte header.
    StreamingWAVWriter accepted(url, 7'999, 1);
    EXPECT_EQ(readFile(url).size(), 44u);
}

TEST_F(StreamingWAVWriterTest, ReplacesASymlinkInsteadOfWritingThroughIt) {
    const auto target = folder / "elsewhere.txt";
    kestovy::test::writeFile(target, "keep me");
    std::filesystem::create_directories(url.parent_path());
    std::filesystem::create_symlink(target, url);
    StreamingWAVWriter writer(url, 48'000, 1);
    writer.finalize();
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_EQ(host::fileStatusNoFollow(url)->type, host::FileType::regular);
}

TEST_F(StreamingWAVWriterTest, AFailedWriteRollsBackTheAppendAndFailsTheWriter) {
    ScriptedFileManager files;
    // The overload taking a file manager also takes the cap; the largest one is passed so the cap
    // plays no part.
    StreamingWAVWriter writer(url, 48'000, 2, WAV::maximumDataByteCount, files);
    writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000));
    const auto before = writer.levelSummary(std::nullopt);

    // A failAppendNumber equal to the current append count makes the very next append fail, so all
    // 480 new frames are lost.
    files.script->failAppendNumber = static_cast<int>(files.script->appendSizes.size());
    EXPECT_THROW(writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000, 480)), host::FileSystemError);
    EXPECT_EQ(readFile(url).size(), 44u + 480u * 4u);  // the half-written bytes are cut off
    EXPECT_EQ(writer.framesWritten(), 480);
    // The levels are rolled back along with the bytes.
    EXPECT_EQ(writer.levelSummary(std::nullopt), before);
    expectError([&] { writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000)); }, AudioIOError::writerFailed());

    // A failed writer still completes a consistent file.
    EXPECT_EQ(writer.finalize().frameCount, 480);
    // 480 × 4 = 1'920 data bytes.
    EXPECT_EQ(headerOf(url), canonicalHeader(48'000, 2, 480 * 4));
}

TEST_F(StreamingWAVWriterTest, FinalizeReportsAHeaderThatCannotBeWritten) {
    ScriptedFileManager files;
    StreamingWAVWriter writer(url, 48'000, 2, WAV::maximumDataByteCount, files);
    writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000));
    files.script->failWriteAt = true;
    // The header rewrite fails and finalize throws, leaving the creation header in place.
    EXPECT_THROW(writer.finalize(), host::FileSystemError);
    EXPECT_EQ(headerOf(url), canonicalHeader(48'000, 2, 0));
    // Still open: appends go on and a later finalize completes the file.
    writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000, 480));
    files.script->failWriteAt = false;
    // 960 frames × 4 bytes = 3'840 in the header.
    EXPECT_EQ(writer.finalize().frameCount, 960);
    EXPECT_EQ(headerOf(url), canonicalHeader(48'000, 2, 960 * 4));
    // Only the successful finalize closed the file.
    EXPECT_EQ(files.script->closeCount, 1);
}

TEST_F(StreamingWAVWriterTest, FinalizeReportsAFailedClose) {
    ScriptedFileManager files;
    StreamingWAVWriter writer(url, 48'000, 2, WAV::maximumDataByteCount, files);
    writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000));
    files.script->failClose = true;
    EXPECT_THROW(writer.finalize(), host::FileSystemError);
    // The file's state is unknown after a failed close; it is never reported complete.
    expectError([&] { writer.finalize(); }, AudioIOError::writerFailed());
    expectError([&] { writer.appendInterleavedFloat32(sineSamples(1, 2, 48'000)); }, AudioIOError::writerFailed());
}

TEST_F(StreamingWAVWriterTest, LevelSummaryMeasuresWhatWasWritten) {
    const auto samples = sineSamples(100'000, 2, 48'000);
    StreamingWAVWriter writer(url, 48'000, 2);
    writer.appendInterleavedFloat32(samples);
    kestovy::RecordingAudioLevelAccumulator accumulator(48'000, 2);
    accumulator.appendInterleavedFloat32(samples);
    // The writer's summary matches a separate accumulator fed the same samples at the same rate
    // and channel count.
    EXPECT_EQ(writer.levelSummary(123), accumulator.makeSummary(123));
    // 100'000 frames at 48'000 Hz span just over two seconds, held in three profile buckets.
    EXPECT_EQ(writer.levelSummary(std::nullopt).levelProfile->buckets.size(), 3u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
