/*
 * Tests the controller that starts and stops system-audio capture sessions and records each
 * outcome in the store. The fixture builds controllers with a fake readiness provider, the track
 * name speaker.caf and a clock that reads `clockNow`. Each controller's session factory logs every
 * configuration and returns a scripted session whose start and stop hooks tests can replace. Stop
 * events collect in `events`. isProtected asks the store which sessions interrupted-session
 * recovery would skip, which shows whether a capture still holds its session. The tests cover a
 * full capture, a stream that never delivers, refusals, failed starts, stop endings and
 * overlapping calls.
 */
#include "MicrophoneCaptureTestSupport.hpp"
#include "SystemAudioCaptureTestSupport.hpp"

#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureController.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSession.hpp"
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

host::Date at(double seconds) { return host::Date::fromSecondsSince1970(1'750'000'000 + seconds); }

class SystemAudioCaptureControllerTest : public testing::Test {
protected:
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    host::Date clockNow = at(0);
    std::vector<SystemAudioCaptureSessionConfiguration> configurations;
    std::function<void()> sessionStart;
    // By default a stop writes a 1.5 s speaker track at the configured URL and returns its result.
    test::ScriptedSystemAudioSession::Stop sessionStop = [](const SystemAudioCaptureSessionConfiguration& c) {
        return test::writeSpeakerTrack(c.url, c.relativePath, 1.5);
    };
    std::vector<Event> events;
    // Collects events in order so that tests compare whole sequences.
    CaptureStopEventHandler recordEvents = [this](const Event& event) { events.push_back(event); };

    std::unique_ptr<SystemAudioCaptureController> makeController(
        SystemAudioCaptureReadiness readiness = SystemAudioCaptureReadiness::ready) {
        // The factory and clock lambdas capture `this`, so later changes to sessionStart,
        // sessionStop and clockNow reach controllers made earlier.
        return std::make_unique<SystemAudioCaptureController>(
            std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(readiness), "speaker.caf",
            [this](const SystemAudioCaptureSessionConfiguration& configuration) {
                configurations.push_back(configuration);
                return std::make_unique<test::ScriptedSystemAudioSession>(configuration, sessionStart, sessionStop);
            },
            [this] { return clockNow; });
    }

    // Reads the store's current interrupted-session scan on each call.
    bool isProtected(const std::string& id) {
        const auto skipped = store.interruptedSessions().skippedProtectedSessionIDs;
        return std::find(skipped.begin(), skipped.end(), id) != skipped.end();
    }
};

TEST_F(SystemAudioCaptureControllerTest, RecordsAndFinalisesTheSession) {
    auto controller = makeController();
    controller->setLevelHandler([](const RecordingLevelSample&) {});
    // startedAt comes from the controller's clock (at(1)), not from the at(0) argument passed to
    // start.
    clockNow = at(1);
    const Recording started = controller->start(store, std::nullopt, at(0));
    EXPECT_EQ(started.status, RecordingStatus::recording);
    EXPECT_EQ(started.startedAt, at(1));
    EXPECT_EQ(started.artifacts.speakerAudioPath, "speaker.caf");
    EXPECT_EQ(started.audio.relativePath, "speaker.caf");
    EXPECT_THAT(started.captureDiagnostics.notes,
                ElementsAre("System audio capture may request permission while starting.", "System audio capture started."));
    // While capturing, the session is protected from recovery.
    EXPECT_TRUE(isProtected(started.sessionID));
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0], (SystemAudioCaptureSessionConfiguration{
                                     started.sessionID, store.artifactURL(started.sessionID, "speaker.caf"),
                                     "speaker.caf", "Kestovy System Audio", 2, true, {}, 0.08, {}}));
    // Installing a level handler before start makes the configuration carry one.
    EXPECT_TRUE(configurations[0].levelHandler);

    const Recording stopped = controller->stop(store, at(3), recordEvents);
    // Waveform writing, the metadata update and finalising all follow the stop of the capture
    // itself.
    EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::writingWaveform(), Event::updatingMetadata(),
                                    Event::finalizing(), Event::completed()));
    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    EXPECT_EQ(stopped.durationSeconds, 1.5);
    EXPECT_EQ(stopped.audio.sampleRate, 48000);
    EXPECT_EQ(stopped.audio.channelCount, 2);
    // 72000 frames is 1.5 s at 48000 Hz.
    EXPECT_EQ(stopped.audio.framesWritten, 72000);
    EXPECT_EQ(stopped.artifacts.audioLevelSummaries.count("speaker.caf"), 1u);
    ASSERT_TRUE(stopped.artifacts.waveform);
    EXPECT_EQ(stopped.artifacts.waveform->bucketCount, 30);
    EXPECT_TRUE(std::filesystem::exists(store.artifactURL(stopped.sessionID, "waveform.json")));
    EXPECT_THAT(stopped.captureDiagnostics.notes,
                ElementsAre("System audio capture may request permission while starting.",
                            "System audio capture started.", "System audio capture stopped.",
                            "Speaker RMS 0.2500, peak 0.2500."));
    EXPECT_TRUE(stopped.captureDiagnostics.warnings.empty());
    // After the stop the session is no longer protected.
    EXPECT_FALSE(isProtected(stopped.sessionID));
    // The returned record is exactly what was saved.
    EXPECT_EQ(store.load(stopped.sessionID), stopped);
}

