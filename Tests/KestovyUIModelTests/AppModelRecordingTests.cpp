/*
 * Drives AppModel's recording life cycle through fake or real capture controllers, with the manual
 * executor standing for the main thread and a thread pool for the blocking capture calls. Covered
 * are: one controller built per start press; staying in the starting state until audio arrives;
 * refused starts and how they update the system audio verification; the start time limit racing a
 * slow controller; a stop pressed during the start; the saving steps and progress shown by a stop;
 * the mapping of cleaning progress; captures that end on their own; failed stops; and winding down
 * for termination.
 */
#include "AppModelFixture.hpp"

#include "Host/AudioDevice/FakeAudioCaptureEngine.hpp"
#include "KestovyRecordingCapture/AVAudioEngineMicrophoneCaptureSession.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyRecordingCapture/MicrophoneCaptureController.hpp"
#include "Support/FakePermissionProviders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;
using test::AppModelFixture;

// Starts through the model, then waits until the new session is both active and listed.
void startRecordingNow(AppModelFixture& fixture) {
    fixture.model->startRecording();
    fixture.settleRecordingListed();
}

TEST(AppModelRecordingTest, StartBuildsOneControllerPerPressAndRefusesWhileBusy) {
    AppModelFixture fixture;
    fixture.settings = nullptr;
    fixture.defaults->setString("settings.micProcessingMode", "off");
    auto& model = fixture.make();
    model.startRecording();
    model.startRecording();
    EXPECT_EQ(model.statusMessage(), "Already recording");
    fixture.settle([&] { return model.isRecording(); });
    EXPECT_EQ(fixture.built.size(), 1u);
    // The processing mode comes from the user default written above and reaches the factory
    // unchanged.
    EXPECT_EQ(fixture.modes, std::vector{RecordingMicProcessingMode::off});
    EXPECT_EQ(model.statusMessage(), "Recording microphone");
    EXPECT_EQ(model.selectedSessionID(), model.activeSessionID());
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::recording);
    // The handler is set before start() runs; the stop later clears it, bringing the count to 2.
    EXPECT_EQ(fixture.lastController()->levelHandlerChanges, 1) << "levels wired before the start";
    // The controller's handler reaches the live levels without passing the executor.
    {
        const auto controller = fixture.lastController();
        const std::lock_guard lock(controller->mutex);
        // Called on the test thread under the controller's lock, as a capture thread would; the
        // aggregator counts the sample without the executor being run.
        controller->levelHandler({*model.activeSessionID(), "mic", 0.5F, 0.5F, host::Date{}});
    }
    EXPECT_EQ(model.liveWaveform().aggregator()->acceptedSampleCount(), 1u);
    // The bridge is one object for the model's lifetime: each call returns the same reference.
    EXPECT_EQ(&model.levelBridge(), &model.levelBridge());

    model.stopRecording();
    fixture.settle([&] { return !model.isCaptureActive(); });
    startRecordingNow(fixture);
    // The first controller is not reused once its stop has finished.
    EXPECT_EQ(fixture.built.size(), 2u) << "a new controller for each start";
    EXPECT_NE(fixture.built[0], fixture.built[1]);
}

