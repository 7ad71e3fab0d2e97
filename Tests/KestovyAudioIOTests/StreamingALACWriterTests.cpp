/*
 * Tests StreamingALACWriter, which takes float samples, interleaved or per channel, stores them as
 * 16-bit ALAC in an M4A file and tracks levels while writing. Results are checked with ffprobe,
 * with ffmpeg 16-bit decodes compared against alacStoredSample, and with the level accumulator.
 * The tests cover format checks made before any folder is created, refused appends and repeated
 * finalize. They also cover a write failure that leaves the writer failed, and a writer released
 * without finalize.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"
#include "KestovyAudioIO/StreamingALACWriter.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"

#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/MediaError.hpp"

#include "M4ATestSupport.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::StreamingALACWriter;
using kestovy::WAVAudioInfo;
using kestovy::test::sineSamples;
using kestovy::test::TempDirectory;

// Expected 16-bit values as the writer stores them, one per sample.
std::vector<std::int16_t> alacStored(const std::vector<float>& samples) {
    std::vector<std::int16_t> out;
    for (float x : samples) out.push_back(kestovy::test::alacStoredSample(x));
    return out;
}

TEST(StreamingALACWriterTest, TenSecondsOfStereoSineThroughTheFactory) {
    TempDirectory folder;
    const auto url = folder / "mic.m4a";
    // 10 s of stereo at 48 kHz. Three samples are replaced by a NaN, a value above full scale and
    // exactly -1.0, so the comparison also covers how those are stored.
    auto samples = sineSamples(480'000, 2, 48'000);
    samples[7] = std::numeric_limits<float>::quiet_NaN();
    samples[8] = 1.5f;
    samples[9] = -1.0f;
    // The factory picks the ALAC writer from the .m4a extension.
    auto writer = kestovy::StreamingAudioFileWriter::make(url, 48'000, 2);
    for (std::size_t offset = 0; offset < samples.size(); offset += 960) {  // 480-frame buffers
        writer->appendInterleavedFloat32(std::span<const float>(samples).subspan(offset, 960));
    }
    const WAVAudioInfo info = writer->finalize();
    // A second finalize returns the same info instead of failing.
    EXPECT_EQ(info, (WAVAudioInfo{48'000, 2, 16, 480'000, false, 0}));
    EXPECT_EQ(writer->finalize(), info);

    const auto stream = kestovy::test::ffprobe(url);
    EXPECT_EQ(stream.codecName, "alac");
    EXPECT_EQ(stream.sampleRate, 48'000);
    EXPECT_EQ(stream.channels, 2);
    // The stream's duration equals the 480000 frames written.
    EXPECT_EQ(stream.durationTs, 480'000);
    EXPECT_EQ(kestovy::test::ffmpegDecodeS16(url), alacStored(samples));
    EXPECT_FALSE(std::filesystem::exists(kestovy::StreamingALACRecoverySidecar::recoveryDirectory(url)));
}

TEST(StreamingALACWriterTest, PerChannelAppendsInSmallChunksStoreTheSameAudio) {
    TempDirectory folder;
    const auto samples = sineSamples(2'500, 2, 8'000);
    std::vector<float> left, right;
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        left.push_back(samples[i]);
        right.push_back(samples[i + 1]);
    }
    // A buffer capacity of 1000, smaller than the 2500 frames appended at once.
    StreamingALACWriter writer(folder / "a.m4a", 8'000, 2, 16, 1'000);
    const std::vector<std::span<const float>> channels{left, right};
    writer.appendNonInterleavedFloat32(channels);
    // Empty channel spans are accepted and add no frames.
    writer.appendNonInterleavedFloat32(std::vector<std::span<const float>>{{}, {}});
    EXPECT_EQ(writer.framesWritten(), 2'500);
    writer.finalize();
    EXPECT_EQ(kestovy::test::ffmpegDecodeS16(folder / "a.m4a"), alacStored(samples));

    kestovy::RecordingAudioLevelAccumulator accumulator(8'000, 2);
    accumulator.appendInterleavedFloat32(samples);
    // The writer's level summary must equal an accumulator fed the same samples interleaved.
    EXPECT_EQ(writer.levelSummary(1234), accumulator.makeSummary(1234));
}

TEST(StreamingALACWriterTest, RefusesInvalidSettingsBeforeTouchingTheDisk) {
    TempDirectory folder;
    struct Case {
        double rate;
        std::int64_t channels;
        std::uint32_t capacity;
        const char* description;
    };
    // 7999 Hz and an infinite rate fail the rate check, zero channels the channel check and a zero
    // capacity its own check. Nine channels fail only when the processing format is built.
    const std::vector<Case> cases{
        {7'999, 2, 16'384, "Invalid sample rate: 7999.0"},
        {std::numeric_limits<double>::infinity(), 2, 16'384, "Invalid sample rate: inf"},
        {48'000, 0, 16'384, "Invalid channel count: 0"},
        {48'000, 2, 0, "Invalid audio format: ALAC writer buffer capacity must be greater than zero."},
        {48'000, 9, 16'384, "Invalid audio format: Could not create ALAC writer processing format."},
    };
    const auto url = folder / "new" / "x.m4a";
    for (const Case& c : cases) {
        try {
            StreamingALACWriter writer(url, c.rate, c.channels, 16, c.capacity);
            ADD_FAILURE() << c.description;
        } catch (const AudioIOError& error) {
            EXPECT_STREQ(error.what(), c.description);
        }
        // Every refusal happens before the missing parent folder is created.
        EXPECT_FALSE(std::filesystem::exists(url.parent_path()));
    }
    // The other writers accept a rate the ALAC writer refuses.
    EXPECT_NO_THROW(kestovy::StreamingAudioFileWriter::make(folder / "low.caf", 7'999, 1));
}

TEST(StreamingALACWriterTest, RefusesBadAppendsAndAppendsAfterFinalize) {
    TempDirectory folder;
    StreamingALACWriter writer(folder / "x.m4a", 48'000, 2);
    const std::vector<float> five(5, 0.1f), three(3), two(2);
    // Runs body and requires an AudioIOError with exactly this message.
    auto expectDescription = [](const char* description, auto&& body) {
        try {
            body();
            ADD_FAILURE() << description;
        } catch (const AudioIOError& error) {
            EXPECT_STREQ(error.what(), description);
        }
    };
    // 5 samples cannot split evenly over 2 channels.
    expectDescription("Sample count 5 is not divisible by channel count 2.", [&] { writer.appendInterleavedFloat32(five); });
    expectDescription("Invalid audio format: Non-interleaved channels must have the same frame count.", [&] {
        writer.appendNonInterleavedFloat32(std::vector<std::span<const float>>{three, two});
    });
    expectDescription("Invalid channel count: 3", [&] {
        writer.appendNonInterleavedFloat32(std::vector<std::span<const float>>{two, two, two});
    });
    // None of the refused appends added frames.
    EXPECT_EQ(writer.framesWritten(), 0);
    writer.finalize();
    // After finalize, both append forms give the same finalized message.
    expectDescription("WAV writer is already finalized.", [&] { writer.appendInterleavedFloat32(two); });
    expectDescription("WAV writer is already finalized.", [&] {
        writer.appendNonInterleavedFloat32(std::vector<std::span<const float>>{two, two});
    });
}

TEST(StreamingALACWriterTest, AFullDiskFailsTheWriterAndItsFinalize) {
    TempDirectory folder;
    const auto url = folder / "full.m4a";
    StreamingALACWriter writer(url, 48'000, 2);
    const auto noise = sineSamples(48'000, 2, 48'000);
    // With SIGXFSZ ignored, a write past the file-size limit fails with an error instead of ending
    // the process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // A 50000-byte cap that the ten one-second appends are expected to exceed.
    limited.rlim_cur = 50'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool appendFailed = false;
    try {
        for (int second = 0; second < 10; ++second) writer.appendInterleavedFloat32(noise);
    } catch (const host::MediaError&) {
        appendFailed = true;
    }
    bool finalizeFailed = false;
    try {
        writer.finalize();
    } catch (const std::exception&) {
        finalizeFailed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(appendFailed);
    EXPECT_TRUE(finalizeFailed);
    // Once failed, the writer refuses appends, and a second finalize reports writerFailed instead
    // of success.
    EXPECT_THROW(writer.appendInterleavedFloat32(noise), AudioIOError);
    try {
        writer.finalize();
        ADD_FAILURE() << "a file that could not be completed was reported complete";
    } catch (const AudioIOError& error) {
        EXPECT_EQ(error.errorCase(), AudioIOError::Case::writerFailed);
    }
}

TEST(StreamingALACWriterTest, AWriterReleasedWithoutFinalizeLeavesACompleteFile) {
    TempDirectory folder;
    const auto url = folder / "released.m4a";
    {
        StreamingALACWriter writer(url, 16'000, 1);
        writer.appendInterleavedFloat32(sineSamples(10'000, 1, 16'000));
    }
    // Releasing the writer still completes a decodable file with all 10000 frames.
    EXPECT_EQ(host::AudioDecoder(url).info().frameCount, 10'000);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
