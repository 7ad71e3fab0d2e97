/*
 * Checks system-audio capture end to end against a private PulseAudio server whose default sink
 * the fixture sets to kestovy_null. The first test reads the monitor's format from a throwaway
 * engine and synthesises speech at that rate and channel count. It plays the speech with paplay
 * while a SystemAudioCaptureSession records, then compares the recording's format, length and best
 * correlation with the speech, and checks the level samples it reported. The second test runs the
 * permission requester's trial capture in the test folder and expects it to leave its check folder
 * empty.
 */
#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/SystemAudioCapturePermissionRequester.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kestovy {
namespace {

class SystemAudioRecordingTest : public testing::Test {
protected:
    void SetUp() override {
        const char* available = std::getenv("KESTOVY_TEST_PULSE");
        // A fatal assertion in SetUp stops gtest from running the test body, so no test runs
        // without the private server.
        ASSERT_TRUE(available && std::string(available) == "1")
            << "No private PulseAudio server: run the tests through scripts/test";
        // The capture source is the default output's monitor, so this decides which sink the
        // recordings hear.
        ASSERT_EQ(std::system("/usr/bin/pactl set-default-sink kestovy_null"), 0);
    }
    test::TempDirectory folder;
};

// Speech from espeak-ng, rewritten at the sink's own rate and channels so the server
// plays it without resampling.
std::vector<float> speechAt(const std::filesystem::path& folder, const host::AudioStreamFormat& format) {
    const auto spoken = folder / "spoken.wav";
    const std::string command = "/usr/bin/espeak-ng -w '" + spoken.string() +
        "' 'The quarterly numbers look good, and the launch moves to Thursday.'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const AudioFloatBuffer source = AudioFloatReader(spoken).read();
    const std::vector<float> mono = source.monoFrames();
    // This is the source step per output sample: a 24000 Hz source into a 48000 Hz sink gives step
    // 0.5, or two output samples per source sample.
    const double step = source.sampleRate / format.sampleRate;
    std::vector<float> resampled;
    // Stopping at position + 1 < size keeps index + 1 in range for the interpolation; a source of
    // zero or one sample yields nothing.
    for (double position = 0; position + 1 < static_cast<double>(mono.size()); position += step) {
        const auto index = static_cast<std::size_t>(position);
        const double fraction = position - static_cast<double>(index);
        // This is linear interpolation between neighbours: position 2.25 gives 0.75 * mono[2] +
        // 0.25 * mono[3].
        resampled.push_back(static_cast<float>(mono[index] * (1 - fraction) + mono[index + 1] * fraction));
    }
    return resampled;
}

// The normalised correlation of `played` at `lag` samples into `recorded`.
double correlationAt(const std::vector<float>& recorded, const std::vector<float>& played, long lag) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        // Samples of `played` that fall outside `recorded` at this lag are skipped, so a partial
        // overlap is scored only on the part that overlaps.
        if (j < 0 || j >= static_cast<long>(recorded.size())) continue;
        const double r = recorded[static_cast<std::size_t>(j)];
        dot += played[i] * r;
        a += static_cast<double>(played[i]) * played[i];
        b += r * r;
    }
    // If either side is silent over the overlap, the result is 0 rather than a division by zero.
    return a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
}

