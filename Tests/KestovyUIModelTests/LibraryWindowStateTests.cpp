/*
 * Table and trace tests for the library window's pure presentation helpers and for
 * LibraryPermissionRequestFlow. commandBarState maps six flags to button titles, symbols, colors
 * and enablement. recordingRowState and shownTitle format list rows, and the diarization helpers
 * choose between running at once and showing an intro. The permission flow tests drive a
 * ManualExecutor by hand. They check the 150 ms coalescing of requests, the forward after a
 * declined answer and the single forward at the next activation after settings were opened.
 * FakePermissionModel stands in for the model and lets its lifetime end on demand.
 */
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Time/LocalTime.hpp"
#include "KestovyUI/Model/LibraryPermissionRequestFlow.hpp"
#include "KestovyUI/Model/LibraryPresentation.hpp"
#include "KestovyUI/Model/LibraryWindowState.hpp"
#include "Support/ScopedTimeZone.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

TEST(LibraryWindowState, CommandBarTable) {
    // One row per flag combination; each expected field is compared with the CommandBarState
    // member of the same meaning.
    struct Case {
        CommandBarInputs in;
        const char* title;
        const char* symbol;
        bool spinner, enabled;
        ColorRole fill;
        bool pickerEnabled;
        const char* importTitle;
        bool importEnabled;
        const char* brandText;
        bool liveStrip;
    };
    const Case cases[] = {
        // isRecording, starting, stopping, importing, canStart, canImport
        {{false, false, false, false, true, true}, "録音", "record.circle", false, true, ColorRole::accent, true,
         "読み込み", true, "録音管理", false},
        // A press while the start runs stops what is starting.
        {{false, true, false, false, false, false}, "準備中", "lock", true, true, ColorRole::secondary, false,
         "読み込み", false, "録音を開始しています", false},
        {{true, false, false, false, false, false}, "停止", "stop.fill", false, true, ColorRole::danger, false,
         "読み込み", false, "録音しています", true},
        {{true, false, true, false, false, false}, "保存中", "hourglass", true, false, ColorRole::secondary, false,
         "読み込み", false, "録音を保存しています", false},
        {{false, false, false, false, false, true}, "権限", "lock", false, false, ColorRole::accent, true, "読み込み",
         true, "録音管理", false},
        {{false, false, false, true, true, false}, "録音", "record.circle", false, true, ColorRole::accent, true,
         "読み込み中", false, "録音管理", false},
    };
    // SCOPED_TRACE names the case by its expected title, so a failure shows which row broke.
    for (const Case& c : cases) {
        const CommandBarState s = commandBarState(c.in);
        SCOPED_TRACE(c.title);
        EXPECT_EQ(s.recordTitle, c.title);
        EXPECT_EQ(s.recordSymbol, c.symbol);
        EXPECT_EQ(s.recordShowsSpinner, c.spinner);
        EXPECT_EQ(s.recordEnabled, c.enabled);
        EXPECT_EQ(s.recordFill, c.fill);
        EXPECT_EQ(s.pickerEnabled, c.pickerEnabled);
        EXPECT_EQ(s.importTitle, c.importTitle);
        EXPECT_EQ(s.importEnabled, c.importEnabled);
        EXPECT_EQ(s.brandStateText, c.brandText);
        EXPECT_EQ(s.showsLiveStrip, c.liveStrip);
        // recordStops is derived rather than tabled: a press stops a running recording and also
        // one still starting, as in the second row.
        EXPECT_EQ(s.recordStops, c.in.isRecording || c.in.isStartingRecording);
    }
    // These brand fields lie outside the table: stopping also spins the brand indicator, and plain
    // recording colors the brand symbol as danger.
    const CommandBarState stopping = commandBarState({true, false, true, false, false, false});
    EXPECT_TRUE(stopping.brandShowsSpinner);
    EXPECT_EQ(commandBarState({true, false, false, false, false, false}).brandSymbolColor, ColorRole::danger);
}

