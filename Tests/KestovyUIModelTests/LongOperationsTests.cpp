/*
 * Exercises the application model's long-running recording operations (transcription, summary,
 * proofreading and diarization) through a fixture that supplies scripted services, a manual
 * executor and a temporary store. Each test adds sessions, builds the model and starts an
 * operation. While the scripted call is held, it pushes events or errors, then drains or settles
 * the executor. It then checks the per-recording operation row, the status line, the busy-ID sets
 * and the library reload or preview counters. The helpers expectRow and StatusLines are used
 * across the sections, and the last test checks that the model's eligibility rules and the action
 * pills' help texts agree.
 */
#include "LongOperationFakes.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Net/HttpClient.hpp"
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Speech/FakeSpeechEngine.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyUI/Model/AppPermissionMessages.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "KestovyUI/Model/OperationRefusals.hpp"

#include <thread>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

// Checks one operation row against its expected kind, detail text, progress and step text, tagging
// every failure with label so a table-driven loop shows which entry failed. A missing row stops
// the test at once, since the fields below would dereference an empty optional. Progress is
// compared for presence first and then within 1e-9, because expected values such as 0.14 + 0.56 /
// 3 come from floating-point arithmetic.
void expectRow(const std::optional<RecordingOperationStatus>& row, RecordingOperationKind kind,
               const std::string& detail, std::optional<double> progress, std::optional<std::string> step,
               const std::string& label = {}) {
    ASSERT_TRUE(row.has_value()) << label;
    EXPECT_EQ(row->kind, kind) << label;
    EXPECT_EQ(row->detail, detail) << label;
    ASSERT_EQ(row->progress.has_value(), progress.has_value()) << label;
    if (progress) {
        EXPECT_NEAR(*row->progress, *progress, 1e-9) << label;
    }
    EXPECT_EQ(row->stepText, step) << label;
}