// An output whose stream the server runs but that never delivers: its track is the
// silence of its length, written by the session, not a recording. The stop fails as an
// empty capture does, and the record says no audio came.
TEST_F(SystemAudioCaptureControllerTest, AStreamThatNeverDeliversFailsWithAWarningInTheRecord) {
    auto engines = std::make_shared<host::FakeAudioCaptureEngineFactory>(
        host::FakeAudioEngineScript::neverDelivering({48000, 2}, std::chrono::seconds(2)));
    // The session reads a virtual clock that the test advances by hand, apart from the
    // controller's clockNow.
    auto clock = std::make_shared<host::VirtualClock>(at(0));
    SystemAudioCaptureController controller(
        std::make_shared<test::FakeSystemAudioCaptureReadinessProvider>(SystemAudioCaptureReadiness::ready),
        "speaker.caf", SystemAudioCaptureSession::factory({engines, clock}), [this] { return clockNow; });
    const Recording started = controller.start(store, std::nullopt, at(0));
    // Four virtual seconds pass with no audio delivered.
    clock->advance(std::chrono::seconds(4));
    // The stop throws, but the failed record is still saved.
    EXPECT_EQ(test::captureErrorOf([&] { controller.stop(store, at(4)); }), CaptureControllerError::noAudioFramesCaptured());
    const Recording stopped = store.load(started.sessionID);
    EXPECT_EQ(stopped.status, RecordingStatus::failed);
    EXPECT_EQ(stopped.captureDiagnostics.failureMessage, "No system audio frames were captured.");
    // 4 × 48000 frames: the session wrote silence for the whole four seconds.
    EXPECT_EQ(stopped.audio.framesWritten, 4 * 48000);
    EXPECT_THAT(stopped.captureDiagnostics.warnings,
                ElementsAre("No system audio arrived within 3.0s of the start; the track is silence."));
}

