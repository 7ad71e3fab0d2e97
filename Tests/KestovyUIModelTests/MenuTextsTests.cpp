/*
 * Tests the plain view-state functions behind the menu and library screens: the status line, the
 * recent-recording card texts, the audio level strip's geometry and style, and the permission
 * banner. Each test passes simple inputs such as flags, optional seconds, level arrays or
 * permission snapshots to a free function. It then compares the returned strings, labels or bar
 * rectangles with fixed expectations, so no model, executor or fixture is involved. Table-driven
 * cases stream their input on failure so the failing row is named. Compile-time checks pin which
 * kinds of argument latestRecording accepts.
 */
#include "KestovyUI/Model/LevelStripLayout.hpp"
#include "KestovyUI/Model/MenuStatusText.hpp"
#include "KestovyUI/Model/PermissionBannerViewState.hpp"
#include "KestovyUI/Model/RecentRecordingViewState.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// The expectations fix the order of checks. Stopping wins over every other flag, so all three set
// still gives the saving text; starting comes next, then recording, which picks the saving or the
// recording text by the message. Only with all flags false is the message looked up: exact,
// case-sensitive table matches come first, so "ready" and "Ready " pass through. Prefixes such as
// "Exported " come next, and the trailing space is why bare "Exported" stays English. Anything
// else, the empty string included, is returned unchanged.
TEST(MenuStatusText, FlagsFirstThenTableThenPrefixesThenTheMessageAsItIs) {
    struct Case {
        bool stopping, starting, recording;
        std::string message, expected;
    };
    const std::vector<Case> cases = {
        {true, false, false, "Ready", "録音を保存しています"},
        {false, true, false, "Already recording", "録音を開始しています"},
        {false, false, true, "Saving recording", "録音を保存しています"},
        {false, false, true, "Already recording", "録音しています"},
        {true, true, true, "Saved", "録音を保存しています"},
        {false, false, false, "Summary saved", "要約を保存しました"},
        {false, false, false, "Ready", "録音できます"},
        {false, false, false, "Transcript is required before summary", "要約には文字起こしが必要です"},
        {false, false, false, "Stop recording before changing source", "録音中は入力を変更できません"},
        {false, false, false, "Exported", "Exported"},
        {false, false, false, "Exported x.m4a", "書き出しました"},
        {false, false, false, "Exported ", "書き出しました"},
        {false, false, false, "Recovered 2", "中断された録音を復旧しました"},
        {false, false, false, "ready", "ready"},
        {false, false, false, "Ready ", "Ready "},
        {false, false, false, "", ""},
        {false, false, false, "権限を確認しています", "権限を確認しています"},
        // Messages the table does not hold pass through in English.
        {false, false, false, "Export already running", "Export already running"},
        {false, false, false, "Marked 2 interrupted session(s) as failed", "Marked 2 interrupted session(s) as failed"},
    };
    for (const auto& c : cases) {
        // Streaming the message after the check makes a failing row name its input.
        EXPECT_EQ(menuStatusText(c.stopping, c.starting, c.recording, c.message), c.expected) << c.message;
    }
}

TEST(RecentRecording, DurationTextRoundsHalfAwayAndReadsMissingForWhatIsNoDuration) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds are rounded half away from zero and shown as minutes:seconds with no hour field:
    // 59.5 becomes 60 and reads 1:00, 61.4 becomes 61 and reads 1:01, and 4500 reads 75:00.
    // Negatives clamp to 0:00. An absent value, NaN, either infinity and a value as large as 1e300
    // all read as the missing-duration text.
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, "時間未取得"}, {0.0, "0:00"},      {59.5, "1:00"},       {61.4, "1:01"},
        {3600.0, "60:00"},           {4500.0, "75:00"},  {-1.0, "0:00"},       {-0.4, "0:00"},
        {nan, "時間未取得"},          {inf, "時間未取得"}, {-inf, "時間未取得"}, {1e300, "時間未取得"},
    };
    for (const auto& [seconds, expected] : cases) {
        // -999 only labels the nullopt row in a failure message.
        EXPECT_EQ(menuDurationText(seconds), expected) << (seconds ? *seconds : -999);
    }
}

