/*
 * Tests for the helpers around a mic-clean job. They check that the runtime monitor freezes its
 * first measurement, and that the output target is staged in a hidden UUID-named folder and then
 * committed or cleaned up. They also cover the memory guard, which uses a processor's own estimate
 * when it has one and otherwise the input file sizes. The last test checks how failures map to
 * reason codes and how the diagnostic and pass-through summaries are formatted.
 */
#include "SystemAudioCaptureTestSupport.hpp"

#include "KestovyRecordingCapture/MicCleanJobSupport.hpp"
#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"
#include "Host/Crypto/UUID.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Reason = RecordingMicCleanProcessingReasonCode;

// Returns an empty result and lacks the estimating interface, so the memory guard has to fall back
// to input file sizes for it.
class PlainProcessor : public MicCleanProcessing {
public:
    MicCleanProcessingResult process(const MicCleanProcessingRequest&) const override { return {}; }
};

// Reports a fixed peak memory estimate so the memory guard's comparison can be driven to exact
// boundaries.
class EstimatingProcessor final : public PlainProcessor, public MicCleanProcessingMemoryEstimating {
public:
    explicit EstimatingProcessor(std::int64_t estimate) : estimate_(estimate) {}
    std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo&, const WAVAudioInfo&) const override {
        return estimate_;
    }

private:
    std::int64_t estimate_;
};

// Writes count copies of 'x'. The content is not valid audio; the memory guard only uses the file
// sizes.
void writeBytes(const std::filesystem::path& url, std::size_t count) {
    std::ofstream(url, std::ios::binary) << std::string(count, 'x');
}

TEST(MicCleanRuntimeMonitorTest, MeasuresOnceAndKeepsTheMeasurement) {
    MicCleanRuntimeMonitor monitor(0.25);
    // The first finish takes the measurement: a positive peak resident size, a non-negative growth
    // over the start, and a non-negative wall-clock time.
    const MicCleanRuntimeMeasurement first = monitor.finish();
    ASSERT_TRUE(first.observedPeakResidentMemoryByteCount);
    EXPECT_GT(*first.observedPeakResidentMemoryByteCount, 0);
    ASSERT_TRUE(first.observedPeakResidentMemoryDeltaByteCount);
    EXPECT_GE(*first.observedPeakResidentMemoryDeltaByteCount, 0);
    EXPECT_GE(first.processingWallClockDurationSeconds, 0);
    // 64 << 20 is 64 MiB. It is allocated after the first finish, so a second finish equal to the
    // first shows that later sampling no longer updates the measurement.
    std::vector<char> ballast(64 << 20, 1);  // resident growth after the finish is not seen
    monitor.sample();
    EXPECT_EQ(monitor.finish(), first);
    // Reading an element keeps the ballast allocation in use until after the comparison.
    EXPECT_EQ(ballast[12345], 1);
}

class MicCleanOutputTest : public testing::Test {
protected:
    test::TempDirectory folder;
    std::filesystem::path finalURL = folder / "mic-clean.wav";
};

