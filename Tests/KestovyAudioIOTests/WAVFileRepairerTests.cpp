/*
 * Tests the WAV repairer. It walks a file's chunks to find its fmt and data chunks, then rewrites
 * the RIFF and data sizes to match the bytes actually present, cutting off any partial frame at
 * the end. Files whose declared sizes already hold are left byte for byte as they were and
 * reported as not repaired. Files it cannot read as PCM16 WAV raise an AudioIOError and are not
 * changed. The helpers assemble files by hand, so sizes, padding and chunk order can take any
 * value.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/WAVFileRepairer.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::WAVAudioInfo;
using kestovy::WAVRepairResult;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;
namespace WAV = kestovy::WAVUtilities;
namespace WAVFileRepairer = kestovy::WAVFileRepairer;

// Little-endian: the low byte comes first, and each cast to char keeps only the low 8 bits.
std::string le32(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}
std::string le16(std::uint16_t value) { return {static_cast<char>(value), static_cast<char>(value >> 8)}; }

// The declared size can differ from the body's real length. A pad byte follows an odd-sized body
// and is not counted in the declared size, as RIFF requires.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t declaredSize) {
    return id + le32(declaredSize) + body + (body.size() % 2 == 1 ? std::string(1, '\0') : "");
}
std::string chunk(const std::string& id, const std::string& body) {
    return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

// Fields in fmt order: format, channels, rate, byte rate (rate × blockAlign), block align and
// bits, 16 bytes in all.
std::string fmtBody(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t blockAlign,
                    std::uint16_t bits) {
    return le16(format) + le16(channels) + le32(rate) + le32(rate * blockAlign) + le16(blockAlign) + le16(bits);
}

std::string riff(const std::string& chunks, std::uint32_t riffSize) { return "RIFF" + le32(riffSize) + "WAVE" + chunks; }
// The correct RIFF size: 4 bytes of "WAVE" plus the chunks.
std::string riff(const std::string& chunks) { return riff(chunks, static_cast<std::uint32_t>(4 + chunks.size())); }

std::string canonicalHeader(std::int64_t rate, std::int64_t channels, std::int64_t dataBytes) {
    const auto header = WAV::makePCM16WAVHeader(rate, channels, dataBytes);
    return std::string(header.begin(), header.end());
}

// Expected info for a PCM16 file with no truncation and no dropped frames.
WAVAudioInfo pcm16Info(double rate, std::int64_t channels, std::int64_t frames) {
    return WAVAudioInfo{.sampleRate = rate, .channelCount = channels, .bitsPerSample = 16, .frameCount = frames,
                        .isTruncated = false, .droppedFrameCount = 0};
}

class WAVFileRepairerTest : public ::testing::Test {
protected:
    TempDirectory folder;
    std::filesystem::path url = folder / "mic.wav";
};

// 1'000'003 data bytes hold 250'000 whole 4-byte stereo frames. The 3 bytes left over are cut,
// leaving 44 + 1'000'000 bytes and a header that declares 1'000'000.
TEST_F(WAVFileRepairerTest, InterruptedWriterWithATornFrame) {
    writeFile(url, canonicalHeader(48'000, 2, 0) + std::string(1'000'003, '\x11'));
    const WAVRepairResult result = WAVFileRepairer::repairIfNeeded(url);
    EXPECT_EQ(result, (WAVRepairResult{url, pcm16Info(48'000, 2, 250'000), true, 3}));
    const std::string file = readFile(url);
    EXPECT_EQ(file.size(), 1'000'044u);
    EXPECT_EQ(file.substr(0, 44), canonicalHeader(48'000, 2, 1'000'000));
}

TEST_F(WAVFileRepairerTest, InterruptedWriterWithWholeFrames) {
    // Mono PCM16 frames are 2 bytes, so 1'000 bytes are 500 whole frames and nothing is cut; only
    // the header's sizes change.
    writeFile(url, canonicalHeader(16'000, 1, 0) + std::string(1'000, '\x22'));
    const WAVRepairResult result = WAVFileRepairer::repairIfNeeded(url);
    EXPECT_TRUE(result.repaired);
    EXPECT_EQ(result.truncatedTrailingByteCount, 0);
    EXPECT_EQ(result.info, pcm16Info(16'000, 1, 500));
    EXPECT_EQ(readFile(url), canonicalHeader(16'000, 1, 1'000) + std::string(1'000, '\x22'));
}

TEST_F(WAVFileRepairerTest, FilesThatNeedNothing) {
    const std::string fmt = chunk("fmt ", fmtBody(1, 2, 44'100, 4, 16));
    const std::string cases[] = {
        canonicalHeader(48'000, 2, 0),                                      // header only
        canonicalHeader(48'000, 2, 8) + std::string(8, '\x01'),             // consistent
        // A LIST chunk after the data: the RIFF size covers it and nothing is rewritten.
        riff(fmt + chunk("data", std::string(8, '\x01')) + chunk("LIST", "INFOabc")),
        // Declared sizes stand even with a RIFF size that is wrong, when chunks follow the data.
        riff(fmt + chunk("data", std::string(8, '\x01')) + chunk("LIST", "INFO"), 999),
    };
    for (const std::string& contents : cases) {
        writeFile(url, contents);
        const WAVRepairResult result = WAVFileRepairer::repairIfNeeded(url);
        EXPECT_FALSE(result.repaired);
        EXPECT_EQ(result.truncatedTrailingByteCount, 0);
        EXPECT_EQ(readFile(url), contents);
    }
    writeFile(url, cases[2]);
    // The info comes from the fmt chunk: 8 data bytes / 4 = 2 frames.
    EXPECT_EQ(WAVFileRepairer::repairIfNeeded(url).info, pcm16Info(44'100, 2, 2));
}

TEST_F(WAVFileRepairerTest, WrongRIFFSizeOnALastDataChunkIsRewritten) {
    // 24-byte fmt chunk + 14-byte data chunk = 38 bytes, so the correct RIFF size is 42 rather
    // than 12'345. The 6 mono bytes are 3 frames.
    const std::string body = chunk("fmt ", fmtBody(1, 1, 8'000, 2, 16)) + chunk("data", std::string(6, '\x03'));
    writeFile(url, riff(body, 12'345));
    const WAVRepairResult result = WAVFileRepairer::repairIfNeeded(url);
    EXPECT_TRUE(result.repaired);
    EXPECT_EQ(result.info.frameCount, 3);
    EXPECT_EQ(readFile(url), riff(body));
}

TEST_F(WAVFileRepairerTest, DataSizeBeyondTheFileTakesTheWholeFramesPresent) {
    const std::string fmt = chunk("fmt ", fmtBody(1, 2, 48'000, 4, 16));
    // The data chunk declares 4'000 bytes but only 10 follow.
    writeFile(url, riff(fmt + "data" + le32(4'000) + std::string(10, '\x05'), 4'000));
    const WAVRepairResult result = WAVFileRepairer::repairIfNeeded(url);
    EXPECT_TRUE(result.repaired);
    // 10 bytes hold 2 whole 4-byte frames; the 2 bytes left over are cut and both sizes rewritten.
    EXPECT_EQ(result.truncatedTrailingByteCount, 2);
    EXPECT_EQ(result.info.frameCount, 2);
    EXPECT_EQ(readFile(url), riff(fmt + chunk("data", std::string(8, '\x05'))));
}

TEST_F(WAVFileRepairerTest, ChunksBeforeTheDataAreWalked) {
    // An odd-sized chunk with its pad byte, an oversized fmt chunk and a later fmt that wins.
    const std::string body = chunk("junk", "abc") + chunk("fmt ", fmtBody(1, 1, 8'000, 2, 16) + "xx") +
                             chunk("fmt ", fmtBody(1, 2, 22'050, 4, 16)) + "data" + le32(0) + std::string(9, '\x07');
    // The second fmt chunk gives 22'050 Hz stereo. Its 9 data bytes make 2 frames with 1 byte cut,
    // so the file becomes the body plus the 12-byte RIFF header, less that byte.
    writeFile(url, riff(body, 4));
    const WAVRepairResult result = WAVFileRepairer::repairIfNeeded(url);
    EXPECT_EQ(result.info, pcm16Info(22'050, 2, 2));
    EXPECT_EQ(result.truncatedTrailingByteCount, 1);
    EXPECT_EQ(readFile(url).size(), body.size() + 12 - 1);
}

TEST_F(WAVFileRepairerTest, RejectsFilesItCannotRepair) {
    const std::string fmt = chunk("fmt ", fmtBody(1, 2, 48'000, 4, 16));
    const struct {
        std::string contents;
        std::string description;
    } cases[] = {
        {std::string(43, 'x'), "Invalid audio format: File is shorter than a WAV header."},
        {"RIFX" + canonicalHeader(48'000, 2, 0).substr(4), "Invalid audio format: Missing RIFF/WAVE signature."},
        {riff(chunk("fmt ", fmtBody(3, 2, 48'000, 8, 32)) + chunk("data", std::string(16, '\0'))),
         "Unsupported audio format: Only PCM16 WAV is supported."},
        {riff(chunk("fmt ", fmtBody(1, 2, 48'000, 4, 24)) + chunk("data", std::string(16, '\0'))),
         "Unsupported audio format: Only PCM16 WAV is supported."},
        {riff(chunk("fmt ", fmtBody(1, 2, 48'000, 4, 16).substr(0, 14)) + chunk("data", std::string(16, '\0'))),
         "Invalid audio format: fmt chunk is too short."},
        {riff(fmt + chunk("LIST", std::string(20, 'i'))), "WAV file is missing data chunk."},
        {riff(chunk("LIST", std::string(20, 'i')) + chunk("data", std::string(16, '\0'))),
         "WAV file is missing fmt chunk."},
        {riff(fmt + chunk("LIST", "abcd", 1'000) + chunk("data", std::string(16, '\0'))),
         "Invalid audio format: Chunk LIST exceeds file length."},
        {riff(chunk("fmt ", fmtBody(1, 0, 48'000, 0, 16)) + chunk("data", std::string(16, '\0'))),
         "Invalid channel count: 0"},
        {riff(chunk("fmt ", fmtBody(1, 2, 0, 4, 16)) + chunk("data", std::string(16, '\0'))),
         "Invalid sample rate: 0.0"},
        {riff(chunk("fmt ", fmtBody(1, 2, 48'000, 2, 16)) + chunk("data", std::string(16, '\0'))),
         "Invalid audio format: Unexpected block alignment."},
        // Zeros after the header read as endless empty chunks: the walk stops at the
        // readers' chunk limit instead of crossing the whole file.
        {riff(fmt + std::string(8 * 5000, '\0')), "Invalid audio format: Too many chunks before the data chunk."},
    };
    // Case by case: 43 bytes is one short of a header; a RIFX signature; float format 3; 24-bit
    // PCM; a 14-byte fmt body; no data chunk; no fmt chunk; a LIST chunk declaring 1'000 bytes;
    // zero channels; a zero rate; and a block align of 2 where 2 channels of 16 bits need 4.
    for (const auto& c : cases) {
        writeFile(url, c.contents);
        try {
            WAVFileRepairer::repairIfNeeded(url);
            ADD_FAILURE() << c.description;
        } catch (const AudioIOError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
        // A refused file is left exactly as written.
        EXPECT_EQ(readFile(url), c.contents) << c.description;
    }
}

TEST_F(WAVFileRepairerTest, NeverRepairsThroughASymlink) {
    const std::filesystem::path outside = folder / "outside.wav";
    const std::string torn = canonicalHeader(48'000, 2, 0) + std::string(11, '\x01');
    writeFile(outside, torn);
    std::filesystem::create_symlink(outside, url);
    // A symlink at the path is refused as unreadable, and its target keeps the torn contents.
    try {
        WAVFileRepairer::repairIfNeeded(url);
        ADD_FAILURE() << "a repair went through a symlink";
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, AudioIOError::unreadable(url));
    }
    EXPECT_EQ(readFile(outside), torn);
}

TEST_F(WAVFileRepairerTest, MissingFileAndFolderAreReported) {
    // A missing file raises the file system's own error rather than an AudioIOError.
    EXPECT_THROW(WAVFileRepairer::repairIfNeeded(folder / "missing.wav"), host::FileSystemError);
    try {
        // A directory is refused as unreadable.
        WAVFileRepairer::repairIfNeeded(folder.path());
        ADD_FAILURE();
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error, AudioIOError::unreadable(folder.path()));
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
