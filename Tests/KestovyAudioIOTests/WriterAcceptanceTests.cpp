// The writers' files as other tools read them: ffprobe/ffmpeg, and WAV repair after a
// capture process is killed.

#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyAudioIO/WAVFileRepairer.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::StreamingAudioWriting;
using kestovy::StreamingCAFWriter;
using kestovy::StreamingWAVWriter;
using kestovy::test::ffmpegDecodeS16;
using kestovy::test::ffprobe;
using kestovy::test::readFile;
using kestovy::test::sineSamples;
using kestovy::test::TempDirectory;
namespace WAV = kestovy::WAVUtilities;

// The 16-bit values the written files must decode to, converted with the same pcm16Sample.
std::vector<std::int16_t> expectedPCM16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    for (const float sample : samples) {
        out.push_back(WAV::pcm16Sample(sample));
    }
    return out;
}

TEST(WriterAcceptanceTest, TenSecondsOfStereoSineReadBackByFFmpeg) {
    TempDirectory folder;
    const auto samples = sineSamples(480'000, 2, 48'000);
    const std::vector<std::int16_t> expected = expectedPCM16(samples);
    // Both formats are written and checked through the same StreamingAudioWriting interface.
    for (const std::string name : {"mic-clean.wav", "speaker.caf"}) {
        const auto url = folder / name;
        std::unique_ptr<StreamingAudioWriting> writer;
        if (url.extension() == ".wav") {
            writer = std::make_unique<StreamingWAVWriter>(url, 48'000, 2);
        } else {
            writer = std::make_unique<StreamingCAFWriter>(url, 48'000, 2);
        }
        // 960 interleaved samples, 480 stereo frames, per call; 960000 samples divide evenly, so
        // no chunk is short.
        for (std::size_t offset = 0; offset < samples.size(); offset += 960) {
            writer->appendInterleavedFloat32(std::span<const float>(samples).subspan(offset, 960));
        }
        EXPECT_EQ(writer->finalize().frameCount, 480'000);

        const auto stream = ffprobe(url);
        EXPECT_EQ(stream.codecName, "pcm_s16le") << name;
        EXPECT_EQ(stream.sampleRate, 48'000) << name;
        EXPECT_EQ(stream.channels, 2) << name;
        EXPECT_EQ(stream.durationTs, 480'000) << name;
        EXPECT_EQ(ffmpegDecodeS16(url), expected) << name;
    }
    // 480000 frames × 2 channels × 2 bytes = 1920000 data bytes, so the finalised WAV should begin
    // with exactly this header.
    const auto header = WAV::makePCM16WAVHeader(48'000, 2, 1'920'000);
    EXPECT_EQ(readFile(folder / "mic-clean.wav").substr(0, 44), std::string(header.begin(), header.end()));
    const std::vector<std::uint8_t> part = {
        'R', 'I', 'F', 'F', 0x24, 0x4C, 0x1D, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        0x10, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00,
        0x04, 0x00, 0x10, 0x00, 'd', 'a', 't', 'a', 0x00, 0x4C, 0x1D, 0x00,
    };
    EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), part);
}

TEST(WriterAcceptanceTest, FilesOfAKilledCaptureStayReadable) {
    TempDirectory folder;
    const auto files = kestovy::test::writeFilesInKilledChild(folder.path());

    const std::string wav = readFile(files.wav);
    // The killed WAV holds 1000003 data bytes, 3 past the last whole 4-byte frame, while its
    // header still records a data size of 0.
    ASSERT_EQ(wav.size(), 44u + 1'000'003u);
    EXPECT_EQ(WAV::uint32LE(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), 40), 0u);
    // Repair cuts the 3 trailing bytes and rewrites the sizes: 1000000 / 4 = 250000 frames and a
    // RIFF size of 1000000 + 36.
    const auto repaired = kestovy::WAVFileRepairer::repairIfNeeded(files.wav);
    EXPECT_TRUE(repaired.repaired);
    EXPECT_EQ(repaired.truncatedTrailingByteCount, 3);
    EXPECT_EQ(repaired.info.frameCount, 250'000);
    const std::string fixed = readFile(files.wav);
    EXPECT_EQ(fixed.size(), 1'000'044u);
    const std::vector<std::uint8_t> header(fixed.begin(), fixed.begin() + 44);
    EXPECT_EQ(WAV::uint32LE(header, 4), 1'000'036u);
    EXPECT_EQ(WAV::uint32LE(header, 40), 1'000'000u);
    EXPECT_EQ(ffmpegDecodeS16(files.wav), expectedPCM16(sineSamples(250'000, 2, 48'000)));

    // The CAF still says "data to the end of the file".
    EXPECT_EQ(readFile(files.caf).substr(56, 8), std::string(8, '\xFF'));
    const auto stream = ffprobe(files.caf);
    EXPECT_EQ(stream.codecName, "pcm_s16le");
    EXPECT_EQ(stream.sampleRate, 48'000);
    EXPECT_EQ(stream.channels, 2);
    // The CAF decodes to exactly the frames the child reported writing.
    EXPECT_EQ(ffmpegDecodeS16(files.caf), expectedPCM16(sineSamples(files.cafFrameCount, 2, 48'000)));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
