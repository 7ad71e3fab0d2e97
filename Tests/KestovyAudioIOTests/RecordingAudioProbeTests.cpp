/*
 * Exercises the probe calls that report the duration, format and level metrics of a recording,
 * using files built by the reader test helpers. writeFloatWAV wraps samples in a 32-bit float WAV,
 * so every sample reaches the probe without quantization. The tests fix the metric arithmetic and
 * the handling of non-finite samples and empty files. They also cover the conversion from a level
 * summary and the JSON field set. Finally, every probe call must turn a file it cannot open into
 * AudioIOError::unreadable with that file's path.
 */
#include "KestovyAudioIO/RecordingAudioProbe.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyCore/JSONError.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "ReaderTestFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::AudioIOError;
using kestovy::KestovyJSON;
using kestovy::RecordingAudioProbeDescriptor;
using kestovy::RecordingAudioProbeMetrics;
using kestovy::RecordingAudioProbeResult;
namespace probe = kestovy::RecordingAudioProbe;
namespace files = kestovy::readertest;

std::filesystem::path writeFloatWAV(const kestovy::test::TempDirectory& folder, const char* name,
                                    std::uint16_t channels, std::uint32_t sampleRate,
                                    const std::vector<float>& samples) {
    const std::filesystem::path path = folder / name;
    // Format tag 3 is the WAV IEEE float format, matching the 32 bits per sample.
    files::writeBytes(
        path, files::wavFile({.formatTag = 3, .channels = channels, .sampleRate = sampleRate, .bitsPerSample = 32},
                             files::float32Bytes(samples)));
    return path;
}

TEST(RecordingAudioProbe, DescribesTheFileFromItsReportedLength) {
    const kestovy::test::TempDirectory folder;
    files::writeCAF(folder / "a.caf", 48000, 2, files::sine(12000, 2, 48000));
    // 12000 frames at 48000 Hz is exactly 0.25 s, so plain equality on the double holds.
    EXPECT_EQ(probe::durationSeconds(folder / "a.caf"), 0.25);
    EXPECT_EQ(probe::inspect(folder / "a.caf"), RecordingAudioProbeResult{0.25});
    // The descriptor adds rate, channel count, frame count and 16 bits per sample to the duration.
    EXPECT_EQ(probe::inspectDescriptor(folder / "a.caf"), (RecordingAudioProbeDescriptor{0.25, 48000, 2, 12000, 16}));
}

TEST(RecordingAudioProbe, MeasuresEverySampleOfEveryChannel) {
    const kestovy::test::TempDirectory folder;
    std::vector<float> samples;
    // In each of the 10000 frames, the first channel holds 0.5 and the second 0.0.
    for (int i = 0; i < 10000; ++i) {
        samples.push_back(0.5F);
        samples.push_back(0.0F);
    }
    const std::filesystem::path path = writeFloatWAV(folder, "a.wav", 2, 8000, samples);
    const RecordingAudioProbeMetrics metrics = probe::inspectMetrics(path);
    // Duration is 10000 / 8000 = 1.25 s. The RMS runs over all 20000 samples of both channels:
    // 0.25 × 10000 / 20000 = 0.125, then its root. The peak is 0.5.
    EXPECT_EQ(metrics, (RecordingAudioProbeMetrics{1.25, 8000, 2, 10000, 32, std::sqrt(0.125), 0.5}));
    // Passing 0 or 333 as the second argument must not change the result.
    EXPECT_EQ(probe::inspectMetrics(path, 0), metrics);
    EXPECT_EQ(probe::inspectMetrics(path, 333), metrics);
}

TEST(RecordingAudioProbe, SamplesThatAreNotFiniteCountAsSilentFrames) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path path =
        writeFloatWAV(folder, "a.wav", 1, 8000,
                      {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 2.0F, 0.0F});
    // The NaN and the negative infinity add zero to the sum of squares but still count in the
    // number of samples.
    const RecordingAudioProbeMetrics metrics = probe::inspectMetrics(path);
    EXPECT_EQ(metrics.rms, 1.0);   // sqrt(4 / 4)
    EXPECT_EQ(metrics.peak, 2.0);  // not limited to full scale
}

