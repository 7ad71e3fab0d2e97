/*
 * Tests for the controller that records system audio and the microphone together. A fixture builds
 * the controller with scripted sessions whose start and stop are lambdas the test sets, and it
 * logs every session configuration and stop event. The tests cover start notes and settings, the
 * order of stop events, how each source's failure or silence decides the record, concurrent and
 * overlapping calls, and the order of refusals. Other tests call the static record change directly
 * with hand-built track results to check its edge rules.
 */
#include "MicrophoneCaptureTestSupport.hpp"
#include "SystemAudioCaptureTestSupport.hpp"

#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::ElementsAre;
using Event = CaptureStopEvent;
using Permission = MicrophonePermissionStatus;
using Mode = RecordingMicProcessingMode;

// Times are offsets in seconds from one fixed base, so at(0) and at(2) are exactly 2 s apart.
host::Date at(double seconds) { return host::Date::fromSecondsSince1970(1'750'000'000 + seconds); }

// Copies only the five shared fields. Warnings and sourceDelivered are set after conversion where
// a test needs them.
MicrophoneCaptureSessionResult asMicrophone(const SystemAudioCaptureSessionResult& r) {
    return {r.relativePath, r.url, r.info, r.metrics, r.levelSummary};
}

// The stop counter is held by pointer into the fixture, so stops are counted across every session
// the factory makes. The fixture must outlive the session.
class ScriptedMicrophoneSession final : public MicrophoneCaptureSessioning {
public:
    using Stop = std::function<MicrophoneCaptureSessionResult(const MicrophoneCaptureSessionConfiguration&)>;
    ScriptedMicrophoneSession(MicrophoneCaptureSessionConfiguration configuration, Stop stop, int* stops,
                              std::function<void()> start = {})
        : configuration_(std::move(configuration)), stop_(std::move(stop)), stops_(stops), start_(std::move(start)) {}
    void start() override {
        if (start_) start_();
    }
    MicrophoneCaptureSessionResult stop() override {
        ++*stops_;
        return stop_(configuration_);
    }

private:
    MicrophoneCaptureSessionConfiguration configuration_;
    Stop stop_;
    int* stops_;
    std::function<void()> start_;
};

// The factories read speakerStart, speakerStop, micStart and micStop when the controller calls
// them during start. A test must assign these before start, though assigning after makeController
// still works.
class CombinedCaptureControllerTest : public testing::Test {
protected:
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    host::Date clockNow = at(0);
    std::shared_ptr<test::FakeMicrophonePermissionProvider> permission =
        std::make_shared<test::FakeMicrophonePermissionProvider>(Permission::granted, Permission::granted);
    SystemAudioCaptureReadiness readiness = SystemAudioCaptureReadiness::ready;
    std::vector<SystemAudioCaptureSessionConfiguration> speakerConfigurations;
    std::vector<MicrophoneCaptureSessionConfiguration> micConfigurations;
    // Default speaker stop: 2 s of stereo at a constant 0.25, which gives RMS and peak 0.2500 in
    // the notes.
    test::ScriptedSystemAudioSession::Stop speakerStop = [](const SystemAudioCaptureSessionConfiguration& c) {
        return test::writeSpeakerTrack(c.url, c.relativePath, 2.0);
    };
    // Default microphone stop: 2 s of mono at 0.5, which gives RMS and peak 0.5000.
    ScriptedMicrophoneSession::Stop micStop = [](const MicrophoneCaptureSessionConfiguration& c) {
        return asMicrophone(test::writeSpeakerTrack(c.url, c.relativePath, 2.0, 48000, 1, 0.5f));
    };
    // Runs after the configuration is logged, so a failing factory still leaves one entry in
    // micConfigurations.
    std::function<void()> micFactoryFailure;
    test::ScriptedSystemAudioSession::Start speakerStart;
    std::function<void()> micStart;
    int micStops = 0;
    std::vector<Event> events;
    CaptureStopEventHandler recordEvents = [this](const Event& event) { events.push_back(event); };

    // Each controller gets a new readiness provider made from the current `readiness` value but
    // shares the `permission` pointer. Replacing `permission` therefore only affects controllers
    // made after the replacement.
    std::unique_ptr<SystemAudioWithMicrophoneCaptureController> makeController(Mode mode = Mode::automatic,
                                                                               MicCleanStopJob job = {}) {
        SystemAudioWithMicrophoneCaptureController::Configuration c;
        c.systemAudioReadinessProvider = std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(readiness);
        c.microphonePermissionProvider = permission;
        c.systemAudioSessionFactory = [this](const SystemAudioCaptureSessionConfiguration& configuration) {
            speakerConfigurations.push_back(configuration);
            return std::make_unique<test::ScriptedSystemAudioSession>(configuration, speakerStart, speakerStop);
        };
        c.microphoneSessionFactory = [this](const MicrophoneCaptureSessionConfiguration& configuration) {
            micConfigurations.push_back(configuration);
            if (micFactoryFailure) micFactoryFailure();
            return std::make_unique<ScriptedMicrophoneSession>(configuration, micStop, &micStops, micStart);
        };
        c.micProcessingMode = mode;
        c.speakerRelativeAudioPath = "speaker.caf";
        c.micRelativeAudioPath = "mic.caf";
        c.micCleanRelativeAudioPath = "mic-clean.wav";
        c.micCleanJob = std::move(job);
        // The controller takes its times from clockNow at the moment of the call, not from the
        // date passed to start.
        c.dateProvider = [this] { return clockNow; };
        return std::make_unique<SystemAudioWithMicrophoneCaptureController>(std::move(c));
    }
};

TEST_F(CombinedCaptureControllerTest, StartsBothTracksAndStopsWithEveryStep) {
    auto controller = makeController(Mode::off);
    // The clock moves to at(1) while start is given at(0). The assertion on startedAt shows that
    // the clock wins.
    clockNow = at(1);
    const Recording started = controller->start(store, std::nullopt, at(0));
    EXPECT_THAT(started.captureDiagnostics.notes,
                ElementsAre("System audio capture may request permission while starting.",
                            "Microphone is captured into the same recording session.", "Mic processing mode: off.",
                            "Speaker and microphone capture started."));
    EXPECT_EQ(started.status, RecordingStatus::recording);
    EXPECT_EQ(started.startedAt, at(1));
    EXPECT_EQ(started.artifacts.speakerAudioPath, "speaker.caf");
    EXPECT_EQ(started.artifacts.micAudioPath, "mic.caf");
    EXPECT_EQ(started.audio.relativePath, "speaker.caf");
    ASSERT_EQ(speakerConfigurations.size(), 1u);
    EXPECT_EQ(speakerConfigurations[0].name, "Kestovy System Audio");
    EXPECT_EQ(speakerConfigurations[0].watchdogSeconds, 0) << "a silent output never costs the microphone";
    ASSERT_EQ(micConfigurations.size(), 1u);
    EXPECT_EQ(micConfigurations[0].tapBufferSize, 4096u);
    EXPECT_EQ(micConfigurations[0].firstAudioWaitSeconds, MicrophoneCaptureController::firstAudioWaitSeconds);
    EXPECT_FALSE(micConfigurations[0].voiceProcessingEnabled);

    // Stop walks every step in order, including the cleaning event with no progress, even though
    // Mode::off produces no clean result.
    const Recording stopped = controller->stop(store, at(2), recordEvents);
    EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::updatingMetadata(), Event::writingWaveform(),
                                    Event::cleaningMicrophone(std::nullopt), Event::finalizing(), Event::completed()));
    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    EXPECT_EQ(stopped.durationSeconds, 2.0);
    EXPECT_EQ(stopped.audio.relativePath, "speaker.caf");
    EXPECT_EQ(stopped.audio.channelCount, 2);
    // One level summary for the speaker track and one for the microphone track.
    EXPECT_EQ(stopped.artifacts.audioLevelSummaries.size(), 2u);
    ASSERT_TRUE(stopped.artifacts.waveform);
    EXPECT_EQ(stopped.artifacts.waveform->bucketCount, 40);
    EXPECT_FALSE(stopped.artifacts.micCleanProcessing);
    EXPECT_THAT(stopped.captureDiagnostics.notes,
                testing::IsSupersetOf({"Speaker RMS 0.2500, peak 0.2500.", "Mic RMS 0.5000, peak 0.5000.",
                                       "Speaker and microphone capture stopped."}));
    EXPECT_EQ(store.load(stopped.sessionID), stopped);
    // The first stop cleared the active capture, so a second stop is refused.
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(3)); }), CaptureControllerError::noActiveCapture());
}