// Under load the microphone once began seconds after the windows showed 録音中, and what
// was said in between was saved as silence. With the real controller and session over a
// scripted engine, the model stays starting (however far its clock moves) until the
// engine delivers audio, and only then records.
TEST(AppModelRecordingTest, RecordingShowsAsRunningOnlyOnceTheMicrophoneDelivers) {
    AppModelFixture fixture;
    const auto engines = std::make_shared<host::FakeAudioCaptureEngineFactory>();
    // A real microphone controller over a scripted engine factory, with microphone permission
    // granted both before and after asking.
    const auto controller = std::make_shared<MicrophoneCaptureController>(
        std::make_shared<test::FakeMicrophonePermissionProvider>(MicrophonePermissionStatus::granted,
                                                                 MicrophonePermissionStatus::granted),
        "mic.caf", RecordingMicProcessingMode::off, AVAudioEngineMicrophoneCaptureSession::factory({engines, nullptr}));
    // The settings must exist before dependencies() copies them, since make() is bypassed here to
    // put in the real controller.
    fixture.settings =
        std::make_shared<AppSettingsModel>(fixture.executor, fixture.defaults, std::make_shared<test::StubLaunchAtLogin>());
    AppModelDependencies dependencies = fixture.dependencies();
    dependencies.microphoneCaptureController = controller;
    fixture.model = AppModel::make(std::move(dependencies));
    AppModel& model = *fixture.model;
    // The same wait make() uses: start-up is done after the first library listing.
    fixture.settle([&] { return model.libraryReloadCount() >= 1; });

    model.startRecording();
    ASSERT_TRUE(engines->waitForRunning(true));
    // Thirty seconds is well inside the 180 s start limit, so no timeout interferes.
    fixture.executor.advance(30s);
    // A start that returned without audio would have reached the model by now.
    EXPECT_FALSE(fixture.executor.runUntil([&] { return model.isRecording(); }, 300ms));
    EXPECT_TRUE(model.isStartingRecording());
    EXPECT_FALSE(model.isRecording());
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::starting);
    EXPECT_EQ(model.statusMessage(), "Starting microphone");

    // 480 samples of 0.25 are the first audio, and only this lets the start complete.
    ASSERT_TRUE(engines->deliver(std::vector<float>(480, 0.25f)));
    fixture.settle([&] { return model.isRecording(); });
    EXPECT_FALSE(model.isStartingRecording());
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::recording);
    EXPECT_EQ(model.statusMessage(), "Recording microphone");
    model.stopRecording();
    fixture.settle([&] { return !model.isCaptureActive(); });
}

TEST(AppModelRecordingTest, CombinedSourceStartVerifiesSystemAudio) {
    AppModelFixture fixture;
    fixture.defaults->setString("settings.defaultRecordingSource", "systemAudio");
    fixture.permissions->current.systemAudioCapture = SystemAudioCapturePermissionStatus::ready;
    auto& model = fixture.make();
    // The provider reports ready, but nothing is remembered in the defaults until a start
    // succeeds.
    EXPECT_FALSE(fixture.settings->systemAudioCapturePermissionVerified());
    model.startRecording();
    EXPECT_EQ(model.statusMessage(), "Starting system audio + microphone");
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::starting);
    fixture.settleRecordingListed();
    EXPECT_EQ(model.statusMessage(), "Recording system audio + microphone");
    // A successful start over system audio writes the verification into the defaults.
    EXPECT_EQ(fixture.defaults->boolValue("permissions.systemAudioCaptureVerified"), true);
    EXPECT_EQ(model.recordings().size(), 1u);
}

TEST(AppModelRecordingTest, RefusedStartsShowTheirReasonAndUpdateTheSystemAudioRecord) {
    AppModelFixture fixture;
    fixture.defaults->setString("settings.defaultRecordingSource", "systemAudioOnly");
    // The kept verification makes the provider's undetermined status read as ready at start-up.
    fixture.defaults->setBool("permissions.systemAudioCaptureVerified", true);
    fixture.configureController = [](test::FakeCaptureController& controller) {
        // Every controller built in this test fails its start with a permission denial.
        controller.startError = std::make_exception_ptr(CaptureControllerError::systemAudioPermissionDenied());
    };
    auto& model = fixture.make();
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, SystemAudioCapturePermissionStatus::ready) << "verified";
    model.startRecording();
    fixture.settle([&] { return !model.isStartingRecording(); });
    EXPECT_EQ(model.statusMessage(), "System audio capture permission was denied.");
    // The denial clears the kept verification and marks system audio denied in the snapshot.
    EXPECT_FALSE(fixture.settings->systemAudioCapturePermissionVerified());
    EXPECT_EQ(model.permissionSnapshot().systemAudioCapture, SystemAudioCapturePermissionStatus::denied);
    EXPECT_FALSE(model.canStartRecording());

    // Blocked now: the permission message, and no controller is built.
    const auto built = fixture.built.size();
    model.startRecording();
    EXPECT_EQ(model.statusMessage(), "PC音声録音にはPC音声の権限が必要です");
    // The check happens before any factory call, so no controller is built for a blocked start.
    EXPECT_EQ(fixture.built.size(), built);

    // A controller that cannot be built: a failed start, back to idle.
    model.selectRecordingSource(RecordingSource::microphone);
    // The factory throws before a controller exists; the failure is seen at once, with no settle.
    fixture.factoryError = std::make_exception_ptr(CaptureControllerError::microphoneInputUnavailable());
    model.startRecording();
    EXPECT_FALSE(model.isCaptureActive());
    EXPECT_EQ(model.statusMessage(), "Microphone input is unavailable.");
}