TEST_F(SystemAudioCaptureControllerTest, RefusalsLeaveTheRightRecords) {
    // No usage description: a failed record whose start and stop coincide.
    clockNow = at(5);
    auto refused = makeController(SystemAudioCaptureReadiness::missingUsageDescriptionKey);
    // The refused start still creates a record, under the requested ID.
    EXPECT_EQ(test::captureErrorOf([&] { refused->start(store, "S-refused", at(0)); }),
              CaptureControllerError::systemAudioUsageDescriptionMissing());
    const Recording failed = store.load("S-refused");
    EXPECT_EQ(failed.status, RecordingStatus::failed);
    // Both times come from the clock (at(5)), not from the at(0) argument.
    EXPECT_EQ(failed.startedAt, at(5));
    EXPECT_EQ(failed.stoppedAt, at(5));
    EXPECT_EQ(failed.captureDiagnostics.failureMessage, "NSAudioCaptureUsageDescription is missing from Info.plist.");
    // The refusal happens before any capture session is built.
    EXPECT_TRUE(configurations.empty());

    auto controller = makeController();
    // A stop with nothing running throws and emits no events.
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(1), recordEvents); }),
              CaptureControllerError::noActiveCapture());
    EXPECT_TRUE(events.empty());

    const Recording running = controller->start(store, "S-run", at(0));
    // The second start is refused, and the running session gets a warning saved with the rejected
    // start's time, at(7), not the clock's at(5).
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-other", at(7)); }),
              CaptureControllerError::captureAlreadyActive("S-run"));
    const Recording warned = store.load("S-run");
    EXPECT_THAT(warned.captureDiagnostics.warnings,
                ElementsAre("Start was rejected because another system audio capture session is already active."));
    EXPECT_EQ(warned.updatedAt, at(7));
    // The rejected ID is never created.
    EXPECT_THROW(store.load("S-other"), std::exception);
}

TEST_F(SystemAudioCaptureControllerTest, FailedStartMarksTheRecordAndStaysIdle) {
    struct Case {
        const char* name;
        std::function<void()> start;
        std::string message;
    };
    const std::vector<Case> cases{
        {"watchdog", [] { throw CaptureControllerError::noSystemAudioFramesWithinWatchdog(); },
         "No system audio frames were captured within the watchdog interval."},
        {"writer", [] { throw std::runtime_error("disk full"); }, "disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted session's start runs this hook, so each case makes the start throw.
        sessionStart = c.start;
        auto controller = makeController();
        // Set after the controller is made and before start, so the failed record's stoppedAt
        // reads at(2).
        clockNow = at(2);
        EXPECT_ANY_THROW(controller->start(store, std::string("S-") + c.name, at(0)));
        const Recording failed = store.load(std::string("S-") + c.name);
        EXPECT_EQ(failed.status, RecordingStatus::failed);
        EXPECT_EQ(failed.captureDiagnostics.failureMessage, c.message);
        // No audio came: neither an empty track nor a path to one is left.
        EXPECT_EQ(failed.artifacts.speakerAudioPath, std::nullopt);
        EXPECT_EQ(failed.audio.relativePath, std::nullopt);
        // No empty speaker file is left on disk.
        EXPECT_FALSE(std::filesystem::exists(store.artifactURL(failed.sessionID, "speaker.caf")));
        EXPECT_EQ(failed.stoppedAt, at(2));
        EXPECT_FALSE(isProtected(failed.sessionID));
        // After a failed start the controller is idle again.
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(3)); }), CaptureControllerError::noActiveCapture());
    }
}