// What each track said of itself (here: the system audio never delivered, the microphone
// went through a server outage) reaches the record.
TEST_F(CombinedCaptureControllerTest, TrackWarningsReachTheRecord) {
    // The speaker track is written as 2 s of zeros but still counts as delivered. The record is
    // ready and carries both warnings, speaker first.
    speakerStop = [](const SystemAudioCaptureSessionConfiguration& c) {
        auto result = test::writeSpeakerTrack(c.url, c.relativePath, 2.0, 48000, 2, 0.0f);
        result.warnings = {"No system audio arrived within 3.0s of the start; the track is silence."};
        return result;
    };
    micStop = [](const MicrophoneCaptureSessionConfiguration& c) {
        auto result = asMicrophone(test::writeSpeakerTrack(c.url, c.relativePath, 2.0, 48000, 1, 0.5f));
        result.warnings = {"The sound server was away for 0.6s; the microphone track holds silence for that time."};
        return result;
    };
    auto controller = makeController(Mode::off);
    controller->start(store, "S-silent", at(0));
    const Recording stopped = controller->stop(store, at(2));
    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    EXPECT_THAT(stopped.captureDiagnostics.warnings,
                ElementsAre("No system audio arrived within 3.0s of the start; the track is silence.",
                            "The sound server was away for 0.6s; the microphone track holds silence for that time."));
}

