/*
 * Checks the pure functions that fill a content preview's layers and diagnostics, without any
 * store or files. Several behaviours are each pinned by a table or an expected value: time ranges;
 * the proofreading layer built from a revision, with or without its transcript; summary staleness;
 * the Japanese lead-ins put before capture warnings and failures; the ordered list of every
 * diagnostic; and the identifiers of dictionary suggestions. Helpers build transcript and revision
 * segments with only the fields these checks read.
 */
#include "KestovyUI/Model/RecordingContentPreview.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Severity = RecordingContentDiagnosticSeverity;

// Seconds round to the nearest whole second, with halves going away from zero. Negatives become
// zero, and minutes are not folded into hours. For example, 130.5 gives 131 = 2:11, 9.49 gives 9,
// 59.5 gives 60 = 1:00, and 3725 gives 62:05.
TEST(PreviewTimeRange, RoundsHalvesAwayAndClampsNegatives) {
    const struct {
        double start, end;
        const char* expected;
    } cases[] = {
        {75.4, 130.5, "1:15-2:11"}, {-0.3, 9.49, "0:00-0:09"}, {0, 3725, "0:00-62:05"},
        {59.5, 119.5, "1:00-2:00"}, {-12, -0.6, "0:00-0:00"},
    };
    for (const auto& c : cases) {
        // The streamed inputs are appended to the failure message so a failing row can be
        // identified.
        EXPECT_EQ(previewTimeRange(c.start, c.end), c.expected) << c.start << " " << c.end;
    }
}

TranscriptSegment segment(std::string id, std::string channel, double start, double end, std::string text) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = std::move(channel);
    s.startTime = start;
    s.endTime = end;
    s.text = std::move(text);
    return s;
}

// Every revision segment lasts one second from its start; a change type is set only when the
// corrected text differs, so unchanged segments carry none.
ProofreadingRevisionSegment revisionSegment(std::string id, double start, std::string original, std::string corrected,
                                            bool review = false) {
    ProofreadingRevisionSegment s;
    s.segmentID = std::move(id);
    s.startTime = start;
    s.endTime = start + 1;
    s.originalText = std::move(original);
    s.correctedText = std::move(corrected);
    s.requiresReview = review;
    if (s.originalText != s.correctedText) s.changeType = ProofreadingChangeType::other;
    return s;
}

// Revision segments are listed out of start order, and "b" and "c" share a start, so the layer's
// own sort is what puts them in place; "d" is blank in both documents but is flagged for review.
struct ProofreadFixture {
    TranscriptDocument transcript;
    ProofreadingRevisionDocument revision;
    ProofreadFixture() {
        transcript.sessionID = "S";
        transcript.channels["mic"].label = "Microphone";
        transcript.channels["system"].label = "System";
        transcript.segments = {segment("a", "mic", 0, 1, "えー今日は"), segment("b", "system", 2, 3, "はい"),
                               segment("c", "mic", 2, 3, "同じ"), segment("d", "system", 4, 5, "   ")};
        revision.revisionID = "R1";
        revision.segments = {revisionSegment("c", 2, "同じ", "同じ"), revisionSegment("b", 2, "はい", "はい。"),
                             revisionSegment("a", 0, "えー今日は", "今日は"), revisionSegment("d", 4, " ", " ", true)};
    }
};