// Every status line the model shows, one per turn.
struct StatusLines {
    // Subscribes to model changes and appends the current status message only when it differs from
    // the last one kept, so repeated notifications with an unchanged line leave one entry. lines
    // is declared before subscription, so the vector is constructed before the callback can run
    // and is destroyed after the subscription member.
    explicit StatusLines(AppModel& model)
        : subscription(model.subscribe([this, &model] {
              if (lines.empty() || lines.back() != model.statusMessage()) {
                  lines.push_back(model.statusMessage());
              }
          })) {}
    bool contains(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::vector<std::string> lines;
    ModelChangeNotifier::Subscription subscription;
};

// MARK: Transcription

TEST(TranscriptionOperation, EligibilityFollowsStatusAudioAndPermission) {
    LongOperationsFixture f;
    // Seven sessions, one per status, all with mic audio; only ready, transcribed and summarized
    // are accepted.
    const std::pair<RecordingStatus, bool> statuses[] = {
        {RecordingStatus::recording, false},  {RecordingStatus::processing, false}, {RecordingStatus::ready, true},
        {RecordingStatus::transcribing, false}, {RecordingStatus::transcribed, true}, {RecordingStatus::summarized, true},
        {RecordingStatus::failed, false}};
    // Each session is named after its status's raw value, which the lookups below reuse.
    for (const auto& [status, _] : statuses) {
        f.addSession(std::string(enumRawValue(status)), status, [](Recording& r) { r.artifacts.micAudioPath = "m.wav"; });
    }
    // Audio is any named path, even an empty one; nothing is opened.
    f.addSession("mix-only", RecordingStatus::ready, [](Recording& r) { r.artifacts.playbackMixAudioPath = "mix.m4a"; });
    f.addSession("empty-path", RecordingStatus::ready, [](Recording& r) { r.audio.relativePath = ""; });
    // A ready session with no audio field at all, the one refused among these three.
    f.addSession("no-audio", RecordingStatus::ready);
    AppModel& model = f.makeModel();
    // Finds a listed recording by session ID; every ID looked up here was added above.
    const auto recording = [&](const std::string& id) {
        const auto& all = model.recordings();
        return *std::find_if(all.begin(), all.end(), [&](const Recording& r) { return r.sessionID == id; });
    };
    for (const auto& [status, accepted] : statuses) {
        EXPECT_EQ(model.canTranscribe(recording(std::string(enumRawValue(status)))), accepted) << enumRawValue(status);
    }
    EXPECT_TRUE(model.canTranscribe(recording("mix-only")));
    EXPECT_TRUE(model.canTranscribe(recording("empty-path")));
    EXPECT_FALSE(model.canTranscribe(recording("no-audio")));

    // The refusals differ: a failed status gets the not-eligible text, while missing audio and an
    // unknown ID both get the no-audio text; none of them creates a row or a busy ID.
    model.transcribeRecording("failed");
    EXPECT_EQ(model.statusMessage(), "文字起こしできる状態ではありません");
    model.transcribeRecording("no-audio");
    EXPECT_EQ(model.statusMessage(), "文字起こしできる音声がありません");
    model.transcribeRecording("nobody");
    EXPECT_EQ(model.statusMessage(), "文字起こしできる音声がありません");
    EXPECT_TRUE(model.operationStatuses().empty());
    EXPECT_TRUE(model.transcribingSessionIDs().empty());

    // A denied speech permission reads as the permission message, before the audio test.
    f.permissions->current.speechRecognition = SpeechRecognitionPermissionStatus::denied;
    // Refreshes permissions so the model reads the denied speech status; the drain lets the posted
    // update land before the model is queried.
    model.refreshPermissions(false);
    f.drain();
    EXPECT_FALSE(model.canTranscribe(recording("ready")));
    model.transcribeRecording("no-audio");
    EXPECT_EQ(model.statusMessage(),
              permissionBlockedMessage(model.selectedRecordingSource(), model.permissionSnapshot()));
    // The transcription service was never called by any refusal above.
    EXPECT_EQ(f.transcription->call.calls(), 0);
}

TEST(TranscriptionOperation, AnUnsupportedSystemIsToldFirst) {
    LongOperationsFixture f;
    // The system lacks a speech engine and permission is denied as well; the availability message
    // wins over the permission message.
    f.availability = SpeechTranscriptionAvailability::requiresSpeechEngine();
    f.permissions->current.speechRecognition = SpeechRecognitionPermissionStatus::denied;
    f.addSession("S", RecordingStatus::ready);
    AppModel& model = f.makeModel();
    // A known status line beforehand shows that the refusal really replaced it.
    model.setStatusMessage("Ready");
    model.transcribeRecording("S");
    EXPECT_EQ(model.statusMessage(), *f.availability.unavailableMessage);
    EXPECT_TRUE(model.transcribingSessionIDs().empty());
}

// pocketsphinx transcribes English only, and Japanese is the default language.
TEST(TranscriptionOperation, ALanguageTheRecogniserCannotTranscribeIsRefusedWithWhereToChangeIt) {
    // A fake engine whose only transcribable locale is en-US, as the next assertion confirms.
    host::FakeSpeechEngine englishOnly;
    const SpeechTranscriptionAvailability availability = SpeechTranscriptionAvailability::current(englishOnly);
    EXPECT_EQ(availability.transcribableLocaleIdentifiers, (std::vector<std::string>{"en-US"}));

    LongOperationsFixture f;
    f.availability = availability;
    f.addSession("S", RecordingStatus::ready, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    AppModel& model = f.makeModel();
    // The model starts in Japanese, which the engine cannot transcribe, so the banner, the
    // eligibility check and the request below all give the same refusal naming the setting to
    // change.
    ASSERT_EQ(model.transcriptionLocale(), TranscribeLocale::japanese());
    const std::string refusal =
        "この環境の音声認識が文字起こしできる言語はEnglishだけです（日本語は文字起こしできません）。"
        "「設定」の「録音」タブにある「文字起こし言語」をEnglishにしてください。";
    EXPECT_EQ(model.speechTranscriptionUnavailableMessage(), refusal);  // the windows' banner
    EXPECT_FALSE(model.canTranscribe(model.recordings().front()));
    model.transcribeRecording("S");
    EXPECT_EQ(model.statusMessage(), refusal);
    EXPECT_TRUE(model.transcribingSessionIDs().empty());
    EXPECT_EQ(f.transcription->call.calls(), 0);
    EXPECT_EQ(model.menuBarStatus(), MenuBarStatus::idle);  // nothing is wrong with the system itself

    // The disabled action says the same.
    LibraryDetailInputs inputs = libraryDetailInputs(model);
    EXPECT_EQ(actionClusterState(*inputs.recording, actionClusterInputs(inputs, false)).pill(ActionPillID::transcribe).help,
              refusal);

    // The windows hear of the change: they read the model again.
    f.drain();
    // Pending posts are drained before subscribing so that only the locale change is counted;
    // exactly one notification must follow it.
    int notified = 0;
    const auto subscription = model.subscribe([&] { ++notified; });
    model.settingsModel().setTranscriptionLocale(TranscribeLocale::english());
    f.drain();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(model.speechTranscriptionUnavailableMessage(), std::nullopt);
    EXPECT_TRUE(model.canTranscribe(model.recordings().front()));
    inputs = libraryDetailInputs(model);
    // canTranscribe is forced true here to show that an allowed action carries empty help once the
    // locale is supported.
    inputs.canTranscribe = true;
    EXPECT_EQ(actionClusterState(*inputs.recording, actionClusterInputs(inputs, false)).pill(ActionPillID::transcribe).help,
              "");
}

TEST(TranscriptionOperation, NoAudioIsToldEvenWhileCapturing) {
    LongOperationsFixture f;
    f.addSession("silent", RecordingStatus::ready);
    f.addSession("audible", RecordingStatus::ready, [](Recording& r) { r.artifacts.speakerAudioPath = "s.wav"; });
    AppModel& model = f.makeModel();
    // A capture starts and its new recording is listed before the requests are made.
    model.startRecording();
    f.settleRecordingListed();
    // The no-audio check comes before the capture check: the silent recording gets the no-audio
    // text, while the audible one is refused as not eligible because a capture is active.
    model.transcribeRecording("silent");
    EXPECT_EQ(model.statusMessage(), "文字起こしできる音声がありません");
    model.transcribeRecording("audible");
    EXPECT_EQ(model.statusMessage(), "文字起こしできる状態ではありません");
    EXPECT_TRUE(model.transcribingSessionIDs().empty());
}

TEST(TranscriptionOperation, ARunMirrorsEveryEventAndEndsWithoutAnEntry) {
    LongOperationsFixture f;
    f.addSession("S", RecordingStatus::transcribed, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    // hold keeps the scripted service inside its call so events can be sent one at a time.
    f.transcription->call.hold = true;
    AppModel& model = f.makeModel();
    // English is set so the locale check passes; the request must carry this locale.
    model.settingsModel().setTranscriptionLocale(TranscribeLocale::english());

    // The row appears at once, before the service is entered, at 0.06 with step 1/5, and the
    // session joins the transcribing set.
    model.transcribeSelectedRecording();
    expectRow(f.row("S"), RecordingOperationKind::transcribing, "録音情報を確認しています", 0.06, "1/5");
    EXPECT_EQ(model.statusMessage(), "録音情報を確認しています");
    EXPECT_TRUE(model.transcribingSessionIDs().contains("S"));
    const host::Date startedAt = f.row("S")->startedAt;

    // A second request while the first runs is refused.
    model.transcribeRecording("S");
    EXPECT_EQ(model.statusMessage(), "文字起こしできる状態ではありません");

    // Waits until the worker has entered the service, then moves the clock on five seconds so the
    // loop below proves startedAt stays the launch value rather than being reset by each event.
    f.transcription->call.waitEntered();
    f.executor.advance(std::chrono::seconds(5));
    using E = TranscribeEvent;
    // Each service event maps to a fixed detail, progress and step out of six: preprocessing
    // without a fraction sits at 0.3 and with 0.5 at 0.34, transcribing at 0.5 gives 0.65, and
    // completion reads 1.0 with the done step.
    const struct {
        TranscribeEvent event;
        const char* detail;
        double progress;
        const char* step;
    } steps[] = {
        {E::preparing(), "録音情報を確認しています", 0.08, "1/6"},
        {E::selectingAudio(), "解析する音声を選んでいます", 0.16, "2/6"},
        {E::preparingSpeechRecognition(0.5), "音声認識を準備しています", 0.22, "3/6"},
        {E::preprocessingAudio("mic", std::nullopt), "音声を文字起こし用に整えています", 0.3, "4/6"},
        {E::preprocessingAudio("mic", 0.5), "音声を文字起こし用に整えています", 0.34, "4/6"},
        {E::transcribing(0.5), "文字起こししています", 0.65, "5/6"},
        {E::writingOutput(), "文字起こしを保存しています", 0.92, "6/6"},
        {E::completed(), "文字起こしを保存しました", 1.0, "完了"},
    };
    // Each event is sent, the posted update drained, and the row and status line compared.
    for (const auto& step : steps) {
        f.transcription->call.send(step.event);
        f.drain();
        expectRow(f.row("S"), RecordingOperationKind::transcribing, step.detail, step.progress, step.step, step.detail);
        EXPECT_EQ(model.statusMessage(), step.detail);
        EXPECT_EQ(f.row("S")->startedAt, startedAt);
    }

    // The end of a run lists the library again, so the settle waits for both an empty busy set and
    // a reload past this count.
    const auto reloads = model.libraryReloadCount();
    f.transcription->call.finish();
    f.settle([&] { return model.transcribingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
    // Success leaves a final status line and removes the row entirely.
    EXPECT_EQ(model.statusMessage(), "Transcript saved");
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    ASSERT_EQ(f.transcription->requests.size(), 1U);
    EXPECT_EQ(f.transcription->requests[0].sessionID, "S");
    EXPECT_EQ(f.transcription->requests[0].locale, TranscribeLocale::english());
    EXPECT_EQ(f.transcription->requests[0].limit, std::nullopt);

    // An event of the ended run that arrives now is dropped.
    f.transcription->call.send(E::transcribing(0.1));
    f.drain();
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    EXPECT_EQ(model.statusMessage(), "Transcript saved");
}

TEST(TranscriptionOperation, FailuresClearTheSetAndLeaveNoEntry) {
    // Two errors the service may throw: a store conflict, mapped to the fixed another-operation
    // text, and an unsupported locale, shown by its own what() text.
    const struct {
        std::exception_ptr error;
        std::string message;
    } cases[] = {
        {std::make_exception_ptr(RecordingStoreError::operationAlreadyActive("S", "summarizing")), "この録音は別の処理中です"},
        {std::make_exception_ptr(RecordingTranscriptionError::unsupportedLocale("ja-JP")),
         RecordingTranscriptionError::unsupportedLocale("ja-JP").what()},
    };
    for (const auto& c : cases) {
        LongOperationsFixture f;
        f.addSession("S", RecordingStatus::ready, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
        // The service first emits preparing and a failed event carrying its own message, then
        // throws the case's error.
        f.transcription->call.events = {TranscribeEvent::preparing(), TranscribeEvent::failed("backend said no")};
        f.transcription->call.error = c.error;
        AppModel& model = f.makeModel();
        // StatusLines keeps the failed event's text even though the final status replaces it.
        StatusLines lines(model);
        const auto reloads = model.libraryReloadCount();
        model.transcribeRecording("S");
        f.settle([&] { return model.transcribingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
        EXPECT_EQ(model.statusMessage(), c.message);
        EXPECT_FALSE(model.operationStatuses().contains("S"));
        // The failed event's own message shows before the run's end.
        EXPECT_TRUE(lines.contains("backend said no")) << c.message;
    }
}

TEST(TranscriptionOperation, TheRealServicesMeetASessionHeldByTheCommandLine) {
    LongOperationsFixture f;
    // With realServices set, the model's services reach the store, so the session hold below is
    // what refuses them.
    f.realServices = true;
    // An endpoint is configured so the summary is not refused up front for a missing base URL, as
    // the endpoint test further down shows.
    f.defaults->setString(std::string(DefaultMeetingSummaryGenerator::baseURLKey), "http://127.0.0.1:9/v1/");
    f.addTranscribed("S");
    AppModel& model = f.makeModel();
    // Holds S in the store as exporting for the rest of the test, as another process would.
    const auto held = f.store->beginScopedSessionOperation("S", RecordingStoreSessionOperation::exporting);

    // The transcription run reaches the store, which refuses the held session; the model shows the
    // another-operation text and leaves no row.
    model.transcribeRecording("S");
    f.settle([&] { return model.transcribingSessionIDs().empty(); });
    EXPECT_EQ(model.statusMessage(), "この録音は別の処理中です");
    EXPECT_FALSE(model.operationStatuses().contains("S"));

    // The summary service answers a held session as a summary already running.
    model.summarizeRecording("S");
    f.settle([&] { return model.summarizingSessionIDs().empty(); });
    EXPECT_EQ(model.statusMessage(), "要約はすでに実行中です");
    EXPECT_FALSE(model.operationStatuses().contains("S"));
}

TEST(TranscriptionOperation, LateEventsOfAnEndedRunNeverTouchTheNextRun) {
    LongOperationsFixture f;
    f.addSession("S", RecordingStatus::ready, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    AppModel& model = f.makeModel();
    // A first run goes through to its end without holding.
    model.transcribeRecording("S");
    f.settle([&] { return model.transcribingSessionIDs().empty(); });
    // Keeps the event handler the first run was given, to call it after a second run has started.
    const auto firstRunHandler = f.transcription->call.handler();

    f.transcription->call.hold = true;
    model.transcribeRecording("S");
    // waitEntered(2) waits for the second entry into the service.
    f.transcription->call.waitEntered(2);
    f.transcription->call.send(TranscribeEvent::selectingAudio());
    f.drain();
    // A completed event through the stale handler must be ignored: the row still shows the second
    // run's selecting-audio step at 0.16 and 2/6.
    firstRunHandler(TranscribeEvent::completed());
    f.drain();
    expectRow(f.row("S"), RecordingOperationKind::transcribing, "解析する音声を選んでいます", 0.16, "2/6");
}

TEST(TranscriptionOperation, ModelGoneMidRunDropsLaterEventsAndJoinsTheWorker) {
    LongOperationsFixture f;
    f.addSession("S", RecordingStatus::ready, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    f.transcription->call.hold = true;
    // Events the scripted service emits after it is asked to stop, then the error it throws; none
    // may reach a model that is gone.
    f.transcription->call.afterStop = {TranscribeEvent::transcribing(0.9), TranscribeEvent::failed("stopped")};
    f.transcription->call.error = std::make_exception_ptr(RecordingTranscriptionError::transcriptionFailed("stopped"));
    AppModel& model = f.makeModel();
    model.transcribeRecording("S");
    f.transcription->call.waitEntered();
    f.transcription->call.send(TranscribeEvent::preparing());

    // weak.expired() below confirms the fixture held the only shared reference, so the reset
    // destroys the model.
    std::weak_ptr<AppModel> weak = f.model;
    f.model.reset();  // stops the run and waits for its worker
    EXPECT_TRUE(weak.expired());
    // The service call has returned by the time the reset finishes, so the worker does not outlive
    // the model.
    EXPECT_TRUE(f.transcription->call.returned());
    f.drain();  // the queued and the later events find no model
    // An event sent even later must also be dropped without effect.
    f.transcription->call.send(TranscribeEvent::completed());
    f.drain();
}

// MARK: Summary

TEST(SummaryOperation, RefusalsShareOneText) {
    LongOperationsFixture f;
    // A transcript artifact on a recording still marked ready is not enough to summarize.
    f.addSession("ready", RecordingStatus::ready, [](Recording& r) {
        r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
    });
    // Transcribed status but no transcript artifact.
    f.addSession("no-transcript", RecordingStatus::transcribed);
    f.addTranscribed("busy");
    AppModel& model = f.makeModel();
    // Marks busy as exporting in the model's own operation table.
    model.operations().insertBusy(RecordingOperationKind::exporting, "busy");
    // All three refusals share the transcript-needed text, and none reaches the service; resetting
    // the status line each time proves that each refusal writes it.
    for (const char* id : {"ready", "no-transcript", "busy"}) {
        model.setStatusMessage("Ready");
        model.summarizeRecording(id);
        EXPECT_EQ(model.statusMessage(), "要約には文字起こしが必要です") << id;
    }
    EXPECT_TRUE(model.summarizingSessionIDs().empty());
    EXPECT_EQ(f.summary->call.calls(), 0);
}

TEST(SummaryOperation, ARunShowsChunksAndEndsByItsStatus) {
    LongOperationsFixture f;
    f.addTranscribed("S", RecordingStatus::summarized);
    f.summary->call.hold = true;
    // The service will end by reporting that it skipped because a summary already exists, which
    // ends the run with the up-to-date text.
    f.summary->status = RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadyExists);
    AppModel& model = f.makeModel();
    model.summarizeSelectedRecording();
    // The row appears before the service runs, at 0.08 with no step.
    expectRow(f.row("S"), RecordingOperationKind::summarizing, "文字起こしを読み込んでいます", 0.08, std::nullopt);
    f.summary->call.waitEntered();
    using E = RecordingSummaryEvent;
    // Chunk progress is 0.14 + 0.56 × done / total: 0 of 4 gives 0.14 with no step, and 2 of 4
    // gives 0.14 + 0.28 = 0.42 with step 2/4. Retrying shows neither progress nor step, and
    // writing sits at 0.94.
    const struct {
        RecordingSummaryEvent event;
        const char* detail;
        std::optional<double> progress;
        std::optional<std::string> step;
    } steps[] = {
        {E::generatingChunks(0, 4), "要約の下書きを作成しています", 0.14, std::nullopt},
        {E::generatingChunks(2, 4), "要約の下書きを作成しています", 0.42, "2/4"},
        {E::of(E::Kind::retrying), "品質を確認して再生成しています", std::nullopt, std::nullopt},
        {E::of(E::Kind::writingOutput), "要約を保存しています", 0.94, std::nullopt},
    };
    for (const auto& step : steps) {
        f.summary->call.send(step.event);
        f.drain();
        expectRow(f.row("S"), RecordingOperationKind::summarizing, step.detail, step.progress, step.step, step.detail);
    }
    const auto reloads = model.libraryReloadCount();
    f.summary->call.finish();
    f.settle([&] { return model.summarizingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
    EXPECT_EQ(model.statusMessage(), "要約は最新です");
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    EXPECT_EQ(f.summary->requests, (std::vector<std::pair<std::string, bool>>{{"S", true}}));
}

TEST(SummaryOperation, AFailedRunKeepsItsEntryAndTheNextRunItsStart) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // A failed summary status ends the run with the unavailable-model text.
    f.summary->status = RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::modelUnavailable);
    AppModel& model = f.makeModel();
    model.summarizeRecording("S");
    // startedAt is read from the row created at launch.
    const host::Date startedAt = f.row("S")->startedAt;
    f.settle([&] { return model.summarizingSessionIDs().empty(); });
    // Unlike success, a failure keeps the row, with no progress and the failed step.
    expectRow(f.row("S"), RecordingOperationKind::summarizing, "要約モデルを利用できません", std::nullopt, "失敗");
    EXPECT_EQ(model.statusMessage(), "要約モデルを利用できません");

    // Three minutes later a transcription replaces the summary row with its own first step, yet
    // keeps the startedAt of the failed entry.
    f.executor.advance(std::chrono::minutes(3));
    f.transcription->call.hold = true;
    model.transcribeRecording("S");
    expectRow(f.row("S"), RecordingOperationKind::transcribing, "録音情報を確認しています", 0.06, "1/5");
    EXPECT_EQ(f.row("S")->startedAt, startedAt);
}

TEST(SummaryOperation, WithoutAnEndpointTheModelsOwnServiceSaysWhatToSetBeforeAnyRun) {
    LongOperationsFixture f;
    // With the real services and no base URL set, summarizing is refused before any run.
    f.realServices = true;
    f.addTranscribed("S");
    AppModel& model = f.makeModel();
    const std::string reason(summaryEndpointMissingMessage);
    EXPECT_NE(reason.find("settings.summaryModelBaseURL"), std::string::npos);
    EXPECT_EQ(model.summaryUnavailableMessage(), reason);
    EXPECT_FALSE(model.canSummarize(model.recordings().front()));
    LibraryDetailInputs inputs = libraryDetailInputs(model);
    // canSummarize is taken from the model so the pill reflects the same refusal.
    inputs.canSummarize = model.canSummarize(*inputs.recording);
    const ActionPillState pill =
        actionClusterState(*inputs.recording, actionClusterInputs(inputs, false)).pill(ActionPillID::summarize);
    EXPECT_FALSE(pill.enabled);
    EXPECT_EQ(pill.help, reason);

    // Requesting anyway sets the same text and creates no row or busy ID.
    model.summarizeRecording("S");
    EXPECT_EQ(model.statusMessage(), reason);
    EXPECT_TRUE(model.summarizingSessionIDs().empty());
    EXPECT_FALSE(model.operationStatuses().contains("S"));

    // A blank address is none; a set one lets the action run.
    f.defaults->setString(std::string(DefaultMeetingSummaryGenerator::baseURLKey), "  ");
    // The defaults are consulted on each query, so each change of the address takes effect without
    // rebuilding the model.
    EXPECT_EQ(model.summaryUnavailableMessage(), reason);
    f.defaults->setString(std::string(DefaultMeetingSummaryGenerator::baseURLKey), "http://127.0.0.1:9/v1/");
    EXPECT_EQ(model.summaryUnavailableMessage(), std::nullopt);
    EXPECT_TRUE(model.canSummarize(model.recordings().front()));

    // A service given by the host answers for itself.
    LongOperationsFixture given;
    given.addTranscribed("S");
    EXPECT_EQ(given.makeModel().summaryUnavailableMessage(), std::nullopt);
}

TEST(SummaryOperation, ATranscriptTooShortKeepsItsRefusalInSight) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    f.summary->status = RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::transcriptTooShort);
    AppModel& model = f.makeModel();
    const auto listedBefore = model.libraryReloadCount();
    model.summarizeRecording("S");
    // The run's end lists the library again; that listing is older than the removal below.
    f.settle([&] { return model.summarizingSessionIDs().empty() && model.libraryReloadCount() > listedBefore; });
    // A transcript-too-short skip is kept like a failure: the row holds its text with the failed
    // step.
    expectRow(f.row("S"), RecordingOperationKind::summarizing, "文字起こしが短すぎるため要約できません", std::nullopt,
              "失敗");
    EXPECT_EQ(model.statusMessage(), "文字起こしが短すぎるため要約できません");

    // The refusal goes with its recording: removed elsewhere (the command line), the
    // next listing drops it, and the popover has nothing of it left to show.
    f.store->deleteSession("S");
    const auto reloads = model.libraryReloadCount();
    model.libraryChangedElsewhere();
    // After the listing without S, the row is gone and no operation counts as active.
    f.settle([&] { return model.libraryReloadCount() > reloads; });
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    EXPECT_EQ(model.activeOperationStatus(), std::nullopt);
}

// A summary the command line runs through the application shows in the windows as
// the model's own: its rows while it runs, 再要約 refused in words, its failure after.
// A run the service refuses shows nothing.
TEST(SummaryOperation, TheCommandLinesRunShowsAsTheModelsOwn) {
    LongOperationsFixture f;
    f.addTranscribed("S", RecordingStatus::summarized);
    AppModel& model = f.makeModel();
    // A separate scripted service plays the command line's summary; showingSummaryRuns wraps it so
    // its runs appear as the model's rows.
    auto cli = std::make_shared<ScriptedSummary>();
    cli->call.hold = true;
    cli->call.events = {RecordingSummaryEvent::of(RecordingSummaryEvent::Kind::preparing)};
    // The command line's run will fail, leaving a failed row at the end.
    cli->status = RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::summaryGenerationFailed);
    const std::shared_ptr<RecordingSummaryServicing> shown = model.showingSummaryRuns(cli);
    std::vector<RecordingSummaryEvent> heard;  // the command line still hears every event
    // Runs the wrapped call on its own thread, collecting every event passed through.
    std::jthread run([&] {
        shown->generateSummary("S", false, host::Date{}, [&](const RecordingSummaryEvent& e) { heard.push_back(e); });
    });
    // A null shared_ptr still runs its deleter when destroyed; declared after run, it is destroyed
    // first, so the held call is finished before the jthread joins even if an assertion returns
    // early.
    const std::shared_ptr<void> release(nullptr, [&](void*) { cli->call.finish(); });  // before the join, always
    cli->call.waitEntered();
    f.drain();
    // The preparing event from the command line gives the same first row the model's own run
    // shows.
    expectRow(f.row("S"), RecordingOperationKind::summarizing, "文字起こしを読み込んでいます", 0.08, std::nullopt);
    EXPECT_TRUE(model.summarizingSessionIDs().contains("S"));
    cli->call.send(RecordingSummaryEvent::generatingChunks(1, 3));
    f.drain();
    // 1 of 3 chunks gives 0.14 + 0.56 / 3 ≈ 0.327 with step 1/3.
    expectRow(f.row("S"), RecordingOperationKind::summarizing, "要約の下書きを作成しています", 0.14 + 0.56 / 3, "1/3");
    LibraryDetailInputs inputs = libraryDetailInputs(model);
    inputs.canSummarize = model.canSummarize(*inputs.recording);
    const ActionPillState pill =
        actionClusterState(*inputs.recording, actionClusterInputs(inputs, false)).pill(ActionPillID::summarize);
    // The summarize pill shows the running step and is disabled.
    EXPECT_EQ(pill.title, "要約中 1/3");
    EXPECT_FALSE(pill.enabled);

    // 再要約 meanwhile: refused where the user looks, the run shown goes on.
    model.summarizeRecording("S");
    EXPECT_EQ(model.statusMessage(), "要約はすでに実行中です");
    ASSERT_TRUE(model.operationNotice().has_value());
    EXPECT_EQ(model.operationNotice()->title, "要約はすでに実行中です");
    EXPECT_EQ(model.operationNotice()->message, std::string(summaryAlreadyRunningMessage));
    EXPECT_EQ(f.summary->call.calls(), 0);
    EXPECT_TRUE(model.summarizingSessionIDs().contains("S"));

    const auto reloads = model.libraryReloadCount();
    cli->call.finish();
    run.join();
    f.settle([&] { return model.summarizingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
    expectRow(f.row("S"), RecordingOperationKind::summarizing, "要約を生成できませんでした", std::nullopt, "失敗");
    // The command line heard both events: preparing and the chunk report.
    EXPECT_EQ(heard.size(), 2u);

    // Refused by the service (the recording is held): no event, no row.
    model.operations().removeStatus("S");
    auto refusing = std::make_shared<ScriptedSummary>();
    refusing->status = RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing);
    // Called without an event handler, the wrapper returns the service's status as given.
    EXPECT_EQ(model.showingSummaryRuns(refusing)->generateSummary("S", false, host::Date{}).status, refusing->status);
    f.drain();
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    EXPECT_TRUE(model.summarizingSessionIDs().empty());
}

// The model's own 再要約 refused because another run holds the recording says so in
// the library, not only in the status line.
TEST(SummaryOperation, ARefusedRunIsToldInTheLibrary) {
    LongOperationsFixture f;
    f.addTranscribed("S", RecordingStatus::summarized);
    // The service refuses with already-summarizing, as when another run holds the recording.
    f.summary->status = RecordingSummaryRunStatus::skipped(RecordingSummarySkipReason::alreadySummarizing);
    AppModel& model = f.makeModel();
    model.summarizeRecording("S");
    f.settle([&] { return model.summarizingSessionIDs().empty(); });
    EXPECT_EQ(model.statusMessage(), "要約はすでに実行中です");
    ASSERT_TRUE(model.operationNotice().has_value());
    EXPECT_EQ(model.operationNotice()->kind, OperationNotice::Kind::summarizing);
    EXPECT_EQ(model.operationNotice()->title, "要約はすでに実行中です");
    // A refusal leaves no row behind.
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    // The next run takes the notice away.
    f.summary->status = RecordingSummaryRunStatus::generated();
    // With a generated status, the notice is cleared as soon as the run starts, before it settles.
    model.summarizeRecording("S");
    EXPECT_EQ(model.operationNotice(), std::nullopt);
    f.settle([&] { return model.summarizingSessionIDs().empty(); });
}

// MARK: Proofreading

// Records the key each request was sent with, and answers nothing usable.
class KeyRecordingClient final : public ProofreadingProviderClient {
public:
    // Stores each key under the lock and then throws, so every run fails after its key is
    // recorded. The members are mutable because proofread is const, and the lock lets the test
    // read keys from its own thread.
    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest&, const std::string& apiKey,
                                           std::stop_token) const override {
        const std::lock_guard lock(mutex);
        keys.push_back(apiKey);
        throw std::runtime_error("no provider here");
    }
    mutable std::mutex mutex;
    mutable std::vector<std::string> keys;
};

TEST(ProofreadingOperation, TheRunReadsTheKeyTheSettingsSavedInTheGivenStore) {
    LongOperationsFixture f;
    f.realProofreading = true;
    const auto keychain = std::make_shared<host::InMemoryKeychain>();  // not the user's Secret Service
    // The key store is backed by the in-memory keychain, with both optional arguments left empty.
    const auto keys = std::make_shared<KeychainAPIKeyStore>("app.kestovy.test.proofreading", std::nullopt, std::nullopt,
                                                            keychain);
    const auto settingsStore = std::make_shared<ProofreadingSettingsStore>(f.temp / "proofreading-settings.json");
    const auto client = std::make_shared<KeyRecordingClient>();
    // Both worker kinds run their work at once, so the settings model finishes saving within the
    // call.
    ProofreadingSettingsModel::Workers inline_;
    inline_.concurrent = [](std::function<void()> work) { work(); };
    inline_.serial = [](std::function<void()> work) { work(); };
    f.proofreadingSettings = std::make_shared<ProofreadingSettingsModel>(f.executor, settingsStore, keys, client, true,
                                                                         inline_, &f.executor.clock());
    // The model's dependencies get the same stores and client the settings model uses, so a key
    // saved there is the one the run reads.
    f.adjust = [&](AppModelDependencies& d) {
        d.proofreadingSettingsStore = settingsStore;
        d.proofreadingAPIKeyStore = keys;
        d.proofreadingProviderClient = client;
        d.keychain = keychain;
    };
    f.addTranscribed("S");
    // A one-segment transcript is written into S's artifacts so the run has text to send.
    TranscriptDocument transcript;
    transcript.sessionID = "S";
    TranscriptSegment segment;
    segment.id = "s1";
    segment.channelID = "mic";
    segment.startTime = 0;
    segment.endTime = 4;
    segment.text = "We reviewed the release plan for next week.";
    transcript.segments = {segment};
    test::writeFile(f.store->artifactURL("S", "transcript.json"), KestovyJSON::makeEncoder(true).encode(transcript));
    AppModel& model = f.makeModel();

    f.proofreadingSettings->saveAPIKey("sk-saved-in-settings");  // the settings pane's button
    f.drain();
    // Confirms the key counts as configured before the run starts.
    ASSERT_TRUE(f.proofreadingSettings->apiKeyConfigured());
    model.proofreadRecording("S");
    f.settle([&] { return model.proofreadingSessionIDs().empty(); });
    // Takes the same lock proofread holds while writing keys.
    const std::lock_guard lock(client->mutex);
    ASSERT_FALSE(client->keys.empty()) << model.statusMessage();
    // The first key sent is the one saved through the settings.
    EXPECT_EQ(client->keys.front(), "sk-saved-in-settings");
}

TEST(ProofreadingOperation, RefusalsTellMissingSettingsFirst) {
    LongOperationsFixture f;
    // With incomplete settings, every request gets the settings text, even for a recording with no
    // transcript.
    f.configureProofreading(false);
    f.addSession("bare", RecordingStatus::ready);
    f.addTranscribed("ready-with-transcript", RecordingStatus::ready);
    f.addTranscribed("summarized", RecordingStatus::summarized);
    AppModel& model = f.makeModel();
    model.proofreadRecording("bare");
    EXPECT_EQ(model.statusMessage(), "AI校正の設定が未完了です");
    model.proofreadRecording("summarized");
    EXPECT_EQ(model.statusMessage(), "AI校正の設定が未完了です");

    LongOperationsFixture configured;
    // With settings complete, the transcript check applies: a bare recording and a ready one with
    // a transcript are both refused, while a summarized one may be proofread.
    configured.configureProofreading(true);
    configured.addSession("bare", RecordingStatus::ready);
    configured.addTranscribed("ready-with-transcript", RecordingStatus::ready);
    configured.addTranscribed("summarized", RecordingStatus::summarized);
    AppModel& second = configured.makeModel();
    for (const char* id : {"bare", "ready-with-transcript"}) {
        second.proofreadRecording(id);
        EXPECT_EQ(second.statusMessage(), "文字起こしが必要です") << id;
    }
    const auto& all = second.recordings();
    const auto summarized = std::find_if(all.begin(), all.end(), [](const Recording& r) { return r.sessionID == "summarized"; });
    EXPECT_TRUE(second.canProofread(*summarized));
    // Neither fixture's service was called.
    EXPECT_EQ(f.proofreading->call.calls() + configured.proofreading->call.calls(), 0);
}

// Asks the listing's state whenever the settings ask whether a key is kept.
class ListingAwareKeys final : public APIKeyStore {
public:
    explicit ListingAwareKeys(std::function<bool()> listed) : listed_(std::move(listed)) {}
    // Records the predicate's answer at each question and always reports a key; readKey returns a
    // fixed test key.
    bool hasKey(std::string_view) override {
        asked.push_back(listed_());
        return true;
    }
    std::optional<std::string> readKey(std::string_view) override { return "sk-test"; }
    void saveKey(std::string_view, std::string_view) override {}
    void deleteKey(std::string_view) override {}
    std::vector<bool> asked;  // listed or not, at each question

private:
    std::function<bool()> listed_;
};

TEST(ProofreadingOperation, TheSettingsAreLoadedOnceTheFirstListingIsIn) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // The predicate is false while the model is not yet built or has not listed once.
    const auto keys = std::make_shared<ListingAwareKeys>([&f] { return f.model && f.model->libraryReloadCount() > 0; });
    f.configureProofreading(keys);
    AppModel& model = f.makeModel();
    // Exactly one question, asked only after the first listing.
    EXPECT_EQ(keys->asked, std::vector<bool>{true});
    ASSERT_FALSE(model.recordings().empty());
    EXPECT_TRUE(model.canProofread(model.recordings().front()));
}

TEST(ProofreadingOperation, ARunReloadsOnlyThePreview) {
    LongOperationsFixture f;
    f.configureProofreading(true);
    f.addTranscribed("S");
    f.proofreading->call.hold = true;
    AppModel& model = f.makeModel();
    model.proofreadRecording("S");
    // The row appears at launch at 0.08 with no step.
    expectRow(f.row("S"), RecordingOperationKind::proofreading, "AI校正の準備をしています", 0.08, std::nullopt);
    EXPECT_EQ(model.statusMessage(), "AI校正の準備をしています");
    f.proofreading->call.waitEntered();
    using E = ProofreadingEvent;
    // Chunk progress is 0.24 + 0.58 × index / total with a one-based step: index 0 of 3 gives 0.24
    // and 1/3, and index 2 gives 0.24 + 0.58 × 2 / 3 ≈ 0.627 and 3/3.
    const struct {
        ProofreadingEvent event;
        const char* detail;
        double progress;
        std::optional<std::string> step;
    } steps[] = {
        {E::preparing(), "AI校正の設定を確認しています", 0.08, std::nullopt},
        {E::buildingContext(), "辞書と前後文脈を準備しています", 0.18, std::nullopt},
        {E::sendingChunk(0, 3), "AI校正を実行しています", 0.24, "1/3"},
        {E::sendingChunk(2, 3), "AI校正を実行しています", 0.24 + 0.58 * 2 / 3, "3/3"},
        {E::completedEvent(), "AI校正結果を保存しました", 1.0, "完了"},
    };
    for (const auto& step : steps) {
        f.proofreading->call.send(step.event);
        f.drain();
        expectRow(f.row("S"), RecordingOperationKind::proofreading, step.detail, step.progress, step.step, step.detail);
    }
    const auto reloads = model.libraryReloadCount();
    // Both counters are read before the end so the checks show only the preview generation moves,
    // not the library listing.
    const auto previews = model.contentPreviewGeneration();
    f.proofreading->call.finish();
    f.settle([&] { return model.proofreadingSessionIDs().empty(); });
    EXPECT_EQ(model.statusMessage(), "AI校正を保存しました");
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    EXPECT_GT(model.contentPreviewGeneration(), previews);
    EXPECT_EQ(model.libraryReloadCount(), reloads);
    ASSERT_EQ(f.proofreading->requests.size(), 1U);
    EXPECT_EQ(f.proofreading->requests[0].second, std::nullopt);
}

TEST(ProofreadingOperation, AFailureKeepsItsTextWithFailed) {
    // A missing key and a store conflict, each kept as the failed row's text.
    const struct {
        std::exception_ptr error;
        std::string message;
    } cases[] = {
        {std::make_exception_ptr(ProofreadingError::apiKeyNotConfigured()), "AI校正のAPIキーが未設定です。"},
        {std::make_exception_ptr(RecordingStoreError::operationAlreadyActive("S", "editing")), "この録音は別の処理中です"},
    };
    for (const auto& c : cases) {
        LongOperationsFixture f;
        f.configureProofreading(true);
        f.addTranscribed("S");
        f.proofreading->call.error = c.error;
        AppModel& model = f.makeModel();
        const auto previews = model.contentPreviewGeneration();
        model.proofreadRecording("S");
        f.settle([&] { return model.proofreadingSessionIDs().empty(); });
        expectRow(f.row("S"), RecordingOperationKind::proofreading, c.message, std::nullopt, "失敗", c.message);
        EXPECT_EQ(model.statusMessage(), c.message);
        // Even a failed run bumps the preview generation.
        EXPECT_GT(model.contentPreviewGeneration(), previews);
    }
}

// MARK: Diarization

TEST(DiarizationOperation, EligibilityAndTheRecordingTests) {
    LongOperationsFixture f;
    f.addTranscribed("transcribed");
    f.addTranscribed("summarized", RecordingStatus::summarized);
    f.addSession("ready", RecordingStatus::ready);
    f.addTranscribed("transcribing", RecordingStatus::transcribing);
    // Exactly 8 GiB counts as a low-memory machine.
    f.physicalMemory = 8ULL << 30;
    AppModel& model = f.makeModel();
    EXPECT_TRUE(model.isLowMemoryMachine());
    for (const char* id : {"ready", "transcribing"}) {
        model.setStatusMessage("Ready");
        // The braced option later becomes the request's micIsSelfOnly; a recording without a
        // transcribed status is refused with the transcript-needed text.
        model.diarizeRecording(id, {false});
        EXPECT_EQ(model.statusMessage(), "話者分離には文字起こしが必要です") << id;
    }
    // Diarization and summary agree here: only the transcribed and summarized recordings qualify.
    for (const auto& recording : model.recordings()) {
        const bool eligible = recording.sessionID == "transcribed" || recording.sessionID == "summarized";
        EXPECT_EQ(model.canDiarize(recording), eligible) << recording.sessionID;
        EXPECT_EQ(model.canSummarize(recording), eligible) << recording.sessionID;
    }
    // Any capture refuses every recording.
    model.startRecording();
    f.settleRecordingListed();
    for (const auto& recording : model.recordings()) {
        EXPECT_FALSE(model.canDiarize(recording)) << recording.sessionID;
    }
    // While capturing, the request still gets the transcript-needed text and starts nothing.
    model.diarizeRecording("transcribed", {false});
    EXPECT_EQ(model.statusMessage(), "話者分離には文字起こしが必要です");
    EXPECT_TRUE(model.diarizingSessionIDs().empty());

    // A speaker track plus either mic track counts as both; a clean mic without speaker, or
    // speaker alone, does not.
    const struct {
        std::optional<std::string> speaker, mic, micClean;
        bool both;
    } tracks[] = {
        {std::nullopt, std::nullopt, "mic-clean.wav", false},
        {"speaker.caf", std::nullopt, "mic-clean.wav", true},
        {"speaker.caf", "mic.caf", std::nullopt, true},
        {"speaker.caf", std::nullopt, std::nullopt, false},
    };
    for (const auto& t : tracks) {
        Recording recording;
        recording.artifacts.speakerAudioPath = t.speaker;
        recording.artifacts.micAudioPath = t.mic;
        recording.artifacts.micCleanAudioPath = t.micClean;
        EXPECT_EQ(AppModel::recordingHasMicAndSpeaker(recording), t.both);
    }
}

TEST(DiarizationOperation, LowMemoryIsAtMostEightGibibytes) {
    // Cases around 8 GiB (8 << 30 bytes): exactly that, or 300 pages of 4096 bytes less, counts as
    // low; one byte more or 16 GiB does not.
    const std::pair<std::uint64_t, bool> cases[] = {
        {8ULL << 30, true}, {(8ULL << 30) + 1, false}, {16ULL << 30, false}, {(8ULL << 30) - 4096 * 300, true}};
    for (const auto& [bytes, low] : cases) {
        LongOperationsFixture f;
        f.physicalMemory = bytes;
        EXPECT_EQ(f.makeModel().isLowMemoryMachine(), low) << bytes;
    }
}

TEST(DiarizationOperation, AnInstalledModelGoesStraightToTheService) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // A verified install path means no download: the service gets that path and its last component
    // as version.
    f.assets->verified = "/models/diarization/v-test";
    f.diarization.hold = true;
    AppModel& model = f.makeModel();
    StatusLines lines(model);
    model.diarizeRecording("S", {true});
    // The row at launch is 0.02 with no step.
    expectRow(f.row("S"), RecordingOperationKind::diarizing, "話者分離の準備をしています", 0.02, std::nullopt);
    f.diarization.waitEntered();
    using E = DiarizationEvent;
    // Analyzing maps a fraction f to 0.35 + 0.55 × f with f clamped to 0..1, for either channel:
    // 0.5 gives 0.625, 1.7 gives 0.9 and −1 gives 0.35. Preparing sits at 0.36.
    const struct {
        DiarizationEvent event;
        const char* detail;
        double progress;
        std::optional<std::string> step;
    } steps[] = {
        {E::preparing(), "録音情報を確認しています", 0.36, std::nullopt},
        {E::analyzing("speaker", 0.5), "話者を分析しています…", 0.625, std::nullopt},
        {E::analyzing("mic", 1.7), "話者を分析しています…", 0.9, std::nullopt},
        {E::analyzing("mic", -1), "話者を分析しています…", 0.35, std::nullopt},
        {E::writingOutput(), "話者ラベルを保存しています", 0.93, std::nullopt},
        {E::completed(), "話者分離を保存しました", 1.0, "完了"},
    };
    for (const auto& step : steps) {
        f.diarization.send(step.event);
        f.drain();
        expectRow(f.row("S"), RecordingOperationKind::diarizing, step.detail, step.progress, step.step, step.detail);
    }
    const auto reloads = model.libraryReloadCount();
    f.diarization.finish();
    f.settle([&] { return model.diarizingSessionIDs().empty() && model.libraryReloadCount() > reloads; });
    EXPECT_EQ(model.statusMessage(), "話者分離を保存しました");
    EXPECT_FALSE(model.operationStatuses().contains("S"));
    EXPECT_EQ(f.assets->installs, 0);
    // With the model already installed, no status line mentions the model.
    for (const auto& line : lines.lines) {
        EXPECT_EQ(line.find("モデル"), std::string::npos) << line;
    }
    ASSERT_EQ(f.diarizeRequests.size(), 1U);
    // The request carries the install directory, its last component as version, and the option
    // passed in.
    EXPECT_EQ(f.diarizeRequests[0].directory, "/models/diarization/v-test");
    EXPECT_EQ(f.diarizeRequests[0].version, "v-test");
    EXPECT_TRUE(f.diarizeRequests[0].options.micIsSelfOnly);
}

TEST(DiarizationOperation, DownloadReportsShowThePercentWithOnePostPending) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // The install call is held so download reports can be sent while it runs.
    f.assets->installCall().hold = true;
    f.diarization.events = {DiarizationEvent::preparing()};
    f.diarization.hold = true;
    AppModel& model = f.makeModel();
    model.diarizeRecording("S", {false});
    f.assets->installCall().waitEntered();
    f.drain();
    // The download row starts at 0.0 without a percentage.
    expectRow(f.row("S"), RecordingOperationKind::diarizing, "モデルをダウンロード中…", 0.0, std::nullopt);
    EXPECT_EQ(model.statusMessage(), "モデルをダウンロード中…");

    // Download progress is received / total scaled into 0..0.35: 50/200 gives 25% and 0.0875,
    // 999/1000 gives 0.34965 and rounds to 100%, and a zero total reads 0% and 0.0.
    const struct {
        std::int64_t received, total;
        const char* detail;
        double progress;
    } reports[] = {
        {50, 200, "モデルをダウンロード中… 25%", 0.0875},
        {999, 1000, "モデルをダウンロード中… 100%", 0.34965},
        {0, 0, "モデルをダウンロード中… 0%", 0.0},
    };
    for (const auto& r : reports) {
        f.assets->report(r.received, r.total);
        f.drain();
        expectRow(f.row("S"), RecordingOperationKind::diarizing, r.detail, r.progress, std::nullopt, r.detail);
        EXPECT_EQ(model.statusMessage(), r.detail);
    }
    // A burst waits as one post, the latest report winning.
    for (std::int64_t received = 1; received <= 1000; ++received) {
        f.assets->report(received, 2000);
    }
    // Only one task was posted for the thousand reports; it shows the last one, 1000/2000, as 50%
    // and 0.175.
    EXPECT_EQ(f.executor.runUntilIdle(), 1U);
    expectRow(f.row("S"), RecordingOperationKind::diarizing, "モデルをダウンロード中… 50%", 0.175, std::nullopt);

    // Once the install finishes and the service is entered, its preparing event replaces the
    // download row at 0.36; a report sent then is dropped.
    f.assets->installCall().finish();
    f.diarization.waitEntered();
    f.assets->report(1, 2);  // after the install: dropped
    f.drain();
    expectRow(f.row("S"), RecordingOperationKind::diarizing, "録音情報を確認しています", 0.36, std::nullopt);
    ASSERT_EQ(f.diarizeRequests.size(), 1U);
    // The service gets the same model directory an installed model has.
    EXPECT_EQ(f.diarizeRequests[0].directory, "/models/diarization/v-test");
}

TEST(DiarizationOperation, AFailedVerificationIsToldThenTheModelDownloads) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // Verification fails with a checksum mismatch between two different digests.
    f.assets->verificationError = std::make_exception_ptr(ModelAssetError::checksumMismatch(std::string(64, 'a'), std::string(64, 'b')));
    f.assets->installCall().hold = true;
    AppModel& model = f.makeModel();
    StatusLines lines(model);
    model.diarizeRecording("S", {false});
    f.assets->installCall().waitEntered();
    f.drain();
    // The status sequence is preparing, then re-verifying, then downloading.
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"話者分離の準備をしています", "モデルを再検証しています",
                                                     "モデルをダウンロード中…"}));
    expectRow(f.row("S"), RecordingOperationKind::diarizing, "モデルをダウンロード中…", 0.0, std::nullopt);
}