// Each start waits for its source's first audio: one after the other, those waits add up
// and the microphone opens only after the system audio delivered. Here each start only
// returns once the other one has begun.
TEST_F(CombinedCaptureControllerTest, BothSourcesOpenAtOnce) {
    // If the controller started the sources one after the other, the first start would wait for
    // the other source and throw after 10 s.
    auto controller = makeController(Mode::off);
    std::promise<void> speakerBegan;
    std::promise<void> micBegan;
    std::shared_future<void> speakerSeen = speakerBegan.get_future().share();
    std::shared_future<void> micSeen = micBegan.get_future().share();
    // Each start signals its own promise and then waits for the other's. The promises are captured
    // by reference; the shared futures are captured by copy so each lambda holds its own handle.
    speakerStart = [&speakerBegan, micSeen] {
        speakerBegan.set_value();
        if (micSeen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("the microphone did not open while the system audio started");
        }
    };
    micStart = [&micBegan, speakerSeen] {
        micBegan.set_value();
        if (speakerSeen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("the system audio did not open while the microphone started");
        }
    };
    EXPECT_EQ(controller->start(store, "S-both", at(0)).status, RecordingStatus::recording);
    EXPECT_EQ(controller->stop(store, at(2)).status, RecordingStatus::ready);
}

// The system audio's refusal is the start's failure even when the microphone opened: the
// microphone is stopped again and nothing stays active.
TEST_F(CombinedCaptureControllerTest, FailedSystemAudioStartStopsTheOpenedMicrophone) {
    auto controller = makeController(Mode::off);
    // The speaker start throws after the microphone has started. micStops == 1 shows the
    // microphone was stopped once and the record was marked failed.
    speakerStart = [] { throw CaptureControllerError::noSystemAudioFramesWithinWatchdog(); };
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-refused", at(0)); }),
              CaptureControllerError::noSystemAudioFramesWithinWatchdog());
    EXPECT_EQ(micStops, 1);
    EXPECT_EQ(store.load("S-refused").status, RecordingStatus::failed);
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(1)); }), CaptureControllerError::noActiveCapture());
}