TEST(RecentRecording, ArtifactsTextFollowsThePresenceOfTheRecordsOnly) {
    RecordingArtifacts artifacts;
    EXPECT_EQ(menuArtifactsText(artifacts), "");
    artifacts.summary = RecordingSummaryArtifacts{"summary.json", {}};
    EXPECT_EQ(menuArtifactsText(artifacts), "要約済み");
    // A transcript record with an empty path still counts, because only presence is checked. Its
    // text comes before the summary's, joined by " / ".
    artifacts.transcript = RecordingTranscriptArtifacts{"", {}};
    EXPECT_EQ(menuArtifactsText(artifacts), "文字起こし済み / 要約済み");
}

// The latest record is found in a list that outlives the call: a list that would die
// with it (one made from a vector on the way) is refused at compile time.
template <class List>
concept latestRecordingTakes = requires(List&& list) { latestRecording(std::forward<List>(list)); };
// Both lvalue forms are accepted. The negative checks cover a RecordingList rvalue and vectors, a
// const lvalue vector included, each of which could only arrive as a temporary list.
static_assert(latestRecordingTakes<RecordingList&> && latestRecordingTakes<const RecordingList&>);
static_assert(!latestRecordingTakes<RecordingList> && !latestRecordingTakes<std::vector<Recording>> &&
              !latestRecordingTakes<const std::vector<Recording>&>);

TEST(RecentRecording, LatestIsTheStrictlyLatestCreationFirstInListOnTies) {
    const RecordingList empty;
    // An empty list yields nullptr, so callers must check the result before using it.
    EXPECT_EQ(latestRecording(empty), nullptr);
    std::vector<Recording> list(4);
    // Sessions s1 and s2 tie at 300, and s1 wins because a later entry replaces the pick only when
    // it is strictly later. s3 at 200 loses even though it comes last.
    const std::array<double, 4> created = {100, 300, 300, 200};
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].sessionID = "s" + std::to_string(i);
        list[i].createdAt = host::Date{created[i]};
    }
    list[1].status = RecordingStatus::failed;  // every status counts
    const RecordingList recordings(list);
    ASSERT_NE(latestRecording(recordings), nullptr);
    EXPECT_EQ(latestRecording(recordings)->sessionID, "s1");
}

TEST(RecentRecording, CardTitleStatusDateAndRows) {
    Recording recording;
    recording.createdAt = host::Date{1741510800};  // 2025-03-09T09:00:00Z
    // A single space and an ideographic space both count as blank. Neither the custom nor the
    // generated title is used, and the card falls back to a title built from the creation time.
    recording.customTitle.emplace(" ");
    recording.generatedTitle.emplace("\u3000");
    recording.status = RecordingStatus::failed;
    // A default-built summary record still counts for the artifacts text, since presence alone
    // decides.
    recording.artifacts.summary = RecordingSummaryArtifacts{};

    // The locale and time zone are passed in, so the expected date strings hold on any machine.
    const auto card = recentRecordingCard(recording, "ja_JP", host::TimeZone::utc());
    EXPECT_EQ(card.title, "3月9日 9:00の録音");  // every title blank: the default one
    EXPECT_EQ(card.status, (StatusLabel{"エラー", "exclamationmark.triangle", ColorRole::red}));
    EXPECT_EQ(card.dateText, "2025年3月9日 9:00");
    // No duration was ever set, so the card shows the missing-duration text.
    EXPECT_EQ(card.durationText, "時間未取得");
    EXPECT_EQ(card.artifactsText, "要約済み");

    // The en_US format puts a narrow no-break space before AM, so the literal must carry it.
    EXPECT_EQ(menuDateText(recording.createdAt, "en_US", host::TimeZone::utc()), "Mar 9, 2025, 9:00\u202fAM");
    // Once the custom title has visible text, it replaces the generated default.
    recording.customTitle = "定例";
    EXPECT_EQ(recentRecordingCard(recording, "ja_JP", host::TimeZone::utc()).title, "定例");
}

