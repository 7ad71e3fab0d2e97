/*
 * Tests the float reader, which answers each query from its path: descriptor, whole reads, clamped
 * windows, duration prefixes, chunked passes, mono mixdown, RMS, peak levels and display bars.
 * Buffers carry the rate, the channel count and interleaved frames, and frameCount counts whole
 * frames only. Most fixtures are float32 WAVs written by writeFloatWAV, so samples compare
 * exactly. A reader built on a missing path is constructed without error, and each operation
 * reports the failure.
 */
#include "KestovyAudioIO/AudioFloatReader.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/WaveformDisplayBuckets.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioFloatBuffer;
using kestovy::AudioFloatDescriptor;
using kestovy::AudioFloatReader;
using kestovy::AudioIOError;
namespace files = kestovy::readertest;

// A float32 WAV file, so samples come back exactly as written.
std::filesystem::path writeFloatWAV(const kestovy::test::TempDirectory& folder, const char* name,
                                    std::uint16_t channels, std::uint32_t sampleRate,
                                    const std::vector<float>& samples) {
    const std::filesystem::path path = folder / name;
    files::writeBytes(
        path, files::wavFile({.formatTag = 3, .channels = channels, .sampleRate = sampleRate, .bitsPerSample = 32},
                             files::float32Bytes(samples)));
    return path;
}

// Stereo frames numbered so that every sample tells where it came from.
std::vector<float> numberedStereo(int frames) {
    // Frame i holds i on the left and -i on the right.
    std::vector<float> samples;
    for (int i = 0; i < frames; ++i) {
        samples.push_back(static_cast<float>(i));
        samples.push_back(-static_cast<float>(i));
    }
    return samples;
}

// Cuts whole stereo frames from interleaved samples, so it assumes two channels. Frames 997 to 999
// are samples 1994 to 1999.
std::vector<float> slice(const std::vector<float>& samples, std::size_t firstFrame, std::size_t frames) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(firstFrame * 2),
            samples.begin() + static_cast<std::ptrdiff_t>((firstFrame + frames) * 2)};
}

TEST(AudioFloatReader, WindowsAreClampedToTheFile) {
    const kestovy::test::TempDirectory folder;
    const std::vector<float> samples = numberedStereo(1000);
    const AudioFloatReader reader(writeFloatWAV(folder, "a.wav", 2, 8000, samples));
    // An empty result still carries the file's rate and channel count.
    const AudioFloatBuffer empty{8000, 2, {}};

    EXPECT_EQ(reader.readWindow(0, 0), empty);
    EXPECT_EQ(reader.readWindow(0, -5), empty);
    // Unlike the sample reader's windows, a negative start is clamped to frame 0 and the count is
    // kept, so frames 0 to 9 come back. A window from 997 is cut to the 3 frames left.
    EXPECT_EQ(reader.readWindow(-100, 10), (AudioFloatBuffer{8000, 2, slice(samples, 0, 10)}));
    EXPECT_EQ(reader.readWindow(997, 10), (AudioFloatBuffer{8000, 2, slice(samples, 997, 3)}));
    EXPECT_EQ(reader.readWindow(1000, 10), empty);
    EXPECT_EQ(reader.readWindow(400, 250).frames, slice(samples, 400, 250));
}

TEST(AudioFloatReader, PrefixIsTheDurationRoundedUpToWholeFrames) {
    const kestovy::test::TempDirectory folder;
    const AudioFloatReader reader(writeFloatWAV(folder, "a.wav", 1, 48000, std::vector<float>(30000, 0.25F)));
    // Zero, negative, NaN and infinite durations all give an empty prefix, while a huge finite
    // duration reads the whole file.
    for (const double nothing :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(reader.readPrefix(nothing), (AudioFloatBuffer{48000, 1, {}})) << nothing;
    }
    // Durations convert at the file rate and round up. 0.5 s at 48 kHz is 24000 frames, and
    // 0.00001 s is 0.48 frames, which becomes 1. 10 s is 480000 frames, clamped to the 30000
    // present.
    EXPECT_EQ(reader.readPrefix(0.5).frameCount(), 24000);
    EXPECT_EQ(reader.readPrefix(0.00001).frameCount(), 1);
    EXPECT_EQ(reader.readPrefix(10).frameCount(), 30000);
    EXPECT_EQ(reader.readPrefix(1e300).frameCount(), 30000);
}

