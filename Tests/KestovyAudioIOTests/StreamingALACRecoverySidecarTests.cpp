/*
 * Tests the recovery sidecar an ALAC writer can keep beside its track: fixed-length 16-bit WAV
 * segments in a hidden folder, so audio survives a recording that never finalizes. A full segment
 * gets its data size written into its header, while the open one keeps the header it was created
 * with. Finalize removes the whole folder. The helpers read a segment as a 44-byte header followed
 * by 16-bit samples, and they compute expected values with WAVUtilities::pcm16Sample.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"
#include "KestovyAudioIO/StreamingALACWriter.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include "M4ATestSupport.hpp"
#include "Support/TempDirectory.hpp"
#include "WriterTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::StreamingALACRecoverySidecar;
using kestovy::StreamingALACWriter;
using kestovy::test::readFile;
using kestovy::test::sineSamples;
using kestovy::test::TempDirectory;

// Bytes 40 to 43 of a 44-byte WAV header hold the data chunk's size.
std::uint32_t dataSizeField(const std::string& wav) {
    std::uint32_t value = 0;
    std::memcpy(&value, wav.data() + 40, 4);
    return value;
}

std::vector<std::int16_t> samplesOf(const std::string& wav) {
    // Everything after the 44-byte header, at two bytes per sample; an odd trailing byte is
    // dropped.
    std::vector<std::int16_t> samples((wav.size() - 44) / 2);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    return samples;
}

std::vector<std::int16_t> wavStored(std::span<const float> samples) {
    std::vector<std::int16_t> out;
    for (float x : samples) out.push_back(kestovy::WAVUtilities::pcm16Sample(x));
    return out;
}

std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> result;
    for (const auto& p : paths) result.push_back(p.filename().string());
    return result;
}

TEST(StreamingALACRecoverySidecarTest, TheFolderSitsHiddenBesideTheTrack) {
    // The folder name is a dot, the track's file name and .recovery, in the track's own folder.
    EXPECT_EQ(StreamingALACRecoverySidecar::recoveryDirectory("/s/20260101-101010-ABCDEF12/mic.m4a"),
              std::filesystem::path("/s/20260101-101010-ABCDEF12/.mic.m4a.recovery"));
}

TEST(StreamingALACRecoverySidecarTest, SegmentsFillInOrderAndGoAwayAtFinalize) {
    TempDirectory folder;
    const auto url = folder / "mic.m4a";
    const auto samples = sineSamples(20'000, 1, 8'000);
    const auto directory = StreamingALACRecoverySidecar::recoveryDirectory(url);
    // With the last two arguments the writer keeps one-second segments: at 8000 Hz mono, that is
    // 8000 frames or 16000 bytes of 16-bit data.
    StreamingALACWriter writer(url, 8'000, 1, 16, 16'384, true, 1.0);
    // The appends carry 7000 and then 13000 frames. Segments split at frames 8000 and 16000
    // wherever the appends end, giving 8000, 8000 and 4000 frames.
    writer.appendInterleavedFloat32(std::span<const float>(samples).first(7'000));
    writer.appendInterleavedFloat32(std::span<const float>(samples).subspan(7'000));

    EXPECT_EQ(names(StreamingALACRecoverySidecar::segmentURLs(url)),
              (std::vector<std::string>{"segment-000001.wav", "segment-000002.wav", "segment-000003.wav"}));
    const std::string first = readFile(directory / "segment-000001.wav");
    const std::string second = readFile(directory / "segment-000002.wav");
    const std::string open = readFile(directory / "segment-000003.wav");
    EXPECT_EQ(dataSizeField(first), 16'000u);
    EXPECT_EQ(dataSizeField(second), 16'000u);
    EXPECT_EQ(dataSizeField(open), 0u);  // still the header of its creation
    // The open segment holds its 4000 frames, 44 + 4000 × 2 bytes, despite its zero size field.
    EXPECT_EQ(open.size(), 44u + 8'000u);
    EXPECT_EQ(samplesOf(first), wavStored(std::span<const float>(samples).first(8'000)));
    EXPECT_EQ(samplesOf(open), wavStored(std::span<const float>(samples).subspan(16'000)));
    // Private like every file of a session.
    EXPECT_EQ(host::fileStatusNoFollow(directory)->permissions, 0700u);
    EXPECT_EQ(host::fileStatusNoFollow(directory / "segment-000001.wav")->permissions, 0600u);
    EXPECT_EQ(host::fileStatusNoFollow(url)->permissions, 0600u);

    writer.finalize();
    // Finalize deletes the folder, and the ALAC file holds all 20000 frames.
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_EQ(kestovy::test::decodeAll(url)[0].size(), 20'000u);
}

TEST(StreamingALACRecoverySidecarTest, AFullSegmentIsClosedAndTheNextOpensOnlyWithMoreAudio) {
    TempDirectory folder;
    const auto url = folder / "speaker.m4a";
    StreamingALACRecoverySidecar sidecar(url, 8'000, 2, 0.5);
    // 0.5 s at 8000 Hz is 4000 frames.
    EXPECT_EQ(sidecar.maxSegmentFrameCount(), 4'000);
    // Exactly one segment's worth, 4000 frames × 2 channels × 2 bytes = 16000 bytes, is closed at
    // once.
    sidecar.appendInterleavedFloat32(sineSamples(4'000, 2, 8'000));
    EXPECT_EQ(names(StreamingALACRecoverySidecar::segmentURLs(url)), (std::vector<std::string>{"segment-000001.wav"}));
    EXPECT_EQ(dataSizeField(readFile(sidecar.directoryURL() / "segment-000001.wav")), 16'000u);
    // The second segment is created only once a further frame arrives.
    sidecar.appendInterleavedFloat32(sineSamples(1, 2, 8'000));
    EXPECT_EQ(StreamingALACRecoverySidecar::segmentURLs(url).size(), 2u);
    sidecar.finalizeAndRemove();
    EXPECT_FALSE(std::filesystem::exists(sidecar.directoryURL()));
    // After finalizeAndRemove the sidecar refuses more audio.
    EXPECT_THROW(sidecar.appendInterleavedFloat32(sineSamples(1, 2, 8'000)), kestovy::AudioIOError);
}

TEST(StreamingALACRecoverySidecarTest, StartsFromAnEmptyFolderAndListsOnlySegments) {
    TempDirectory folder;
    const auto url = folder / "mic.m4a";
    const auto directory = StreamingALACRecoverySidecar::recoveryDirectory(url);
    // A folder that does not exist yet lists no segments.
    EXPECT_TRUE(StreamingALACRecoverySidecar::segmentURLs(url).empty());

    std::filesystem::create_directories(directory);
    for (const char* name : {"segment-000002.wav", "segment-000001.WAV", "segment-000003.caf", "other.wav", "segment-x.wav"}) {
        kestovy::test::writeFile(directory / name, "old");
    }
    // Only names starting with segment- and ending in .wav, in any letter case, are listed, sorted
    // by name. The .caf file and other.wav are left out, but segment-x.wav is kept.
    EXPECT_EQ(names(StreamingALACRecoverySidecar::segmentURLs(url)),
              (std::vector<std::string>{"segment-000001.WAV", "segment-000002.wav", "segment-x.wav"}));

    StreamingALACRecoverySidecar sidecar(url, 48'000, 1, 300);
    // 300 s × 48000 Hz = 14400000 frames, and constructing the sidecar clears the old files from
    // the folder.
    EXPECT_EQ(sidecar.maxSegmentFrameCount(), 14'400'000);
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST(StreamingALACRecoverySidecarTest, ARecordingCutShortLeavesItsSegments) {
    TempDirectory folder;
    const auto url = folder / "mic.m4a";
    {
        // The writer is destroyed without finalize.
        StreamingALACWriter writer(url, 8'000, 1, 16, 16'384, true, 1.0);
        writer.appendInterleavedFloat32(sineSamples(12'000, 1, 8'000));
    }
    const auto segments = StreamingALACRecoverySidecar::segmentURLs(url);
    // 12000 frames give one full 8000-frame segment and an open one of 4000 frames, which is 44 +
    // 8000 bytes.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(readFile(segments[1]).size(), 44u + 8'000u);
}

TEST(StreamingALACRecoverySidecarTest, ASegmentWriteFailureFailsTheWriter) {
    TempDirectory folder;
    kestovy::test::ScriptedFileManager files;
    files.script->failAppendNumber = 1;  // the first sample append after the segment's header
    StreamingALACWriter writer(folder / "mic.m4a", 8'000, 1, 16, 16'384, true, 1.0, files);
    // The failure surfaces as the file manager's FileSystemError, and none of the 100 frames are
    // counted.
    EXPECT_THROW(writer.appendInterleavedFloat32(sineSamples(100, 1, 8'000)), host::FileSystemError);
    EXPECT_EQ(writer.framesWritten(), 0);
    try {
        // After the failure the writer refuses more audio with writerFailed.
        writer.appendInterleavedFloat32(sineSamples(100, 1, 8'000));
        ADD_FAILURE() << "a failed writer took more audio";
    } catch (const kestovy::AudioIOError& error) {
        EXPECT_EQ(error.errorCase(), kestovy::AudioIOError::Case::writerFailed);
    }
    writer.finalize();  // the ALAC file is still completed
    // The ALAC track still decodes to the 100 frames of the first append.
    EXPECT_EQ(kestovy::test::decodeAll(folder / "mic.m4a")[0].size(), 100u);
}

TEST(StreamingALACRecoverySidecarTest, RefusesNonsenseDurations) {
    TempDirectory folder;
    // Zero, negative and NaN durations all give the same message.
    for (double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        try {
            StreamingALACRecoverySidecar sidecar(folder / "mic.m4a", 48'000, 1, seconds);
            ADD_FAILURE() << seconds;
        } catch (const kestovy::AudioIOError& error) {
            EXPECT_STREQ(error.what(), "Invalid audio format: ALAC recovery segment duration must be greater than zero.");
        }
    }
}

TEST(StreamingALACRecoverySidecarTest, ADurationBeyondAnyFrameCountKeepsOneSegment) {
    TempDirectory folder;
    // 1e19 alone exceeds the largest int64, about 9.22e18. Both durations therefore saturate the
    // frame count instead of overflowing, and the 10 frames stay in one segment.
    for (double seconds : {1e300, 1e19}) {
        StreamingALACRecoverySidecar sidecar(folder / "mic.m4a", 48'000, 1, seconds);
        EXPECT_EQ(sidecar.maxSegmentFrameCount(), std::numeric_limits<std::int64_t>::max()) << seconds;
        sidecar.appendInterleavedFloat32(sineSamples(10, 1, 48'000));
        EXPECT_EQ(StreamingALACRecoverySidecar::segmentURLs(folder / "mic.m4a").size(), 1u) << seconds;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
