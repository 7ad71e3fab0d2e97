/*
 * Checks that rebuilding a level summary from a finished recording gives the same summary a
 * streaming writer collected while writing it, for both CAF and WAV output. Each case pushes one
 * shared signal through a writer in 960-sample chunks and finalizes it. It then compares the
 * writer's levelSummary with makeSummary read back from disk. The other tests pin down that the
 * byte count is passed through untouched, that an empty file still reports its header format, and
 * that unreadable input throws AudioIOError.
 */
#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::RecordingAudioLevelSummary;
namespace builder = kestovy::RecordingAudioLevelSummaryBuilder;
namespace files = kestovy::readertest;

// Stereo audio whose samples a 16-bit file stores exactly (n / 32768 with |n| below
// 16384), so the file holds what the writer measured: loud speech-like bursts, a
// stretch below the activity floor, full silence, and a lone NaN and infinity that
// both sides count as silence.
std::vector<float> exactlyStorableSignal(double sampleRate) {
    // 2.6 s of frames, so 124800 at 48 kHz.
    const auto frames = static_cast<std::int64_t>(2.6 * sampleRate);
    std::vector<float> samples;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        // The first 1.2 s swing between 0.07 and 0.35 of full scale, and 0.35 × 32768 ≈ 11469
        // stays below 16384. The level is then 0.004 until 1.9 s, then exact zero.
        const double amplitude = t < 1.2 ? 0.35 * (0.6 + 0.4 * std::sin(7 * t)) : (t < 1.9 ? 0.004 : 0.0);
        for (int c = 0; c < 2; ++c) {
            // Channel 0 runs at 300 Hz and channel 1 at 470 Hz, so the two channels carry
            // different audio.
            const double value = amplitude * std::sin(2 * std::numbers::pi * (300.0 + 170.0 * c) * t);
            samples.push_back(static_cast<float>(std::round(value * 32768.0) / 32768.0));
        }
    }
    // Frame 105600 at 48 kHz, inside the all-zero tail; the index is doubled because the samples
    // are interleaved stereo.
    const auto silentFrame = static_cast<std::size_t>(2.2 * sampleRate);
    samples[silentFrame * 2] = std::numeric_limits<float>::quiet_NaN();
    samples[silentFrame * 2 + 1] = std::numeric_limits<float>::infinity();
    return samples;
}

TEST(RecordingAudioLevelSummaryBuilder, EqualsTheSummaryTheWriterMadeWhileWriting) {
    const kestovy::test::TempDirectory folder;
    const std::vector<float> signal = exactlyStorableSignal(48000);

    struct Case {
        const char* name;
        std::unique_ptr<kestovy::StreamingAudioWriting> writer;
    };
    Case cases[] = {
        {"track.caf", std::make_unique<kestovy::StreamingCAFWriter>(folder / "track.caf", 48000, 2)},
        {"track.wav", std::make_unique<kestovy::StreamingWAVWriter>(folder / "track.wav", 48000, 2)},
    };
    for (Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The capture's 10 ms buffers.
        for (std::size_t offset = 0; offset < signal.size(); offset += 960) {
            // At 48 kHz the 249600 samples split into exactly 260 chunks, so the min only shortens
            // a final chunk if the signal length changes.
            item.writer->appendInterleavedFloat32(
                std::span(signal).subspan(offset, std::min<std::size_t>(960, signal.size() - offset)));
        }
        item.writer->finalize();
        // Read after finalize so the size covers the completed file.
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(folder / item.name));
        const RecordingAudioLevelSummary streamed = item.writer->levelSummary(size);
        ASSERT_TRUE(streamed.levelProfile.has_value());
        ASSERT_EQ(streamed.levelProfile->buckets.size(), 3U);
        // The active time must land near the 1.2 s loud stretch, which shows that the 0.004
        // stretch and the silent tail are not counted.
        ASSERT_GT(streamed.activeDurationSeconds, 1.0);
        ASSERT_LT(streamed.activeDurationSeconds, 1.3);

        EXPECT_EQ(builder::makeSummary(folder / item.name, size), streamed);
        // The summary must not change with the extra argument.
        EXPECT_EQ(builder::makeSummary(folder / item.name, size, 1000), streamed);
    }
}

// An empty CAF still yields its header's rate and channel count, with no frames and no profile.
// The byte count is echoed as given rather than measured.
TEST(RecordingAudioLevelSummaryBuilder, KeepsTheByteCountAsGivenAndDescribesAnEmptyFile) {
    const kestovy::test::TempDirectory folder;
    files::writeCAF(folder / "empty.caf", 44100, 1, {});
    const RecordingAudioLevelSummary summary = builder::makeSummary(folder / "empty.caf", std::nullopt);
    EXPECT_EQ(summary.sampleRate, 44100);
    EXPECT_EQ(summary.channelCount, 1);
    EXPECT_EQ(summary.frameCount, 0);
    EXPECT_FALSE(summary.audioFileByteCount.has_value());
    EXPECT_FALSE(summary.levelProfile.has_value());

    EXPECT_EQ(builder::makeSummary(folder / "empty.caf", 12345).audioFileByteCount, 12345);
}

TEST(RecordingAudioLevelSummaryBuilder, FileThatCannotBeReadGivesNoSummary) {
    const kestovy::test::TempDirectory folder;
    EXPECT_THROW(builder::makeSummary(folder / "missing.caf", std::nullopt), AudioIOError);
    // A RIFF header naming WAVE with no chunk after it.
    files::writeBytes(folder / "broken.wav", "RIFF\x04\x00\x00\x00WAVE");
    try {
        builder::makeSummary(folder / "broken.wav", std::nullopt);
        ADD_FAILURE();
    } catch (const AudioIOError& error) {
        // The error must be the unreadable case naming this exact path.
        EXPECT_EQ(error, AudioIOError::unreadable(folder / "broken.wav"));
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
