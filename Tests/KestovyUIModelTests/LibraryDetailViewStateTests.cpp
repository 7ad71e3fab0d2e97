/*
 * Tests the value-only helpers behind the library window. They cover which channels a recording
 * offers for export and playback, how its audio is described, duration text, filter membership,
 * detail flags, diagnostic filtering and bounding, header stats and titles, action pills and
 * export menus with their disabled reasons, playback chips, artifact tiles, the summary section
 * state, and waveform shaping and layout. Each helper takes plain values (a Recording, a content
 * preview or a set of inputs) and returns a value. Every test therefore builds its inputs
 * directly, mostly through recordingWith, and compares whole results or table rows; no store,
 * executor or model is involved.
 */
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "KestovyUI/Model/LibraryPresentation.hpp"
#include "KestovyUI/Model/WaveformShaping.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Channel = RecordingArtifactChannel;

// A recording with the tracks named by letters: s speaker, m mic, c cleaned mic,
// x playback mix, p primary audio; t transcript, y summary.
Recording recordingWith(std::string_view parts) {
    // The session ID "S" matches the captured-session IDs passed in the flag tests.
    Recording r;
    r.sessionID = "S";
    r.status = RecordingStatus::ready;
    for (const char c : parts) {
        switch (c) {
            case 's': r.artifacts.speakerAudioPath = "speaker.caf"; break;
            case 'm': r.artifacts.micAudioPath = ""; break;  // an empty path counts
            case 'c': r.artifacts.micCleanAudioPath = "mic-clean.caf"; break;
            case 'x': r.artifacts.playbackMixAudioPath = "mix.m4a"; break;
            case 'p': r.audio.relativePath = "audio.caf"; break;
            case 't': r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}}; break;
            case 'y': r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", {}}; break;
            // Unknown letters are ignored, so "" yields a ready record with no tracks, transcript
            // or summary.
            default: break;
        }
    }
    return r;
}

TEST(LibraryPresentation, ChannelsDescriptorsAndPlaybackChips) {
    struct Case {
        std::string_view parts;
        std::vector<Channel> exports;
        std::string descriptor;
        std::vector<Channel> playback;
    };
    // Export lists start with the mic and offer the playback mix only with a mix file or a speaker
    // track beside a mic track ("s" alone exports none). Playback always starts with the mix when
    // any audio exists. A primary file alone ("p") is played as the mic but not exported, and a
    // cleaned mic stands in for the mic in "sc".
    const Case cases[] = {
        {"", {}, "音声なし", {}},
        {"p", {}, "音声", {Channel::playbackMix, Channel::mic}},
        {"mt", {Channel::mic, Channel::transcript, Channel::transcriptSpeakers}, "マイク", {Channel::playbackMix, Channel::mic}},
        {"sm", {Channel::mic, Channel::speaker, Channel::playbackMix}, "PC音声 + マイク",
         {Channel::playbackMix, Channel::mic, Channel::speaker}},
        {"sc", {Channel::speaker, Channel::micClean, Channel::playbackMix}, "PC音声 + エコー補正マイク",
         {Channel::playbackMix, Channel::speaker, Channel::micClean}},
        {"s", {Channel::speaker}, "PC音声", {Channel::playbackMix, Channel::speaker}},
        {"x", {Channel::playbackMix}, "全体音声", {Channel::playbackMix}},
        {"smcxpty",
         {Channel::mic, Channel::speaker, Channel::micClean, Channel::playbackMix, Channel::transcript,
          Channel::transcriptSpeakers, Channel::summary},
         "PC音声 + マイク + エコー補正マイク + 全体音声",
         {Channel::playbackMix, Channel::mic, Channel::speaker, Channel::micClean}},
        // A primary file beside a system-audio track is not offered as the microphone.
        {"sp", {Channel::speaker}, "PC音声", {Channel::playbackMix, Channel::speaker}},
    };
    for (const auto& c : cases) {
        const auto r = recordingWith(c.parts);
        EXPECT_EQ(exportChannels(r), c.exports) << c.parts;
        EXPECT_EQ(audioDescriptor(r), c.descriptor) << c.parts;
        EXPECT_EQ(libraryPlaybackChannels(r), c.playback) << c.parts;
    }
}

