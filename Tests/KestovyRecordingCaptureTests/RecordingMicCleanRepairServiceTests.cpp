/*
 * Tests the service that regenerates a session's cleaned microphone track from the stored speaker
 * and microphone tracks. RepairServiceTest creates one session in a temporary store and writes 8
 * kHz noise as the speaker track, with a delayed, quieter copy as the microphone. It builds
 * services from a chosen processor and a peak-byte limit, using a clock fixed at at(9). The tests
 * check refusals, the copy used when the speaker is silent, replacing a converted cleaned track,
 * and endings that write no new track.
 */
#include "MicCleanFakeProcessors.hpp"

#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/RecordingMicCleanRepairService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::ElementsAre;
using Status = RecordingMicCleanProcessingStatus;
using Mode = RecordingMicProcessingMode;

// All timestamps are a fixed base plus the given seconds, so expected times can be written as
// at(n).
host::Date at(double seconds) { return host::Date::fromSecondsSince1970(1'750'000'000 + seconds); }

class RepairServiceTest : public testing::Test {
protected:
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    // Initialised after `store`, which is declared above it. std::nullopt lets the store choose
    // the session ID used by every test.
    std::string id = store.create(std::nullopt, RecordingStatus::ready, RecordingStorageLocation::local, at(0)).sessionID;
    std::shared_ptr<const MicCleanEchoDetector> detector =
        std::make_shared<MicCleanEchoDetector>(MicCleanEchoDetectionPolicy::standard());

    // Stored tracks: speaker noise (or silence) and its echo in the microphone.
    void storeTracks(bool speakerActive, const std::function<void(Recording&)>& more = {}) {
        // 30 s at 8000 Hz is 240000 samples of noise at amplitude 0.3.
        const std::vector<float> speech = test::noise(30 * 8000, 0.3f);
        const auto speaker = test::writeTrack(store.artifactURL(id, "speaker.wav"), "speaker.wav",
                                              speakerActive ? speech : std::vector<float>(speech.size(), 0.0f), 8000, 1);
        // The mic is the speech delayed by 960 samples and scaled by 0.8. At 8000 Hz that delay is
        // 120 ms, the delay the processed repair reports.
        const auto mic = test::writeTrack(store.artifactURL(id, "mic.wav"), "mic.wav", test::delayed(speech, 960, 0.8f),
                                          8000, 1);
        // The summaries come from writeTrack. `more` runs last, so callers can override any field
        // set here.
        store.update(id, at(0), [&](Recording& r) {
            r.artifacts.speakerAudioPath = "speaker.wav";
            r.artifacts.micAudioPath = "mic.wav";
            r.artifacts.audioLevelSummaries["speaker.wav"] = *speaker.levelSummary;
            r.artifacts.audioLevelSummaries["mic.wav"] = *mic.levelSummary;
            if (more) more(r);
        });
    }

    // Every service writes its cleaned track as mic-clean.wav, shares the fixture's detector and
    // stamps times with at(9).
    RecordingMicCleanRepairService service(std::shared_ptr<const MicCleanProcessing> processor,
                                           std::int64_t limit = RecordingMicCleanRepairService::defaultMaximumPeakByteCount) {
        return RecordingMicCleanRepairService(store, "mic-clean.wav", std::move(processor), detector, limit,
                                              [] { return at(9); });
    }
};

TEST_F(RepairServiceTest, SessionsThatCannotBeRepairedAreRefusedUntouched) {
    // Returns the exception's message, or "(none)" when the call did not throw, so messages
    // compare as plain strings.
    const auto error = [&](const std::function<void()>& repair) -> std::string {
        try {
            repair();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(none)";
    };
    auto subject = service(std::make_shared<test::FakeProcessor>(test::FakeProcessor::Output::silence));
    // With neither track set, the speaker is checked first; after the speaker path is added, the
    // mic check is reached.
    EXPECT_EQ(error([&] { subject.repairSession(id); }), "Speaker audio is missing for recording " + id + ".");
    store.update(id, at(0), [](Recording& r) { r.artifacts.speakerAudioPath = "speaker.wav"; });
    EXPECT_EQ(error([&] { subject.repairSession(id); }), "Microphone audio is missing for recording " + id + ".");

    storeTracks(true);
    // Overwrites the stored mic with an empty track after storeTracks, so the failure comes from
    // reading audio, not from missing paths.
    test::writeTrack(store.artifactURL(id, "mic.wav"), "mic.wav", {}, 8000, 1);
    const Recording before = store.load(id);
    EXPECT_EQ(error([&] { subject.repairSession(id); }), "Audio is empty: mic.wav");
    // A refused repair leaves the stored record exactly as it was.
    EXPECT_EQ(store.load(id), before);

    // Busy: another operation holds the session; the repair leaves it held.
    store.beginSessionOperation(id, RecordingStoreSessionOperation::transcribing);
    // While transcribing holds the session, repair throws. Once that operation ends,
    // repairingMicClean can be begun, so the failed repair left nothing of its own held.
    EXPECT_ANY_THROW(subject.repairSession(id));
    store.endSessionOperation(id, RecordingStoreSessionOperation::transcribing);
    EXPECT_NO_THROW(store.beginSessionOperation(id, RecordingStoreSessionOperation::repairingMicClean));
}

TEST_F(RepairServiceTest, PassThroughWithoutProcessorAfterCleaningWasOff) {
    storeTracks(false, [](Recording& r) {
        r.captureDiagnostics.warnings = {"Mic-clean generation failed: old", "Keep me."};
    });
    // With a silent speaker no processor is needed, so even a null processor completes as a
    // pass-through copy of the raw mic.
    const RecordingMicCleanRepairResult result = service(nullptr).repairSession(id);
    ASSERT_TRUE(result.metadata);
    EXPECT_EQ(result.metadata->status, Status::completed);
    EXPECT_EQ(result.metadata->mode, Mode::automatic);
    EXPECT_EQ(result.metadata->backend, MicCleanProcessingBackend::passThrough);
    EXPECT_EQ(result.micCleanAudioPath, "mic.wav");
    // Old "Mic-clean generation failed" warnings are dropped and unrelated ones stay.
    EXPECT_THAT(result.recording.captureDiagnostics.warnings, ElementsAre("Keep me."));
    EXPECT_EQ(result.recording.captureDiagnostics.notes.back(),
              "Mic-clean audio copied from raw microphone because automatic repair found no usable speaker activity. "
              "Correlation 0.000, gain 0.000.");
    EXPECT_EQ(result.recording.artifacts.audioLevelSummaries.count("mic.wav"), 1u);

    // A later processed repair moves the cleaned track off the raw one: the raw
    // track's summary stays.
    storeTracks(true);
    // Sets the cleaned path to the raw mic, as the pass-through did, before a processed repair
    // runs.
    store.update(id, at(0), [](Recording& r) { r.artifacts.micCleanAudioPath = "mic.wav"; });
    const auto processed =
        service(std::make_shared<test::FakeProcessor>(test::FakeProcessor::Output::silence)).repairSession(id);
    EXPECT_EQ(processed.micCleanAudioPath, "mic-clean.wav");
    // The raw mic keeps its summary after the cleaned path moves off it, and the new WAV gets its
    // own.
    EXPECT_EQ(processed.recording.artifacts.audioLevelSummaries.count("mic.wav"), 1u);
    EXPECT_EQ(processed.recording.artifacts.audioLevelSummaries.count("mic-clean.wav"), 1u);
    // The 120.0 ms follows from the 960-sample delay at 8000 Hz.
    EXPECT_EQ(processed.recording.captureDiagnostics.notes.back(),
              "Mic-clean audio regenerated with reference delay 120.0 ms, gain 1.000.");
}

TEST_F(RepairServiceTest, AConvertedCleanTrackIsReplacedByANewWAV) {
    storeTracks(true, [](Recording& r) {
        r.artifacts.micCleanAudioPath = "mic-clean.m4a";
        r.artifacts.audioLevelSummaries["mic-clean.m4a"] = r.artifacts.audioLevelSummaries.at("mic.wav");
    });
    // A real file at the old M4A path.
    std::ofstream(store.artifactURL(id, "mic-clean.m4a")) << "old";
    const auto result =
        service(std::make_shared<test::FakeProcessor>(test::FakeProcessor::Output::silence)).repairSession(id);
    EXPECT_EQ(result.micCleanAudioPath, "mic-clean.wav");
    EXPECT_EQ(result.metadata->outputAudioPath, "mic-clean.wav");
    // The M4A's summary leaves the record, but the file itself is not deleted.
    EXPECT_EQ(result.recording.artifacts.audioLevelSummaries.count("mic-clean.m4a"), 0u);
    EXPECT_TRUE(std::filesystem::exists(store.artifactURL(id, "mic-clean.m4a")));
    EXPECT_TRUE(std::filesystem::exists(store.artifactURL(id, "mic-clean.wav")));
}

TEST_F(RepairServiceTest, EndingsWithoutATrackKeepTheOldPath) {
    struct Case {
        const char* name;
        std::shared_ptr<const MicCleanProcessing> processor;
        std::int64_t limit;
        Mode lastMode;
        Status status;
        std::string warning;
        bool echoAnalysis;
    };
    // "too large" pairs an estimate of 101 with a limit of 100, so it is skipped. The other two
    // have no processor and fail, one after automatic-style mode and one after webRTCAEC3.
    const std::vector<Case> cases{
        {"too large", std::make_shared<test::EstimatingProcessor>(101), 100, Mode::automatic, Status::skipped,
         "エコー補正マイクは長時間録音のため再生成を省略しました。文字起こしは通常マイク音声を使用します。", true},
        {"no processor", nullptr, RecordingMicCleanRepairService::defaultMaximumPeakByteCount, Mode::off, Status::failed,
         "Mic-clean regeneration failed: Mic-clean processor is unavailable.", true},
        {"webrtc, no processor", nullptr, RecordingMicCleanRepairService::defaultMaximumPeakByteCount, Mode::webRTCAEC3,
         Status::failed, "Mic-clean regeneration failed: Mic-clean processor is unavailable.", false},
    };
    // Each case rewrites the same session, with a previous failed job and a stale failure warning.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeTracks(true, [&](Recording& r) {
            r.artifacts.micCleanAudioPath = "mic-clean.wav";
            RecordingMicCleanProcessingMetadata last;
            last.mode = c.lastMode;
            last.status = Status::failed;
            r.artifacts.micCleanProcessing = last;
            r.captureDiagnostics.warnings = {"Mic-clean generation failed: old"};
        });
        const auto result = service(c.processor, c.limit).repairSession(id);
        EXPECT_EQ(result.metadata->status, c.status);
        // A previous webRTCAEC3 mode is kept; any other previous mode is reported as automatic.
        EXPECT_EQ(result.metadata->mode, c.lastMode == Mode::webRTCAEC3 ? Mode::webRTCAEC3 : Mode::automatic);
        // Echo analysis is recorded except when the previous mode was webRTCAEC3.
        EXPECT_EQ(result.metadata->echoAnalysis.has_value(), c.echoAnalysis);
        EXPECT_EQ(result.micCleanAudioPath, "mic-clean.wav");
        // The old failure warning is replaced by exactly this case's warning.
        EXPECT_THAT(result.recording.captureDiagnostics.warnings, ElementsAre(c.warning));
        // No job ID is set when no track was produced.
        EXPECT_FALSE(result.metadata->jobID);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