TEST(LibraryWindowState, RowsTakeDotAndClockFromTheRecord) {
    const host::TimeZone tokyo = host::TimeZone::named("Asia/Tokyo");
    Recording recording;
    recording.sessionID = "s";
    recording.createdAt = *host::parseDate("2026-03-01 14:05", "yyyy-MM-dd HH:mm", "en_US_POSIX", tokyo);
    // startedAt is one hour before createdAt, so the clock (14:05) and the default title (13:05)
    // show which field each one uses.
    recording.startedAt = recording.createdAt.addingSeconds(-3600);
    recording.durationSeconds = 3725;
    for (const RecordingStatus status : {RecordingStatus::recording, RecordingStatus::processing, RecordingStatus::ready,
                                         RecordingStatus::transcribing, RecordingStatus::transcribed,
                                         RecordingStatus::summarized, RecordingStatus::failed}) {
        recording.status = status;
        // Only the recording and failed states take the danger dot; every other listed status is
        // accent.
        const bool red = status == RecordingStatus::recording || status == RecordingStatus::failed;
        EXPECT_EQ(recordingRowState(recording, false, std::nullopt, "ja_JP", tokyo).dotColor,
                  red ? ColorRole::danger : ColorRole::accent);
    }
    // Holds the Asia/Tokyo zone for the rest of the test, beside the zone passed explicitly to
    // each call.
    test::ScopedTimeZone zone("Asia/Tokyo");
    const RecordingRowState row = recordingRowState(recording, true, std::nullopt, "ja_JP", tokyo);
    EXPECT_EQ(row.clockText, "14:05");
    EXPECT_EQ(row.title, "3月1日 13:05の録音");  // the default title uses startedAt
    // The en_US locale gives a 12-hour clock whose space before PM is U+202F, a narrow no-break
    // space.
    EXPECT_EQ(recordingRowState(recording, false, std::nullopt, "en_US", tokyo).clockText, "2:05\u202fPM");
    // 3,725 seconds is 62 minutes and 5 seconds; the minutes are not folded into hours.
    EXPECT_EQ(row.durationText, "62:05");
    // No audio artifact path is set on this record, hence the no-audio descriptor.
    EXPECT_EQ(row.audioDescriptor, "音声なし");
    EXPECT_TRUE(row.isSelected);

    recording.customTitle = "  定例\n";
    // The spaces before a custom title and the newline after it are trimmed.
    EXPECT_EQ(recordingRowState(recording, false, std::nullopt, "ja_JP", tokyo).title, "定例");

    // A record holding megabytes of title: the row (and its accessible name) keeps a head.
    std::string huge;
    while (huge.size() < 100'000) huge += "長い会議のタイトル";
    recording.customTitle = huge;
    const std::string shown = recordingRowState(recording, false, std::nullopt, "ja_JP", tokyo).title;
    EXPECT_EQ(shown, shownTitle(huge));
    // The bound allows shownTitleBytes of head plus the three UTF-8 bytes of the ellipsis.
    EXPECT_LE(shown.size(), shownTitleBytes + 3);
}

// Heads cut before a character, marked by "…"; what fits stays whole.
TEST(LibraryWindowState, ShownTitlesKeepAHeadThatEndsOnACharacter) {
    // Each case gives a byte budget for the head; the ellipsis is appended beyond that budget, not
    // counted in it.
    const struct {
        std::string title;
        std::size_t maxBytes;
        std::string shown;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd…"},
        {"会議室", 9, "会議室"},
        {"会議室A", 9, "会議室…"},
        {"会議室", 8, "会議…"},  // never half of 室
        {"会議室", 2, "…"},
        {"a\xF0\x9F\x8E\xA4" "b", 4, "a…"},  // nor of a four-byte character
    };
    // Traced: "会議室" is three 3-byte characters, 9 bytes in all. With 8 bytes only two characters
    // fit, so 6 bytes are kept and "…" follows. With 2 bytes none fits and only "…" remains.
    for (const auto& c : cases) EXPECT_EQ(shownTitle(c.title, c.maxBytes), c.shown) << c.title << " " << c.maxBytes;
    // Appended, not concatenated: g++ 12 warns falsely of a bound on a temporary's `+`.
    std::string longShown(shownTitleBytes, 'x');
    longShown += "…";
    // With the default budget, a 5,000-byte ASCII title keeps exactly shownTitleBytes characters.
    EXPECT_EQ(shownTitle(std::string(5000, 'x')), longShown);
}

TEST(LibraryWindowState, DiarizationDecisionTable) {
    Recording micOnly;
    micOnly.artifacts.micAudioPath = "mic.caf";
    Recording both = micOnly;
    both.artifacts.speakerAudioPath = "speaker.caf";
    Recording cleanAndSpeaker;
    cleanAndSpeaker.artifacts.micCleanAudioPath = "c";
    cleanAndSpeaker.artifacts.speakerAudioPath = "s";
    // The self-only option needs a speaker track plus either a mic or a clean mic track; a mic
    // alone does not qualify.
    EXPECT_FALSE(offersMicSelfOnlyOption(micOnly));
    EXPECT_TRUE(offersMicSelfOnlyOption(both));
    EXPECT_TRUE(offersMicSelfOnlyOption(cleanAndSpeaker));

    constexpr std::uint64_t gib = 1024ULL * 1024 * 1024;
    // isLowMemory is true at 8 GiB and false one byte above it, so 8 GiB is the inclusive limit.
    EXPECT_FALSE(isLowMemory(16 * gib));
    EXPECT_TRUE(isLowMemory(8 * gib));
    EXPECT_FALSE(isLowMemory(8 * gib + 1));

    // Diarization runs at once only with the asset installed, enough memory and the second
    // argument false.
    EXPECT_EQ(diarizationDecision("a", false, ModelAssetInstalled{}, isLowMemory(16 * gib)), DiarizationDecision{DiarizeNow{"a"}});
    // Low memory turns the same call into an options intro with the flag false; a true flag gives
    // an options intro that carries true.
    EXPECT_EQ(diarizationDecision("a", false, ModelAssetInstalled{}, isLowMemory(8 * gib)),
              DiarizationDecision(DiarizationIntroItem{"a", DiarizationIntroMode::options, false}));
    EXPECT_EQ(diarizationDecision("a", true, ModelAssetInstalled{}, false),
              DiarizationDecision(DiarizationIntroItem{"a", DiarizationIntroMode::options, true}));
    // An asset that is not installed, or a paused download, leads to the download intro, which
    // keeps the flag as passed.
    EXPECT_EQ(diarizationDecision("a", true, ModelAssetNotInstalled{}, false),
              DiarizationDecision(DiarizationIntroItem{"a", DiarizationIntroMode::download, true}));
    EXPECT_EQ(diarizationDecision("a", false, ModelAssetDownloadPaused{1024}, false),
              DiarizationDecision(DiarizationIntroItem{"a", DiarizationIntroMode::download, false}));
}

// A model that answers the permission request when the test says so.
struct FakePermissionModel {
    // Mirrors the model's asking state, which the flow queries before it asks again.
    bool requesting = false;
    int requests = 0;
    std::function<void(bool)> pendingCompletion;
    // target() holds this only weakly, so resetting it makes the flow see the model as gone.
    std::shared_ptr<int> life = std::make_shared<int>(0);

    LibraryPermissionRequestFlow::Target target() {
        std::weak_ptr<int> alive = life;
        // The three callables report whether the model still exists, whether it is already asking,
        // and start a request, which keeps its completion until answer().
        return {[alive] { return !alive.expired(); }, [this] { return requesting; },
                [this](std::function<void(bool)> completion) {
                    ++requests;
                    requesting = true;
                    pendingCompletion = std::move(completion);
                }};
    }
    void answer(bool openedSettings) {
        requesting = false;
        // Moved out first, so pendingCompletion is empty before the completion runs and a request
        // started from inside it can store its own.
        auto completion = std::move(pendingCompletion);
        completion(openedSettings);
    }
};

TEST(LibraryPermissionRequestFlow, TwoRequestsWithinTheDelayReachTheModelOnce) {
    host::ManualExecutor executor;
    int forwards = 0;
    LibraryPermissionRequestFlow flow(executor, [&] { ++forwards; });
    FakePermissionModel model;
    flow.requestPermissions(model.target());
    // Trace: requests come at 0 ms and 100 ms. At 200 ms the model has not been asked and at 250
    // ms it has, so the 150 ms delay restarts with each request.
    executor.advance(100ms);
    flow.requestPermissions(model.target());
    EXPECT_EQ(forwards, 2);  // each request shows the window at once
    executor.advance(100ms);
    EXPECT_EQ(model.requests, 0);
    executor.advance(50ms);
    EXPECT_EQ(model.requests, 1);
    EXPECT_TRUE(flow.hasPendingRequest());
    executor.advance(1s);
    // The coalesced pair makes exactly one model request, even a second later.
    EXPECT_EQ(model.requests, 1);

    // While the model asks, a request only shows the window.
    flow.requestPermissions(model.target());
    executor.advance(1s);
    EXPECT_EQ(model.requests, 1);
    EXPECT_EQ(forwards, 3);

    // Answered without the settings: forward again 150 ms later.
    model.answer(false);
    // hasPendingRequest drops once the model has answered.
    EXPECT_FALSE(flow.hasPendingRequest());
    executor.advance(149ms);
    EXPECT_EQ(forwards, 3);
    executor.advance(1ms);
    EXPECT_EQ(forwards, 4);
    flow.applicationDidBecomeActive();
    // A declined answer does not arm the activation forward, so becoming active afterwards adds
    // nothing.
    executor.runUntilIdle();
    EXPECT_EQ(forwards, 4);
}

TEST(LibraryPermissionRequestFlow, SettingsOpenedForwardsOnceAtTheNextActivation) {
    host::ManualExecutor executor;
    int forwards = 0;
    LibraryPermissionRequestFlow flow(executor, [&] { ++forwards; });
    FakePermissionModel model;
    flow.requestPermissions(model.target());
    executor.advance(150ms);
    // With openedSettings true, the flow waits for the next activation instead of forwarding on a
    // timer.
    model.answer(true);
    executor.advance(1s);
    EXPECT_EQ(forwards, 1);
    EXPECT_TRUE(flow.isWaitingForActivation());
    flow.applicationDidBecomeActive();
    executor.runUntilIdle();
    EXPECT_EQ(forwards, 2);
    // The first activation uses up the wait, so a second one forwards nothing.
    flow.applicationDidBecomeActive();
    executor.runUntilIdle();
    EXPECT_EQ(forwards, 2);

    // A model gone by the activation: nothing, and the flag stays.
    flow.requestPermissions(model.target());
    executor.advance(150ms);
    model.answer(true);
    model.life.reset();
    flow.applicationDidBecomeActive();
    executor.runUntilIdle();
    // Three forwards: the new request forwarded at once, and the activation with the model gone
    // added none.
    EXPECT_EQ(forwards, 3);
    EXPECT_TRUE(flow.isWaitingForActivation());
}

TEST(LibraryPermissionRequestFlow, AModelGoneBeforeTheDelayIsNeverAsked) {
    host::ManualExecutor executor;
    FakePermissionModel model;
    {
        LibraryPermissionRequestFlow flow(executor, [] {});
        flow.requestPermissions(model.target());
    }
    executor.advance(1s);  // the flow is gone: its timer does nothing
    EXPECT_EQ(model.requests, 0);

    LibraryPermissionRequestFlow flow(executor, [] {});
    flow.requestPermissions(model.target());
    // The model dies after the request but before the 150 ms delay, so the flow's liveness check
    // keeps it from being asked.
    model.life.reset();
    executor.advance(1s);
    EXPECT_EQ(model.requests, 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
