// The delegate's quit and reopen rules over a real application model in virtual time,
// the tray's table, and the composition root's model wiring behind the command line.

#include "Host/Bundle/Bundle.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Log/LogSink.hpp"
#include "KestovyApp/KestovyAppCompositionRoot.hpp"
#include "KestovyApp/KestovyAppDelegate.hpp"
#include "KestovyApp/KestovyStatusItemImage.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "KestovyUIModelTests/AppModelFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <thread>

namespace kestovy::test {
namespace {

namespace fs = std::filesystem;

// Tests the application delegate, the status item table and the composition root, all against an
// AppModelFixture whose executor runs in virtual time. The delegate tests count calls to the
// termination callback and look for exact Lifecycle log lines to check that a wind-down starts,
// finishes or times out once. The root tests replace the store, keychain, transcriber, executor,
// clock and interface building. They then send JSON-RPC lines to the command line bridge from
// another thread while the test thread drains the executor. countLogged counts records in the
// Lifecycle category whose level matches and whose message equals the given text in full.
int countLogged(const host::LogCapture& log, host::LogLevel level, const std::string& message) {
    int count = 0;
    for (const host::LogRecord& record : log.records()) {
        if (record.category == "Lifecycle" && record.level == level && record.message == message) ++count;
    }
    return count;
}

// These must match the delegate's log text to the character, because countLogged compares whole
// messages.
const std::string windingDown = "Termination requested while capture is active; stopping the recording first.";
const std::string stuck = "Capture did not stop within the termination timeout; terminating anyway.";

// The fixture is declared before the delegate, so it is built first. The delegate's only side
// effect is raising terminations, which is what the tests count.
class DelegateTest : public ::testing::Test {
protected:
    // Waits until the model reports that it is recording, so each test starts from an active
    // capture.
    void startRecording() {
        model().startRecording();
        fixture.settle([&] { return model().isRecording(); });
    }
    AppModel& model() { return *fixture.model; }