TEST(AudioFloatReader, ReadsTheWholeFileAndHandsItOverInChunks) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path path = folder / "a.caf";
    const std::vector<float> signal = files::sine(40000, 2, 48000);
    files::writeCAF(path, 48000, 2, signal);
    const AudioFloatReader reader(path);

    const AudioFloatBuffer whole = reader.read();
    EXPECT_EQ(whole.sampleRate, 48000);
    EXPECT_EQ(whole.frameCount(), 40000);
    // Index 2 * 12345 + 1 is the right channel of frame 12345. The CAF stores int16, so the
    // comparison goes through the round trip.
    EXPECT_EQ(whole.frames[2 * 12345 + 1], files::int16RoundTrip(signal[2 * 12345 + 1]));

    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    std::vector<float> joined;
    reader.forEachChunk(16384, [&](const AudioFloatBuffer& chunk, std::int64_t startFrame) {
        EXPECT_EQ(chunk.sampleRate, 48000);
        EXPECT_EQ(chunk.channelCount, 2);
        chunks.emplace_back(startFrame, chunk.frameCount());
        joined.insert(joined.end(), chunk.frames.begin(), chunk.frames.end());
    });
    // 40000 frames in chunks of 16384 give two full chunks, then 40000 - 32768 = 7232 frames.
    EXPECT_EQ(chunks, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 16384}, {16384, 16384}, {32768, 7232}}));
    EXPECT_EQ(joined, whole.frames);

    int calls = 0;
    // A chunk size of 0 falls back to single frames, so three frames mean three calls.
    AudioFloatReader(writeFloatWAV(folder, "three.wav", 1, 8000, {0.1F, 0.2F, 0.3F}))
        .forEachChunk(0, [&](const AudioFloatBuffer& chunk, std::int64_t) {
            EXPECT_EQ(chunk.frameCount(), 1);
            ++calls;
        });
    EXPECT_EQ(calls, 3);
}

TEST(AudioFloatReader, DescribesCompressedFilesWithSixteenBits) {
    const kestovy::test::TempDirectory folder;
    files::writeM4A(folder / "a.m4a", 44100, 1, files::sine(4410, 1, 44100));
    // A compressed file reports 16 bits, and 4410 frames at 44100 Hz last 0.1 s.
    EXPECT_EQ(AudioFloatReader(folder / "a.m4a").descriptor(), (AudioFloatDescriptor{44100, 1, 4410, 16}));
    EXPECT_DOUBLE_EQ(AudioFloatReader(folder / "a.m4a").descriptor().durationSeconds(), 0.1);
}

TEST(AudioFloatReader, MonoMixdownIsTheMeanOfEachFrame) {
    // Frames {1, 3} and {2, 4} average to 2 and 3. A trailing sample that does not fill a frame is
    // dropped, and mono input passes through unchanged.
    EXPECT_EQ((AudioFloatBuffer{48000, 2, {1, 3, 2, 4}}.monoFrames()), (std::vector<float>{2, 3}));
    EXPECT_EQ((AudioFloatBuffer{48000, 2, {1, 3, 2, 4, 9}}.monoFrames()), (std::vector<float>{2, 3}));
    EXPECT_EQ((AudioFloatBuffer{48000, 1, {1, 3, 2}}.monoFrames()), (std::vector<float>{1, 3, 2}));

    // Zero channels or a zero rate give zero frames or zero duration rather than a division by
    // zero. 5 samples in stereo are 2 whole frames, which last 0.5 s at 4 Hz.
    const AudioFloatBuffer noChannels{48000, 0, {1, 2}};
    EXPECT_EQ(noChannels.frameCount(), 0);
    EXPECT_EQ(noChannels.durationSeconds(), 0);
    EXPECT_EQ((AudioFloatBuffer{0, 1, {1, 2}}.durationSeconds()), 0);
    EXPECT_EQ((AudioFloatBuffer{4, 2, {1, 2, 3, 4, 5}}.durationSeconds()), 0.5);
}