// The best correlation of `played` inside `recorded` (both mono): a coarse search on
// block energies, then a sample-exact one around it.
double bestCorrelation(const std::vector<float>& recorded, const std::vector<float>& played) {
    constexpr std::size_t block = 256;
    const auto envelope = [](const std::vector<float>& x) {
        // Trailing samples that do not fill a whole 256-sample block are dropped.
        std::vector<float> result(x.size() / block);
        for (std::size_t i = 0; i < result.size(); ++i) {
            for (std::size_t k = 0; k < block; ++k) result[i] += x[i * block + k] * x[i * block + k];
        }
        return result;
    };
    const std::vector<float> recordedEnvelope = envelope(recorded);
    const std::vector<float> playedEnvelope = envelope(played);
    long bestBlockLag = 0;
    // Starting below any score means the first lag is taken even when every score is 0.
    double bestBlockScore = -1;
    // Lags run from fully before `recorded` to its last block, covering every partial overlap of
    // the two envelopes.
    for (long lag = -static_cast<long>(playedEnvelope.size()); lag < static_cast<long>(recordedEnvelope.size()); ++lag) {
        const double score = correlationAt(recordedEnvelope, playedEnvelope, lag);
        if (score > bestBlockScore) {
            bestBlockScore = score;
            bestBlockLag = lag;
        }
    }
    double best = 0;
    // This searches ±512 samples around the best block: a block lag of 10 searches sample lags
    // 2048 to 3072.
    for (long shift = -2 * static_cast<long>(block); shift <= 2 * static_cast<long>(block); ++shift) {
        best = std::max(best, correlationAt(recorded, played, bestBlockLag * static_cast<long>(block) + shift));
    }
    return best;
}

TEST_F(SystemAudioRecordingTest, RecordsWhatIsPlayedIntoTheDefaultSink) {
    const host::AudioStreamFormat format =
        host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultOutputMonitor)->inputFormat();
    ASSERT_TRUE(format.isUsable());
    const std::vector<float> speech = speechAt(folder.path(), format);
    {
        std::vector<float> interleaved;
        // Each mono sample is repeated once per channel to make interleaved frames.
        for (const float sample : speech) interleaved.insert(interleaved.end(), format.channelCount, sample);
        auto writer = StreamingAudioFileWriter::make(folder / "played.wav", format.sampleRate, format.channelCount);
        writer->appendInterleavedFloat32(interleaved);
        writer->finalize();
    }

    std::mutex mutex;
    std::vector<RecordingLevelSample> levels;
    const auto url = folder / "speaker.caf";
    SystemAudioCaptureSession session(
        {"S-real", url, "speaker.caf", "Kestovy System Audio", 2, true,
         [&](const RecordingLevelSample& sample) {
             const std::lock_guard lock(mutex);
             levels.push_back(sample);
         },
         0.08, {}},
        {});
    session.start();
    const std::string play = "/usr/bin/paplay --device=kestovy_null '" + (folder / "played.wav").string() + "'";
    // paplay returns once playback ends, so stop() comes after all the speech.
    ASSERT_EQ(std::system(play.c_str()), 0);
    const SystemAudioCaptureSessionResult result = session.stop();

    EXPECT_EQ(result.info.sampleRate, format.sampleRate);
    EXPECT_EQ(result.info.channelCount, format.channelCount);
    // Capture starts before playback, so the recording must hold more frames than the speech.
    EXPECT_GT(result.info.frameCount, static_cast<std::int64_t>(speech.size()));
    const AudioFloatBuffer recorded = AudioFloatReader(url).read();
    EXPECT_GE(bestCorrelation(recorded.monoFrames(), speech), 0.9);

    const std::lock_guard lock(mutex);
    ASSERT_GT(levels.size(), 5u);
    bool heard = false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].channelID, "speaker");
        heard = heard || levels[i].peak > 0.05f;
        if (i > 0) {
            // Consecutive level samples must be at least the 0.08 s given to the session apart,
            // less 1e-6 for rounding.
            EXPECT_GE(levels[i].capturedAt.timeIntervalSince(levels[i - 1].capturedAt), 0.08 - 1e-6);
        }
    }
    EXPECT_TRUE(heard);
}

TEST_F(SystemAudioRecordingTest, PermissionRequestRunsATrialCaptureAndCleansUp) {
    CoreAudioSystemAudioCapturePermissionRequester requester(
        std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready), {},
        [this] { return folder.path(); });
    EXPECT_EQ(requester.requestSystemAudioCapturePermission(), SystemAudioCapturePermissionStatus::ready);
    // std::filesystem::is_empty throws on a missing path, so the check folder must still exist,
    // just empty.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "KestovyPermissionChecks"));
}

}  // namespace
}  // namespace kestovy