// The controller answers at `answerAt`; the limit is 180 s. Exactly one outcome.
TEST(AppModelRecordingTest, StartLimitLetsTheFirstOutcomeWinAndStopsALateCapture) {
    struct Case {
        std::chrono::milliseconds answerAt;
        bool started;
    };
    // 179.9 s answers before the limit and starts; at exactly 180 s the timeout fires first,
    // because advance() runs work due at the new time before the gate is released.
    const Case cases[] = {{179'900ms, true}, {180'000ms, false}, {180'100ms, false}, {200'000ms, false}};
    for (const auto& c : cases) {
        AppModelFixture fixture;
        const auto gate = fixture.gate();
        fixture.configureController = [gate](test::FakeCaptureController& controller) { controller.startGate = gate; };
        auto& model = fixture.make();
        std::vector<std::string> statuses;
        auto subscription = model.subscribe([&] {
            if (statuses.empty() || statuses.back() != model.statusMessage()) {
                statuses.push_back(model.statusMessage());
            }
        });

        model.startRecording();
        fixture.executor.advance(c.answerAt);
        gate->release();
        const auto controller = fixture.lastController();
        if (c.started) {
            fixture.settle([&] { return model.isRecording(); });
        } else {
            fixture.settle([&] { return controller->stops == 1; });
        }
        // Another minute and an idle run give any duplicate outcome or second stop the chance to
        // appear before counting.
        fixture.executor.advance(60s);
        fixture.executor.runUntilIdle();

        // Counted over all distinct status changes, so each outcome must appear exactly once.
        const auto timeouts = std::count(statuses.begin(), statuses.end(), "録音の開始がタイムアウトしました。");
        const auto successes = std::count(statuses.begin(), statuses.end(), "Recording microphone");
        EXPECT_EQ(timeouts, c.started ? 0 : 1) << c.answerAt.count();
        EXPECT_EQ(successes, c.started ? 1 : 0) << c.answerAt.count();
        EXPECT_EQ(model.isRecording(), c.started);
        EXPECT_FALSE(model.isStartingRecording());
        EXPECT_EQ(controller->stops, c.started ? 0 : 1) << "a late capture is stopped exactly once";
        if (!c.started) {
            EXPECT_EQ(model.statusMessage(), "録音の開始がタイムアウトしました。") << "the late stop changes nothing";
            EXPECT_EQ(model.activeSessionID(), std::nullopt);
        }
    }
}