TEST(DiarizationOperation, AFailedInstallKeepsItsTextAgainstALateReport) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // The install reports 10 of 100 and then throws an HTTP status error.
    const ModelAssetError failure = ModelAssetError::httpStatus(503);
    f.assets->installCall().error = std::make_exception_ptr(failure);
    f.assets->installCall().events = {{10, 100}};
    AppModel& model = f.makeModel();
    const auto previews = model.contentPreviewGeneration();
    model.diarizeRecording("S", {false});
    f.settle([&] { return model.diarizingSessionIDs().empty(); });
    // The failure text stays on the row with the failed step, and the diarization service is never
    // called.
    expectRow(f.row("S"), RecordingOperationKind::diarizing, failure.what(), std::nullopt, "失敗");
    EXPECT_GT(model.contentPreviewGeneration(), previews);
    EXPECT_TRUE(f.diarizeRequests.empty());

    f.assets->report(90, 100);  // from a download thread, after the end
    f.drain();
    // The late report changes neither the row nor the status line.
    expectRow(f.row("S"), RecordingOperationKind::diarizing, failure.what(), std::nullopt, "失敗");
    EXPECT_EQ(model.statusMessage(), failure.what());
}

TEST(DiarizationOperation, ServiceFailuresKeepAFailedEntry) {
    const struct {
        std::exception_ptr error;
        std::string message;
    } cases[] = {
        {std::make_exception_ptr(RecordingStoreError::operationAlreadyActive("S", "transcribing")), "この録音は別の処理中です"},
        {std::make_exception_ptr(RecordingDiarizationError::noDiarizableChannels("S")),
         RecordingDiarizationError::noDiarizableChannels("S").what()},
    };
    for (const auto& c : cases) {
        LongOperationsFixture f;
        f.addTranscribed("S");
        f.assets->verified = "/models/d";
        f.diarization.error = c.error;
        AppModel& model = f.makeModel();
        model.diarizeRecording("S", {false});
        f.settle([&] { return model.diarizingSessionIDs().empty(); });
        expectRow(f.row("S"), RecordingOperationKind::diarizing, c.message, std::nullopt, "失敗", c.message);
    }
}

