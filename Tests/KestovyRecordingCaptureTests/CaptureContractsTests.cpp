/*
 * Tests of capture contracts: the message and plain form of each CaptureControllerError factory,
 * equality of CaptureStopEvent and RecordingLevelSample, and DummyCaptureController working
 * against a RecordingStore in a temporary folder. The dummy controller is driven through start and
 * stop with explicit times. The checks cover the recording it returns, the warnings it writes to
 * the store, the session's deletion lock while capture runs, and whether a failed stop still
 * leaves it idle.
 */
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "MicrophoneCaptureTestSupport.hpp"
#include "KestovyRecordingCapture/CaptureStopEvent.hpp"
#include "KestovyRecordingCapture/DummyCaptureController.hpp"
#include "KestovyRecordingCapture/RecordingLevelSample.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Error = CaptureControllerError;

// Each case pairs an error with its what() text and its plain form, which names the case and,
// where there is a payload, quotes it. captureErrorPlainDescription gives the same plain form and
// falls back to what() for other exceptions.
TEST(CaptureControllerErrorTest, DescriptionsAndPlainForms) {
    struct Case {
        Error error;
        const char* description;
        const char* plain;
    };
    const Case cases[] = {
        {Error::captureAlreadyActive("S1"), "Capture is already active: S1", "captureAlreadyActive(activeSessionID: \"S1\")"},
        {Error::captureStartFailed("x"), "Capture could not start: x", "captureStartFailed(\"x\")"},
        {Error::captureStopFailed("y"), "Capture could not stop: y", "captureStopFailed(\"y\")"},
        {Error::microphoneReconfigurationFailed("z"), "Microphone capture could not follow a device change: z",
         "microphoneReconfigurationFailed(\"z\")"},
        {Error::noActiveCapture(), "No capture session is active.", "noActiveCapture"},
        {Error::microphonePermissionDenied(), "Microphone permission was denied.", "microphonePermissionDenied"},
        {Error::microphoneInputUnavailable(), "Microphone input is unavailable.", "microphoneInputUnavailable"},
        {Error::noAudioFramesCaptured(), "No audio frames were captured.", "noAudioFramesCaptured"},
        {Error::systemAudioCaptureUnsupported(), "System audio capture requires the sound server's output monitor.",
         "systemAudioCaptureUnsupported"},
        {Error::systemAudioUsageDescriptionMissing(), "NSAudioCaptureUsageDescription is missing from Info.plist.",
         "systemAudioUsageDescriptionMissing"},
        {Error::systemAudioPermissionDenied(), "System audio capture permission was denied.",
         "systemAudioPermissionDenied"},
        {Error::noSystemAudioFramesWithinWatchdog(),
         "No system audio frames were captured within the watchdog interval.", "noSystemAudioFramesWithinWatchdog"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.plainDescription(), c.plain);
        EXPECT_EQ(captureErrorPlainDescription(c.error), c.plain);
    }
    // Errors compare equal only with the same case and the same payload.
    EXPECT_EQ(Error::captureStartFailed("a"), Error::captureStartFailed("a"));
    EXPECT_NE(Error::captureStartFailed("a"), Error::captureStopFailed("a"));
    EXPECT_NE(Error::captureStartFailed("a"), Error::captureStartFailed("b"));
    EXPECT_EQ(captureErrorPlainDescription(std::runtime_error("disk full")), "disk full");
}

TEST(CaptureStopEventTest, EqualityComparesCaseAndPayload) {
    using Event = CaptureStopEvent;
    // An absent payload differs from 0.0, so equality compares whether a payload is present as
    // well as its value.
    EXPECT_NE(Event::cleaningMicrophone(std::nullopt), Event::cleaningMicrophone(0.0));
    EXPECT_EQ(Event::cleaningMicrophone(0.5), Event::cleaningMicrophone(0.5));
    EXPECT_EQ(Event::cleaningMicrophone(std::nullopt), Event::cleaningMicrophone(std::nullopt));
    EXPECT_EQ(Event::failed("x"), Event::failed("x"));
    EXPECT_NE(Event::failed("x"), Event::failed("y"));
    EXPECT_NE(Event::completed(), Event::finalizing());
}