// A stop pressed while the start still runs (the button reads 準備中) was dropped and the
// recording ran on. It is kept, shown as saving, and carried out once the start answers;
// a start that fails leaves nothing to stop, and says why.
TEST(AppModelRecordingTest, StopAskedDuringTheStartStopsTheRecordingOnceStarted) {
    // The same stop-during-start sequence runs for a start that succeeds and one that fails with
    // no system audio frames.
    for (const bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "start fails" : "start succeeds");
        AppModelFixture fixture;
        const auto gate = fixture.gate();
        fixture.configureController = [gate, startFails](test::FakeCaptureController& controller) {
            controller.startGate = gate;
            if (startFails) {
                controller.startError =
                    std::make_exception_ptr(CaptureControllerError::noSystemAudioFramesWithinWatchdog());
            }
        };
        auto& model = fixture.make();
        model.startRecording();
        // One second in, still far from the limit; the gate keeps the start running.
        fixture.executor.advance(1s);
        ASSERT_TRUE(model.isStartingRecording());

        model.stopRecording();
        EXPECT_TRUE(model.isStoppingRecording());
        EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::saving);
        model.startRecording();
        // The start press while the stop is pending builds no second controller.
        EXPECT_EQ(fixture.built.size(), 1u) << "no second start while the first is being stopped";

        gate->release();
        const auto controller = fixture.lastController();
        fixture.settle([&] { return !model.isCaptureActive(); });
        fixture.executor.runUntilIdle();
        EXPECT_EQ(controller->starts, 1);
        // A failed start leaves nothing to stop, so stop() is never called on the controller.
        EXPECT_EQ(controller->stops, startFails ? 0 : 1);
        EXPECT_FALSE(model.isRecording());
        EXPECT_FALSE(model.isStoppingRecording());
        EXPECT_EQ(model.activeSessionID(), std::nullopt);
        // A silent output is said in the interface's language.
        EXPECT_EQ(model.statusMessage(), startFails ? "PC音声が届かず、録音できませんでした。" : "Saved");
    }
}

// A start that failed before any audio keeps no track, so its record names no file: the
// library still shows what the capture said, led by the interface's language.
TEST(AppModelRecordingTest, FailedStartWithoutAudioShowsItsReasonInTheLibrary) {
    AppModelFixture fixture;
    // The record is written straight into the store before the model exists, so start-up lists it
    // as a failed session with no audio file.
    const Recording created =
        fixture.store->create(std::nullopt, RecordingStatus::failed, RecordingStorageLocation::local, host::Date{1});
    fixture.store->update(created.sessionID, host::Date{2}, [](Recording& recording) {
        // The capture's English message is stored; the preview is expected to lead it with the
        // localized text.
        recording.captureDiagnostics.failureMessage =
            CaptureControllerError::noSystemAudioFramesWithinWatchdog().what();
    });
    auto& model = fixture.make();
    fixture.settle([&] { return model.recordings().size() == 1; });
    model.selectRecording(created.sessionID);
    fixture.executor.runUntilIdle();
    // The diagnostics are built after selection, which is why the executor runs until idle first.
    const auto& diagnostics = model.selectedContentPreview().diagnostics;
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].message,
              "PC音声が届かず、録音できませんでした。No system audio frames were captured within the "
              "watchdog interval.");
}

TEST(AppModelRecordingTest, FixedControllerWithALateStartIsNotStartedAgain) {
    AppModelFixture fixture;
    const auto gate = fixture.gate();
    // A fixed controller is used for every microphone start instead of the factory, so the same
    // fake sees both starts.
    fixture.fixedMicrophoneController = std::make_shared<test::FakeCaptureController>();
    fixture.fixedMicrophoneController->startGate = gate;
    auto& model = fixture.make();
    model.startRecording();
    // Advancing by exactly the start limit is enough for the timeout to fire.
    fixture.executor.advance(AppModel::recordingStartTimeout);
    EXPECT_EQ(model.statusMessage(), "録音の開始がタイムアウトしました。");
    model.startRecording();
    // The late start still holds the fixed controller, so a new press is refused as busy.
    EXPECT_EQ(model.statusMessage(), "Already recording");

    gate->release();
    // Once the late start returns, the model stops that capture exactly once.
    fixture.settle([&] { return fixture.fixedMicrophoneController->stops == 1; });
    EXPECT_EQ(fixture.fixedMicrophoneController->starts, 1);
    fixture.executor.runUntilIdle();
    startRecordingNow(fixture);  // its own late stop done, the controller is free again
    EXPECT_EQ(fixture.fixedMicrophoneController->starts, 2);
}

// One visible state of the saving row; adjacent equal states are folded together below.
struct SavingRow {
    std::string detail;
    std::optional<double> progress;
    std::optional<std::string> step;
    friend bool operator==(const SavingRow&, const SavingRow&) = default;
};