TEST_F(MicCleanOutputTest, CommitReplacesTheFinalFileAndLeavesNoHiddenFolder) {
    // The existing final file holds 0.5 s of audio; after the commit it must hold the staged 1.0 s
    // (48,000 frames) instead.
    test::writeSpeakerTrack(finalURL, "mic-clean.wav", 0.5, 48000, 1);  // an earlier job's file
    const MicCleanOutputTarget target = makeMicCleanOutputTarget(finalURL);
    const std::string name = target.temporaryDirectoryURL.filename().string();
    const std::string prefix = ".mic-clean.tmp-";
    // The staging folder is a hidden sibling named ".mic-clean.tmp-" followed by a UUID, and the
    // suffix must round-trip as the UUID's canonical string.
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    const auto uuid = host::UUID::fromString(name.substr(prefix.size()));
    ASSERT_TRUE(uuid) << name;
    EXPECT_EQ(name.substr(prefix.size()), uuid->uuidString());
    EXPECT_EQ(target.temporaryURL, target.temporaryDirectoryURL / "mic-clean.wav");
    test::writeSpeakerTrack(target.temporaryURL, "mic-clean.wav", 1.0, 48000, 1);

    WAVAudioInfo preserving;
    preserving.isTruncated = true;
    preserving.droppedFrameCount = 7;
    // Frame count comes from the staged file, while the truncation and dropped-frame fields come
    // from the passed-in info (7 dropped frames carried through).
    const WAVAudioInfo committed = commitMicCleanOutput(target, preserving);
    EXPECT_EQ(committed.frameCount, 48000);
    EXPECT_EQ(committed.droppedFrameCount, 7);
    // Once committed, only the final file remains in the folder; the staging folder is removed.
    EXPECT_FALSE(std::filesystem::exists(target.temporaryDirectoryURL));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) left.push_back(entry.path().filename());
    EXPECT_THAT(left, testing::ElementsAre("mic-clean.wav"));
}

TEST_F(MicCleanOutputTest, EmptyOutputIsRefusedBeforeTheFinalFileIsTouched) {
    writeBytes(finalURL, 10);
    const MicCleanOutputTarget target = makeMicCleanOutputTarget(finalURL);
    // A zero-length track is staged, so validation must reject it.
    test::writeSpeakerTrack(target.temporaryURL, "mic-clean.wav", 0, 48000, 1);
    try {
        commitMicCleanOutput(target, {});
        ADD_FAILURE() << "committed an empty file";
    } catch (const MicCleanProcessingError& error) {
        EXPECT_EQ(error.errorCase(), MicCleanProcessingError::Case::invalidOutput);
    }
    // The 10-byte placeholder still has its size, so validation runs before the final file is
    // replaced.
    EXPECT_EQ(std::filesystem::file_size(finalURL), 10u);

    // Clean-up removes a link inside the folder, not what it points at.
    const auto outside = folder / "keep.txt";
    writeBytes(outside, 3);
    // The link points at a file outside the staging folder, to check that clean-up does not follow
    // links.
    std::filesystem::create_symlink(outside, target.temporaryDirectoryURL / "link");
    cleanupMicCleanOutput(target);
    EXPECT_FALSE(std::filesystem::exists(target.temporaryDirectoryURL));
    EXPECT_TRUE(std::filesystem::exists(outside));
    // The target is made eagerly, so a missing parent folder throws at creation rather than later
    // at commit.
    EXPECT_THROW(makeMicCleanOutputTarget(folder / "missing" / "mic-clean.wav"), std::filesystem::filesystem_error);
}

TEST_F(MicCleanOutputTest, MemoryGuardLetsTheLimitThrough) {
    const auto speaker = folder / "speaker.caf";
    const auto mic = folder / "mic.caf";
    writeBytes(speaker, 600);
    writeBytes(mic, 400);
    // The two input files total 600 + 400 = 1,000 bytes; the cases sit exactly on and one byte
    // past each threshold.
    const std::int64_t limit = 1'500'000'000;
    struct Case {
        const MicCleanProcessing* processor;
        std::int64_t limit;
        bool tooLarge;
    };
    // An estimate equal to the limit passes, and one byte more is too large.
    const EstimatingProcessor atLimit(limit);
    const EstimatingProcessor overLimit(limit + 1);
    const EstimatingProcessor small(1);
    const PlainProcessor plain;
    const std::vector<Case> cases{
        {&atLimit, limit, false},
        {&overLimit, limit, true},
        {&small, 999, false},   // an estimating processor's input size does not count
        {&plain, 1000, false},  // input exactly at the limit
        {&plain, 999, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkMicCleanMemory(c.processor, c.limit, speaker, {}, mic, {}).tooLarge, c.tooLarge)
            << c.limit << " " << (c.processor == &plain);
    }
    // The reported estimate is the processor's own figure, here limit + 1.
    EXPECT_EQ(checkMicCleanMemory(&overLimit, limit, speaker, {}, mic, {}).estimatedPeakByteCount, limit + 1);
}