TEST(LibraryPresentation, DurationTextRoundsAndNamesWhatItCannotTell) {
    // 59.5 and 59.6 both round to 1:00, and minutes are not carried into hours: 3725 s is 62 min 5
    // s, shown as 62:05. Negative input clamps to 0:00. Missing, NaN, infinite and very large
    // values (1e300) all give the not-available text.
    const std::pair<std::optional<double>, std::string> cases[] = {
        {59.5, "1:00"},  {3725, "62:05"}, {-3, "0:00"}, {59.6, "1:00"}, {std::nullopt, "時間未取得"},
        {std::numeric_limits<double>::quiet_NaN(), "時間未取得"},
        {std::numeric_limits<double>::infinity(), "時間未取得"},
        {1e300, "時間未取得"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), text);
}

TEST(LibraryPresentation, FilterCases) {
    // needsAttention takes a record with warnings, with any failure message (even an empty one) or
    // with failed status; a plain ready record is left out.
    auto warned = recordingWith("");
    warned.captureDiagnostics.warnings = {"w"};
    auto failedMessage = recordingWith("");
    failedMessage.captureDiagnostics.failureMessage = "";
    auto failed = recordingWith("");
    failed.status = RecordingStatus::failed;
    auto transcribed = recordingWith("");
    transcribed.status = RecordingStatus::transcribed;
    auto summarized = recordingWith("");
    summarized.status = RecordingStatus::summarized;
    const auto ready = recordingWith("");
    EXPECT_TRUE(includes(RecordingLibraryFilter::needsAttention, warned));
    EXPECT_TRUE(includes(RecordingLibraryFilter::needsAttention, failedMessage));
    EXPECT_TRUE(includes(RecordingLibraryFilter::needsAttention, failed));
    EXPECT_FALSE(includes(RecordingLibraryFilter::needsAttention, ready));
    // The transcribed filter also holds summarized records, while ready and summarized each
    // exclude a transcribed one.
    EXPECT_TRUE(includes(RecordingLibraryFilter::transcribed, summarized));
    EXPECT_FALSE(includes(RecordingLibraryFilter::ready, transcribed));
    EXPECT_FALSE(includes(RecordingLibraryFilter::summarized, transcribed));
    // Raw names parse back to filters; "All" is not one of them.
    EXPECT_EQ(enumFromRawValue<RecordingLibraryFilter>("needsAttention"), RecordingLibraryFilter::needsAttention);
    EXPECT_FALSE(enumFromRawValue<RecordingLibraryFilter>("All").has_value());
}

TEST(LibraryDetailViewState, FlagsFollowTheCapturedSessionOnly) {
    auto live = recordingWith("");
    live.status = RecordingStatus::recording;
    RecordingContentPreview preview;
    preview.proofreadingRevisionID = "rev";
    // The flags depend on whether the captured session ID matches the record's. A different ID or
    // no capture at all gives all three false, whatever the status.
    EXPECT_EQ(libraryDetailFlags(live, preview, std::string("S"), false), (LibraryDetailFlags{true, true, false}));
    // Saving whatever the status says; another session's capture changes nothing.
    EXPECT_EQ(libraryDetailFlags(recordingWith(""), {}, std::string("S"), true), (LibraryDetailFlags{false, false, true}));
    EXPECT_EQ(libraryDetailFlags(live, {}, std::string("other"), true), (LibraryDetailFlags{false, false, false}));
    EXPECT_EQ(libraryDetailFlags(live, {}, std::nullopt, false), (LibraryDetailFlags{false, false, false}));
}

TEST(LibraryDetailViewState, VisibleDiagnosticsKeepStaleSummaryCaptureAndErrors) {
    using Severity = RecordingContentDiagnosticSeverity;
    const std::vector<RecordingContentDiagnostic> all{
        {"stale", Severity::warning, "summary-stale-transcript"},
        {"waveform", Severity::warning, "waveform-unreadable"},
        {"capture", Severity::note, "capture-warning-0"},
        {"summary note", Severity::warning, "summary-note-0"},
        {"broken", Severity::error, "transcript-unreadable"},
    };
    // Only the stale-summary, capture and error diagnostics survive, in input order. Waveform and
    // summary-note warnings are dropped, so a list holding only dropped kinds comes out empty.
    const auto visible = visibleContentDiagnostics(all);
    ASSERT_EQ(visible.size(), 3u);
    EXPECT_EQ(visible[0].message, "stale");
    EXPECT_EQ(visible[1].message, "capture");
    EXPECT_EQ(visible[2].message, "broken");
    EXPECT_TRUE(visibleContentDiagnostics({all[1]}).empty());
}