TEST(RecordingLevelSampleTest, SamplesDifferingOnlyInTimeDiffer) {
    // capturedAt takes part in equality, so two samples that differ only in time are unequal.
    const RecordingLevelSample a{"S", "mic", 0.1f, 0.2f, host::Date::fromSecondsSince1970(1)};
    RecordingLevelSample b = a;
    EXPECT_EQ(a, b);
    b.capturedAt = host::Date::fromSecondsSince1970(2);
    EXPECT_NE(a, b);
}

class DummyCaptureControllerTest : public testing::Test {
protected:
    test::TempDirectory folder;
    RecordingStore store{folder / "Recordings"};
    DummyCaptureController controller;
    // Times are offsets in seconds from a fixed base instant.
    static host::Date at(double seconds) { return host::Date::fromSecondsSince1970(1'750'000'000 + seconds); }
};

// Stop with nothing running fails. Start returns a recording in state recording, stamped with the
// given time. A second start is refused with the active session ID, leaves a warning in that
// session's stored diagnostics, and the session can't be deleted while capture runs. Stop marks it
// ready with a 5 second duration and no frames; afterwards stop fails again and deletion succeeds.
TEST_F(DummyCaptureControllerTest, StartAndStopKeepTheBooks) {
    EXPECT_EQ(test::captureErrorOf([&] { controller.stop(store, at(0)); }), Error::noActiveCapture());
    const Recording started = controller.start(store, std::nullopt, at(0));
    EXPECT_EQ(started.status, RecordingStatus::recording);
    EXPECT_EQ(started.startedAt, at(0));
    EXPECT_EQ(started.captureDiagnostics.startedAt, at(0));

    const auto refused = test::captureErrorOf([&] { controller.start(store, std::nullopt, at(1)); });
    EXPECT_EQ(refused, Error::captureAlreadyActive(started.sessionID));
    EXPECT_THAT(store.load(started.sessionID).captureDiagnostics.warnings,
                testing::ElementsAre("Start was rejected because another capture session is already active."));
    EXPECT_THROW(store.deleteSession(started.sessionID), RecordingStoreError);  // protected while running

    const Recording stopped = controller.stop(store, at(5));
    EXPECT_EQ(stopped.status, RecordingStatus::ready);
    EXPECT_EQ(stopped.durationSeconds, 5.0);
    EXPECT_EQ(stopped.audio.framesWritten, 0);
    EXPECT_EQ(stopped.audio.durationSeconds, 5.0);
    EXPECT_EQ(stopped.stoppedAt, at(5));
    EXPECT_THAT(stopped.captureDiagnostics.notes,
                testing::ElementsAre("Dummy capture started.", "Dummy capture stopped without writing audio samples."));
    EXPECT_EQ(test::captureErrorOf([&] { controller.stop(store, at(6)); }), Error::noActiveCapture());
    store.deleteSession(started.sessionID);  // released
}

TEST_F(DummyCaptureControllerTest, StopBeforeTheStartRecordsNoDuration) {
    controller.start(store, "20250101-000000-DUMMY001", at(10));
    // A stop time before the start yields duration 0 rather than a negative value.
    EXPECT_EQ(controller.stop(store, at(4)).durationSeconds, 0.0);
}

TEST_F(DummyCaptureControllerTest, FailedStopStillReleasesTheController) {
    // Removing the session's metadata file makes stop throw a store error. Even so, the controller
    // is idle afterwards and the session can be deleted.
    const Recording started = controller.start(store, std::nullopt, at(0));
    std::filesystem::remove(store.metadataURL(started.sessionID));
    EXPECT_THROW(controller.stop(store, at(1)), RecordingStoreError);
    EXPECT_EQ(test::captureErrorOf([&] { controller.stop(store, at(2)); }), Error::noActiveCapture());
    EXPECT_NO_THROW(store.deleteSession(started.sessionID));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
