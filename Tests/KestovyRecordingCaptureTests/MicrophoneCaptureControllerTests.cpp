/*
 * Tests of MicrophoneCaptureController driving real capture sessions over the fake audio engine,
 * with records kept in a RecordingStore inside a temporary folder. The fixture's factory records
 * each configuration the controller asks for, then hands the session a copy that measures every
 * buffer so the harness can wait for the writer. The controller's clock reads the mutable
 * clockNow, so each test sets the times a record gets. Tests check the stored Recording, the
 * ordered stop events, the thrown CaptureControllerError and whether the session is still listed
 * as protected. A started capture is protected, and every stop or failure traced here clears it.
 */
#include "MicrophoneCaptureTestSupport.hpp"

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/FakePermissionProviders.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using testing::ElementsAre;
using Event = CaptureStopEvent;
using Permission = MicrophonePermissionStatus;

// Dates are a fixed base plus an offset in seconds, so tests write and compare times by offset
// alone.
host::Date at(double seconds) { return host::Date::fromSecondsSince1970(1'750'000'000 + seconds); }

// A session whose stop answers what the test scripted.
class ScriptedSession final : public MicrophoneCaptureSessioning {
public:
    // start does nothing and stop returns or throws whatever the scripted function does. This lets
    // a test fake a session's result without the engine.
    explicit ScriptedSession(std::function<MicrophoneCaptureSessionResult()> stop) : stop_(std::move(stop)) {}
    void start() override {}
    MicrophoneCaptureSessionResult stop() override { return stop_(); }

private:
    // Called once per stop, on the thread that calls the controller's stop.
    std::function<MicrophoneCaptureSessionResult()> stop_;
};

class MicrophoneCaptureControllerTest : public testing::Test {
protected:
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    test::MicrophoneSessionHarness harness;
    // The first argument is the current status and the second is the answer to a request. Both are
    // granted by default, so a start needs no prompt.
    std::shared_ptr<test::FakeMicrophonePermissionProvider> permission =
        std::make_shared<test::FakeMicrophonePermissionProvider>(Permission::granted, Permission::granted);
    // The controller's clock lambda reads this at each call, so assigning it before start or stop
    // sets the times written to the record.
    host::Date clockNow = at(0);
    // Every configuration the default factory was asked to build, in order. Its size tells whether
    // a session was built at all.
    std::vector<MicrophoneCaptureSessionConfiguration> configurations;
    // Events passed to recordEvents, in the order the controller emitted them.
    std::vector<Event> events;
    CaptureStopEventHandler recordEvents = [this](const Event& event) { events.push_back(event); };

    // Real sessions over the fake engine. They measure every buffer so that the harness
    // can wait for the writer; the controller's own handler still receives each sample.
    MicrophoneCaptureSessionFactory sessions() {
        return [this](const MicrophoneCaptureSessionConfiguration& configuration) {
            configurations.push_back(configuration);
            // Only the session's copy is changed, so the entry in configurations keeps the
            // controller's own interval and wait for the tests to check.
            MicrophoneCaptureSessionConfiguration measured = configuration;
            measured.levelSampleIntervalSeconds = 0;
            // These tests feed the engine after the start; the wait has tests of its own.
            measured.firstAudioWaitSeconds = 0;
            // The wrapper calls the harness handler first, then the controller's handler if one
            // was given. The harness therefore sees every buffer even when the controller set no
            // handler.
            measured.levelHandler = [own = configuration.levelHandler,
                                     harnessLevels = harness.levels.handler()](const RecordingLevelSample& sample) {
                harnessLevels(sample);
                if (own) own(sample);
            };
            return AVAudioEngineMicrophoneCaptureSession::factory(harness.environment())(measured);
        };
    }

    std::unique_ptr<MicrophoneCaptureController> makeController(
        RecordingMicProcessingMode mode = RecordingMicProcessingMode::automatic,
        MicrophoneCaptureSessionFactory factory = {}) {
        // An empty factory falls back to sessions(). The clock lambda captures this, so it reads
        // clockNow at call time, not at construction.
        return std::make_unique<MicrophoneCaptureController>(permission, "mic.caf", mode,
                                                             factory ? std::move(factory) : sessions(),
                                                             [this] { return clockNow; });
    }

    bool isProtected(const std::string& id) {
        // A capture in progress appears among skippedProtectedSessionIDs of interruptedSessions. A
        // finished or failed one does not.
        const auto interrupted = store.interruptedSessions();
        const auto& skipped = interrupted.skippedProtectedSessionIDs;
        return std::find(skipped.begin(), skipped.end(), id) != skipped.end();
    }
};

TEST_F(MicrophoneCaptureControllerTest, RecordsAndFinalisesTheSession) {
    auto controller = makeController();
    test::LevelRecorder levels;
    controller->setLevelHandler(levels.handler());
    // The clock says 1 while start is passed at(0). The checks below show the recorded start times
    // come from the clock.
    clockNow = at(1);
    const Recording started = controller->start(store, std::nullopt, at(0));
    EXPECT_EQ(started.status, RecordingStatus::recording);
    EXPECT_EQ(started.startedAt, at(1));
    EXPECT_EQ(started.captureDiagnostics.startedAt, at(1));
    EXPECT_EQ(started.artifacts.micAudioPath, "mic.caf");
    EXPECT_EQ(started.audio.relativePath, "mic.caf");
    // automatic is noted as off, which the processing mode test also shows case by case.
    EXPECT_THAT(started.captureDiagnostics.notes, ElementsAre("Microphone capture started.", "Mic processing mode: off."));
    EXPECT_EQ(store.load(started.sessionID), started);
    EXPECT_TRUE(isProtected(started.sessionID));
    // These are the controller's own values, before the fixture zeroed the interval and the wait
    // for the session's copy.
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].tapBufferSize, 4096u);
    EXPECT_EQ(configurations[0].firstAudioWaitSeconds, MicrophoneCaptureController::firstAudioWaitSeconds);
    EXPECT_EQ(configurations[0].levelSampleIntervalSeconds, 0.08);
    EXPECT_EQ(configurations[0].url, store.artifactURL(started.sessionID, "mic.caf"));
    EXPECT_FALSE(configurations[0].voiceProcessingEnabled);
    EXPECT_TRUE(configurations[0].levelHandler);

    // 100 buffers of 480 frames at 48 kHz make 48000 frames. That is the one second behind
    // durationSeconds 1.0 and the 100 level samples below.
    harness.feed(100, 480);  // one second of 0.25
    // Stopping before checking the levels lets the harness-side handler drain. The level handler
    // set before start is the one that receives the samples.
    const Recording stopped = controller->stop(store, at(2), recordEvents);
    EXPECT_EQ(levels.samples().size(), 100u);
    EXPECT_EQ(levels.samples().front().rms, 0.25f);

    // A successful stop emits these five events in this order, ending with completed.
    EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::writingWaveform(), Event::updatingMetadata(),
                                    Event::finalizing(), Event::completed()));
    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    EXPECT_EQ(stopped.stoppedAt, at(2));
    EXPECT_EQ(stopped.captureDiagnostics.stoppedAt, at(2));
    EXPECT_EQ(stopped.durationSeconds, 1.0);
    EXPECT_EQ(stopped.audio.sampleRate, 48000);
    EXPECT_EQ(stopped.audio.channelCount, 1);
    EXPECT_EQ(stopped.audio.framesWritten, 48000);
    EXPECT_EQ(stopped.audio.durationSeconds, 1.0);
    ASSERT_EQ(stopped.artifacts.audioLevelSummaries.count("mic.caf"), 1u);
    EXPECT_EQ(stopped.artifacts.audioLevelSummaries.at("mic.caf").frameCount, 48000);
    ASSERT_TRUE(stopped.artifacts.waveform);
    EXPECT_EQ(stopped.artifacts.waveform->jsonPath, "waveform.json");
    EXPECT_EQ(stopped.artifacts.waveform->createdAt, at(2));
    // 20 buckets of 0.05 s cover the one second recorded.
    EXPECT_EQ(stopped.artifacts.waveform->bucketCount, 20);
    EXPECT_EQ(stopped.artifacts.waveform->bucketDurationSeconds, 0.05);
    EXPECT_EQ(WaveformBucketsDocument::read(store.artifactURL(stopped.sessionID, "waveform.json")).buckets.size(), 20u);
    EXPECT_THAT(stopped.captureDiagnostics.notes,
                ElementsAre("Microphone capture started.", "Mic processing mode: off.", "Microphone capture stopped.",
                            "Mic RMS 0.2500, peak 0.2500."));
    EXPECT_TRUE(stopped.captureDiagnostics.warnings.empty());
    EXPECT_EQ(store.load(stopped.sessionID), stopped);
    // The stop removed the session from the protected list.
    EXPECT_FALSE(isProtected(stopped.sessionID));

    // A second stop throws noActiveCapture without emitting any event.
    events.clear();
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(3), recordEvents); }),
              CaptureControllerError::noActiveCapture());
    EXPECT_TRUE(events.empty());
}