TEST(RecentRecording, StatusLabelTable) {
    // Each status pairs a text, a symbol name and a colour role. Red marks recording and failure,
    // orange marks work in progress, and green marks the finished states.
    const std::vector<std::pair<RecordingStatus, StatusLabel>> table = {
        {RecordingStatus::recording, {"録音中", "record.circle.fill", ColorRole::red}},
        {RecordingStatus::processing, {"処理中", "clock", ColorRole::orange}},
        {RecordingStatus::ready, {"保存済み", "checkmark.circle", ColorRole::green}},
        {RecordingStatus::transcribing, {"文字起こし中", "text.bubble", ColorRole::orange}},
        {RecordingStatus::transcribed, {"文字起こし済み", "doc.text", ColorRole::green}},
        {RecordingStatus::summarized, {"要約済み", "text.badge.checkmark", ColorRole::green}},
        {RecordingStatus::failed, {"エラー", "exclamationmark.triangle", ColorRole::red}},
    };
    for (const auto& [status, label] : table) EXPECT_EQ(recordingStatusLabel(status), label);
}

TEST(LevelStripLayout, GapsWidthsAndHeights) {
    std::vector<LevelBar> bars;
    const std::vector<float> full(42, 1.0f);

    // With 42 bars in 306 points, 41 gaps of 2 leave 224 for the bars, about 5.33 each. A full
    // level draws the strip height less 2 above and 2 below, so a bar is 24 tall at y 2 in a
    // 28-high strip and 82 tall in an 86-high one.
    layoutLevelStrip(full, 306, 28, bars);
    ASSERT_EQ(bars.size(), 42U);
    const double gap = bars[1].x - bars[0].x - bars[0].width;
    EXPECT_NEAR(gap, 2.0, 1e-9);
    EXPECT_NEAR(bars[0].width, (306 - 2.0 * 41) / 42, 1e-9);  // about 5.33
    EXPECT_NEAR(bars[41].x + bars[41].width, 306, 1e-9);
    EXPECT_DOUBLE_EQ(bars[0].height, 24);
    EXPECT_DOUBLE_EQ(bars[0].y, 2);
    layoutLevelStrip(full, 306, 86, bars);
    EXPECT_DOUBLE_EQ(bars[0].height, 82);

    // Nothing published: 42 resting bars, never lower than 3.
    layoutLevelStrip({}, 306, 28, bars);
    ASSERT_EQ(bars.size(), 42U);
    EXPECT_DOUBLE_EQ(bars[0].height, 3);
    // The resting height grows with the strip: 3.28 matches 4 percent of the 82 usable points. At
    // 28 high the same share is under 3, so the floor of 3 holds.
    layoutLevelStrip({}, 306, 86, bars);
    EXPECT_NEAR(bars[0].height, 3.28, 1e-6);

    // Narrower than its bar count: no gaps, each w / n wide.
    layoutLevelStrip(full, 21, 28, bars);
    // A width of 21 cannot hold 41 gaps of 2, so the 42 bars sit edge to edge at 21 / 42 = 0.5
    // each.
    EXPECT_DOUBLE_EQ(bars[1].x, bars[0].width);
    EXPECT_DOUBLE_EQ(bars[0].width, 0.5);

    // A tiny strip scales by 4 and caps at its height; one bar has no gap.
    const std::vector<float> one = {1.0f};
    layoutLevelStrip(one, 10, 6, bars);
    ASSERT_EQ(bars.size(), 1U);
    EXPECT_DOUBLE_EQ(bars[0].width, 10);
    EXPECT_DOUBLE_EQ(bars[0].height, 4);
    layoutLevelStrip(one, 10, 2, bars);
    EXPECT_DOUBLE_EQ(bars[0].height, 2);

    // No area: nothing drawn.
    layoutLevelStrip(full, 0, 28, bars);
    EXPECT_TRUE(bars.empty());
    layoutLevelStrip(full, 100, std::numeric_limits<double>::quiet_NaN(), bars);
    EXPECT_TRUE(bars.empty());
}