TEST(AppModelRecordingTest, StopShowsEachSavingStepUnderOneStartTime) {
    AppModelFixture fixture;
    auto& model = fixture.make();
    startRecordingNow(fixture);
    const std::string id = *model.activeSessionID();

    std::vector<SavingRow> rows;
    std::set<double> startTimes;
    std::vector<std::string> statuses;
    auto subscription = model.subscribe([&] {
        statuses.push_back(model.statusMessage());
        // Each change of the session's operation status is recorded, and every one must be a
        // saving operation.
        if (const auto status = model.operationStatuses().find(id); status != model.operationStatuses().end()) {
            const SavingRow row{status->second.detail, status->second.progress, status->second.stepText};
            if (rows.empty() || !(rows.back() == row)) {
                rows.push_back(row);
            }
            // Collected in a set: more than one value means the row restarted its clock during the
            // stop.
            startTimes.insert(status->second.startedAt.secondsSince1970);
            EXPECT_EQ(status->second.kind, RecordingOperationKind::saving);
        }
    });
    model.stopRecording();
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::saving);
    // Stopping is reported while recording is still true; both hold until the stop returns.
    EXPECT_TRUE(model.isRecording() && model.isStoppingRecording());
    // A second stop press while saving changes nothing but the message.
    model.stopRecording();
    EXPECT_EQ(model.statusMessage(), "Saving recording");
    fixture.settle([&] { return !model.isCaptureActive(); });

    // The default five stop events give these steps; with no cleaning event there is no 4/5 row,
    // so finalizing jumps from 3/5 to 5/5, and conversion and library update follow the completed
    // step.
    const std::vector<SavingRow> expected{
        {"録音を停止しています", 0.08, "1/5"},
        {"録音を停止しています", 0.12, "1/5"},
        {"録音情報を保存しています", 0.34, "2/5"},
        {"波形を作成しています", 0.56, "3/5"},
        {"ファイルを確定しています", 0.9, "5/5"},
        {"録音を保存しました", 1.0, "完了"},
        {"音声を最適化しています", 0.9, "5/5"},
        {"ライブラリを更新しています", 0.96, "5/5"},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], expected[i]) << i;
    }
    EXPECT_EQ(startTimes.size(), 1u);
    EXPECT_EQ(statuses.back(), "Saved");
    EXPECT_TRUE(model.operationStatuses().empty());
    // Conversion runs once for the saved session, after the capture's own completion.
    EXPECT_EQ(fixture.transcoded, std::vector{id});
    EXPECT_EQ(model.liveWaveform().snapshot(), LiveWaveformSnapshot::resting());
    EXPECT_EQ(fixture.lastController()->levelHandlerChanges, 2) << "handler removed after the stop";
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::idle);

    // With nothing to stop, a stop press just reports ready.
    model.stopRecording();
    EXPECT_EQ(model.statusMessage(), "Ready");
}

TEST(AppModelRecordingTest, CleaningProgressMapsAndNeverGoesBackWithinAStop) {
    struct Case {
        std::vector<std::optional<double>> reports;
        std::vector<double> shown;
    };
    // The expected values fit 0.6 + 0.28 × report, with the report clamped to [0, 1]: 0.5 gives
    // 0.74, 0.1 gives 0.628, 2.0 gives 0.88; negative and NaN show as 0.6, and a missing report
    // shows as 0.74.
    const Case cases[] = {
        {{0.5}, {0.74}},
        {{2.0}, {0.88}},
        {{-1.0}, {0.6}},
        {{std::nan("")}, {0.6}},
        {{std::nullopt}, {0.74}},
        {{std::nullopt, 0.12}, {0.74}},  // 0.6336 would move the bar back
        {{0.1, 0.9}, {0.628, 0.852}},
    };
    for (const auto& c : cases) {
        AppModelFixture fixture;
        // Only cleaning events are replayed, so every notification at step 4/5 comes from one of
        // these reports.
        fixture.configureController = [&](test::FakeCaptureController& controller) {
            controller.stopEvents.clear();
            for (const auto& report : c.reports) {
                controller.stopEvents.push_back(CaptureStopEvent::cleaningMicrophone(report));
            }
        };
        auto& model = fixture.make();
        startRecordingNow(fixture);
        const std::string id = *model.activeSessionID();
        std::vector<double> shown;
        auto subscription = model.subscribe([&] {
            const auto found = model.operationStatuses().find(id);
            if (found != model.operationStatuses().end() && found->second.stepText == "4/5") {
                shown.push_back(*found->second.progress);
            }
        });
        model.stopRecording();
        fixture.settle([&] { return !model.isCaptureActive(); });
        // A report that would lower the bar adds no value, so the count matches the table row
        // exactly.
        ASSERT_EQ(shown.size(), c.shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_NEAR(shown[i], c.shown[i], 1e-9) << i;
        }
    }
}