TEST_F(SystemAudioCaptureControllerTest, StopEndings) {
    struct Case {
        const char* name;
        test::ScriptedSystemAudioSession::Stop stop;
        std::vector<Event> events;
        RecordingStatus status;
        double duration;
        std::vector<std::string> warnings;
    };
    const auto noFrames = CaptureControllerError::noAudioFramesCaptured();
    // "zero-frames" ends failed, with two failed events after finalising; its duration of 9 is the
    // at(1) start to the at(10) stop. "began-late" keeps the session's warning. "salvaged" throws
    // after writing 3.24 s and still completes. "lost" throws with no track, so no duration is
    // stored.
    const std::vector<Case> cases{
        {"zero-frames",
         [](const SystemAudioCaptureSessionConfiguration& c) { return test::writeSpeakerTrack(c.url, c.relativePath, 0); },
         {Event::stoppingCapture(), Event::writingWaveform(), Event::updatingMetadata(), Event::finalizing(),
          Event::failed(noFrames.what()), Event::failed(noFrames.what())},
         RecordingStatus::failed,
         9,
         {"System audio was finalized with 0 frames."}},
        {"began-late",
         [](const SystemAudioCaptureSessionConfiguration& c) {
             auto result = test::writeSpeakerTrack(c.url, c.relativePath, 1.5);
             result.warnings = {"System audio began 1.4s after the recording's start."};
             return result;
         },
         {Event::stoppingCapture(), Event::writingWaveform(), Event::updatingMetadata(), Event::finalizing(),
          Event::completed()},
         RecordingStatus::ready,
         1.5,
         {"System audio began 1.4s after the recording's start."}},
        {"salvaged",
         [](const SystemAudioCaptureSessionConfiguration& c) -> SystemAudioCaptureSessionResult {
             test::writeSpeakerTrack(c.url, c.relativePath, 3.24);
             throw std::runtime_error("device vanished");
         },
         {Event::stoppingCapture(), Event::writingWaveform(), Event::updatingMetadata(), Event::finalizing(),
          Event::completed()},
         RecordingStatus::ready,
         3.24,
         {"System audio stop failed; salvaged 3.2s of partial audio.", "System audio stop failed: device vanished"}},
        {"lost",
         [](const SystemAudioCaptureSessionConfiguration&) -> SystemAudioCaptureSessionResult {
             throw std::runtime_error("device vanished");
         },
         {Event::stoppingCapture(), Event::failed("device vanished")},
         RecordingStatus::failed,
         -1,  // no duration: nothing was measured
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        sessionStop = c.stop;
        auto controller = makeController();
        clockNow = at(1);
        const std::string id = std::string("S-") + c.name;
        controller->start(store, id, at(0));
        Recording after;
        // Some endings throw. The error is ignored so that the stored record and the events are
        // checked in every case.
        try {
            controller->stop(store, at(10), recordEvents);
        } catch (const std::exception&) {
        }
        after = store.load(id);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(after.status, c.status);
        EXPECT_NEAR(after.durationSeconds.value_or(-1), c.duration, 1e-9);
        EXPECT_EQ(after.captureDiagnostics.warnings, c.warnings);
        EXPECT_FALSE(isProtected(id));
        // Each ending, failed or not, leaves the controller with no active capture.
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(11)); }), CaptureControllerError::noActiveCapture());
    }
}

TEST_F(SystemAudioCaptureControllerTest, OverlappingCallsAreRefusedWithoutSideEffects) {
    auto controller = makeController();
    // A start that is still waiting for its first buffer.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the first start inside the session start until released, after signalling that it got
    // there.
    sessionStart = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    // Runs on another thread so that this thread can make calls while the first start is still
    // waiting.
    auto first = std::async(std::launch::async, [&] { return controller->start(store, "S-first", at(0)); });
    entered.get_future().wait();
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-second", at(0)); }),
              CaptureControllerError::captureStartFailed("A capture start is already in progress."));
    release.set_value();
    EXPECT_EQ(first.get().status, RecordingStatus::recording);
    EXPECT_THROW(store.load("S-second"), std::exception);
    EXPECT_EQ(configurations.size(), 1u);

    // During a stop: a second stop finds nothing to stop, a start finds the capture active.
    bool checked = false;
    // The handler runs during the stop. At the stoppingCapture event the capture is no longer
    // stoppable, yet it still counts as active for a new start.
    controller->stop(store, at(5), [&](const Event& event) {
        if (event != Event::stoppingCapture()) return;
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(5)); }), CaptureControllerError::noActiveCapture());
        EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-third", at(5)); }),
                  CaptureControllerError::captureAlreadyActive("S-first"));
        checked = true;
    });
    // Shows that the handler ran and the nested checks happened before stop returned.
    EXPECT_TRUE(checked);
    EXPECT_EQ(store.load("S-first").status, RecordingStatus::ready);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