TEST(LibraryDetailViewState, DiagnosticsListingIsBoundedWhateverTheRecordHolds) {
    using Severity = RecordingContentDiagnosticSeverity;
    std::vector<RecordingContentDiagnostic> all;
    // 400,000 entries: the dictionary ones are hidden, while every capture-gap one counts whatever
    // its severity. With the long error in front, 200,001 are visible.
    for (int i = 0; i < 200'000; ++i) {
        all.emplace_back("gap " + std::to_string(i), i % 2 == 0 ? Severity::warning : Severity::note,
                         "capture-gap-" + std::to_string(i));
        all.emplace_back("hidden", Severity::note, "dictionary-" + std::to_string(i));
    }
    // A long message is cut on a character boundary (each of these is three bytes).
    std::string longMessage;
    while (longMessage.size() < 3 * maxContentDiagnosticMessageBytes) longMessage += "長";
    all.insert(all.begin(), RecordingContentDiagnostic(longMessage, Severity::error, "transcript-long"));

    const ContentDiagnosticsListing listing = contentDiagnosticsListing(all);
    ASSERT_EQ(listing.shown.size(), maxShownContentDiagnostics);
    // Only maxShownContentDiagnostics entries are shown and the rest are counted. 200,001 −
    // 199,981 means the shown count here is 20.
    EXPECT_EQ(listing.moreCount, 200'000u + 1 - maxShownContentDiagnostics);
    EXPECT_EQ(listing.shown[0].id, "transcript-long");
    // The cut message is at most the limit plus the three-byte ellipsis, starts with whole
    // characters and keeps a body that is a multiple of three bytes, so no character is split.
    EXPECT_LE(listing.shown[0].message.size(), maxContentDiagnosticMessageBytes + 3);
    EXPECT_TRUE(listing.shown[0].message.ends_with("…"));
    EXPECT_EQ(listing.shown[0].message.substr(0, 6), "長長");
    EXPECT_EQ((listing.shown[0].message.size() - 3) % 3, 0u);
    EXPECT_EQ(listing.shown[1].message, "gap 0");
    EXPECT_EQ(moreContentDiagnosticsText(listing.moreCount), "ほか199981件");

    // Few diagnostics: all of them, unchanged, and nothing more to count.
    const auto few = contentDiagnosticsListing({all[0], all[1], all[2]});
    EXPECT_EQ(few.shown.size(), 2u);
    EXPECT_EQ(few.moreCount, 0u);
    EXPECT_EQ(few.shown[1].message, "gap 0");
}

TEST(LibraryDetailViewState, PreviewWithoutDiagnosticsKeepsEveryOtherField) {
    RecordingContentPreview preview;
    preview.sessionID = "S";
    preview.isLoading = true;
    preview.transcriptSegments.push_back({});
    preview.transcriptSegments.back().id = "t1";
    preview.transcriptSegmentCount = 7;
    preview.hasDiarizedSpeakers = true;
    preview.summaryTitle = "要点";
    preview.summarySections.push_back({"s1", "決定事項", "来週"});
    preview.summaryMarkdown = "# 要点";
    preview.waveformBuckets = {0.1f, 0.2f};
    preview.proofreadingRevisionID = "r";
    preview.proofreadingText = "text";
    preview.proofreadingSpeakerText = "speaker text";
    preview.proofreadingSegments.push_back({});
    preview.proofreadingSegments.back().id = "p1";
    preview.proofreadingUtterances.push_back({});
    preview.proofreadingUtterances.back().segmentID = "u1";
    preview.proofreadingHasSpeakerStraddle = true;
    preview.diagnostics.emplace_back("gap", RecordingContentDiagnosticSeverity::warning, "capture-gap-0");
    preview.errorMessage = "broken";

    // The copy differs only in its cleared diagnostics. Since equality covers every field set
    // above, any field the helper fails to carry over fails the test.
    RecordingContentPreview expected = preview;
    expected.diagnostics.clear();
    EXPECT_EQ(previewWithoutDiagnostics(preview), expected);
}

TEST(LibraryDetailViewState, RecordingWithoutCaptureMessagesKeepsEveryOtherField) {
    // The library's fixture session sets every field of a record.
    const Recording recording = KestovyJSON::makeDecoder().decode<Recording>(
        test::readFile(std::string(KESTOVY_FIXTURES_DIR) + "/RecordingSession/metadata.json"));
    ASSERT_FALSE(recording.captureDiagnostics.warnings.empty());
    ASSERT_FALSE(recording.captureDiagnostics.notes.empty());

    Recording expected = recording;
    expected.captureDiagnostics.warnings.clear();
    expected.captureDiagnostics.notes.clear();
    EXPECT_EQ(recordingWithoutCaptureMessages(recording), expected);
}

TEST(LibraryDetailViewState, HeaderStatsAndTitleDrafts) {
    auto r = recordingWith("smt");
    r.durationSeconds = 125;
    // Five stats. Index 0 is the duration (125 s → 2:05), 1 is the audio descriptor, 2 and 3
    // follow the record's transcript and summary, and 4 follows the bool argument.
    const auto stats = detailStats(r, false);
    ASSERT_EQ(stats.size(), 5u);
    EXPECT_EQ(stats[0], (DetailStat{"timer", "長さ", "2:05"}));
    EXPECT_EQ(stats[1].value, "PC音声 + マイク");
    EXPECT_EQ(stats[2].value, "作成済み");
    EXPECT_EQ(stats[3].value, "未作成");
    EXPECT_EQ(detailStats(r, true)[4].value, "作成済み");

    // The generated title is trimmed for display and for editing. A blank custom title is returned
    // raw as the editing draft, while at rest the draft falls back to the generated title and
    // hasCustomTitle stays false.
    r.generatedTitle = "  定例会議 ";
    EXPECT_EQ(detailTitle(r), "定例会議");
    EXPECT_EQ(titleDraftForEditing(r), "定例会議");
    r.customTitle = "   ";  // a blank custom title is where an edit starts, not shown
    EXPECT_EQ(titleDraftForEditing(r), "   ");
    EXPECT_EQ(titleDraftAtRest(r), "定例会議");
    EXPECT_FALSE(r.hasCustomTitle());
}

// Reverting clears the custom and stored titles: it is offered only where a generated
// title takes their place.
TEST(LibraryDetailViewState, TheAITitleRevertIsOfferedOnlyOverAGeneratedTitle) {
    struct Case {
        const char* name;
        std::optional<std::string> custom, generated, stored;
        bool offered;
    };
    // The revert is offered only where a non-blank custom title sits over a non-blank generated
    // one. Blank here covers spaces, newlines and the full-width space.
    for (const Case& c : {
             Case{"renamed over the AI's title", "会議メモ", "定例会議", "会議メモ", true},
             Case{"imported: the file's name", "Weekly Sync", std::nullopt, "Weekly Sync", false},
             Case{"imported, blank AI title", "Weekly Sync", " \n", "Weekly Sync", false},
             Case{"the AI's title alone", std::nullopt, "定例会議", std::nullopt, false},
             Case{"a blank custom title", "　", "定例会議", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.name);
        Recording r = recordingWith("m");
        r.customTitle = c.custom;
        r.generatedTitle = c.generated;
        r.title = c.stored;
        EXPECT_EQ(offersAITitleRevert(r), c.offered);
    }
}

TEST(LibraryDetailViewState, ActionPillsFollowArtifactsAndRunningOperations) {
    ActionClusterInputs in;
    in.canTranscribe = in.canSummarize = in.canProofread = in.canDiarize = in.canDelete = true;
    // With every can flag set and only a mic, transcribe is the primary pill. The folder pill is
    // compared whole, and delete uses the danger tint.
    const auto fresh = actionClusterState(recordingWith("m"), in);
    EXPECT_EQ(fresh.pill(ActionPillID::transcribe).title, "文字起こし");
    EXPECT_EQ(fresh.pill(ActionPillID::transcribe).emphasis, ActionPillEmphasis::primary);
    EXPECT_EQ(fresh.pill(ActionPillID::summarize).title, "要約");
    EXPECT_EQ(fresh.pill(ActionPillID::proofread).title, "AI校正");
    EXPECT_EQ(fresh.pill(ActionPillID::diarize).title, "話者分離");
    EXPECT_EQ(fresh.pill(ActionPillID::reveal), (ActionPillState{"フォルダ", "folder", ColorRole::secondary,
                                                                 ActionPillEmphasis::utility, true, {}}));
    EXPECT_EQ(fresh.pill(ActionPillID::remove).tint, ColorRole::danger);

    in.hasProofreading = true;
    // With a transcript, a summary and a proofreading present, the titles switch to their re-run
    // forms.
    const auto done = actionClusterState(recordingWith("mty"), in);
    EXPECT_EQ(done.pill(ActionPillID::transcribe).title, "再文字起こし");
    EXPECT_EQ(done.pill(ActionPillID::summarize).title, "再要約");
    EXPECT_EQ(done.pill(ActionPillID::proofread).title, "再校正");

    // isTranscribing alone gives the running title. Adding an operation status of the same kind
    // appends its step text, swaps in the hourglass, disables the pill and fills its help.
    // Diarizing shows its running form without any status.
    in.isTranscribing = true;
    in.isDiarizing = true;
    in.canTranscribe = false;
    EXPECT_EQ(actionClusterState(recordingWith("m"), in).pill(ActionPillID::transcribe).title, "文字起こし中");
    RecordingOperationStatus status;
    status.kind = RecordingOperationKind::transcribing;
    status.stepText = "2/5";
    in.operationStatus = status;
    const auto running = actionClusterState(recordingWith("m"), in);
    EXPECT_EQ(running.pill(ActionPillID::transcribe),
              (ActionPillState{"文字起こし中 2/5", "hourglass", ColorRole::accent, ActionPillEmphasis::primary, false,
                               "文字起こしを実行中です"}));
    EXPECT_EQ(running.pill(ActionPillID::diarize).title, "話者分離中");
    EXPECT_EQ(running.pill(ActionPillID::diarize).symbol, "hourglass");
}

// Every disabled pill says which of its rules holds it back, a running one that it runs;
// an enabled one says nothing.
TEST(LibraryDetailViewState, DisabledPillsSayWhy) {
    using ID = ActionPillID;
    struct Case {
        std::string_view what;
        std::string_view parts;
        RecordingStatus status;
        std::function<void(ActionClusterInputs&)> set;
        ID pill;
        std::string help;
    };
    // Each case starts from default inputs with every can flag off and applies only its own
    // setter. The help text therefore comes from the record and the blockers.
    const auto none = [](ActionClusterInputs&) {};
    const auto capturing = [](ActionClusterInputs& in) { in.blockers.captureActive = true; };
    const auto diarizing = [](ActionClusterInputs& in) { in.isDiarizing = true; };
    const auto configured = [](ActionClusterInputs& in) { in.blockers.proofreadingConfigured = true; };
    // The language message outranks every other blocker: one case pairs it with no audio, a failed
    // status and an active capture, and it still wins.
    const std::string language = "この環境の音声認識が文字起こしできる言語はEnglishだけです";
    const Case cases[] = {
        {"summary before a transcript", "m", RecordingStatus::ready, none, ID::summarize, "要約には文字起こしが必要です"},
        {"a transcript the status does not count", "mt", RecordingStatus::ready, none, ID::summarize,
         "要約できるのは状態が「文字起こし済み」「要約済み」の録音です（この録音は「保存済み」）"},
        {"diarization before a transcript", "m", RecordingStatus::ready, none, ID::diarize,
         "話者分離には文字起こしが必要です"},
        {"diarization of a failed recording", "mt", RecordingStatus::failed, none, ID::diarize,
         "話者分離できるのは状態が「文字起こし済み」「要約済み」の録音です（この録音は「エラー」）"},
        {"transcription of a failed recording", "m", RecordingStatus::failed, none, ID::transcribe,
         "文字起こしできるのは状態が「保存済み」「文字起こし済み」「要約済み」の録音です（この録音は「エラー」）"},
        {"transcription without audio", "", RecordingStatus::ready, none, ID::transcribe,
         "文字起こしできる音声がありません"},
        {"transcription without permission", "m", RecordingStatus::ready,
         [](ActionClusterInputs& in) { in.blockers.speechPermissionMessage = "音声認識の許可が必要です"; },
         ID::transcribe, "音声認識の許可が必要です"},
        {"the language first, whatever else holds", "", RecordingStatus::failed,
         [&](ActionClusterInputs& in) {
             in.transcriptionUnavailableMessage = language;
             in.blockers.captureActive = true;
         },
         ID::transcribe, language},
        {"proofreading with no key", "mt", RecordingStatus::transcribed, none, ID::proofread,
         std::string(proofreadingNotConfiguredReason)},
        {"proofreading set up, before a transcript", "m", RecordingStatus::ready, configured, ID::proofread,
         "AI校正には文字起こしが必要です"},
        {"a capture", "mt", RecordingStatus::transcribed, capturing, ID::summarize, "録音中は実行できません"},
        {"deleting during a capture", "m", RecordingStatus::ready, capturing, ID::remove, "録音中は実行できません"},
        {"another operation", "mt", RecordingStatus::transcribed, diarizing, ID::summarize,
         "この録音は別の処理中です"},
        {"deleting during another operation", "mt", RecordingStatus::transcribed, diarizing, ID::remove,
         "この録音は別の処理中です"},
        {"the running one itself", "mt", RecordingStatus::transcribed, diarizing, ID::diarize, "話者分離を実行中です"},
        {"no audio to export", "t", RecordingStatus::transcribed,
         [](ActionClusterInputs& in) { in.canExport = true; }, ID::audioExport, "書き出せる音声がありません"},
        {"no text to export", "m", RecordingStatus::ready, [](ActionClusterInputs& in) { in.canExport = true; },
         ID::textExport, "書き出せるテキストがありません"},
        {"exporting during a capture", "mt", RecordingStatus::transcribed, capturing, ID::audioExport,
         "録音中は実行できません"},
        {"the folder opens always", "", RecordingStatus::failed, capturing, ID::reveal, ""},
    };
    // A non-empty help must come with a disabled pill. The folder pill stays silent even during a
    // capture.
    for (const Case& c : cases) {
        Recording recording = recordingWith(c.parts);
        recording.status = c.status;
        ActionClusterInputs in;
        c.set(in);
        const ActionPillState pill = actionClusterState(recording, in).pill(c.pill);
        EXPECT_EQ(pill.help, c.help) << c.what;
        EXPECT_TRUE(c.help.empty() || !pill.enabled) << c.what;
    }

    // Enabled pills say nothing; the set-up's reasons alone go under the pills.
    ActionClusterInputs in;
    in.canTranscribe = in.canSummarize = in.canProofread = in.canDiarize = in.canExport = in.canDelete = true;
    // With every can flag on and speaker, mic and transcript present, no pill gives help.
    for (const ActionPillState& pill : actionClusterState(recordingWith("smt"), in).pills) {
        EXPECT_EQ(pill.help, "") << pill.title;
    }
    ActionClusterInputs off;
    off.transcriptionUnavailableMessage = language;
    // With transcription unavailable, the language message also goes into the set-up note shown
    // beneath the pills.
    const ActionClusterState state = actionClusterState(recordingWith("m"), off);
    EXPECT_EQ(state.setupNote, language);
}

TEST(LibraryDetailViewState, ExportMenus) {
    ActionClusterInputs in;
    in.canExport = true;
    // Text channels only: the audio menu is off, the text one on.
    auto textOnly = actionClusterState(recordingWith("t"), in);
    EXPECT_FALSE(textOnly.pill(ActionPillID::audioExport).enabled);
    EXPECT_TRUE(textOnly.pill(ActionPillID::textExport).enabled);
    EXPECT_EQ(textOnly.textMenu.size(), 2u);
    EXPECT_EQ(textOnly.textMenu[1].title, "文字起こしテキスト（自分/PC音声付き）");

    // Only a revision: three items, no divider, enabled though nothing else exports.
    in.canExport = false;
    in.hasProofreading = true;
    // A revision alone gives the three proofreading formats, the first with no divider, and
    // enables the text pill although canExport is off.
    auto revisionOnly = actionClusterState(recordingWith(""), in);
    ASSERT_EQ(revisionOnly.textMenu.size(), 3u);
    EXPECT_FALSE(revisionOnly.textMenu[0].dividerBefore);
    EXPECT_EQ(revisionOnly.textMenu[0].proofreadingFormat, ProofreadingExportFormat::text);
    EXPECT_EQ(revisionOnly.textMenu[0].symbol, "wand.and.sparkles");
    EXPECT_EQ(revisionOnly.textMenu[2].title, "AI校正JSON");
    EXPECT_TRUE(revisionOnly.pill(ActionPillID::textExport).enabled);

    // With text channels and a revision: proofread-variant titles and a divider.
    in.canExport = true;
    // Six text items: the two transcript forms titled as pre-proofreading, the summary text, then
    // the proofreading formats after a divider. The audio menu ends with the playback mix.
    auto both = actionClusterState(recordingWith("smty"), in);
    ASSERT_EQ(both.textMenu.size(), 6u);
    EXPECT_EQ(both.textMenu[0].title, "文字起こしテキスト（校正前）");
    EXPECT_EQ(both.textMenu[1].title, "文字起こしテキスト（校正前・自分/PC音声付き）");
    EXPECT_EQ(both.textMenu[2].title, "要約テキスト");
    EXPECT_TRUE(both.textMenu[3].dividerBefore);
    ASSERT_EQ(both.audioMenu.size(), 3u);
    EXPECT_EQ(both.audioMenu[2].channel, Channel::playbackMix);
    EXPECT_EQ(both.audioMenu[2].title, "全体音声");

    // Exporting: both read "書き出し中" and are off.
    in.isExporting = true;
    auto exporting = actionClusterState(recordingWith("smty"), in);
    for (const auto id : {ActionPillID::audioExport, ActionPillID::textExport}) {
        EXPECT_EQ(exporting.pill(id).title, "書き出し中");
        EXPECT_FALSE(exporting.pill(id).enabled);
    }
}

TEST(LibraryDetailViewState, PlaybackChipTable) {
    struct Case {
        std::optional<Channel> preparing;
        bool current, paused;
        PlaybackChipState expected;
    };
    // Preparing this chip's channel shows the preparing title whether or not it is paused, with
    // the symbol following whether it is current. Preparing a different channel reads the same as
    // preparing nothing.
    const Case cases[] = {
        {Channel::mic, true, false, {"準備中", "pause.fill", true, true}},
        {Channel::mic, false, false, {"準備中", "play.fill", false, true}},
        {std::nullopt, true, true, {"再開", "play.fill", false, false}},
        {std::nullopt, true, false, {"一時停止", "pause.fill", true, false}},
        {std::nullopt, false, false, {"マイクを再生", "play.fill", false, false}},
        {Channel::speaker, false, false, {"マイクを再生", "play.fill", false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(playbackChipState(Channel::mic, c.preparing, c.current, c.paused), c.expected);
    // Idle titles name each audio channel; a non-audio channel gets the bare play title.
    EXPECT_EQ(playbackChipState(Channel::speaker, {}, false, false).title, "PC音声を再生");
    EXPECT_EQ(playbackChipState(Channel::micClean, {}, false, false).title, "エコー補正マイクを再生");
    EXPECT_EQ(playbackChipState(Channel::playbackMix, {}, false, false).title, "全体を再生");
    EXPECT_EQ(playbackChipState(Channel::summary, {}, false, false).title, "再生");
}

TEST(LibraryDetailViewState, ArtifactTilesColumnsAndSummaryStates) {
    auto r = recordingWith("mty");
    // Seven tiles: the mic tile is available, as is index 5 with a transcript. Index 6 follows the
    // bool argument.
    const auto tiles = artifactTiles(r, false);
    ASSERT_EQ(tiles.size(), 7u);
    EXPECT_EQ(tiles[0], (ArtifactTile{"マイク", "mic", true}));
    EXPECT_FALSE(tiles[1].isAvailable);
    EXPECT_FALSE(tiles[3].isAvailable);
    EXPECT_TRUE(tiles[5].isAvailable);
    EXPECT_FALSE(tiles[6].isAvailable);
    EXPECT_TRUE(artifactTiles(r, true)[6].isAvailable);

    // Widths below 310 give one column, 310 to 469 give two, and 470 and above give three;
    // negative widths give one.
    const std::pair<double, int> columns[] = {{0, 1}, {309, 1}, {310, 2}, {469, 2}, {470, 3}, {-5, 1}};
    for (const auto& [width, count] : columns) EXPECT_EQ(artifactRailColumns(width), count) << width;

    RecordingContentPreview preview;
    // Hidden with no summary and no markdown; unreadable when the record has a summary but the
    // markdown is missing or empty. Any non-empty markdown, even blanks, shows the summary without
    // a record summary, and loading overrides everything.
    EXPECT_EQ(summarySectionState(recordingWith(""), preview), SummarySectionState::hidden);
    EXPECT_EQ(summarySectionState(recordingWith("y"), preview), SummarySectionState::unreadable);
    preview.summaryMarkdown = "";
    EXPECT_EQ(summarySectionState(recordingWith("y"), preview), SummarySectionState::unreadable);
    preview.summaryMarkdown = "  ";  // blanks are content
    EXPECT_EQ(summarySectionState(recordingWith(""), preview), SummarySectionState::summary);
    preview.isLoading = true;
    EXPECT_EQ(summarySectionState(recordingWith("y"), preview), SummarySectionState::loading);
}

TEST(WaveformShaping, PercentileAndContrast) {
    // Empty input gives 0 and a single value is itself. The rest match rounding fraction × (count
    // − 1): 9 × 0.12 = 1.08 → 1, 9 × 0.92 = 8.28 → 8, 3 × 0.5 = 1.5 → 2.
    EXPECT_EQ(waveformPercentile({}, 0.5), 0);
    EXPECT_EQ(waveformPercentile({0.4f}, 0.92), 0.4f);
    std::vector<float> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(static_cast<float>(i));
    EXPECT_EQ(waveformPercentile(ten, 0.12), 1);
    EXPECT_EQ(waveformPercentile(ten, 0.92), 8);
    EXPECT_EQ(waveformPercentile({0, 1, 2, 3}, 0.5), 2);

    // The minimum maps to the 0.035 floor and the maximum to 1, with 0.5 landing near 0.6071.
    // Constant input sits entirely on the floor, and empty input gives empty output.
    const auto enhanced = contrastEnhancedValues({0, 0.5f, 1});
    ASSERT_EQ(enhanced.size(), 3u);
    EXPECT_FLOAT_EQ(enhanced[0], 0.035f);
    EXPECT_NEAR(enhanced[1], 0.6071, 1e-4);
    EXPECT_FLOAT_EQ(enhanced[2], 1);
    for (const float v : contrastEnhancedValues({0.3f, 0.3f, 0.3f})) EXPECT_FLOAT_EQ(v, 0.035f);
    EXPECT_TRUE(contrastEnhancedValues({}).empty());

    const float inf = std::numeric_limits<float>::infinity();
    // NaN and both infinities read 0 (+∞ is not full), 1.7 reads 1: with 0.5 as the only
    // other level, the three zeros sit at the floor and the two ones at the top.
    const auto display = waveformDisplayValues({std::nanf(""), inf, -inf, 1.7f, 0.5f, 1.0f});
    EXPECT_FLOAT_EQ(display[0], 0.035f);
    EXPECT_FLOAT_EQ(display[1], 0.035f);
    EXPECT_FLOAT_EQ(display[2], 0.035f);
    EXPECT_FLOAT_EQ(display[3], 1);
    EXPECT_FLOAT_EQ(display[5], 1);
}

TEST(WaveformShaping, GeometryPlayheadAndSeeking) {
    struct Case {
        double width;
        std::size_t bars;
        double gap, barWidth, radius;
    };
    // Bar metrics at height 92 across three widths and bar counts; step is always gap plus bar
    // width. A zero width, height or bar count gives no metrics.
    const Case cases[] = {
        {300, 100, 1, 2.01, 1.005},
        {600, 60, 2.8, 7.2466666, 2.5},
        {1000, 40, 3, 22.075, 2.5},
    };
    for (const auto& c : cases) {
        const auto m = waveformBarMetrics(c.width, 92, c.bars);
        ASSERT_TRUE(m);
        EXPECT_NEAR(m->gap, c.gap, 1e-6);
        EXPECT_NEAR(m->barWidth, c.barWidth, 1e-6);
        EXPECT_NEAR(m->cornerRadius, c.radius, 1e-6);
        EXPECT_NEAR(m->step, c.gap + c.barWidth, 1e-6);
    }
    EXPECT_FALSE(waveformBarMetrics(0, 92, 10));
    EXPECT_FALSE(waveformBarMetrics(100, 0, 10));
    EXPECT_FALSE(waveformBarMetrics(100, 92, 0));
    // No values give no bars and no playhead.
    EXPECT_TRUE(waveformLayout({}, 100, 92, 0.5).bars.empty());
    EXPECT_FALSE(waveformLayout({}, 100, 92, 0.5).playheadX);

    const std::vector<float> values(10, 0.035f);
    const auto none = waveformLayout(values, 100, 40, std::nullopt);
    EXPECT_FALSE(none.playheadX);
    EXPECT_EQ(none.bars[0].height, 3);  // the floor on a short canvas
    EXPECT_FALSE(none.bars[0].active);
    const auto start = waveformLayout(values, 100, 40, 0.0);
    // The playhead is inset by one point at each end of a 100-wide canvas: 0 gives x 1 and 1 gives
    // x 99. Bars count as active up to the playhead, and NaN is placed at the start.
    EXPECT_EQ(start.playheadX, 1);
    EXPECT_TRUE(start.bars[0].active);
    EXPECT_FALSE(start.bars[1].active);
    const auto end = waveformLayout(values, 100, 40, 1.0);
    EXPECT_EQ(end.playheadX, 99);
    EXPECT_TRUE(end.bars[9].active);
    EXPECT_EQ(waveformLayout(values, 100, 40, std::nan("")).playheadX, 1);
    // A single bar on a 0.5-wide canvas still gets width 1.4 at x 0.
    const auto single = waveformLayout({1.0f}, 0.5, 92, std::nullopt);
    EXPECT_EQ(single.bars[0].width, 1.4);
    EXPECT_EQ(single.bars[0].x, 0);

    // The seek fraction is x over width, clamped to [0, 1]: 50 / 200 = 0.25. A zero width gives no
    // fraction.
    EXPECT_EQ(waveformSeekFraction(50, 200), 0.25);
    EXPECT_EQ(waveformSeekFraction(-20, 200), 0);
    EXPECT_EQ(waveformSeekFraction(900, 200), 1);
    EXPECT_FALSE(waveformSeekFraction(10, 0));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