TEST(DiarizationOperation, WithoutHubSettingsTheManagerSaysItIsNotConfigured) {
    LongOperationsFixture f;
    f.addTranscribed("S");
    // The options name only a root directory in the temporary folder, with no hub settings.
    ModelAssetManager::Options options;
    options.rootDirectory = f.temp / "Models";
    // Builds the model by hand with real diarization assets in place of the scripted ones, then
    // waits for the first listing.
    AppModel& model = [&]() -> AppModel& {
        f.settings = std::make_shared<AppSettingsModel>(f.executor, f.defaults, std::make_shared<StubLaunchAtLogin>());
        AppModelDependencies d = f.dependencies();
        d.diarizationModelAssets = makeDiarizationModelAssets(
            std::make_shared<ModelAssetManager>(std::make_shared<host::HttpClient>(), options),
            ModelAssetManifest::diarization(host::Bundle()));
        f.model = AppModel::make(d);
        f.settle([&] { return f.model->libraryReloadCount() >= 1; });
        return *f.model;
    }();
    model.diarizeRecording("S", {false});
    f.settle([&] { return model.diarizingSessionIDs().empty(); });
    // The run fails with the not-configured error's text.
    expectRow(f.row("S"), RecordingOperationKind::diarizing, ModelAssetError::notConfigured().what(), std::nullopt, "失敗");
}