TEST(LevelStripLayout, OutOfRangeAndNonFiniteLevelsAreClamped) {
    std::vector<LevelBar> bars;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> levels = {nan, -1.0f, 2.0f, inf, 0.5f};
    // In 100 points with 4 gaps, each bar is 18.4 wide. Levels are clamped to 0…1 before scaling
    // into the 24 usable points: -1 gives the floor of 3, 2 gives 24, and 0.5 gives 12.
    layoutLevelStrip(levels, 100, 28, bars);
    ASSERT_EQ(bars.size(), 5U);
    EXPECT_DOUBLE_EQ(bars[0].height, 3);   // NaN counts as silence
    EXPECT_DOUBLE_EQ(bars[1].height, 3);
    EXPECT_DOUBLE_EQ(bars[2].height, 24);
    EXPECT_DOUBLE_EQ(bars[3].height, 3);   // not a level either
    EXPECT_DOUBLE_EQ(bars[4].height, 12);
    // The radius is half the shorter side: min(12, 18.4) / 2 = 6.
    EXPECT_DOUBLE_EQ(bars[4].cornerRadius, std::min(12.0, bars[4].width) / 2);
}

TEST(LevelStripLayout, StyleByActivity) {
    // Active recording pairs red with 0.72 and a recording-specific accessibility label; idle
    // pairs secondary with 0.32.
    EXPECT_EQ(levelStripStyle(true), (LevelStripStyle{{ColorRole::red, 0.72}, "録音中の音声レベル"}));
    EXPECT_EQ(levelStripStyle(false), (LevelStripStyle{{ColorRole::secondary, 0.32}, "音声レベル"}));
}

TEST(PermissionBanner, RowsFollowRequirementsAndStatuses) {
    AppPermissionSnapshot snapshot{MicrophonePermissionStatus::granted, SpeechRecognitionPermissionStatus::denied,
                                   SystemAudioCapturePermissionStatus::undetermined};
    // Rows come in the fixed order microphone, speech, system audio. Denied is tinted red, while
    // granted and undetermined stay secondary.
    const auto state = permissionBannerState(snapshot, AppPermissionRequirements::all(), false);
    const std::vector<PermissionSetupRow> expected = {
        {"microphone", "マイク: 許可済み", "mic", ColorRole::secondary},
        {"speech", "音声認識: 拒否されています", "text.bubble", ColorRole::red},
        {"system-audio", "PC音声: 未確認", "speaker.wave.2", ColorRole::secondary},
    };
    EXPECT_EQ(state.rows, expected);
    // With an undetermined status present, the button offers granting rather than opening
    // settings.
    EXPECT_EQ(state.button, (PermissionButtonState{"権限を付与", "checkmark.shield", false, true}));
    // Unconfirmed system audio: the text says what 権限を付与 does without a system dialog.
    EXPECT_EQ(state.message, std::string(permissionBannerMessage) + permissionBannerSystemAudioTrialNote);
    EXPECT_NE(state.message.find("試し録り"), std::string::npos);

    // Microphone denied, the others fine: only the settings can help.
    snapshot = {MicrophonePermissionStatus::denied, SpeechRecognitionPermissionStatus::authorized,
                SystemAudioCapturePermissionStatus::ready};
    // Here the only problem is the denied microphone. The button turns to opening settings, and
    // with system audio ready the message carries no trial note.
    EXPECT_EQ(permissionButtonState(snapshot, AppPermissionRequirements::all(), false),
              (PermissionButtonState{"設定を開く", "gearshape", false, true}));
    EXPECT_EQ(permissionBannerState(snapshot, AppPermissionRequirements::all(), false).message, permissionBannerMessage);
    // A permission that is not required never shows, even when denied.
    EXPECT_EQ(permissionRows(snapshot, {false, true, true}).size(), 2U);
    EXPECT_EQ(permissionRows(snapshot, {false, true, true})[0].id, "speech");

    // Nothing required: no rows, and nothing to ask in the app.
    const auto none = permissionBannerState({}, {false, false, false}, false);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.button.title, "設定を開く");

    // While a request runs, whatever the statuses.
    EXPECT_EQ(permissionButtonState({}, AppPermissionRequirements::all(), true),
              (PermissionButtonState{"確認中", "", true, false, "権限を確認しています"}));
}

