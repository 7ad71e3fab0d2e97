/*
 * Drives the stop job built by makeMicCleanArtifactJob against a real RecordingStore. The job
 * reads the recording's speaker and microphone tracks, may run the echo detector, runs or skips
 * the processor, and writes the outcome into the recording's micCleanProcessing record while
 * reporting progress events. The fixture writes 30 s, 8 kHz tracks whose microphone holds the
 * speaker noise 120 ms late at 0.8, registers them as the recording's artifacts, and collects each
 * event's fraction along with the record status visible at that moment. The tests cover
 * pass-through, each way a processed job can end, the gates that run nothing, and progress
 * reported from inside the cleaning.
 */
#include "MicCleanTestSupport.hpp"
#include "MicCleanFakeProcessors.hpp"
#include "SystemAudioCaptureTestSupport.hpp"

#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/MicCleanProcessingError.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::ElementsAreArray;
using testing::StartsWith;
using Mode = RecordingMicProcessingMode;
using Status = RecordingMicCleanProcessingStatus;
using Reason = RecordingMicCleanProcessingReasonCode;

using test::EstimatingProcessor;
using test::FakeProcessor;

// A fixed base time; the job's clock returns at(5), which startedAt and completedAt must equal.
host::Date at(double seconds) { return host::Date::fromSecondsSince1970(1'750'000'000 + seconds); }

class MicCleanArtifactJobTest : public testing::Test {
protected:
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    // One recording is shared by every run in a test; the table test reruns the job on it case
    // after case.
    std::string id = store.create(std::nullopt, RecordingStatus::recording, RecordingStorageLocation::local, at(0)).sessionID;
    std::shared_ptr<const MicCleanEchoDetector> detector =
        std::make_shared<MicCleanEchoDetector>(MicCleanEchoDetectionPolicy::standard());
    std::vector<double> fractions;
    std::vector<Status> statusesSeen;

    // Speaker noise and, in the microphone, its echo 120 ms later; or a silent speaker.
    std::pair<SystemAudioCaptureSessionResult, MicrophoneCaptureSessionResult> tracks(bool speakerActive) {
        // 30 s at 8 kHz is 240000 frames, which is the frame count and the 30.0 s duration checked
        // later.
        const std::vector<float> speech = test::noise(30 * 8000, 0.3f);
        const auto speaker = test::writeTrack(store.artifactURL(id, "speaker.wav"), "speaker.wav",
                                              speakerActive ? speech : std::vector<float>(speech.size(), 0.0f), 8000, 1);
        // 960 frames at 8 kHz is the 120 ms delay, and 0.8 scales the echo.
        const auto mic = test::writeTrack(store.artifactURL(id, "mic.wav"), "mic.wav", test::delayed(speech, 960, 0.8f),
                                          8000, 1);
        return {speaker, {mic.relativePath, mic.url, mic.info, mic.metrics, mic.levelSummary}};
    }

    std::optional<MicCleanArtifactOutcome> run(Mode mode, std::shared_ptr<const MicCleanProcessing> processor,
                                               bool speakerActive = true) {
        // Named, not bound: a lambda below takes them, which clang 14 refuses for bindings.
        const auto written = tracks(speakerActive);
        const SystemAudioCaptureSessionResult& speaker = written.first;
        const MicrophoneCaptureSessionResult& mic = written.second;
        // Registers both tracks as artifacts of the recording before the job runs.
        store.update(id, at(0), [&](Recording& r) {
            r.artifacts.micAudioPath = mic.relativePath;
            r.artifacts.speakerAudioPath = speaker.relativePath;
        });
        const MicCleanStopJob job = makeMicCleanArtifactJob({mode, "mic-clean.wav", processor, detector, [] { return at(5); }});
        // The store is loaded inside each event, so statusesSeen shows the record as it stood when
        // that progress was reported; an event without progress records -1.
        return job(store, id, speaker, mic, [&](const CaptureStopEvent& event) {
            fractions.push_back(event.progress.value_or(-1));
            if (const auto& running = store.load(id).artifacts.micCleanProcessing) statusesSeen.push_back(running->status);
        });
    }

    // No entry named .mic-clean.tmp-… may remain beside the artifacts, whatever way the job ended.
    void expectNoHiddenFolder() {
        for (const auto& entry : std::filesystem::directory_iterator(store.artifactURL(id, ".").parent_path())) {
            EXPECT_THAT(entry.path().filename().string(), testing::Not(StartsWith(".mic-clean.tmp-")));
        }
    }
};

TEST_F(MicCleanArtifactJobTest, PassThroughNamesTheRawMicrophone) {
    // With a silent speaker, automatic mode passes the raw microphone through without cleaning it.
    const auto outcome = run(Mode::automatic, std::make_shared<FakeProcessor>(FakeProcessor::Output::silence), false);
    ASSERT_TRUE(outcome && outcome->result && outcome->metadata);
    // Four fixed points; the processed path in the next test ends 0.82, 0.94 instead of 0.72,
    // 0.92.
    EXPECT_THAT(fractions, ElementsAreArray({0.12, 0.28, 0.72, 0.92}));
    EXPECT_EQ(statusesSeen.front(), Status::running);
    EXPECT_EQ(outcome->result->relativePath, "mic.wav");
    EXPECT_EQ(outcome->result->backend, MicCleanProcessingBackend::passThrough);
    EXPECT_EQ(outcome->result->diagnosticSummary,
              "Mic-clean audio copied from raw microphone because automatic mode found no usable speaker activity. "
              "Correlation 0.000, gain 0.000.");
    const auto& record = *outcome->metadata;
    EXPECT_EQ(record.status, Status::completed);
    EXPECT_EQ(record.backend, MicCleanProcessingBackend::passThrough);
    EXPECT_EQ(record.outputAudioPath, "mic.wav");
    // Nothing was processed, so no memory was estimated, yet the observed peak memory is still
    // recorded.
    EXPECT_EQ(record.estimatedPeakMemoryByteCount, 0);
    EXPECT_FALSE(record.jobID);
    EXPECT_EQ(record.processedDurationSeconds, 30.0);
    EXPECT_EQ(record.startedAt, at(5));
    EXPECT_TRUE(record.observedPeakResidentMemoryByteCount);
    EXPECT_FALSE(outcome->warning);
    // Pass-through names mic.wav as the output and writes no mic-clean.wav.
    EXPECT_FALSE(std::filesystem::exists(store.artifactURL(id, "mic-clean.wav")));
    expectNoHiddenFolder();
}

TEST_F(MicCleanArtifactJobTest, EveryEndingOfAProcessedJob) {
    struct Case {
        const char* name;
        Mode mode;
        std::shared_ptr<const MicCleanProcessing> processor;
        std::vector<double> fractions;
        Status status;
        std::optional<Reason> reason;
        std::string warningPrefix;  // empty: no warning
    };
    // Kept so the expected warning can quote its what() text.
    const auto helperUnavailable = MicCleanProcessingError::helperUnavailable();
    // webRTCAEC3 mode skips detection, so its fractions lack 0.28 and its record has no
    // echoAnalysis. In the residual case the processor copies the microphone, so the echo stays
    // and validation fails. The two estimates show that 1'500'000'000 bytes is still accepted and
    // one byte more is skipped as inputTooLarge. A failure or a skip ends progress at 1.0.
    const std::vector<Case> cases{
        {"processed", Mode::automatic, std::make_shared<FakeProcessor>(FakeProcessor::Output::silence),
         {0.12, 0.28, 0.82, 0.94}, Status::completed, std::nullopt, ""},
        {"webrtc", Mode::webRTCAEC3, std::make_shared<FakeProcessor>(FakeProcessor::Output::copyOfMicrophone),
         {0.12, 0.82, 0.94}, Status::completed, std::nullopt, ""},
        {"residual", Mode::automatic, std::make_shared<FakeProcessor>(FakeProcessor::Output::copyOfMicrophone),
         {0.12, 0.28, 0.82, 1.0}, Status::failed, Reason::outputValidationFailed,
         "補正後もPC音声の残留が強いため、通常マイク音声を使用します（残留相関 "},
        {"helper", Mode::automatic,
         std::make_shared<FakeProcessor>(FakeProcessor::Output::silence, std::make_exception_ptr(helperUnavailable)),
         {0.12, 0.28, 1.0}, Status::failed, Reason::helperUnavailable,
         std::string("Mic-clean generation failed: ") + helperUnavailable.what()},
        {"foreign", Mode::webRTCAEC3,
         std::make_shared<FakeProcessor>(FakeProcessor::Output::silence, std::make_exception_ptr(std::runtime_error("disk full"))),
         {0.12, 1.0}, Status::failed, Reason::outputWriteFailed, "Mic-clean generation failed: disk full"},
        {"at the limit", Mode::automatic, std::make_shared<EstimatingProcessor>(1'500'000'000),
         {0.12, 0.28, 0.82, 0.94}, Status::completed, std::nullopt, ""},
        {"over the limit", Mode::automatic, std::make_shared<EstimatingProcessor>(1'500'000'001),
         {0.12, 0.28, 1.0}, Status::skipped, Reason::inputTooLarge, std::string(micCleanTooLargeWarning)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fractions.clear();
        statusesSeen.clear();
        std::filesystem::remove(store.artifactURL(id, "mic-clean.wav"));
        // An earlier job's one-frame file, so a successful run must replace it with the
        // 240000-frame output.
        test::writeTrack(store.artifactURL(id, "mic-clean.wav"), "x", {0.1f}, 8000, 1);  // an earlier job's file
        const auto outcome = run(c.mode, c.processor);
        ASSERT_TRUE(outcome && outcome->metadata);
        const auto& record = *outcome->metadata;
        EXPECT_EQ(fractions, c.fractions);
        EXPECT_EQ(statusesSeen.front(), Status::running);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.reasonCode, c.reason);
        EXPECT_EQ(record.mode, c.mode);
        EXPECT_FALSE(record.jobID);
        EXPECT_EQ(record.sourceMicAudioPath, "mic.wav");
        EXPECT_EQ(record.completedAt, at(5));
        // Only automatic mode runs the echo detector and keeps its analysis.
        EXPECT_EQ(record.echoAnalysis.has_value(), c.mode == Mode::automatic);
        if (c.warningPrefix.empty()) {
            EXPECT_FALSE(outcome->warning);
            ASSERT_TRUE(outcome->result);
            EXPECT_EQ(outcome->result->relativePath, "mic-clean.wav");
            EXPECT_EQ(record.outputAudioPath, "mic-clean.wav");
            EXPECT_EQ(record.processedDurationSeconds, 30.0);
            EXPECT_EQ(outcome->result->audioInfo.frameCount, 240000);  // the commit replaced the earlier file
            // The level summary's byte count must match the committed file on disk.
            EXPECT_EQ(outcome->result->levelSummary->audioFileByteCount,
                      static_cast<std::int64_t>(std::filesystem::file_size(store.artifactURL(id, "mic-clean.wav"))));
        } else {
            ASSERT_TRUE(outcome->warning);
            EXPECT_THAT(*outcome->warning, StartsWith(c.warningPrefix));
            EXPECT_EQ(record.warningMessage, outcome->warning);
            EXPECT_FALSE(outcome->result);
            EXPECT_FALSE(record.outputAudioPath);
        }
        expectNoHiddenFolder();
    }
}

TEST_F(MicCleanArtifactJobTest, GatesRunNothing) {
    const auto processor = std::make_shared<FakeProcessor>(FakeProcessor::Output::silence);
    // Modes off and appleVoiceProcessing, or no processor at all, make the job return nothing,
    // report no progress and write no record.
    EXPECT_FALSE(run(Mode::off, processor));
    EXPECT_FALSE(run(Mode::appleVoiceProcessing, processor));
    EXPECT_FALSE(run(Mode::automatic, nullptr));
    EXPECT_TRUE(fractions.empty());
    EXPECT_FALSE(store.load(id).artifacts.micCleanProcessing);
}

// A processor that reports its progress as the echo-cancellation run does, every 50 ms:
// for ten minutes cleaned in 7.5 s, 150 reports from 0 to 1.
class ReportingProcessor final : public FakeProcessor {
public:
    ReportingProcessor() : FakeProcessor(Output::silence) {}
    // Makes 151 reports, from 0 to 1 in steps of 1/150, before producing the fake output.
    MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const override {
        for (int step = 0; step <= 150; ++step) request.progress(step / 150.0);
        return FakeProcessor::process(request);
    }
};

// The cleaning's own progress fills the span between the fixed points before and after
// it, rising, so a long cleaning is never shown as stuck.
TEST_F(MicCleanArtifactJobTest, CleaningReportsItsOwnProgressBetweenItsFixedPoints) {
    const auto outcome = run(Mode::automatic, std::make_shared<ReportingProcessor>());
    ASSERT_TRUE(outcome && outcome->metadata);
    ASSERT_GE(fractions.size(), 4u);
    EXPECT_EQ(std::vector<double>(fractions.begin(), fractions.begin() + 2), (std::vector<double>{0.12, 0.28}));
    EXPECT_EQ(std::vector<double>(fractions.end() - 2, fractions.end()), (std::vector<double>{0.82, 0.94}));
    const std::vector<double> inside(fractions.begin() + 2, fractions.end() - 2);
    EXPECT_GE(inside.size(), 10u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Every inner fraction lies strictly between 0.28 and 0.82, so the cleaning's own 0 to 1 is
    // mapped into that span; at least 10 of them reach the callback.
    EXPECT_TRUE(std::all_of(inside.begin(), inside.end(), [](double f) { return f > 0.28 && f < 0.82; }));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