// A start that is still starting its tracks refuses a second one; while it records, a
// start finds it active; during its stop, a second stop finds nothing to stop.
TEST_F(CombinedCaptureControllerTest, OverlappingCallsAreRefusedWithoutSideEffects) {
    auto controller = makeController(Mode::off);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The first start blocks inside the speaker start until `release` is set, which holds the
    // controller in its starting state.
    speakerStart = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    // Runs on another thread. The main thread waits for `entered` so that the second start surely
    // overlaps the first.
    auto first = std::async(std::launch::async, [&] { return controller->start(store, "S-first", at(0)); });
    entered.get_future().wait();
    // A start during a start is refused with no record and no factory call, as the configuration
    // counts below confirm.
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-second", at(0)); }),
              CaptureControllerError::captureStartFailed("A capture start is already in progress."));
    release.set_value();
    EXPECT_EQ(first.get().status, RecordingStatus::recording);
    EXPECT_THROW(store.load("S-second"), std::exception);
    EXPECT_EQ(speakerConfigurations.size(), 1u);
    EXPECT_EQ(micConfigurations.size(), 1u);

    // Once recording, a new start names the active session and adds a warning to that session's
    // record, not to a record for S-third.
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-third", at(1)); }),
              CaptureControllerError::captureAlreadyActive("S-first"));
    EXPECT_THAT(store.load("S-first").captureDiagnostics.warnings,
                ElementsAre("Start was rejected because another speaker and microphone capture session is already "
                            "active."));
    bool checked = false;
    // The nested stop runs inside the handler for the first event, while the outer stop is under
    // way. `checked` proves the handler actually reached it.
    controller->stop(store, at(2), [&](const Event& event) {
        if (event != Event::stoppingCapture()) return;
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(2)); }), CaptureControllerError::noActiveCapture());
        checked = true;
    });
    EXPECT_TRUE(checked);
    EXPECT_EQ(store.load("S-first").status, RecordingStatus::ready);
    // Only the outer stop reached the microphone session.
    EXPECT_EQ(micStops, 1);
}

TEST_F(CombinedCaptureControllerTest, VoiceProcessingFollowsTheMode) {
    // Only appleVoiceProcessing turns on the microphone's voice processing. automatic and
    // webRTCAEC3 leave it off.
    const std::vector<std::pair<Mode, bool>> cases{
        {Mode::automatic, false}, {Mode::off, false}, {Mode::webRTCAEC3, false}, {Mode::appleVoiceProcessing, true}};
    for (const auto& [mode, expected] : cases) {
        // Cleared each time so that index 0 is this iteration's configuration. Each iteration
        // builds its own controller.
        micConfigurations.clear();
        auto controller = makeController(mode);
        controller->start(store, std::nullopt, at(0));
        ASSERT_EQ(micConfigurations.size(), 1u);
        EXPECT_EQ(micConfigurations[0].voiceProcessingEnabled, expected);
    }
}

TEST_F(CombinedCaptureControllerTest, RefusalsComeInOrderAndLeaveFailedRecords) {
    // The usage description is checked before the microphone, which is not even asked.
    readiness = SystemAudioCaptureReadiness::missingUsageDescriptionKey;
    permission->setStatus(Permission::denied);
    EXPECT_EQ(test::captureErrorOf([&] { makeController()->start(store, "S-usage", at(0)); }),
              CaptureControllerError::systemAudioUsageDescriptionMissing());
    EXPECT_EQ(store.load("S-usage").captureDiagnostics.failureMessage,
              "NSAudioCaptureUsageDescription is missing from Info.plist.");

    readiness = SystemAudioCaptureReadiness::ready;
    // Denied permission fails the start without a request, as requestCount() == 0 shows.
    EXPECT_EQ(test::captureErrorOf([&] { makeController()->start(store, "S-denied", at(0)); }),
              CaptureControllerError::microphonePermissionDenied());
    const Recording denied = store.load("S-denied");
    EXPECT_EQ(denied.status, RecordingStatus::failed);
    EXPECT_EQ(denied.captureDiagnostics.failureMessage, "Microphone permission denied.");
    EXPECT_EQ(permission->requestCount(), 0);

    // Undetermined: asked once; granted starts the capture.
    permission = std::make_shared<test::FakeMicrophonePermissionProvider>(Permission::undetermined, Permission::granted);
    auto controller = makeController();
    EXPECT_EQ(controller->start(store, "S-run", at(0)).status, RecordingStatus::recording);
    EXPECT_EQ(permission->requestCount(), 1);
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-again", at(4)); }),
              CaptureControllerError::captureAlreadyActive("S-run"));
    EXPECT_THAT(store.load("S-run").captureDiagnostics.warnings,
                ElementsAre("Start was rejected because another speaker and microphone capture session is already active."));
    // Only S-run reached the speaker factory. The refused starts never created a session.
    EXPECT_TRUE(speakerConfigurations.size() == 1u);
}