// The sound server went away and did not come back: the capture says so, and the model
// stops and saves it at once (no press of stop, no time passing), leaves 録音中 and says
// why in the interface's language, saved or not. A capture that ended while its start
// settled is stopped as soon as the start lands.
TEST(AppModelRecordingTest, CaptureThatEndsOnItsOwnIsStoppedAndSavedAtOnce) {
    struct Case {
        const char* name;
        bool duringStart;
        CaptureEndReason reason;
        bool stopFails;
        std::string shown;
    };
    // Each case names the end reason, whether the end comes during the start, whether the stop
    // fails, and the message shown afterwards.
    const std::vector<Case> cases{
        {"saved", false, CaptureEndReason::soundServerLost, false, "サウンドサーバー停止で途中終了しました"},
        {"stop failed", false, CaptureEndReason::writeFailed, true, "書き込めなくなり途中終了しました"},
        {"during the start", true, CaptureEndReason::sourceLost, false, "入力が使えなくなり途中終了しました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        fixture.configureController = [&c](test::FakeCaptureController& controller) {
            // Captured by reference: the case object outlives every controller built in its
            // iteration.
            if (c.duringStart) controller.endDuringStart = c.reason;
            if (c.stopFails) controller.stopError = std::make_exception_ptr(std::runtime_error("server gone"));
        };
        auto& model = fixture.make();
        const auto began = fixture.executor.now();
        model.startRecording();
        if (!c.duringStart) {
            fixture.settleRecordingListed();
            // Called on the test thread, standing for the capture's own thread.
            fixture.lastController()->endCapture(*model.activeSessionID(), c.reason);
            // The capture's own thread only posts: the model learns of it on its executor.
            EXPECT_TRUE(model.isRecording());
        }
        // Settled without advancing time, so the stop cannot depend on a timer.
        fixture.settle([&] { return !model.isCaptureActive() && fixture.lastController()->stops == 1; });
        EXPECT_EQ(fixture.executor.now(), began);
        EXPECT_FALSE(model.isRecording() || model.isStoppingRecording() || model.isStartingRecording());
        EXPECT_NE(model.menuBarStatus(), MenuBarStatus::recording);
        EXPECT_EQ(model.activeSessionID(), std::nullopt);
        EXPECT_EQ(model.statusMessage(), c.shown);
        // The stop runs once even when it throws, and the end message replaces the error text.
        EXPECT_EQ(fixture.lastController()->stops, 1);
    }
}