TEST_F(MicrophoneCaptureControllerTest, PermissionDecidesWhetherTheCaptureStarts) {
    struct Case {
        Permission status;
        Permission answer;
        bool starts;
        int requests;
    };
    // Only an undetermined status leads to a request. A denied status is refused with no request,
    // whatever the answer would have been. An undetermined answer is refused like denied.
    for (const Case& c : {Case{Permission::undetermined, Permission::granted, true, 1},
                          Case{Permission::undetermined, Permission::denied, false, 1},
                          Case{Permission::undetermined, Permission::undetermined, false, 1},
                          Case{Permission::denied, Permission::granted, false, 0}}) {
        // The trace value is status times 10 plus answer, which tells the cases apart in failure
        // output.
        SCOPED_TRACE(static_cast<int>(c.status) * 10 + static_cast<int>(c.answer));
        permission = std::make_shared<test::FakeMicrophonePermissionProvider>(c.status, c.answer);
        auto controller = makeController();
        const std::size_t before = configurations.size();
        if (c.starts) {
            const Recording started = controller->start(store, std::nullopt, at(0));
            EXPECT_EQ(started.status, RecordingStatus::recording);
            // No buffers were fed, so this stop throws. The case only needs the start to have
            // succeeded.
            EXPECT_THROW(controller->stop(store, at(1)), CaptureControllerError);  // no frames
        } else {
            // The refused record takes both its start and stop times from the clock at the
            // refusal, 7 here, not from the date passed to start.
            clockNow = at(7);
            EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, std::nullopt, at(0)); }),
                      CaptureControllerError::microphonePermissionDenied());
            const auto list = store.list().sessions;
            ASSERT_FALSE(list.empty());
            const Recording& refused = list.front();
            EXPECT_EQ(refused.status, RecordingStatus::failed);
            EXPECT_EQ(refused.captureDiagnostics.failureMessage, "Microphone permission denied.");
            EXPECT_EQ(refused.startedAt, at(7));
            EXPECT_EQ(refused.stoppedAt, at(7));
            EXPECT_EQ(refused.captureDiagnostics.startedAt, at(7));
            EXPECT_EQ(refused.captureDiagnostics.stoppedAt, at(7));
            EXPECT_FALSE(isProtected(refused.sessionID));
            // configurations is unchanged, so permission is settled before any session is built.
            EXPECT_EQ(configurations.size(), before);  // no capture session was built
            // Deleting the refused record leaves the next refused case with only its own record at
            // the front of the list.
            store.deleteSession(refused.sessionID);
        }
        EXPECT_EQ(permission->requestCount(), c.requests);
    }
}