TEST(DiarizationModelControl, StateVersionAndDeletion) {
    LongOperationsFixture f;
    // An installed model at a path whose last component is the version.
    f.assets->current = ModelAssetInstalled{"/models/diarization/v-test", 1234};
    AppModel& model = f.makeModel();
    DiarizationModelControl& control = model;
    // The version is read from the install path's last component.
    EXPECT_EQ(control.diarizationModelVersion(), "v-test");

    std::optional<ModelAssetState> state;
    // The state is answered through the callback; settle waits for it.
    control.diarizationModelState([&](ModelAssetState answer) { state = answer; });
    f.settle([&] { return state.has_value(); });
    EXPECT_EQ(*state, ModelAssetState(ModelAssetInstalled{"/models/diarization/v-test", 1234}));

    bool done = false;
    // A successful deletion is reported in the status line, and the state then reads not
    // installed.
    control.deleteDiarizationModel([&] { done = true; });
    f.settle([&] { return done; });
    EXPECT_EQ(model.statusMessage(), "話者分離モデルを削除しました");
    state.reset();
    control.diarizationModelState([&](ModelAssetState answer) { state = answer; });
    f.settle([&] { return state.has_value(); });
    EXPECT_EQ(*state, ModelAssetState(ModelAssetNotInstalled{}));

    // A deletion error's text becomes the status line as given.
    f.assets->deletionError = std::make_exception_ptr(std::runtime_error("Permission denied: /models"));
    done = false;
    control.deleteDiarizationModel([&] { done = true; });
    f.settle([&] { return done; });
    EXPECT_EQ(model.statusMessage(), "Permission denied: /models");
}

