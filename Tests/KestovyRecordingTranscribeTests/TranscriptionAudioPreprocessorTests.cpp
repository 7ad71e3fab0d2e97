/*
 * Checks how the preprocessor prepares a recorded channel for transcription: whether it keeps the
 * source, writes a gain-boosted float copy, or cuts an amplified excerpt. Each test writes
 * synthetic sine CAF files into a temporary directory and reopens them. It then checks the chosen
 * gain, the warning text, the level buckets, and where the copy lands, with what permissions and
 * sample format. It also checks that cleanup deletes the copy and that the source's read position
 * is left alone. Tests that make no copy expect the shared scratch folder to stay empty.
 */
#include "KestovyRecordingTranscribe/TranscriptionAudioPreprocessor.hpp"

#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/Float32CAFFileWriter.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <numbers>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::TempDirectory;

// A mono 48 kHz float file: a 1 kHz sine of the given amplitude (48 samples a cycle,
// so the crest is sampled exactly).
std::filesystem::path writeSine(const std::filesystem::path& url, double amplitude, double seconds,
                                std::int64_t channels = 1) {
    Float32CAFFileWriter writer(url, 48000, channels);
    const auto frames = static_cast<std::int64_t>(seconds * 48000);
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        // sin(2π·i/48) repeats every 48 samples, which is 1 kHz at 48 kHz; at i = 12 the phase is
        // a quarter turn, so that sample equals the amplitude exactly.
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 48.0));
    }
    // Every channel view points at the same buffer, so a multichannel file carries identical
    // channels.
    std::vector<const float*> views(static_cast<std::size_t>(channels), samples.data());
    writer.append(views, frames);
    // finish() is needed for the file to stay on disk; the last test expects a writer destroyed
    // without it to delete its file.
    writer.finish();
    return url;
}

// Lists only the folder's direct entries; tests use it to prove no copy was left behind.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

struct PreprocessorFixture : ::testing::Test {
    TempDirectory temp;
    // Members are built in declaration order, so temp exists before this lambda runs, and the
    // folder exists before the preprocessor below is given it.
    std::filesystem::path scratch = [&] {
        std::filesystem::create_directories(temp / "scratch");
        return temp / "scratch";
    }();
    TranscriptionAudioPreprocessor preprocessor{{}, scratch};
    // The label is what appears at the start of the warning strings the tests compare.
    TranscriptionAudioChannel microphone{.id = "mic", .label = "Microphone"};
};