TEST(MicCleanJobTextsTest, ReasonCodesScoresAndNotes) {
    // Each MicCleanProcessingError case maps to its own reason code, and any other exception, such
    // as a plain runtime_error, maps to outputWriteFailed.
    const std::vector<std::pair<std::exception_ptr, Reason>> reasons{
        {std::make_exception_ptr(MicCleanProcessingError::helperUnavailable()), Reason::helperUnavailable},
        {std::make_exception_ptr(MicCleanProcessingError::helperFailed("x")), Reason::helperFailed},
        {std::make_exception_ptr(MicCleanProcessingError::invalidOutput()), Reason::outputValidationFailed},
        {std::make_exception_ptr(MicCleanProcessingError::emptySpeakerAudio()), Reason::metadataInvalid},
        {std::make_exception_ptr(std::runtime_error("disk")), Reason::outputWriteFailed},
    };
    for (const auto& [failure, reason] : reasons) EXPECT_EQ(micCleanFailureReasonCode(failure), reason);
    // For a non-mic-clean error, the message is the exception's what() text.
    EXPECT_EQ(micCleanFailureMessage(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");

    RecordingMicCleanEchoAnalysisMetadata analysis;
    // With no windows there is no score at all.
    EXPECT_FALSE(strongestEchoScore(analysis));
    analysis.windows.resize(3);
    analysis.windows[0].hasEcho = true;
    analysis.windows[0].referenceGain = std::numeric_limits<double>::infinity();
    analysis.windows[0].correlation = 0.9;
    analysis.windows[1].hasEcho = true;
    analysis.windows[1].referenceGain = -0.5;
    analysis.windows[1].correlation = 0.4;
    analysis.windows[2].referenceGain = 9;  // no echo: not counted
    analysis.windows[2].correlation = 9;
    // Only the two windows flagged with echo take part, and the expected score is 0.2. The
    // infinite gain in the first window does not produce an unbounded score.
    EXPECT_DOUBLE_EQ(*strongestEchoScore(analysis), 0.2);

    MicCleanProcessingResult processed;
    processed.estimatedDelayMilliseconds = 41.25;
    processed.referenceGain = 0.12345;
    // The delay is printed with one decimal (41.25 as 41.2) and the gain with three (0.12345 as
    // 0.123). The stop owner says "generated"; repair says "regenerated".
    EXPECT_EQ(micCleanDiagnosticSummary(processed, MicCleanJobOwner::stop),
              "Mic-clean audio generated with reference delay 41.2 ms, gain 0.123.");
    EXPECT_EQ(micCleanDiagnosticSummary(processed, MicCleanJobOwner::repair),
              "Mic-clean audio regenerated with reference delay 41.2 ms, gain 0.123.");
    MicCleanEchoDetectionResult silent(false, 0, 0, 0, false, RecordingMicCleanEchoAnalysisMetadata{});
    // The decision reason in the analysis metadata picks the wording of the pass-through sentence.
    silent.analysisMetadata->decisionReason = Reason::insufficientSpeakerActivity;
    EXPECT_EQ(passThroughDiagnosticSummary(silent, MicCleanJobOwner::stop),
              "Mic-clean audio copied from raw microphone because automatic mode found no usable speaker activity. "
              "Correlation 0.000, gain 0.000.");
    // The four-argument result has no metadata. Its third argument is printed as gain (0.250) and
    // its fourth as correlation (0.0625 printed as 0.062).
    EXPECT_EQ(passThroughDiagnosticSummary(MicCleanEchoDetectionResult(false, 0, 0.25, 0.0625), MicCleanJobOwner::repair),
              "Mic-clean audio copied from raw microphone because automatic repair did not detect speaker echo. "
              "Correlation 0.062, gain 0.250.");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