TEST_F(MicrophoneCaptureControllerTest, ProcessingModeIsNotedAndOnlyVoiceProcessingReachesTheSession) {
    struct Case {
        RecordingMicProcessingMode mode;
        const char* note;
        bool voiceProcessing;
    };
    // automatic and off both note off. Only appleVoiceProcessing turns voice processing on.
    // webRTCAEC3 is named in the note but leaves it off.
    for (const Case& c : {Case{RecordingMicProcessingMode::automatic, "Mic processing mode: off.", false},
                          Case{RecordingMicProcessingMode::off, "Mic processing mode: off.", false},
                          Case{RecordingMicProcessingMode::appleVoiceProcessing,
                               "Mic processing mode: apple_voice_processing.", true},
                          Case{RecordingMicProcessingMode::webRTCAEC3, "Mic processing mode: web_rtc_aec3.", false}}) {
        SCOPED_TRACE(c.note);
        auto controller = makeController(c.mode);
        const Recording started = controller->start(store, std::nullopt, at(0));
        EXPECT_EQ(started.captureDiagnostics.notes.back(), c.note);
        EXPECT_EQ(configurations.back().voiceProcessingEnabled, c.voiceProcessing);
        // The fake engine's flag shows that the setting reached the engine, not just the
        // configuration.
        EXPECT_EQ(harness.engines->voiceProcessingEnabled(), c.voiceProcessing);
        // One buffer is fed so the stop succeeds, and deleting the record keeps the store to one
        // session per case.
        harness.feed(1, 480);
        controller->stop(store, at(1));
        store.deleteSession(started.sessionID);
    }
}