TEST_F(PreprocessorFixture, QuietSpeechGetsAPrivateFloatCopyRemovedByCleanup) {
    // Amplitude 0.005 over 2 s gives 96000 frames with RMS 0.005/√2 ≈ 0.0035, matching the warning
    // text below.
    const auto source = AudioFileForReading::open(writeSine(temp / "quiet.caf", 0.005, 2));
    std::vector<double> progress;
    const PreparedTranscriptionAudioFile prepared =
        preprocessor.prepareAudioFile(source, microphone, [&](double value) { progress.push_back(value); });
    // 8.0 is the same value GainRuleAndLimiter expects as the largest gain in its table.
    EXPECT_DOUBLE_EQ(prepared.gain, 8.0);
    ASSERT_EQ(prepared.warnings.size(), 1u);
    EXPECT_EQ(prepared.warnings[0],
              "Microphone transcription gain 8.0000 applied (RMS 0.0035, active RMS 0.0035, peak 0.0050, p95 peak "
              "0.0050).");
    // 2 s split into 0.05 s buckets gives 40 buckets.
    EXPECT_EQ(prepared.buckets.size(), 40u);
    EXPECT_DOUBLE_EQ(prepared.bucketDurationSeconds, 0.05);
    ASSERT_NE(prepared.audioFile, source);
    const std::filesystem::path copy = prepared.audioFile->url();
    EXPECT_EQ(copy.parent_path(), scratch);
    EXPECT_EQ(copy.filename().string().rfind("KestovyTranscribe-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(AVAudioSampleReader::descriptor(copy).bitsPerSample, 32);
    EXPECT_EQ(prepared.audioFile->length(), 96000);
    // Preparing the copy must not move the source's read position, because callers go on reading
    // it from frame 0.
    EXPECT_EQ(source->framePosition(), 0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 1);

    const auto window = AVAudioSampleReader::readWindow(copy, 12, 1);
    // Frame 12 is a crest, so the copied sample is 0.005 × 8 = 0.04.
    EXPECT_NEAR(window.channels[0][0], 0.04, 1e-6);
    prepared.cleanup();
    // A second cleanup is expected to be harmless, not to throw.
    prepared.cleanup();
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(PreprocessorFixture, LevelsThatNeedNoCopy) {
    struct Case {
        double amplitude;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {0.11, {}},   // active RMS 0.078: gain 1.026, under the threshold
        {0.5, {}},    // loud: never attenuated
        {0.0, {"Microphone audio is nearly silent for transcription (RMS 0.0000, peak 0.0000)."}},
        {0.995, {"Microphone audio is close to clipping for transcription (peak 0.9950)."}},
    };
    for (const Case& c : cases) {
        // The file name comes from the amplitude, so each case writes a distinct file.
        const auto source = AudioFileForReading::open(writeSine(temp / ("a" + std::to_string(c.amplitude)), c.amplitude, 1));
        const auto prepared = preprocessor.prepareAudioFile(source, microphone);
        EXPECT_EQ(prepared.gain, 1.0) << c.amplitude;
        EXPECT_EQ(prepared.audioFile, source);
        EXPECT_EQ(prepared.warnings, c.warnings);
    }
    EXPECT_TRUE(filesIn(scratch).empty());
}

TEST_F(PreprocessorFixture, NoReadBufferMeansNoGainAndNoClaimOfOne) {
    // With 16 as the third argument, the test expects preparing to skip gain, and excerpt writing
    // to throw an allocation failure.
    const TranscriptionAudioPreprocessor starved({}, scratch, 16);
    const auto source = AudioFileForReading::open(writeSine(temp / "quiet.caf", 0.005, 1));
    // A stored summary saying the file is quiet, so a copy would be wanted.
    RecordingAudioLevelProfile profile;
    profile.bucketDurationSeconds = 0.05;
    // 20 buckets of 2400 frames cover the 48000 frames of the 1 s file.
    for (int i = 0; i < 20; ++i) profile.buckets.push_back({i, i * 2400, 2400, 0.0035, 0.005});
    RecordingAudioLevelSummary summary;
    summary.sampleRate = 48000;
    summary.channelCount = 1;
    summary.frameCount = 48000;
    summary.durationSeconds = 1;
    summary.overallRMS = 0.0035;
    summary.peak = 0.005;
    summary.activeRMS = 0.0035;
    summary.p95Peak = 0.005;
    summary.activeDurationSeconds = 1;
    summary.levelProfile = std::move(profile);
    TranscriptionAudioChannel channel = microphone;
    channel.levelSummary = std::move(summary);
    const auto prepared = starved.prepareAudioFile(source, channel);
    EXPECT_EQ(prepared.gain, 1.0);
    // No "gain applied" warning is expected, since no gain was actually applied.
    EXPECT_TRUE(prepared.warnings.empty());
    EXPECT_EQ(prepared.audioFile, source);
    EXPECT_TRUE(filesIn(scratch).empty());
    try {
        starved.writeAmplifiedExcerpt(source, 0, 1, 2);
        FAIL();
    } catch (const RecordingTranscriptionError& error) {
        EXPECT_STREQ(error.what(), "Gap excerpt buffer allocation failed for quiet.caf.");
    }
    EXPECT_TRUE(filesIn(scratch).empty());
}

TEST_F(PreprocessorFixture, StoredSummaryIsReusedOnlyWhenItDescribesTheFile) {
    const auto source = AudioFileForReading::open(writeSine(temp / "s.caf", 0.2, 1));
    const auto summary = [](double rate, std::int64_t firstBucketFrames, std::int64_t profileVersion) {
        // RMS 0.9 is far from the real 0.2 sine (RMS ≈ 0.141), so a 0.9 in the result proves the
        // stored summary was used rather than measured.
        RecordingAudioLevelSummary s{.sampleRate = rate, .channelCount = 1, .frameCount = 48000, .durationSeconds = 1,
                                     .overallRMS = 0.9, .peak = 0.9};
        s.levelProfile = RecordingAudioLevelProfile{.version = profileVersion, .bucketDurationSeconds = 0.5};
        s.levelProfile->buckets = {{0, 0, firstBucketFrames, 0.5, 0.9}, {1, 24000, 24000, 0.5, 0.9}};
        return s;
    };
    struct Case {
        RecordingAudioLevelSummary summary;
        bool reused;
    };
    const Case cases[] = {
        {summary(48000.4, 24000, 1), true},
        {summary(48000.6, 24000, 1), false},
        {summary(48000, 0, 1), false},
        {summary(48000, 24000, 2), false},
    };
    for (const Case& c : cases) {
        TranscriptionAudioChannel channel = microphone;
        channel.levelSummary = c.summary;
        const auto prepared = preprocessor.prepareAudioFile(source, channel);
        // Reuse keeps the summary's 2 buckets; measuring 1 s at 0.05 s gives 20.
        EXPECT_EQ(prepared.buckets.size(), c.reused ? 2u : 20u);
        EXPECT_EQ(prepared.metrics.rms == 0.9, c.reused);
    }
}

TEST_F(PreprocessorFixture, GainRuleAndLimiter) {
    // Each row is {active RMS, p95 peak, expected gain}. In the middle row 4.75 × 0.2 = 0.95,
    // while the first row stays at 8 with 0.1 × 8 = 0.8.
    const std::tuple<double, double, double> gains[] = {{0.01, 0.1, 8}, {0.01, 0.2, 4.75}, {0.005, 0.05, 8}};
    for (const auto& [active, p95, gain] : gains) {
        EXPECT_DOUBLE_EQ(preprocessor.gainAdjustment({0.001, 0.5, active, p95}), gain);
    }
    EXPECT_DOUBLE_EQ(preprocessor.gainAdjustment({0.5, 0.9, std::nullopt, std::nullopt}), 1.0);
    std::vector<float> samples{0.9f, 0.95f, 0.96f, 2.0f, -2.0f};
    // At unity gain, samples up to 0.95 are expected to pass unchanged; 0.96 comes out just under
    // it, and ±2 is held to ±1.
    preprocessor.applyGain(1.0f, samples);
    EXPECT_FLOAT_EQ(samples[0], 0.9f);
    EXPECT_FLOAT_EQ(samples[1], 0.95f);
    EXPECT_NEAR(samples[2], 0.9599, 5e-5);
    EXPECT_EQ(samples[3], 1.0f);
    EXPECT_EQ(samples[4], -1.0f);
}

TEST_F(PreprocessorFixture, ExcerptsAreClampedAndAmplified) {
    const auto source = AudioFileForReading::open(writeSine(temp / "long.caf", 0.1, 16));
    // 12.34 s × 48000 = 592320 frames; the excerpt runs to 15 s at frame 720000, so it holds
    // 127680 frames.
    const auto excerpt = preprocessor.writeAmplifiedExcerpt(source, 12.34, 15.0, 2.0);
    EXPECT_DOUBLE_EQ(excerpt.startSeconds, 592320.0 / 48000);
    EXPECT_EQ(excerpt.audioFile->length(), 720000 - 592320);
    EXPECT_EQ(source->framePosition(), 0);
    EXPECT_EQ(excerpt.audioFile->url().filename().string().rfind("KestovyTranscribeGap-", 0), 0u);
    const auto first = AVAudioSampleReader::readWindow(excerpt.audioFile->url(), 12, 1);
    // 592320 is a whole number of 48-sample cycles, so 12 frames in is a crest: 0.1 × 2 = 0.2.
    EXPECT_NEAR(first.channels[0][0], 0.2, 1e-6);  // frame 592332 is a crest
    excerpt.cleanup();
    // The URL stays readable after cleanup even though the file is gone.
    EXPECT_FALSE(std::filesystem::exists(excerpt.audioFile->url()));

    const std::tuple<double, double, std::int64_t, std::int64_t> spans[] = {
        {-1, 1, 0, 48000}, {5, 4, 240000, 0}, {15, 99, 720000, 48000}};
    for (const auto& [start, end, firstFrame, frames] : spans) {
        const auto e = preprocessor.writeAmplifiedExcerpt(source, start, end, 1.0);
        EXPECT_DOUBLE_EQ(e.startSeconds, static_cast<double>(firstFrame) / 48000);
        EXPECT_EQ(e.audioFile->length(), frames);
        e.cleanup();
    }
    EXPECT_TRUE(filesIn(scratch).empty());
}

TEST(Float32CAFFileWriterTests, NeverOverwritesAndRemovesUnfinishedFiles) {
    TempDirectory temp;
    const auto taken = temp / "taken.caf";
    test::writeFile(taken, "keep");
    // Opening a writer on an existing path must throw and leave the old contents as they were.
    EXPECT_THROW(Float32CAFFileWriter(taken, 48000, 1), std::exception);
    EXPECT_EQ(test::readFile(taken), "keep");
    {
        Float32CAFFileWriter unfinished(temp / "partial.caf", 48000, 1);
        const float sample = 0.5f;
        const float* views[] = {&sample};
        unfinished.append(views, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "partial.caf"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