TEST_F(CombinedCaptureControllerTest, FailingMicrophoneFactoryCleansUp) {
    // The factory throws after logging its configuration, during start.
    micFactoryFailure = [] { throw std::runtime_error("no microphone engine"); };
    auto controller = makeController();
    clockNow = at(3);
    // The factory's exception reaches the caller unchanged. Its what() text becomes the failure
    // message.
    EXPECT_THROW(controller->start(store, "S-fail", at(0)), std::runtime_error);
    const Recording failed = store.load("S-fail");
    EXPECT_EQ(failed.status, RecordingStatus::failed);
    EXPECT_EQ(failed.captureDiagnostics.failureMessage, "no microphone engine");
    // stoppedAt comes from the clock, set to at(3), not from the start argument.
    EXPECT_EQ(failed.stoppedAt, at(3));
    // A session that failed at start is not reported as a skipped protected session among the
    // interrupted ones.
    const auto skipped = store.interruptedSessions().skippedProtectedSessionIDs;
    EXPECT_TRUE(std::find(skipped.begin(), skipped.end(), "S-fail") == skipped.end());
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(4)); }), CaptureControllerError::noActiveCapture());
}

TEST_F(CombinedCaptureControllerTest, NoAudioOnEitherTrackFailsTheStop) {
    // Zero seconds, so the speaker file is finalized with 0 frames.
    speakerStop = [](const SystemAudioCaptureSessionConfiguration& c) { return test::writeSpeakerTrack(c.url, c.relativePath, 0); };
    micStop = [](const MicrophoneCaptureSessionConfiguration&) -> MicrophoneCaptureSessionResult {
        throw std::runtime_error("input lost");
    };
    bool jobRan = false;
    // The clean job takes five arguments. Here it only records that it was called; the assertion
    // further down shows it never runs.
    auto controller = makeController(Mode::automatic, [&](auto&, auto&, auto&, auto&, auto&) {
        jobRan = true;
        return std::optional<MicCleanArtifactOutcome>();
    });
    controller->start(store, "S-empty", at(0));
    const auto noFrames = CaptureControllerError::noAudioFramesCaptured();
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(5), recordEvents); }), noFrames);
    // The cleaning event is still emitted before the failure is found. The failure itself is
    // reported twice with the same message.
    EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::updatingMetadata(), Event::writingWaveform(),
                                    Event::cleaningMicrophone(std::nullopt), Event::finalizing(),
                                    Event::failed(noFrames.what()), Event::failed(noFrames.what())));
    const Recording failed = store.load("S-empty");
    EXPECT_EQ(failed.status, RecordingStatus::failed);
    EXPECT_EQ(failed.captureDiagnostics.failureMessage, "No speaker or microphone audio frames were captured.");
    EXPECT_THAT(failed.captureDiagnostics.warnings,
                ElementsAre("System audio was finalized with 0 frames.", "Microphone stop failed: input lost"));
    // A failed stop writes no waveform artifact.
    EXPECT_FALSE(std::filesystem::exists(store.artifactURL("S-empty", "waveform.json")));
    EXPECT_FALSE(jobRan);
    EXPECT_EQ(micStops, 1);
}