TEST(ProofreadLayer, FillsTextsReviewListAndUtterances) {
    ProofreadFixture f;
    RecordingContentPreview preview;
    applyProofreadLayer(preview, &f.revision, &f.transcript);

    EXPECT_EQ(preview.proofreadingRevisionID, "R1");
    // Corrected texts are joined by newlines in start order, and the blank "d" adds no line.
    EXPECT_EQ(preview.proofreadingText, "今日は\nはい。\n同じ");
    // Speaker prefixes follow the channel ids, mic as 自分 and system as PC音声, not the channel
    // labels set in the fixture.
    EXPECT_EQ(preview.proofreadingSpeakerText, "自分: 今日は\nPC音声: はい。\n自分: 同じ");
    // Unchanged "c" is left out; "d" stays because it asks for review; equal starts go by id.
    std::vector<std::string> ids;
    for (const auto& s : preview.proofreadingSegments) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(preview.proofreadingSegments[0].speakerLabel, "自分");
    EXPECT_EQ(preview.proofreadingSegments[1].speakerLabel, "PC音声");
    EXPECT_EQ(preview.proofreadingSegments[0].timeRange, "0:00-0:01");
    // The blank utterance "d" is not shown.
    std::vector<std::string> utterances;
    for (const auto& u : preview.proofreadingUtterances) utterances.push_back(u.segmentID);
    // Unchanged "c" still appears among the utterances, because every non-blank transcript segment
    // is listed whether or not it was corrected.
    EXPECT_EQ(utterances, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(preview.proofreadingHasSpeakerStraddle);
}

TEST(ProofreadLayer, WithoutTranscriptKeepsTextsAndReviewListButNoUtterances) {
    ProofreadFixture f;
    RecordingContentPreview preview;
    applyProofreadLayer(preview, &f.revision, nullptr);
    EXPECT_EQ(preview.proofreadingText, "今日は\nはい。\n同じ");
    // Without a transcript there are no channels to name speakers, so the speaker text falls back
    // to the plain text.
    EXPECT_EQ(preview.proofreadingSpeakerText, preview.proofreadingText);
    ASSERT_EQ(preview.proofreadingSegments.size(), 3u);
    EXPECT_FALSE(preview.proofreadingSegments[0].speakerLabel);
    EXPECT_TRUE(preview.proofreadingUtterances.empty());

    RecordingContentPreview none = preview;
    // A null revision resets the whole preview to empty, dropping what the earlier call filled,
    // even though a transcript is given.
    applyProofreadLayer(none, nullptr, &f.transcript);
    EXPECT_EQ(none, RecordingContentPreview::empty);
    // The free function yields the same labelled text the layer produced.
    EXPECT_EQ(proofreadingSpeakerText(f.revision, &f.transcript), "自分: 今日は\nPC音声: はい。\n自分: 同じ");
}

// Only the artifacts asked for are recorded, each dated at the given seconds; their file names are
// never read in these tests.
Recording recordingWith(std::optional<double> transcriptAt, std::optional<double> summaryAt) {
    Recording r;
    r.sessionID = "S";
    if (transcriptAt) r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", host::Date::fromSecondsSince1970(*transcriptAt)};
    if (summaryAt) r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", host::Date::fromSecondsSince1970(*summaryAt)};
    return r;
}

TEST(ContentDiagnostics, StalenessComparesOnlyTheRecordEntries) {
    const struct {
        std::optional<double> transcript, summary;
        bool stale;
    } cases[] = {{10, 5, true}, {10, 10, false}, {5, 10, false}, {10, std::nullopt, false}, {std::nullopt, 5, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(summaryArtifactIsOlderThanTranscript(recordingWith(c.transcript, c.summary)), c.stale);
    }
}

// Known English warnings get a Japanese sentence put before the unchanged original. Matching is
// case-sensitive, so the upper-case RIFF warning stays as it is, and a warning holding both the
// RIFF and the transcode phrases gets the RIFF sentence. For a failed transcode, the kept format
// comes from the named file's extension in any letter case (.caf gives CAF), and is WAV otherwise.
// A late start that was only aligned with silence gets no sentence.
TEST(ContentDiagnostics, CaptureWarningsTranslateOnTheFirstTrigger) {
    const struct {
        const char* warning;
        std::string shown;
    } cases[] = {
        {"x reached the RIFF size limit", "録音中にWAVサイズ上限へ到達しました。x reached the RIFF size limit"},
        {"Audio transcode to ALAC failed: e", "音声のM4A/ALAC変換に失敗したため、元のWAVを保持しています。Audio transcode to ALAC failed: e"},
        // The file kept is named as what it is: recorded tracks are CAF.
        {"Audio transcode to ALAC failed for mic.caf; kept the original audio file.",
         "音声のM4A/ALAC変換に失敗したため、元のCAFを保持しています。Audio transcode to ALAC failed for mic.caf; kept the "
         "original audio file."},
        {"Audio transcode to ALAC failed for Takes/SPEAKER.CAF; kept the original audio file.",
         "音声のM4A/ALAC変換に失敗したため、元のCAFを保持しています。Audio transcode to ALAC failed for "
         "Takes/SPEAKER.CAF; kept the original audio file."},
        {"Audio transcode to ALAC failed for imported.wav; kept the original audio file.",
         "音声のM4A/ALAC変換に失敗したため、元のWAVを保持しています。Audio transcode to ALAC failed for imported.wav; "
         "kept the original audio file."},
        {"Audio transcode to ALAC failed; reached the RIFF size limit",
         "録音中にWAVサイズ上限へ到達しました。Audio transcode to ALAC failed; reached the RIFF size limit"},
        {"REACHED THE RIFF SIZE LIMIT", "REACHED THE RIFF SIZE LIMIT"},
        {"System audio began 1.8s after the recording's start; the output gave no earlier sound, and the track "
         "opens with silence.",
         "PC音声は録音の開始より遅れて届いたため、PC音声の冒頭は無音です。System audio began 1.8s after the "
         "recording's start; the output gave no earlier sound, and the track opens with silence."},
        {"No system audio arrived within 2.1s of the start; the track is silence.",
         "PC音声が届かなかったため、PC音声は無音です。No system audio arrived within 2.1s of the start; the track is "
         "silence."},
        {"System audio began 0.300s after the recording's start; aligned with silence.",
         "System audio began 0.300s after the recording's start; aligned with silence."},
        // A sound server that went away: bridged, or the reason a track (the microphone's
        // through its failed stop) ended early.
        {"The sound server was away for 2.6s; the system audio track holds silence for that time.",
         "サウンドサーバーが止まっていた間は無音です。The sound server was away for 2.6s; the system audio track "
         "holds silence for that time."},
        {"Microphone stop failed: Recording did not resume within 10s of losing the sound server (Connection "
         "refused); microphone recording ended early.",
         "サウンドサーバーとの接続が切れた後、録音を再開できなかったため、録音は途中で終了しました。Microphone stop "
         "failed: Recording did not resume within 10s of losing the sound server (Connection refused); microphone "
         "recording ended early."},
        {"System audio did not follow the default output after 5 attempts (busy); system audio recording ended early.",
         "PC音声の出力先を追えなかったため、PC音声の録音は途中で終了しました。System audio did not follow the default "
         "output after 5 attempts (busy); system audio recording ended early."},
    };
    for (const auto& c : cases) EXPECT_EQ(displayCaptureWarning(c.warning), c.shown);
}

// Diagnostics come in this order: summary staleness, capture failure, recovery, each capture
// warning by index, the load diagnostics passed in, the transcript's entries, then the summary's
// diagnostics.
TEST(ContentDiagnostics, ListsEveryKindInOrder) {
    Recording r = recordingWith(10, 5);
    // The failure keeps its surrounding whitespace in the shown message, and the empty warning
    // below still yields an entry of its own.
    r.captureDiagnostics.failureMessage = "  device lost \n";
    r.captureDiagnostics.recoveryMessage = "recovered";
    r.captureDiagnostics.warnings = {"reached the RIFF size limit", ""};
    TranscriptDocument transcript;
    // Info maps to note. The warning about applied gain is expected back as a note, while skipped
    // gain stays a warning and the error stays an error. Both duplicate entries are kept.
    transcript.diagnostics.entries = {
        {"mic", TranscriptDiagnosticSeverity::warning, "transcription gain 2x applied"},
        {std::nullopt, TranscriptDiagnosticSeverity::warning, "transcription gain skipped"},
        {std::nullopt, TranscriptDiagnosticSeverity::error, "transcription gain applied"},
        {std::nullopt, TranscriptDiagnosticSeverity::info, "same"},
        {std::nullopt, TranscriptDiagnosticSeverity::info, "same"},
    };
    RecordingSummaryDocument summary;
    // These are expected as notes, except "chunk dropped", which stays a warning.
    summary.diagnostics = {"Summary model unavailable; fallback", "Mock summary output", "chunk dropped"};
    const std::vector<RecordingContentDiagnostic> load{
        {"文字起こしを読み込めませんでした。", Severity::error, "transcript-load-S"}};

    const auto list = contentDiagnostics(r, &transcript, &summary, load);
    const std::vector<RecordingContentDiagnostic> expected{
        {"要約は文字起こし更新前の内容です。再要約してください。", Severity::warning, "summary-stale-S"},
        {"  device lost \n", Severity::error, "capture-failure-S"},
        {"recovered", Severity::note, "capture-recovery-S"},
        {"録音中にWAVサイズ上限へ到達しました。reached the RIFF size limit", Severity::warning, "capture-warning-S-0"},
        {"", Severity::warning, "capture-warning-S-1"},
        load[0],
        {"transcription gain 2x applied", Severity::note},
        {"transcription gain skipped", Severity::warning},
        {"transcription gain applied", Severity::error},
        {"same", Severity::note},
        {"same", Severity::note},
        {"Summary model unavailable; fallback", Severity::note},
        {"Mock summary output", Severity::note},
        {"chunk dropped", Severity::warning},
    };
    EXPECT_EQ(list, expected);
    // Transcript and summary entries get ids made of the severity name, a hyphen and the message.
    EXPECT_EQ(list[6].id, "note-transcription gain 2x applied");
    EXPECT_EQ(list[13].id, "warning-chunk dropped");

    r.captureDiagnostics.failureMessage = " \n\t";
    r.captureDiagnostics.recoveryMessage = "";
    // A failure made only of whitespace and an empty recovery are dropped, while the empty warning
    // still counts.
    EXPECT_EQ(captureContentDiagnostics(r).size(), 2u);  // the two warnings only

    // A start no system audio reached says so in the interface's language first.
    r.captureDiagnostics.failureMessage = "No system audio frames were captured within the watchdog interval.";
    // The watchdog failure gets its Japanese lead-in before the original text, and still comes
    // first in the list.
    EXPECT_EQ(captureContentDiagnostics(r).front().message,
              "PC音声が届かず、録音できませんでした。No system audio frames were captured within the "
              "watchdog interval.");
    // So does a microphone recording that ended with the sound server.
    r.captureDiagnostics.failureMessage = "Recording did not resume within 10s of losing the sound server (Connection "
                                          "refused); microphone recording ended early.";
    EXPECT_EQ(captureContentDiagnostics(r).front().message,
              "サウンドサーバーとの接続が切れた後、録音を再開できなかったため、録音は途中で終了しました。Recording did "
              "not resume within 10s of losing the sound server (Connection refused); microphone recording ended "
              "early.");
}

TEST(DictionarySuggestionValue, DerivesIdentifierWithUnitSeparators) {
    // Without an explicit id, the three parts are joined with the ASCII unit separator 0x1F, and a
    // given id replaces that join. The literals are split after each \x1f so the following letter
    // is not read as another hex digit.
    EXPECT_EQ(RecordingTranscriptDictionarySuggestion("s1", "a", "b").id, "s1\x1f" "a\x1f" "b");
    EXPECT_EQ(RecordingTranscriptDictionarySuggestion("s1", "a", "b", "x").id, "x");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
