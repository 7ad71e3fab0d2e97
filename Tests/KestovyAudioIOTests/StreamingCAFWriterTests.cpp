/*
 * Exercises the streaming CAF writer. At construction it writes a 68-byte header whose data chunk
 * size is -1, meaning open-ended. Appends convert float samples to 16-bit little-endian PCM
 * through a transfer buffer of fixed frame capacity, and the real data size is patched in at
 * finalize or on destruction. ScriptedFileManager injects failures into appends, the size write
 * and close, to show that a failed chunk is cut off, that the writer then refuses appends, and
 * that finalize still records the frames that landed. Header fields are read with bigEndian
 * because CAF stores them big-endian.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::StreamingCAFWriter;
using kestovy::WAVAudioInfo;
using kestovy::test::readFile;
using kestovy::test::ScriptedFileManager;
using kestovy::test::sineSamples;
using kestovy::test::TempDirectory;

// Folds count bytes starting at offset, most significant first: bytes 00 00 00 20 at offset 12
// give 32. Casting each byte to uint8_t first keeps a byte above 0x7F from sign-extending into the
// higher bits.
std::uint64_t bigEndian(const std::string& bytes, std::size_t offset, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
    }
    return value;
}

// Fails the test if call returns. Otherwise the thrown AudioIOError must equal expected as a
// whole, not just by its message. Any other exception type escapes and fails the test.
void expectError(const auto& call, const AudioIOError& expected) {
    try {
        call();
        ADD_FAILURE() << "expected " << expected.what();
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, expected) << error.what();
    }
}

// folder is declared before url because members initialize in declaration order and url is built
// from it. The session subfolder does not exist yet, so each constructor must create it.
class StreamingCAFWriterTest : public ::testing::Test {
protected:
    TempDirectory folder;
    std::filesystem::path url = folder / "session/speaker.caf";
};

TEST_F(StreamingCAFWriterTest, FileLayoutBeforeAndAfterFinalize) {
    StreamingCAFWriter writer(url, 44'100, 2);
    std::string file = readFile(url);
    // 68 bytes = 8 file header + 12 desc chunk header + 32 desc body + 12 data chunk header + 4
    // edit count.
    ASSERT_EQ(file.size(), 68u);
    EXPECT_EQ(file.substr(0, 4), "caff");
    EXPECT_EQ(bigEndian(file, 4, 2), 1u);    // version
    EXPECT_EQ(file.substr(8, 4), "desc");
    EXPECT_EQ(bigEndian(file, 12, 8), 32u);
    EXPECT_EQ(std::bit_cast<double>(bigEndian(file, 20, 8)), 44'100.0);
    EXPECT_EQ(file.substr(28, 4), "lpcm");
    EXPECT_EQ(bigEndian(file, 32, 4) & 0x3, 0x2u);  // integer, little-endian
    EXPECT_EQ(bigEndian(file, 36, 4), 4u);          // bytes per packet
    EXPECT_EQ(bigEndian(file, 40, 4), 1u);          // frames per packet
    EXPECT_EQ(bigEndian(file, 44, 4), 2u);          // channels
    EXPECT_EQ(bigEndian(file, 48, 4), 16u);         // bits
    EXPECT_EQ(file.substr(52, 4), "data");
    EXPECT_EQ(bigEndian(file, 56, 8), ~std::uint64_t{0});  // -1: to the end of the file
    EXPECT_EQ(bigEndian(file, 64, 4), 0u);                 // edit count

    const std::vector<float> samples = {0.5f, -0.5f, 1.0f, -1.0f};
    writer.appendInterleavedFloat32(samples);
    // Appends leave the size at -1; only finalize writes the real count.
    EXPECT_EQ(bigEndian(readFile(url), 56, 8), ~std::uint64_t{0});
    writer.finalize();
    file = readFile(url);
    // The data chunk size counts the 4-byte edit count: 2 frames × 2 channels × 2 bytes = 8, plus
    // 4 = 12.
    EXPECT_EQ(bigEndian(file, 56, 8), 4u + 8u);
    const auto data = kestovy::WAVUtilities::pcm16Data(samples);
    EXPECT_EQ(file.substr(68), std::string(data.begin(), data.end()));
}

TEST_F(StreamingCAFWriterTest, LargeAppendsGoThroughTheTransferBufferInChunks) {
    ScriptedFileManager files;
    StreamingCAFWriter writer(url, 48'000, 2, 16, StreamingCAFWriter::defaultBufferFrameCapacity, files);
    // Cleared so only this append's writes are counted, not those made while writing the header.
    files.script->appendSizes.clear();
    writer.appendInterleavedFloat32(sineSamples(40'000, 2, 48'000));
    // With the default 16'384-frame capacity, 40'000 stereo frames go out as 16'384 + 16'384 +
    // 7'232 frames of 4 bytes each.
    EXPECT_EQ(files.script->appendSizes, (std::vector<std::size_t>{16'384 * 4, 16'384 * 4, 7'232 * 4}));
    EXPECT_EQ(writer.framesWritten(), 40'000);
    // 68-byte header plus 40'000 × 4 = 160'000 bytes of audio.
    EXPECT_EQ(readFile(url).size(), 68u + 160'000u);
}

// Splitting the interleaved samples by index mod 3 and appending per channel must give the same
// bytes and the same level summary as one interleaved append.
TEST_F(StreamingCAFWriterTest, PerChannelSamplesMatchInterleaved) {
    const auto interleaved = sineSamples(20'000, 3, 48'000);
    std::vector<std::vector<float>> channels(3);
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        channels[i % 3].push_back(interleaved[i]);
    }
    const std::array<std::span<const float>, 3> views = {channels[0], channels[1], channels[2]};
    StreamingCAFWriter a(folder / "a.caf", 48'000, 3);
    a.appendNonInterleavedFloat32(views);
    a.finalize();
    StreamingCAFWriter b(folder / "b.caf", 48'000, 3);
    b.appendInterleavedFloat32(interleaved);
    b.finalize();
    EXPECT_EQ(readFile(folder / "a.caf"), readFile(folder / "b.caf"));
    EXPECT_EQ(a.levelSummary(std::nullopt), b.levelSummary(std::nullopt));
}

TEST_F(StreamingCAFWriterTest, FinalizeDescribesTheFileAndEndsAppends) {
    StreamingCAFWriter writer(url, 48'000, 1);
    writer.appendInterleavedFloat32(std::vector<float>(500, 0.2f));
    const WAVAudioInfo expected{.sampleRate = 48'000, .channelCount = 1, .bitsPerSample = 16, .frameCount = 500,
                                .isTruncated = false, .droppedFrameCount = 0};
    EXPECT_EQ(writer.finalize(), expected);
    // A second finalize returns the same info instead of failing.
    EXPECT_EQ(writer.finalize(), expected);
    expectError([&] { writer.appendInterleavedFloat32(std::vector<float>(1)); }, AudioIOError::writerAlreadyFinalized());
    EXPECT_EQ(writer.levelSummary(std::nullopt).frameCount, 500);
}

TEST_F(StreamingCAFWriterTest, RefusesBadAppends) {
    StreamingCAFWriter writer(url, 48'000, 2);
    // 5 samples are not a whole number of 2-channel frames.
    expectError([&] { writer.appendInterleavedFloat32(std::vector<float>(5)); }, AudioIOError::invalidSampleCount(2, 5));
    const std::vector<float> three(3), two(2);
    const std::array<std::span<const float>, 2> uneven = {three, two};
    expectError([&] { writer.appendNonInterleavedFloat32(uneven); },
                AudioIOError::invalidFormat("Non-interleaved channels must have the same frame count."));
    const std::array<std::span<const float>, 1> tooFew = {three};
    expectError([&] { writer.appendNonInterleavedFloat32(tooFew); }, AudioIOError::invalidChannelCount(1));
    // Each refused append wrote nothing: no frames are counted and the file is still header only.
    EXPECT_EQ(writer.framesWritten(), 0);
    EXPECT_EQ(readFile(url).size(), 68u);
}

TEST_F(StreamingCAFWriterTest, InvalidArgumentsCreateNothing) {
    const struct {
        double rate;
        std::int64_t channels;
        std::int64_t bitDepth;
        std::uint32_t capacity;
        std::string description;
    } cases[] = {
        {0, 2, 16, 16'384, "Invalid sample rate: 0.0"},
        {std::numeric_limits<double>::infinity(), 2, 16, 16'384, "Invalid sample rate: inf"},
        {48'000, 0, 16, 16'384, "Invalid channel count: 0"},
        {48'000, 4'294'967'296, 16, 16'384, "Invalid channel count: 4294967296"},
        {48'000, 2, 0, 16'384, "Invalid audio format: CAF writer bit depth must be greater than zero."},
        {48'000, 2, 16, 0, "Invalid audio format: CAF writer buffer capacity must be greater than zero."},
        {48'000, 2, 24, 16'384, "Unsupported audio format: CAF writer stores only 16-bit samples."},
        {48'000, 3'000'000'000, 16, 16'384, "Invalid audio format: Could not create CAF writer processing format."},
        {48'000, 1'000'000'000, 16, 16'384, "Invalid audio format: Could not allocate CAF writer buffer."},
    };
    // The cases cover a zero and an infinite rate, zero and 2^32 channels, zero bit depth, zero
    // buffer capacity, an unsupported 24-bit depth, and channel counts too large for the
    // processing format or for the transfer buffer. Each must throw its listed description.
    for (const auto& c : cases) {
        try {
            StreamingCAFWriter(url, c.rate, c.channels, c.bitDepth, c.capacity);
            ADD_FAILURE() << c.description;
        } catch (const AudioIOError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
        // Arguments are checked before the parent folder is created, so a refusal leaves no
        // session folder.
        EXPECT_FALSE(std::filesystem::exists(url.parent_path())) << c.description;
    }
    // 7'999 Hz, which the factory test refuses for .m4a, is accepted here.
    StreamingCAFWriter accepted(url, 7'999, 1);
    EXPECT_EQ(readFile(url).size(), 68u);
}

TEST_F(StreamingCAFWriterTest, AFailedChunkKeepsEarlierChunksAndFailsTheWriter) {
    ScriptedFileManager files;
    StreamingCAFWriter writer(url, 48'000, 2, 16, 1'000, files);
    // As in the WAV tests, a failAppendNumber equal to the current append count fails the very
    // next append, so count + 1 fails the second chunk. 2'500 frames at capacity 1'000 go out as
    // 1'000 + 1'000 + 500, and only the first chunk lands.
    files.script->failAppendNumber = static_cast<int>(files.script->appendSizes.size()) + 1;
    EXPECT_THROW(writer.appendInterleavedFloat32(sineSamples(2'500, 2, 48'000)), host::FileSystemError);
    EXPECT_EQ(writer.framesWritten(), 1'000);
    EXPECT_EQ(writer.levelSummary(std::nullopt).frameCount, 1'000);
    EXPECT_EQ(readFile(url).size(), 68u + 4'000u);  // the torn chunk is cut off
    expectError([&] { writer.appendInterleavedFloat32(sineSamples(1, 2, 48'000)); }, AudioIOError::writerFailed());
    // Finalize still works after the failure and records 4 + 1'000 × 4 = 4'004 bytes as the data
    // chunk size.
    EXPECT_EQ(writer.finalize().frameCount, 1'000);
    EXPECT_EQ(bigEndian(readFile(url), 56, 8), 4u + 4'000u);
}

// failWriteAt makes the size write fail, and the error surfaces from finalize. The writer stays
// open, so a second finalize after clearing the flag writes 4 + 480 × 4 = 1'924.
TEST_F(StreamingCAFWriterTest, FinalizeReportsASizeThatCannotBeWritten) {
    ScriptedFileManager files;
    StreamingCAFWriter writer(url, 48'000, 2, 16, StreamingCAFWriter::defaultBufferFrameCapacity, files);
    writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000));
    files.script->failWriteAt = true;
    EXPECT_THROW(writer.finalize(), host::FileSystemError);
    files.script->failWriteAt = false;
    EXPECT_EQ(writer.finalize().frameCount, 480);
    EXPECT_EQ(bigEndian(readFile(url), 56, 8), 4u + 480u * 4u);
}

// After a failed close, finalize no longer reports a completed file and throws writerFailed
// instead.
TEST_F(StreamingCAFWriterTest, FinalizeReportsAFailedClose) {
    ScriptedFileManager files;
    StreamingCAFWriter writer(url, 48'000, 2, 16, StreamingCAFWriter::defaultBufferFrameCapacity, files);
    writer.appendInterleavedFloat32(sineSamples(480, 2, 48'000));
    files.script->failClose = true;
    EXPECT_THROW(writer.finalize(), host::FileSystemError);
    expectError([&] { writer.finalize(); }, AudioIOError::writerFailed());
}

// Unlike the WAV writer, this writer patches the data size on destruction without finalize, just
// as finalize would.
TEST_F(StreamingCAFWriterTest, ReleasedWithoutFinalizeCompletesTheFile) {
    {
        StreamingCAFWriter writer(url, 48'000, 2);
        writer.appendInterleavedFloat32(sineSamples(1'000, 2, 48'000));
    }
    const std::string file = readFile(url);
    EXPECT_EQ(file.size(), 68u + 4'000u);
    EXPECT_EQ(bigEndian(file, 56, 8), 4u + 4'000u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