// Both sources suspended: the system-audio track is the silence it opened with, the
// microphone's is empty. Nothing was recorded, and the stop fails as an empty capture of
// either source alone does.
TEST_F(CombinedCaptureControllerTest, SilenceTheTracksWroteThemselvesIsNoRecording) {
    // 7 s of zeros, with sourceDelivered false. A non-empty but undelivered speaker file does not
    // count as captured audio.
    speakerStop = [](const SystemAudioCaptureSessionConfiguration& c) {
        auto result = test::writeSpeakerTrack(c.url, c.relativePath, 7.0, 48000, 2, 0.0f);
        result.warnings = {"No system audio arrived within 3.0s of the start; the track is silence."};
        result.sourceDelivered = false;
        return result;
    };
    micStop = [](const MicrophoneCaptureSessionConfiguration& c) {
        auto result = asMicrophone(test::writeSpeakerTrack(c.url, c.relativePath, 0, 48000, 1));
        result.sourceDelivered = false;
        return result;
    };
    auto controller = makeController(Mode::off);
    controller->start(store, "S-suspended", at(0));
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(7), recordEvents); }),
              CaptureControllerError::noAudioFramesCaptured());
    const Recording failed = store.load("S-suspended");
    EXPECT_EQ(failed.status, RecordingStatus::failed);
    EXPECT_EQ(failed.captureDiagnostics.failureMessage, "No speaker or microphone audio frames were captured.");
}

TEST_F(CombinedCaptureControllerTest, CleaningOutcomeIsRecordedAfterTheWaveform) {
    std::vector<Event> seenByJob;
    auto controller = makeController(
        Mode::automatic, [&](RecordingStore&, const std::string&, const SystemAudioCaptureSessionResult&,
                             const MicrophoneCaptureSessionResult& mic, const CaptureStopEventHandler& handler) {
            // Events the job sends through the handler land in `events`. The copy taken right
            // after shows every stop event that came before the job.
            handler(Event::cleaningMicrophone(0.12));
            seenByJob = events;
            MicCleanArtifactOutcome outcome;
            // The clean result points at the microphone's own path, so micCleanAudioPath and the
            // extra level-summary entry are both "mic.caf".
            outcome.result = MicCleanProcessingResult{mic.relativePath, mic.info, mic.metrics, 0, 0, 0,
                                                      MicCleanProcessingBackend::passThrough, mic.levelSummary,
                                                      "Passed through."};
            outcome.metadata = RecordingMicCleanProcessingMetadata{};
            outcome.metadata->status = RecordingMicCleanProcessingStatus::completed;
            return std::optional(outcome);
        });
    controller->start(store, "S-clean", at(0));
    const Recording stopped = controller->stop(store, at(2), recordEvents);
    EXPECT_THAT(seenByJob, ElementsAre(Event::stoppingCapture(), Event::updatingMetadata(), Event::writingWaveform(),
                                       Event::cleaningMicrophone(std::nullopt), Event::cleaningMicrophone(0.12)));
    EXPECT_EQ(stopped.artifacts.micCleanAudioPath, "mic.caf");
    ASSERT_TRUE(stopped.artifacts.micCleanProcessing);
    EXPECT_EQ(stopped.artifacts.micCleanProcessing->status, RecordingMicCleanProcessingStatus::completed);
    EXPECT_EQ(stopped.artifacts.audioLevelSummaries.count("mic.caf"), 1u);
    // The clean result's message becomes the last capture note.
    EXPECT_EQ(stopped.captureDiagnostics.notes.back(), "Passed through.");
    EXPECT_TRUE(stopped.artifacts.waveform);
}