TEST_F(MicrophoneCaptureControllerTest, SecondStartIsRefusedAndTheRunningCaptureGoesOn) {
    auto controller = makeController();
    // The second argument fixes the session ID, which the refusal's payload and text then name.
    const Recording running = controller->start(store, "20250101-000000-AAAAAAAA", at(0));
    const auto error = test::captureErrorOf([&] { controller->start(store, std::nullopt, at(1)); });
    EXPECT_EQ(error, CaptureControllerError::captureAlreadyActive("20250101-000000-AAAAAAAA"));
    EXPECT_STREQ(error.what(), "Capture is already active: 20250101-000000-AAAAAAAA");
    // The refusal is written as a warning on the running record, and no second record is made.
    EXPECT_THAT(store.load(running.sessionID).captureDiagnostics.warnings,
                ElementsAre("Start was rejected because another capture session is already active."));
    EXPECT_EQ(store.list().sessions.size(), 1u);
    harness.feed(10, 480);
    // The running capture still stops as ready after the refused start.
    EXPECT_EQ(controller->stop(store, at(2)).status, RecordingStatus::ready);
}

// Two starts at once: the second is refused while the first is still starting, before
// either is active, and leaves no record of its own.
TEST_F(MicrophoneCaptureControllerTest, ConcurrentStartIsRefusedWhileTheFirstIsStarting) {
    // entered signals that the first start is inside the session's start, and release lets it
    // return.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // start blocks until released, which holds the controller in its starting state. stop throws
    // noActiveCapture.
    class BlockingSession final : public MicrophoneCaptureSessioning {
    public:
        BlockingSession(std::promise<void>& entered, std::shared_future<void> released)
            : entered_(entered), released_(std::move(released)) {}
        void start() override {
            entered_.set_value();
            released_.wait();
        }
        MicrophoneCaptureSessionResult stop() override { throw CaptureControllerError::noActiveCapture(); }

    private:
        std::promise<void>& entered_;
        std::shared_future<void> released_;
    };
    auto controller = makeController(RecordingMicProcessingMode::automatic,
                                     [&](const MicrophoneCaptureSessionConfiguration&) {
                                         return std::make_unique<BlockingSession>(entered, released);
                                     });
    // Run on its own thread so the test thread can attempt the second start while this one blocks.
    auto first = std::async(std::launch::async, [&] { return controller->start(store, "S-first", at(0)); });
    // Waiting here makes sure the second start runs while the first is inside the session's start.
    entered.get_future().wait();
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-second", at(0)); }),
              CaptureControllerError::captureStartFailed("A capture start is already in progress."));
    release.set_value();
    EXPECT_EQ(first.get().status, RecordingStatus::recording);
    // The refused start made no record under its ID, so loading it throws.
    EXPECT_THROW(store.load("S-second"), std::exception);
    // Once the first start returns, the refusal becomes captureAlreadyActive and names the running
    // session.
    EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, "S-third", at(1)); }),
              CaptureControllerError::captureAlreadyActive("S-first"));
}

TEST_F(MicrophoneCaptureControllerTest, StartFailureLeavesAFailedRecordAndAnIdleController) {
    struct Case {
        host::FakeAudioEngineScript script;
        std::string reason;
    };
    // An engine that fails to start and an input that is unavailable both become
    // captureStartFailed. The first carries the engine's reason and the second the error case's
    // name.
    for (const Case& c : {Case{host::FakeAudioEngineScript::failingStart({48000, 1}, "device busy"), "device busy"},
                          Case{host::FakeAudioEngineScript::unavailable(), "microphoneInputUnavailable"}}) {
        SCOPED_TRACE(c.reason);
        harness.engines->setDefaultScript(c.script);
        auto controller = makeController();
        // The failed record's stop time comes from the clock, 5, not from the date passed to
        // start.
        clockNow = at(5);
        EXPECT_EQ(test::captureErrorOf([&] { controller->start(store, std::nullopt, at(0)); }),
                  CaptureControllerError::captureStartFailed(c.reason));
        const Recording failed = store.list().sessions.front();
        EXPECT_EQ(failed.status, RecordingStatus::failed);
        EXPECT_EQ(failed.captureDiagnostics.failureMessage, c.reason);
        EXPECT_EQ(failed.stoppedAt, at(5));
        EXPECT_FALSE(isProtected(failed.sessionID));
        // A failed start leaves no active capture behind.
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(6)); }), CaptureControllerError::noActiveCapture());
        store.deleteSession(failed.sessionID);
    }
}