// A sound library that cannot load is no permission: the banner names the sound
// system and its library, carries the library's own reason, and offers nothing to grant
// or open; a capture that is not required keeps the permission banner.
TEST(PermissionBanner, NamesTheSoundSystemWhenItsLibraryCannotLoad) {
    // The fourth snapshot field holds the library's load failure. The denied microphone in the
    // same snapshot gives no row of its own, because the single sound-system row replaces the
    // permission rows.
    const std::string reason = "libpulse could not be loaded: /x/libpulse.so.0 is cut short";
    const AppPermissionSnapshot snapshot{MicrophonePermissionStatus::denied, SpeechRecognitionPermissionStatus::authorized,
                                         SystemAudioCapturePermissionStatus::ready, reason};
    const auto state = permissionBannerState(snapshot, AppPermissionRequirements::all(), false);
    EXPECT_EQ(state.title, "サウンドシステムを利用できません");
    EXPECT_EQ(state.rows, (std::vector<PermissionSetupRow>{{"sound-system", "PulseAudioのライブラリ（libpulse）を読み込めません",
                                                            "speaker.slash", ColorRole::red}}));
    // The library's reason follows the fixed message on its own line, word for word.
    EXPECT_EQ(state.message, std::string(soundSystemBannerMessage) + "\n" + reason);
    EXPECT_FALSE(state.showsButton);
    // The message must not mention permissions at all.
    EXPECT_EQ(state.message.find("権限"), std::string::npos);

    // Without the capture requirement, the same snapshot falls back to the permission banner and
    // its button.
    const auto speechOnly = permissionBannerState(snapshot, {false, true, false}, false);
    EXPECT_EQ(speechOnly.title, permissionBannerTitle);
    EXPECT_TRUE(speechOnly.showsButton);
    // The same statuses without a reason give the ordinary permission banner.
    const auto fine = permissionBannerState({MicrophonePermissionStatus::denied, SpeechRecognitionPermissionStatus::authorized,
                                             SystemAudioCapturePermissionStatus::ready},
                                            AppPermissionRequirements::all(), false);
    EXPECT_EQ(fine.title, permissionBannerTitle);
    EXPECT_TRUE(fine.showsButton);
}

TEST(PermissionBanner, StatusTextsOfEachRow) {
    using S = SpeechRecognitionPermissionStatus;
    using A = SystemAudioCapturePermissionStatus;
    // Each row builder maps one status to its title and tint.
    EXPECT_EQ(PermissionSetupRow::speech(S::restricted).title, "音声認識: このPCでは制限されています");
    EXPECT_EQ(PermissionSetupRow::speech(S::authorized).tint, ColorRole::secondary);
    // Only the two statuses that need no action stay secondary; every problem status is red.
    const std::vector<std::tuple<A, std::string, ColorRole>> audio = {
        {A::undetermined, "PC音声: 未確認", ColorRole::secondary},
        {A::ready, "PC音声: 準備済み", ColorRole::secondary},
        {A::missingUsageDescriptionKey, "PC音声: 説明キーがありません", ColorRole::red},
        {A::denied, "PC音声: サウンド設定の確認が必要です", ColorRole::red},
        {A::unsupported, "PC音声: このシステムでは利用できません", ColorRole::red},
    };
    for (const auto& [status, title, tint] : audio) {
        const auto row = PermissionSetupRow::systemAudio(status);
        EXPECT_EQ(row.title, title);
        EXPECT_EQ(row.tint, tint);
    }
    EXPECT_EQ(PermissionSetupRow::microphone(MicrophonePermissionStatus::denied).tint, ColorRole::red);
    // Padding depends on where the banner sits: 10 in the menu and 12 in the library.
    EXPECT_EQ(bannerPadding(BannerStyle::menu), 10);
    EXPECT_EQ(bannerPadding(BannerStyle::library), 12);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