// The record change alone, over its edges.
TEST(SpeakerAndMicrophoneStopRecordTest, EdgesOfTheRule) {
    // frameCount always assumes 48000 Hz whatever `rate` is, so a rate of 0 still leaves frames
    // while the duration becomes 0.
    const auto track = [](double seconds, double rate) {
        SystemAudioCaptureSessionResult r;
        r.relativePath = "speaker.caf";
        r.info.sampleRate = rate;
        r.info.channelCount = 2;
        r.info.frameCount = static_cast<std::int64_t>(seconds * 48000);
        return r;
    };
    const auto micTrack = [&](double seconds) {
        auto r = asMicrophone(track(seconds, 48000));
        r.relativePath = "mic.caf";
        return r;
    };
    // Every case ends at at(100). The start time sets the wall-clock span.
    const auto inputs = [](host::Date start) {
        SpeakerAndMicrophoneStopInputs in;
        in.startedAt = start;
        in.now = at(100);
        in.speakerRelativeAudioPath = "speaker.caf";
        in.micRelativeAudioPath = "mic.caf";
        return in;
    };

    {  // The wall-clock span beats both tracks.
        // Wall clock at(9) to at(100) is 91 s. It beats the 90 s speaker and 89.5 s microphone for
        // the record's duration, while the audio keeps the speaker's 90 s.
        auto in = inputs(at(9));
        in.speaker.result = track(90, 48000);
        in.microphone.result = micTrack(89.5);
        Recording r;
        SystemAudioWithMicrophoneCaptureController::applyStopRecordChange(r, in);
        EXPECT_EQ(r.durationSeconds, 91.0);
        EXPECT_EQ(r.audio.durationSeconds, 90.0);
        EXPECT_EQ(r.status, RecordingStatus::ready);
    }
    {  // A salvaged speaker, an empty microphone: ready, audio from the microphone.
        // Speaker failed but salvaged, microphone empty. The record is still ready with its audio
        // taken from the microphone, and the speaker path stays.
        auto in = inputs(at(99));
        in.speaker.failureMessage = "device vanished";
        RecordingAudioProbeDescriptor salvage;
        salvage.durationSeconds = 3.24;
        salvage.frameCount = 155520;
        in.speakerSalvage = salvage;
        in.microphone.result = micTrack(0);
        Recording r;
        SystemAudioWithMicrophoneCaptureController::applyStopRecordChange(r, in);
        EXPECT_EQ(r.status, RecordingStatus::ready);
        EXPECT_EQ(r.artifacts.speakerAudioPath, "speaker.caf");
        EXPECT_EQ(r.audio.relativePath, "mic.caf");
        // The salvaged 3.24 s is shown rounded to one decimal. The failure message comes last,
        // after the per-track warnings.
        EXPECT_THAT(r.captureDiagnostics.warnings,
                    ElementsAre("System audio stop failed; salvaged 3.2s of partial audio.",
                                "Microphone audio was finalized with 0 frames.",
                                "System audio stop failed: device vanished"));
    }
    {  // Truncation and a rate of 0.
        // start equals now, so the wall-clock span is 0, and a sample rate of 0 gives an audio
        // duration of 0.
        auto in = inputs(at(100));
        in.speaker.result = track(1, 0);
        in.speaker.result->info.isTruncated = true;
        in.speaker.result->info.droppedFrameCount = 1200;
        in.microphone.failureMessage = "lost";
        Recording r;
        // A microphone that failed with no salvage clears a micAudioPath already on the record.
        r.artifacts.micAudioPath = "mic.caf";
        SystemAudioWithMicrophoneCaptureController::applyStopRecordChange(r, in);
        EXPECT_EQ(r.audio.durationSeconds, 0.0);
        EXPECT_EQ(r.durationSeconds, 0.0);
        EXPECT_FALSE(r.artifacts.micAudioPath);
        EXPECT_THAT(r.captureDiagnostics.warnings,
                    ElementsAre("System audio WAV reached the RIFF size limit; 1200 frame(s) were not written.",
                                "Microphone stop failed: lost"));
    }
    {  // Both failed, only the microphone salvaged.
        // Both stops failed and only the microphone was salvaged. The speaker path is cleared, and
        // the audio's frames and duration come from the microphone salvage.
        auto in = inputs(at(100));
        in.speaker.failureMessage = "a";
        in.microphone.failureMessage = "b";
        RecordingAudioProbeDescriptor salvage;
        salvage.durationSeconds = 2;
        salvage.sampleRate = 48000;
        salvage.channelCount = 1;
        salvage.frameCount = 96000;
        in.microphoneSalvage = salvage;
        Recording r;
        r.artifacts.speakerAudioPath = "speaker.caf";
        SystemAudioWithMicrophoneCaptureController::applyStopRecordChange(r, in);
        EXPECT_EQ(r.status, RecordingStatus::ready);
        EXPECT_FALSE(r.artifacts.speakerAudioPath);
        EXPECT_EQ(r.audio.relativePath, "mic.caf");
        EXPECT_EQ(r.audio.framesWritten, 96000);
        EXPECT_EQ(r.durationSeconds, 2.0);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