TEST(RecordingAudioProbe, EmptyFileHasNoDurationAndAFileWithoutRateIsUnreadable) {
    const kestovy::test::TempDirectory folder;
    // An empty file keeps its header's rate, its channel count and 32 bits, with zero duration,
    // frames and levels.
    EXPECT_EQ(probe::inspectMetrics(writeFloatWAV(folder, "empty.wav", 1, 48000, {})),
              (RecordingAudioProbeMetrics{0, 48000, 1, 0, 32, 0, 0}));

    // A header with a zero sample rate makes the file unreadable for inspect and inspectMetrics
    // alike, even with samples present.
    const std::filesystem::path noRate = writeFloatWAV(folder, "rate0.wav", 1, 0, {0.5F, 0.5F});
    EXPECT_EQ(kestovy::readertest::audioIOErrorOf([&] { probe::inspect(noRate); }), AudioIOError::unreadable(noRate));
    EXPECT_EQ(kestovy::readertest::audioIOErrorOf([&] { probe::inspectMetrics(noRate); }),
              AudioIOError::unreadable(noRate));
}

TEST(RecordingAudioProbe, MetricsFromALevelSummaryTouchNoFile) {
    kestovy::RecordingAudioLevelSummary summary;
    summary.sampleRate = 44100;
    summary.channelCount = 2;
    summary.frameCount = 88200;
    summary.durationSeconds = 2;
    summary.overallRMS = 0.125;
    summary.peak = 0.75;
    summary.activeRMS = 0.2;
    // The RMS comes from overallRMS, activeRMS is not carried over, and the bit depth is the 24
    // passed in.
    EXPECT_EQ(RecordingAudioProbeMetrics::fromLevelSummary(summary, 24),
              (RecordingAudioProbeMetrics{2, 44100, 2, 88200, 24, 0.125, 0.75}));
}

TEST(RecordingAudioProbe, RecordsCodeEveryFieldAndNeedThemAll) {
    const RecordingAudioProbeMetrics metrics{1.5, 48000, 2, 72000, 16, 0.25, 0.5};
    // Keys come out in alphabetical order, and sampleRate is written with a fraction while the
    // integer fields are not.
    const std::string text = KestovyJSON::makeEncoder(false).encode(metrics);
    EXPECT_EQ(text, R"({"bitsPerSample":16,"channelCount":2,"durationSeconds":1.5,"frameCount":72000,)"
                    R"("peak":0.5,"rms":0.25,"sampleRate":48000.0})");
    EXPECT_EQ(KestovyJSON::makeDecoder().decode<RecordingAudioProbeMetrics>(text), metrics);
    // The same object with peak left out must fail to decode, so no field is optional.
    EXPECT_THROW(
        KestovyJSON::makeDecoder().decode<RecordingAudioProbeMetrics>(
            R"({"bitsPerSample":16,"channelCount":2,"durationSeconds":1.5,"frameCount":1,"rms":0.25,"sampleRate":1})"),
        kestovy::JSONDecodingError);

    const RecordingAudioProbeDescriptor descriptor{1.5, 48000, 2, 72000, 16};
    // Round trip through the encoder's other setting.
    EXPECT_EQ(KestovyJSON::makeDecoder().decode<RecordingAudioProbeDescriptor>(
                  KestovyJSON::makeEncoder(true).encode(descriptor)),
              descriptor);
    // A probe result encodes only its duration, with 2 written as 2.0.
    EXPECT_EQ(KestovyJSON::makeEncoder(false).encode(RecordingAudioProbeResult{2}), R"({"durationSeconds":2.0})");
}

TEST(RecordingAudioProbe, FileThatCannotBeOpenedIsUnreadableEverywhere) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path path = folder / "missing.m4a";
    // All four calls must report the same unreadable error for the one missing file.
    const std::vector<std::function<void()>> operations{
        [&] { probe::durationSeconds(path); },
        [&] { probe::inspect(path); },
        [&] { probe::inspectDescriptor(path); },
        [&] { probe::inspectMetrics(path); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const AudioIOError& error) {
            EXPECT_EQ(error, AudioIOError::unreadable(path));
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