// The pane's reasons follow the model's own rules: whatever the model refuses, the pill
// says why, and what it allows says nothing.
TEST(ActionReasons, EveryActionTheModelRefusesSaysWhy) {
    LongOperationsFixture f;
    f.configureProofreading(false);  // a complete profile with no key
    f.addSession("failed", RecordingStatus::failed, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    f.addTranscribed("recovered", RecordingStatus::ready);
    f.addSession("fresh", RecordingStatus::ready, [](Recording& r) { r.artifacts.micAudioPath = "mic.wav"; });
    f.addTranscribed("done");
    AppModel& model = f.makeModel();
    // Selects the recording and fills every can-flag from the model. It returns the pills, of
    // which the first four are transcribe, summarize, proofread and diarize, as the help checks
    // below rely on.
    const auto pills = [&](const std::string& id) {
        model.selectRecording(id);
        f.drain();
        LibraryDetailInputs inputs = libraryDetailInputs(model);
        const Recording& recording = *inputs.recording;
        inputs.canTranscribe = model.canTranscribe(recording);
        inputs.canSummarize = model.canSummarize(recording);
        inputs.canProofread = model.canProofread(recording);
        inputs.canDiarize = model.canDiarize(recording);
        return actionClusterState(recording, actionClusterInputs(inputs, false)).pills;
    };
    for (const std::string id : {"failed", "recovered", "fresh", "done"}) {
        for (const ActionPillState& pill : pills(id)) {
            // Help is empty exactly when the pill is enabled, for every pill of every recording.
            EXPECT_EQ(pill.help.empty(), pill.enabled) << id << " " << pill.title << ": " << pill.help;
        }
    }
    // A failed recording's transcribe help lists the accepted statuses and names the current one.
    EXPECT_EQ(pills("failed")[0].help,
              "文字起こしできるのは状態が「保存済み」「文字起こし済み」「要約済み」の録音です（この録音は「エラー」）");
    EXPECT_EQ(pills("fresh")[1].help, "要約には文字起こしが必要です");
    EXPECT_EQ(pills("recovered")[3].help,
              "話者分離できるのは状態が「文字起こし済み」「要約済み」の録音です（この録音は「保存済み」）");
    EXPECT_EQ(pills("done")[2].help, proofreadingNotConfiguredReason);

    // A capture holds back everything but the folder, and says so.
    model.startRecording();
    f.drain();
    ASSERT_TRUE(model.isCaptureActive());
    for (const ActionPillState& pill : pills("done")) {
        if (pill.title == "フォルダ") continue;
        EXPECT_FALSE(pill.enabled) << pill.title;
        if (pill.title != "AI校正") {  // the missing key is told first
            EXPECT_EQ(pill.help, actionBlockedByCaptureReason) << pill.title;
        }
    }
    model.stopRecording();
    f.drain();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