    AppModelFixture fixture;
    int terminations = 0;
    KestovyAppDelegate delegate{[this] { ++terminations; }};
};

TEST_F(DelegateTest, WithoutAModelOrACaptureTerminationIsImmediate) {
    host::LogCapture log;
    // With no model the delegate cannot check for a capture, so the callback fires at once.
    delegate.requestTermination();  // no model set yet
    EXPECT_EQ(terminations, 1);

    // A second delegate whose model exists but has no capture: it answers "now" and terminates.
    // The repeated request leaves the total at 2, one from each delegate.
    KestovyAppDelegate idle([this] { ++terminations; });
    fixture.make();
    idle.setModel(fixture.model);
    EXPECT_EQ(idle.applicationShouldTerminate({}), KestovyAppDelegate::TerminateReply::now);
    idle.requestTermination();
    idle.requestTermination();  // once terminating, nothing more
    EXPECT_EQ(terminations, 2);
    // Neither delegate logs a wind-down, because neither had an active capture.
    EXPECT_EQ(countLogged(log, host::LogLevel::info, windingDown), 0);
}

TEST_F(DelegateTest, QuittingWhileRecordingStopsAndSavesFirstAndWindsDownOnce) {
    host::LogCapture log;
    fixture.make();
    delegate.setModel(fixture.model);
    startRecording();

    // While recording, the callback is held back and the wind-down is logged once. A repeated
    // request neither logs again nor starts a second stop.
    delegate.requestTermination();
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(countLogged(log, host::LogLevel::info, windingDown), 1);
    delegate.requestTermination();  // a second SIGTERM while winding down adds nothing
    EXPECT_EQ(countLogged(log, host::LogLevel::info, windingDown), 1);

    // Once the capture stops, one terminationPollInterval of virtual time lets the wind-down see
    // it and terminate. A stops count of 1 shows that the two requests caused only one stop.
    fixture.settle([&] { return !model().isCaptureActive(); });
    fixture.executor.advance(AppModel::terminationPollInterval);  // the wind-down's next look
    EXPECT_EQ(countLogged(log, host::LogLevel::info, windingDown), 1);
    EXPECT_EQ(fixture.lastController()->stops, 1);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(countLogged(log, host::LogLevel::error, stuck), 0);
}

TEST_F(DelegateTest, AStopThatOutlastsTheDeadlineIsLoggedAndTerminationGoesOn) {
    host::LogCapture log;
    // The gate is never released, so the fake controller's stop never returns and only the
    // deadline can end the wind-down.
    const auto stopGate = fixture.gate();
    fixture.configureController = [stopGate](FakeCaptureController& controller) { controller.stopGate = stopGate; };
    fixture.make();
    delegate.setModel(fixture.model);
    startRecording();

    delegate.requestTermination();
    // One second short of terminationBudget the wind-down is still waiting. Two more seconds cross
    // the budget, so termination goes ahead with the error line logged.
    fixture.executor.advance(AppModel::terminationBudget - std::chrono::seconds(1));
    EXPECT_EQ(terminations, 0);
    fixture.executor.advance(std::chrono::seconds(2));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(countLogged(log, host::LogLevel::error, stuck), 1);
    // After termination has fired, later requests add nothing.
    delegate.requestTermination();
    EXPECT_EQ(terminations, 1);
}

TEST_F(DelegateTest, ReopenOpensTheLibraryOnlyWithoutAVisibleWindow) {
    int opened = 0;
    // Reopen is accepted even before any action is set; nothing is opened.
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));  // no action yet: nothing happens
    delegate.setOpenLibraryAction([&] { ++opened; });
    // A visible window suppresses the library action, so opened stays 0 until the call with no
    // visible window.
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(true));
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_EQ(opened, 1);
    // Closing the last window must not quit the app, since it keeps running from the status item.
    EXPECT_FALSE(KestovyAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

TEST(StatusItemImage, EachStatusHasItsImageTextAndTemplateFlag) {
    using Kind = KestovyStatusItemImage::Kind;
    // Each row gives the image kind, symbol name, template flag and status text. Only recording
    // uses a non-template image, so its dot keeps its own colour.
    const std::pair<MenuBarStatus, KestovyStatusItemImage> rows[] = {
        {MenuBarStatus::idle, {Kind::idleIcon, "", true, "Kestovy 待機中"}},
        {MenuBarStatus::starting, {Kind::symbol, "dot.radiowaves.left.and.right", true, "Kestovy 録音準備中"}},
        {MenuBarStatus::recording, {Kind::recordingDot, "", false, "Kestovy 録音中"}},
        {MenuBarStatus::saving, {Kind::symbol, "hourglass", true, "Kestovy 保存中"}},
        {MenuBarStatus::attention, {Kind::symbol, "exclamationmark.triangle.fill", true, "Kestovy 確認が必要"}},
    };
    for (const auto& [status, expected] : rows) {
        // Streaming statusText names the row that failed.
        EXPECT_EQ(statusItemImage(status), expected) << expected.statusText;
    }
}

// The root with the application model: one store for the model and the command line,
// and "status" reads the model's permissions.
class ApplicationRootTest : public ::testing::Test {
protected:
    // Points XDG_DATA_HOME into the fixture's temporary directory before any root is built,
    // overwriting any inherited value.
    ApplicationRootTest() { ::setenv("XDG_DATA_HOME", (fixture.temp / "data").c_str(), 1); }

    // Each override swaps a real dependency for the fixture's. adjustModel moves the model onto
    // the executor's virtual clock and the fixture's workers. buildInterface only counts, so no
    // window is ever made. transcriber is read when makeRoot runs, so tests must set it before
    // calling makeRoot.
    std::unique_ptr<KestovyAppCompositionRoot> makeRoot() {
        KestovyAppCompositionRoot::Overrides overrides;
        overrides.store = fixture.store;
        overrides.keychain = std::make_shared<host::InMemoryKeychain>();
        overrides.transcriber = transcriber;
        auto& application = overrides.application;
        application.executor = &fixture.executor;
        application.defaults = fixture.defaults;
        application.permissionProvider = fixture.permissions;
        application.systemAudioPermissionRequester = fixture.requester;
        application.launchAtLogin = std::make_shared<StubLaunchAtLogin>();
        application.adjustModel = [this](AppModelDependencies& dependencies) {
            dependencies.clock = &fixture.executor.clock();
            dependencies.workers = fixture.workers;
        };
        application.buildInterface = [this](KestovyAppCompositionRoot&) { ++interfacesBuilt; };
        return std::make_unique<KestovyAppCompositionRoot>(host::Bundle(), *fixture.defaults, std::move(overrides));
    }

    // Sends one request from another thread, as a connection does, running the
    // executor meanwhile.
    nlohmann::json request(const KestovyCLIRequestBridge& bridge, const std::string& line, bool runExecutor = true) {
        // handleRequest runs on its own thread. The loop checks every 5 ms and drains the executor
        // between checks, so any work the bridge posts to it can run. With runExecutor false
        // nothing drains it, and the answer must arrive without that work.
        auto answer = std::async(std::launch::async, [&] { return bridge.handleRequest(line); });
        while (runExecutor && answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            fixture.executor.runUntilIdle();
        }
        // get() rethrows anything handleRequest threw, so a failure surfaces here, not as a hang.
        return nlohmann::json::parse(answer.get());
    }

    AppModelFixture fixture;
    std::shared_ptr<RecordingTranscribing> transcriber;  // absent: the default one
    int interfacesBuilt = 0;
};

TEST_F(ApplicationRootTest, TheCommandLineSharesTheModelsStoreAndReadsItsPermissions) {
    // The permissions are set before the root exists, so the model reads them on its first look.
    fixture.permissions->current = {MicrophonePermissionStatus::denied, SpeechRecognitionPermissionStatus::restricted,
                                    SystemAudioCapturePermissionStatus::undetermined};
    const auto root = makeRoot();
    ASSERT_NE(root->model(), nullptr);
    EXPECT_EQ(interfacesBuilt, 1);
    // Waiting for the first library reload keeps requests from racing the model's startup.
    fixture.settle([&] { return root->model()->libraryReloadCount() >= 1; });

    const nlohmann::json status = request(*root->bridge(), R"({"jsonrpc":"2.0","id":1,"method":"status"})");
    // Each permission enum appears in the reply as its lowercase snake_case name, keyed by the
    // same kind of name.
    EXPECT_EQ(status["result"]["permissions"],
              (nlohmann::json{{"microphone", "denied"}, {"speech_recognition", "restricted"},
                              {"system_audio_capture", "undetermined"}}))
        << status.dump();

    // A session the application is exporting cannot be deleted from the command line.
    root->store()->create(std::string("S"), RecordingStatus::ready,
                                                 RecordingStorageLocation::local, host::Date{1'780'000'000});
    // An exporting operation is in progress, so delete is refused with -32000, the exact message,
    // and the session directory left on disk.
    root->store()->beginSessionOperation("S", RecordingStoreSessionOperation::exporting);
    const nlohmann::json refused =
        request(*root->bridge(), R"({"jsonrpc":"2.0","id":2,"method":"recordings.delete","params":{"id":"S"}})");
    EXPECT_EQ(refused["error"]["code"], -32000) << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "Recording session already has an active operation (exporting): S");
    EXPECT_TRUE(fs::exists(fixture.store->sessionDirectory("S")));

    // Without a library window the command line hears that it is unavailable.
    const nlohmann::json open = request(*root->bridge(), R"({"jsonrpc":"2.0","id":3,"method":"app.open_library"})");
    EXPECT_EQ(open["error"]["message"], "Recording library window is unavailable.") << open.dump();
}

TEST_F(ApplicationRootTest, ABusyMainThreadGetsTheLastPublishedPermissionsAndNoWindow) {
    const auto root = makeRoot();
    fixture.settle([&] { return root->model()->libraryReloadCount() >= 1; });
    // The executor never runs here, so status must answer from the permissions last published,
    // which are the fixture's defaults with microphone granted.
    const nlohmann::json status =
        request(*root->bridge(), R"({"jsonrpc":"2.0","id":1,"method":"status"})", /*runExecutor=*/false);
    EXPECT_EQ(status["result"]["permissions"]["microphone"], "granted") << status.dump();
}

// Holds the transcription until the test lets it go, then hears one segment per channel.
class HeldTranscriber final : public RecordingTranscribing {
public:
    // Blocks on the gate until the test releases it. Then it returns one segment per channel, with
    // id "<channel>-1", ending at 1 and reading "hello".
    TranscriptDocument transcribe(const Recording& recording, const std::vector<TranscriptionAudioChannel>& channels,
                                  const std::optional<TranscribeLocale>&, std::optional<std::int64_t>, host::Date now,
                                  const TranscribeEventHandler&, std::stop_token) override {
        gate.wait();
        TranscriptDocument document;
        document.sessionID = recording.sessionID;
        document.createdAt = now;
        for (const TranscriptionAudioChannel& channel : channels) {
            TranscriptSegment segment;
            segment.id = channel.id + "-1";
            segment.channelID = channel.id;
            segment.endTime = 1;
            segment.text = "hello";
            document.segments.push_back(segment);
        }
        return document;
    }
    Gate gate;
};

// Work done through the command line shows in the window without 更新: a transcription
// shows as running while it runs and as done once it is, a deletion takes the row away.
TEST_F(ApplicationRootTest, TheLibraryFollowsWhatTheCommandLineDoesToTheStore) {
    // Set before makeRoot so the root is built with this transcriber and not the default one.
    auto held = std::make_shared<HeldTranscriber>();
    transcriber = held;
    fixture.store->create(std::string("T"), RecordingStatus::ready, RecordingStorageLocation::local,
                          host::Date{1'780'000'000});
    // Uses sox to write a one-second 440 Hz mono 16 kHz 16-bit WAV into T's folder, so sox must be
    // on the PATH. A non-zero exit fails the test here.
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 '" + (fixture.store->sessionDirectory("T") / "mic.wav").string() +
                           "' synth 1 sine 440 vol 0.3")
                              .c_str()),
              0);
    // The path is relative to the session directory.
    fixture.store->update("T", host::Date{1'780'000'001}, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    fixture.store->create(std::string("D"), RecordingStatus::ready, RecordingStorageLocation::local,
                          host::Date{1'780'000'002});
    const auto root = makeRoot();
    AppModel& model = *root->model();
    fixture.settle([&] { return model.recordings().size() == 2; });
    const auto status = [&](const std::string& id) -> std::optional<RecordingStatus> {
        for (const Recording& recording : model.recordings()) {
            if (recording.sessionID == id) return recording.status;
        }
        return std::nullopt;
    };
    // The baseline for checking that store changes made through the bridge cause reloads.
    const auto reloadsBefore = model.libraryReloadCount();

    // Nothing drains the executor in this thread yet. settle drives it until the model shows T as
    // transcribing, which can only be seen while the transcriber is held at its gate.
    auto answer = std::async(std::launch::async, [&] {
        return root->bridge()->handleRequest(
            R"({"jsonrpc":"2.0","id":1,"method":"recordings.transcribe","params":{"session_id":"T"}})");
    });
    fixture.settle([&] { return status("T") == RecordingStatus::transcribing; });
    // The gate is released first, then the executor is drained until the bridge answers, which
    // lets the transcription finish and be published.
    held->gate.release();
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) fixture.executor.runUntilIdle();
    EXPECT_TRUE(nlohmann::json::parse(answer.get()).contains("result"));
    fixture.settle([&] { return status("T") == RecordingStatus::transcribed; });

    const nlohmann::json deleted =
        request(*root->bridge(), R"({"jsonrpc":"2.0","id":2,"method":"recordings.delete","params":{"id":"D"}})");
    EXPECT_TRUE(deleted.contains("result")) << deleted.dump();
    fixture.settle([&] { return !status("D"); });
    // The reload count must have risen past the baseline, showing that the library reloaded after
    // the bridge changed the store.
    EXPECT_GT(model.libraryReloadCount(), reloadsBefore);

    // Reads change nothing and list nothing again.
    fixture.executor.runUntilIdle();
    // Taken after draining, so any reload still queued from the deletion is already counted.
    const auto reloadsAfter = model.libraryReloadCount();
    request(*root->bridge(), R"({"jsonrpc":"2.0","id":3,"method":"recordings.list"})");
    fixture.executor.runUntilIdle();
    // A list request must not queue a reload.
    EXPECT_EQ(model.libraryReloadCount(), reloadsAfter);
}

// Changes made on disk by another program (a title edited, a session folder removed or
// added) show in the window without 更新, heard through the store's folder watches.
TEST_F(ApplicationRootTest, TheLibraryFollowsWhatOtherProgramsChangeOnDisk) {
    // E is edited on disk and R removed; A is added later.
    for (const char* id : {"E", "R"}) {
        fixture.store->create(std::string(id), RecordingStatus::ready, RecordingStorageLocation::local,
                              host::Date{1'780'000'000});
    }
    const auto root = makeRoot();
    AppModel& model = *root->model();
    fixture.settle([&] { return model.recordings().size() == 2; });
    const auto title = [&](const std::string& id) -> std::optional<std::string> {
        for (const Recording& recording : model.recordings()) {
            if (recording.sessionID == id) return recording.customTitle.value_or("");
        }
        return std::nullopt;
    };

    // Writes E's metadata file directly with the shared JSON encoder, bypassing the store's update
    // path, so only the folder watch can tell the model.
    Recording edited = fixture.store->load("E");
    edited.customTitle = "Edited in a text editor";
    writeFile(fixture.store->metadataURL("E"), KestovyJSON::makeEncoder(true).encode(edited));
    fixture.settle([&] { return title("E") == "Edited in a text editor"; });

    fs::remove_all(fixture.store->sessionDirectory("R"));
    // A is a copy of E's record under a new id, placed in a new session folder.
    Recording added = edited;
    added.sessionID = "A";
    fs::create_directory(fixture.store->sessionDirectory("A"));
    writeFile(fixture.store->metadataURL("A"), KestovyJSON::makeEncoder(true).encode(added));
    // title("A") converts to true only when A is listed, so this waits for R to leave and A to
    // appear.
    fixture.settle([&] { return !title("R") && title("A"); });
}

}  // namespace
}  // namespace kestovy::test