TEST(AudioFloatReader, MonoRMSOfAConstantIsThatConstant) {
    const kestovy::test::TempDirectory folder;
    const AudioFloatReader reader(writeFloatWAV(folder, "a.wav", 2, 16000, std::vector<float>(2 * 5000, 0.5F)));
    // Averaging two equal channels keeps 0.5, so the RMS over all 5000 frames is exactly 0.5.
    const kestovy::AudioFloatMonoRMS result = reader.readMonoRMS(7);
    EXPECT_EQ(result.rms, 0.5);
    EXPECT_EQ(result.sampleRate, 16000);
    EXPECT_EQ(result.framesRead, 5000);

    const kestovy::AudioFloatMonoRMS empty =
        AudioFloatReader(writeFloatWAV(folder, "e.wav", 1, 8000, {})).readMonoRMS();
    EXPECT_EQ(empty.rms, 0);
    EXPECT_EQ(empty.framesRead, 0);
}

TEST(AudioFloatReader, PeakAndDisplayBarsOfTheWholeFile) {
    const kestovy::test::TempDirectory folder;
    // Four seconds at 1000 Hz, one level per second; the second channel is silent, so
    // the mono mixdown halves each level.
    std::vector<float> samples;
    for (int second = 0; second < 4; ++second) {
        for (int i = 0; i < 1000; ++i) {
            samples.push_back((i % 2 == 0 ? 0.2F : -0.2F) * static_cast<float>(second + 1));
            samples.push_back(0);
        }
    }
    const AudioFloatReader reader(writeFloatWAV(folder, "a.wav", 2, 1000, samples));
    // Each one-second bucket peaks at 0.2 times its second's number, and the silent right channel
    // halves that in the mixdown.
    EXPECT_EQ(reader.readPeakBuckets(4), (std::vector<float>{0.1F, 0.2F, 0.3F, 0.4F}));

    // The loudest bucket maps to 1.0 and louder buckets never map lower, while the quietest still
    // stays above 0.045.
    const std::vector<float> bars = reader.readDisplayBuckets(4, kestovy::WaveformDisplayBucketProfile::standard);
    ASSERT_EQ(bars.size(), 4U);
    EXPECT_EQ(bars[3], 1.0F);
    EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end()));
    EXPECT_GT(bars[0], 0.045F);
}

TEST(AudioFloatReader, MissingFileFailsEveryOperationNamingIt) {
    const kestovy::test::TempDirectory folder;
    // Each operation below must throw the unreadable error for the reader's url. That includes
    // readWindow(0, 0), which the sample reader answers with an empty window.
    const AudioFloatReader reader(folder / "missing.wav");
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"descriptor", [&] { reader.descriptor(); }},
        {"read", [&] { reader.read(); }},
        {"readWindow", [&] { reader.readWindow(0, 0); }},
        {"readPrefix", [&] { reader.readPrefix(1); }},
        {"forEachChunk", [&] { reader.forEachChunk(10, [](const AudioFloatBuffer&, std::int64_t) {}); }},
        {"readMonoFrames", [&] { reader.readMonoFrames(); }},
        {"readMonoRMS", [&] { reader.readMonoRMS(); }},
        {"readPeakBuckets", [&] { reader.readPeakBuckets(10); }},
        {"readDisplayBuckets", [&] { reader.readDisplayBuckets(10, kestovy::WaveformDisplayBucketProfile::standard); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const AudioIOError& error) {
            EXPECT_EQ(error, AudioIOError::unreadable(reader.url()));
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