TEST_F(MicrophoneCaptureControllerTest, StopWithoutFramesFailsTheRecording) {
    auto controller = makeController();
    clockNow = at(10);
    const Recording started = controller->start(store, std::nullopt, at(10));
    EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(13), recordEvents); }),
              CaptureControllerError::noAudioFramesCaptured());
    EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::writingWaveform(), Event::updatingMetadata(),
                                    Event::finalizing(), Event::failed("No audio frames were captured.")));
    const Recording stopped = store.load(started.sessionID);
    EXPECT_EQ(stopped.status, RecordingStatus::failed);
    // 3.0 is the span between the start at 10 and the stop at 13, even though no frames were
    // written.
    EXPECT_EQ(stopped.durationSeconds, 3.0);
    EXPECT_EQ(stopped.audio.framesWritten, 0);
    EXPECT_EQ(stopped.captureDiagnostics.failureMessage, "No audio frames were captured.");
    // The zero-frame warning joins the warnings while the status is set to failed.
    EXPECT_THAT(stopped.captureDiagnostics.warnings, testing::Contains("Microphone audio was finalized with 0 frames."));
    EXPECT_FALSE(isProtected(started.sessionID));
}

// An input that never comes back: the session gives up after five retries, the partial
// track is kept and the stop reports why.
TEST_F(MicrophoneCaptureControllerTest, UnrecoverableDeviceChangeFailsTheStopWithItsReason) {
    auto controller = makeController();
    const Recording started = controller->start(store, std::nullopt, at(0));
    harness.feed(100, 480);
    // The harness keeps the input unavailable, so every reconfiguration retry of the session
    // fails.
    harness.loseTheInputForGood();
    const std::string description =
        "Microphone capture could not follow a device change: Reconfiguration did not succeed after 5 attempts; last "
        "failure: input device is not available yet";
    EXPECT_STREQ(test::captureErrorOf([&] { controller->stop(store, at(4), recordEvents); }).what(), description.c_str());
    // A failure inside the session's stop skips the waveform, metadata and finalizing events and
    // goes straight to failed.
    EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::failed(description)));
    const Recording stopped = store.load(started.sessionID);
    EXPECT_EQ(stopped.status, RecordingStatus::failed);
    EXPECT_EQ(stopped.captureDiagnostics.failureMessage, description);
    EXPECT_FALSE(isProtected(started.sessionID));
    // The 48000 frames fed before the input was lost are still in the track.
    EXPECT_EQ(AudioFloatReader(store.artifactURL(started.sessionID, "mic.caf")).descriptor().frameCount, 48000);
}

TEST_F(MicrophoneCaptureControllerTest, LevelHandlerReachesOnlyTheNextCapture) {
    auto controller = makeController();
    test::LevelRecorder levels;
    controller->start(store, std::nullopt, at(0));
    // A handler set during a capture is not given to the running session, whose configuration has
    // none.
    controller->setLevelHandler(levels.handler());
    EXPECT_FALSE(configurations.back().levelHandler);
    harness.feed(3, 480);
    controller->stop(store, at(1));
    EXPECT_TRUE(levels.samples().empty());
    controller->start(store, std::nullopt, at(2));
    // The next start builds its configuration with the handler now set.
    EXPECT_TRUE(configurations.back().levelHandler);
    harness.feed(3, 480);
    controller->stop(store, at(3));
    // Only the three buffers of the second capture were measured.
    EXPECT_EQ(levels.samples().size(), 3u);
}