TEST(AppModelRecordingTest, StopErrorReturnsToIdleWithRestingLevels) {
    AppModelFixture fixture;
    fixture.configureController = [](test::FakeCaptureController& controller) {
        // The failure event follows the first stopping step, and stop() then throws the matching
        // error.
        controller.stopEvents = {CaptureStopEvent::stoppingCapture(), CaptureStopEvent::failed("disk full")};
        controller.stopError = std::make_exception_ptr(CaptureControllerError::captureStopFailed("disk full"));
    };
    auto& model = fixture.make();
    startRecordingNow(fixture);
    model.liveWaveform().aggregator()->accept({*model.activeSessionID(), "mic", 0.5F, 0.5F, host::Date{}});
    // One publish interval lets the waveform show the accepted level, so the resting check below
    // proves it was reset.
    fixture.executor.advance(LiveWaveformViewModel::publishInterval);
    model.stopRecording();
    fixture.settle([&] { return !model.isCaptureActive(); });
    EXPECT_EQ(model.statusMessage(), "Capture could not stop: disk full");
    EXPECT_FALSE(model.isRecording() || model.isStoppingRecording() || model.isStartingRecording());
    EXPECT_TRUE(model.operationStatuses().empty());
    EXPECT_EQ(model.activeSessionID(), std::nullopt);
    EXPECT_EQ(model.liveWaveform().snapshot(), LiveWaveformSnapshot::resting());
    EXPECT_FALSE(model.liveWaveform().isPublishing());
    // A failed stop skips conversion entirely.
    EXPECT_TRUE(fixture.transcoded.empty()) << "no conversion after a failed stop";
}

TEST(AppModelRecordingTest, TerminationWindsTheCaptureDownWithinItsBudget) {
    // Start answers at 10 s, the stop takes 2 s: done by 12.2 s.
    {
        AppModelFixture fixture;
        const auto startGate = fixture.gate();
        const auto stopGate = fixture.gate();
        fixture.configureController = [&](test::FakeCaptureController& controller) {
            controller.startGate = startGate;
            controller.stopGate = stopGate;
        };
        auto& model = fixture.make();
        const auto begin = fixture.executor.now();
        std::optional<std::chrono::nanoseconds> doneAt;
        model.startRecording();
        // Termination is asked for while the start is still blocked on its gate.
        model.prepareForTermination([&] { doneAt = fixture.executor.now() - begin; });
        fixture.executor.advance(10s);
        startGate->release();
        fixture.settle([&] { return model.isRecording(); });
        fixture.executor.advance(100ms);
        // The model polls and begins the stop within 100 ms of the start landing.
        ASSERT_TRUE(model.isStoppingRecording()) << "stopped at the next poll";
        const auto stopBegan = fixture.executor.now();
        fixture.executor.advance(2s);
        stopGate->release();
        fixture.settle([&] { return !model.isCaptureActive(); });
        fixture.executor.advance(100ms);
        ASSERT_TRUE(doneAt.has_value());
        // 10 s for the start, 2 s for the stop and up to 200 ms of polling give the 12.2 s bound.
        EXPECT_LE(*doneAt, 12'200ms);
        EXPECT_GE(fixture.executor.now() - stopBegan, 2s);
    }
    // Idle: at once.
    {
        AppModelFixture fixture;
        auto& model = fixture.make();
        bool done = false;
        model.prepareForTermination([&] { done = true; });
        // With no capture, the completion runs synchronously inside prepareForTermination.
        EXPECT_TRUE(done);
    }
    // A stop that never ends: done after 30 s, still active.
    {
        AppModelFixture fixture;
        const auto stopGate = fixture.gate();
        fixture.configureController = [&](test::FakeCaptureController& controller) { controller.stopGate = stopGate; };
        auto& model = fixture.make();
        startRecordingNow(fixture);
        const auto begin = fixture.executor.now();
        std::optional<std::chrono::nanoseconds> doneAt;
        // The stop gate is never released here, so only the 30 s budget can end the wait.
        model.prepareForTermination([&] { doneAt = fixture.executor.now() - begin; });
        EXPECT_TRUE(model.isStoppingRecording());
        // Just short of the budget the completion has not run.
        fixture.executor.advance(29'900ms);
        EXPECT_FALSE(doneAt.has_value());
        fixture.executor.advance(200ms);
        ASSERT_TRUE(doneAt.has_value());
        EXPECT_GE(*doneAt, 30s);
        // The completion runs on the budget while the capture is still active; the fixture's
        // destructor releases the gate later.
        EXPECT_TRUE(model.isCaptureActive());
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