TEST_F(MicrophoneCaptureControllerTest, SessionStopFailuresMarkTheRecordAndReleaseTheSession) {
    struct Case {
        std::function<MicrophoneCaptureSessionResult()> stop;
        std::string message;   // failureMessage and the failed event
        CaptureControllerError thrown;
    };
    // A CaptureControllerError from the session is rethrown as is, and the record gets its
    // message. Any other exception is thrown as captureStopFailed around its what(), and the
    // record keeps the bare what().
    const std::vector<Case> cases{
        {[]() -> MicrophoneCaptureSessionResult {
             throw CaptureControllerError::captureStopFailed("Input buffer was not Float32 PCM.");
         },
         "Capture could not stop: Input buffer was not Float32 PCM.",
         CaptureControllerError::captureStopFailed("Input buffer was not Float32 PCM.")},
        {[]() -> MicrophoneCaptureSessionResult { throw std::runtime_error("disk gone"); }, "disk gone",
         CaptureControllerError::captureStopFailed("disk gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        events.clear();
        // The factory captures c by reference. That holds because the controller is made and used
        // within this iteration.
        auto controller = makeController(RecordingMicProcessingMode::automatic,
                                         [&](const MicrophoneCaptureSessionConfiguration&) {
                                             return std::make_unique<ScriptedSession>(c.stop);
                                         });
        const Recording started = controller->start(store, std::nullopt, at(0));
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(1), recordEvents); }), c.thrown);
        EXPECT_THAT(events, ElementsAre(Event::stoppingCapture(), Event::failed(c.message)));
        const Recording stopped = store.load(started.sessionID);
        EXPECT_EQ(stopped.status, RecordingStatus::failed);
        EXPECT_EQ(stopped.captureDiagnostics.failureMessage, c.message);
        EXPECT_EQ(stopped.stoppedAt, at(1));
        EXPECT_FALSE(isProtected(started.sessionID));
        // Even after a failed stop the controller is idle, so a second stop finds no capture.
        EXPECT_EQ(test::captureErrorOf([&] { controller->stop(store, at(2)); }), CaptureControllerError::noActiveCapture());
        store.deleteSession(started.sessionID);
    }
}

TEST_F(MicrophoneCaptureControllerTest, TrackTruncationAndWaveformWarningsReachTheRecordInThatOrder) {
    // A file that is not audio makes waveform generation fail while the stop itself still
    // succeeds.
    const auto notAudio = folder / "not-audio.caf";
    test::writeFile(notAudio, "not audio");
    auto controller = makeController(RecordingMicProcessingMode::automatic, [&](const MicrophoneCaptureSessionConfiguration&) {
        return std::make_unique<ScriptedSession>([&] {
            MicrophoneCaptureSessionResult result;
            result.relativePath = "mic.caf";
            result.url = notAudio;
            // The true and 12 in this info produce the truncation warning checked below.
            result.info = WAVAudioInfo{48000, 1, 16, 48000, true, 12};
            result.metrics.rms = 0.01234;
            result.metrics.peak = 0.5;
            result.warnings = {"The sound server was away for 0.6s; the microphone track holds silence for that time."};
            return result;
        });
    });
    const Recording started = controller->start(store, std::nullopt, at(0));
    const Recording stopped = controller->stop(store, at(1), recordEvents);
    EXPECT_EQ(events.back(), Event::completed());
    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    // The waveform is missing because generation failed. No level summary is recorded because the
    // scripted result carries none. The status is still ready.
    EXPECT_FALSE(stopped.artifacts.waveform);
    EXPECT_TRUE(stopped.artifacts.audioLevelSummaries.empty());
    // The order is the session's own warnings, then truncation, then the waveform failure.
    ASSERT_EQ(stopped.captureDiagnostics.warnings.size(), 3u);
    EXPECT_EQ(stopped.captureDiagnostics.warnings[0],
              "The sound server was away for 0.6s; the microphone track holds silence for that time.");
    EXPECT_EQ(stopped.captureDiagnostics.warnings[1],
              "Microphone WAV reached the RIFF size limit; 12 frame(s) were not written.");
    EXPECT_THAT(stopped.captureDiagnostics.warnings[2], testing::StartsWith("Waveform generation failed: "));
    // RMS 0.01234 is printed with four decimals as 0.0123.
    EXPECT_EQ(stopped.captureDiagnostics.notes.back(), "Mic RMS 0.0123, peak 0.5000.");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
