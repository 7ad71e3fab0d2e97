/*
 * Builds the derived parts of the detail pane's preview: minute-and-second time ranges, the
 * proofread layer and the diagnostics list. The proofread helpers resolve a revision against a
 * transcript through ProofreadingUtteranceResolver, then use that resolution for the speaker
 * badges, the utterance previews, the speaker-prefixed text and the review list.
 * applyProofreadLayer resolves once and feeds all four from it. The diagnostic helpers turn
 * capture records and transcript and summary notes into RecordingContentDiagnostic entries. They
 * put a Japanese lead sentence before known English capture texts and keep the English after it.
 */
#include "KestovyUI/Model/RecordingContentPreview.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"
#include "KestovyProofreading/ProofreadingTextRenderer.hpp"
#include "KestovyProofreading/ProofreadingUtteranceResolver.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

namespace kestovy {

// Every field is at its default: no session, empty lists, false flags and no error.
const RecordingContentPreview RecordingContentPreview::empty{};

// Feeds the default diagnostic identifier; a value outside the three enumerators falls back to
// "note".
std::string_view severityName(RecordingContentDiagnosticSeverity severity) {
    switch (severity) {
        case RecordingContentDiagnosticSeverity::note: return "note";
        case RecordingContentDiagnosticSeverity::warning: return "warning";
        case RecordingContentDiagnosticSeverity::error: return "error";
    }
    return "note";
}

// Members initialize in declaration order, and id comes first, so the fallback id reads message_
// before it is moved; a warning "x" with no id gets "warning-x".
RecordingContentDiagnostic::RecordingContentDiagnostic(std::string message_, RecordingContentDiagnosticSeverity severity_,
                                                       std::optional<std::string> id_)
    : id(id_ ? std::move(*id_) : std::string(severityName(severity_)) + "-" + message_),
      message(std::move(message_)),
      severity(severity_) {}

// The id is declared first, so it is joined before the three texts are moved; ("s1", "a", "b")
// gives "s1", U+001F, "a", U+001F, "b".
RecordingTranscriptDictionarySuggestion::RecordingTranscriptDictionarySuggestion(std::string segmentID_,
                                                                                 std::string matchedText_,
                                                                                 std::string replacementText_,
                                                                                 std::optional<std::string> id_)
    : id(id_ ? std::move(*id_) : segmentID_ + '\x1f' + matchedText_ + '\x1f' + replacementText_),
      segmentID(std::move(segmentID_)),
      matchedText(std::move(matchedText_)),
      replacementText(std::move(replacementText_)) {}

namespace {

// NaN, infinities, zero and negatives all become 0, so a bad or missing time still prints as 0:00.
long long wholeSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return 0;
    }
    const double rounded = std::round(seconds);  // halves away from zero
    // The clamp keeps the cast within long long's range for huge inputs; 59.5 rounds to 60.
    return rounded >= 9.0e15 ? static_cast<long long>(9.0e15) : static_cast<long long>(rounded);
}

std::string minutesAndSeconds(double seconds) {
    const long long whole = wholeSeconds(seconds);
    char buffer[48];
    // Minutes are not wrapped into hours: 125.4 gives "2:05", and 3600 gives "60:00".
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
    return buffer;
}

}  // namespace

// (65, 130.5) gives "1:05-2:11", because 130.5 rounds to 131; the two ends are formatted
// independently, so an end before the start is printed as it is.
std::string previewTimeRange(double startTime, double endTime) {
    return minutesAndSeconds(startTime) + "-" + minutesAndSeconds(endTime);
}

namespace {

// Utterances without a badge add nothing, and emplace leaves an existing key alone, so a segment
// split over several utterances keeps its first badge.
std::map<std::string, std::string> labelsOf(const std::vector<ResolvedProofreadingUtterance>& utterances) {
    std::map<std::string, std::string> labels;
    for (const ResolvedProofreadingUtterance& utterance : utterances) {
        if (utterance.badgeLabel) {
            labels.emplace(utterance.segmentID, *utterance.badgeLabel);  // the first stays
        }
    }
    return labels;
}

// Walks the segments in the order proofreadingSegmentsInTimeOrder gives, and attaches a speaker
// label only when the segment's id has one in labels.
std::vector<RecordingProofreadingPreviewSegment> reviewList(const ProofreadingRevisionDocument& revision,
                                                            const std::map<std::string, std::string>& labels) {
    std::vector<RecordingProofreadingPreviewSegment> result;
    for (const ProofreadingRevisionSegment* segment : proofreadingSegmentsInTimeOrder(revision.segments)) {
        // A segment is dropped only when its text is unchanged and it is not flagged, so a flagged
        // segment with identical text still appears.
        if (segment->originalText == segment->correctedText && !segment->requiresReview) {
            continue;
        }
        RecordingProofreadingPreviewSegment entry;
        entry.id = segment->segmentID;
        entry.timeRange = previewTimeRange(segment->startTime, segment->endTime);
        if (const auto label = labels.find(segment->segmentID); label != labels.end()) {
            entry.speakerLabel = label->second;
        }
        entry.originalText = segment->originalText;
        entry.correctedText = segment->correctedText;
        entry.confidence = segment->confidence;
        entry.changeType = segment->changeType;
        entry.reason = segment->reason;
        entry.requiresReview = segment->requiresReview;
        entry.reviewNotes = segment->reviewNotes;
        result.push_back(std::move(entry));
    }
    return result;
}

// With a transcript, each resolved utterance whose trimmed corrected text is non-empty becomes one
// line, with "badge: " in front when the trimmed badge is non-empty; " A " and "hi" give "A: hi".
// An empty resolution gives "".
std::string speakerTextOf(const ProofreadingRevisionDocument& revision, const TranscriptDocument* transcript,
                          const std::vector<ResolvedProofreadingUtterance>& utterances) {
    if (transcript == nullptr) {
        // Without a transcript there is nothing to badge, so the renderer's plain corrected body
        // is used instead.
        return ProofreadingTextRenderer::correctedBodyText(revision, {}, false);
    }
    std::string text;
    bool first = true;
    for (const ResolvedProofreadingUtterance& utterance : utterances) {
        const std::string body = proofreading_text::trimmed(utterance.correctedText);
        if (body.empty()) {
            continue;
        }
        // The break goes before each line after the first, so skipped blank utterances leave no
        // empty lines and there is no final line break.
        if (!first) {
            text += '\n';
        }
        first = false;
        const std::string badge = utterance.badgeLabel ? proofreading_text::trimmed(*utterance.badgeLabel) : "";
        text += badge.empty() ? body : badge + ": " + body;
    }
    return text;
}

}  // namespace

// Without a transcript there is nothing to resolve against, so no segment gets a label.
std::map<std::string, std::string> resolvedProofreadingSpeakerLabels(const ProofreadingRevisionDocument& revision,
                                                                     const TranscriptDocument* transcript) {
    if (transcript == nullptr) {
        return {};
    }
    return labelsOf(ProofreadingUtteranceResolver::resolve(revision, *transcript));
}

std::vector<RecordingProofreadingPreviewSegment> proofreadingPreviewSegments(
    const ProofreadingRevisionDocument* revision, const TranscriptDocument* transcript) {
    // A revision with no transcript still lists its changed or flagged segments, only without
    // speaker labels.
    if (revision == nullptr) {
        return {};
    }
    return reviewList(*revision, resolvedProofreadingSpeakerLabels(*revision, transcript));
}

// Each call resolves on its own; a caller that also needs the labels or the review list resolves
// again, which applyProofreadLayer avoids.
std::string proofreadingSpeakerText(const ProofreadingRevisionDocument& revision, const TranscriptDocument* transcript) {
    if (transcript == nullptr) {
        return speakerTextOf(revision, nullptr, {});
    }
    return speakerTextOf(revision, transcript, ProofreadingUtteranceResolver::resolve(revision, *transcript));
}

void applyProofreadLayer(RecordingContentPreview& preview, const ProofreadingRevisionDocument* revision,
                         const TranscriptDocument* transcript) {
    // The fields are cleared first, so a preview that is filled again with a null revision loses
    // the proofread content of the earlier fill.
    preview.proofreadingRevisionID.reset();
    preview.proofreadingText.reset();
    preview.proofreadingSpeakerText.reset();
    preview.proofreadingSegments.clear();
    preview.proofreadingUtterances.clear();
    preview.proofreadingHasSpeakerStraddle = false;
    if (revision == nullptr) {
        return;
    }
    // One resolution serves the labels, the utterances and the speaker text.
    std::vector<ResolvedProofreadingUtterance> resolved;
    // With no transcript, resolved stays empty: no utterance previews and no straddle flag, while
    // the text fields below fall back to the renderer.
    if (transcript != nullptr) {
        resolved = ProofreadingUtteranceResolver::resolve(*revision, *transcript);
    }
    for (const ResolvedProofreadingUtterance& utterance : resolved) {
        // The flag is ORed in before the blank check, so a straddling utterance whose corrected
        // text is blank still sets it.
        preview.proofreadingHasSpeakerStraddle = preview.proofreadingHasSpeakerStraddle || utterance.straddlesSpeakers;
        if (host::Text::isBlank(utterance.correctedText)) {
            continue;
        }
        RecordingProofreadingUtterancePreview entry;
        entry.segmentID = utterance.segmentID;
        entry.timeRange = previewTimeRange(utterance.startTime, utterance.endTime);
        entry.text = utterance.correctedText;
        entry.originalText = utterance.originalText;
        entry.speakerID = utterance.speakerID;
        // A missing badge becomes an empty string here, while the review list below keeps it as an
        // absent optional.
        entry.speakerLabel = utterance.badgeLabel.value_or("");
        entry.channelID = utterance.channelID;
        entry.hasChange = utterance.hasChange;
        entry.straddlesSpeakers = utterance.straddlesSpeakers;
        preview.proofreadingUtterances.push_back(std::move(entry));
    }
    preview.proofreadingRevisionID = revision->revisionID;
    preview.proofreadingText = ProofreadingTextRenderer::correctedBodyText(*revision, {}, false);
    // speakerTextOf takes the same nullable transcript, so it chooses between the badge lines and
    // the renderer fallback.
    preview.proofreadingSpeakerText = speakerTextOf(*revision, transcript, resolved);
    preview.proofreadingSegments = reviewList(*revision, labelsOf(resolved));
}

// False when either artifact is missing; equal creation times do not count as older.
bool summaryArtifactIsOlderThanTranscript(const Recording& recording) {
    const auto& transcript = recording.artifacts.transcript;
    const auto& summary = recording.artifacts.summary;
    return transcript && summary && summary->createdAt < transcript->createdAt;
}

namespace {

// The kept file's format, read off "… failed for <path>; kept …": recorded tracks are
// CAF, imported ones WAV (a warning naming no file is taken as WAV).
std::string keptAudioFormat(const std::string& warning) {
    // "x failed for /a/b.CAF; kept y" takes "/a/b.CAF", lowercases the extension to ".caf" and
    // gives "CAF". Without "; kept" the rest of the string is the path; any other extension, or
    // none, gives "WAV".
    constexpr std::string_view marker = " failed for ";
    const std::size_t start = warning.find(marker);
    if (start == std::string::npos) return "WAV";
    const std::size_t from = start + marker.size();
    const std::size_t end = warning.find("; kept", from);
    std::string extension =
        std::filesystem::path(warning.substr(from, end == std::string::npos ? std::string::npos : end - from))
            .extension()
            .string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".caf" ? "CAF" : "WAV";
}

}  // namespace

namespace {

// A track that could not resume after the sound server went away says so in English (a
// warning, or the failure of a microphone-only recording).
bool endedWithTheSoundServer(const std::string& text) {
    // Shared by the warning rewrite and the failure message rewrite, so one English phrase gets
    // the same Japanese note in both places.
    return text.find("of losing the sound server") != std::string::npos;
}
constexpr std::string_view endedWithTheSoundServerNote =
    "サウンドサーバーとの接続が切れた後、録音を再開できなかったため、録音は途中で終了しました。";

}  // namespace

// The checks run in order and the first match wins; a known warning gets a Japanese lead sentence
// in front of the unchanged English text, and any other warning comes back as it is.
std::string displayCaptureWarning(const std::string& warning) {
    if (warning.find("reached the RIFF size limit") != std::string::npos) {
        return "録音中にWAVサイズ上限へ到達しました。" + warning;
    }
    if (warning.find("Audio transcode to ALAC failed") != std::string::npos) {
        return "音声のM4A/ALAC変換に失敗したため、元の" + keptAudioFormat(warning) + "を保持しています。" + warning;
    }
    // The system-audio track's own account of a silent stretch: without it a user reads
    // the silence as lost audio.
    if (warning.starts_with("System audio began") && warning.find("gave no earlier sound") != std::string::npos) {
        return "PC音声は録音の開始より遅れて届いたため、PC音声の冒頭は無音です。" + warning;
    }
    if (warning.starts_with("No system audio arrived")) {
        return "PC音声が届かなかったため、PC音声は無音です。" + warning;
    }
    // A track's own account of a sound server that went away (the microphone's comes
    // back as the reason its stop failed).
    if (warning.starts_with("The sound server was away for")) {
        return "サウンドサーバーが止まっていた間は無音です。" + warning;
    }
    if (endedWithTheSoundServer(warning)) return std::string(endedWithTheSoundServerNote) + warning;
    if (warning.starts_with("System audio did not follow the default output")) {
        return "PC音声の出力先を追えなかったため、PC音声の録音は途中で終了しました。" + warning;
    }
    return warning;
}

// The order is the failure, then the recovery note, then the warnings. Ids come from the session
// id, and warnings add their index, so two identical warnings still get distinct ids. Blank
// failure or recovery texts add nothing.
std::vector<RecordingContentDiagnostic> captureContentDiagnostics(const Recording& recording) {
    using Severity = RecordingContentDiagnosticSeverity;
    const RecordingCaptureDiagnostics& capture = recording.captureDiagnostics;
    const std::string& sid = recording.sessionID;
    std::vector<RecordingContentDiagnostic> result;
    if (capture.failureMessage && !host::Text::isBlank(*capture.failureMessage)) {
        std::string text = *capture.failureMessage;
        // Only an exact match with the watchdog error's text gets the "no system audio" lead;
        // anything else is checked for the sound-server phrase.
        if (text == CaptureControllerError::noSystemAudioFramesWithinWatchdog().what()) {
            text = std::string(systemAudioNeverArrivedStartFailure) + text;
        } else if (endedWithTheSoundServer(text)) {
            text = std::string(endedWithTheSoundServerNote) + text;
        }
        result.emplace_back(std::move(text), Severity::error, "capture-failure-" + sid);
    }
    if (capture.recoveryMessage && !host::Text::isBlank(*capture.recoveryMessage)) {
        result.emplace_back(*capture.recoveryMessage, Severity::note, "capture-recovery-" + sid);
    }
    for (std::size_t index = 0; index < capture.warnings.size(); ++index) {
        result.emplace_back(displayCaptureWarning(capture.warnings[index]), Severity::warning,
                            "capture-warning-" + sid + "-" + std::to_string(index));
    }
    return result;
}

// Transcript and summary entries get the default id of severity and message, so two identical
// messages at the same severity share an id.
std::vector<RecordingContentDiagnostic> contentDiagnostics(const Recording& recording,
                                                           const TranscriptDocument* transcript,
                                                           const RecordingSummaryDocument* summary,
                                                           std::vector<RecordingContentDiagnostic> artifactDiagnostics) {
    using Severity = RecordingContentDiagnosticSeverity;
    std::vector<RecordingContentDiagnostic> result;
    // The staleness warning always comes first in the list, ahead of every capture entry.
    if (summaryArtifactIsOlderThanTranscript(recording)) {
        result.emplace_back("要約は文字起こし更新前の内容です。再要約してください。", Severity::warning,
                            "summary-stale-" + recording.sessionID);
    }
    for (RecordingContentDiagnostic& entry : captureContentDiagnostics(recording)) {
        result.push_back(std::move(entry));
    }
    for (RecordingContentDiagnostic& entry : artifactDiagnostics) {
        result.push_back(std::move(entry));
    }
    if (transcript != nullptr) {
        for (const TranscriptDiagnostic& entry : transcript->diagnostics.allEntries()) {
            Severity severity = Severity::note;
            switch (entry.severity) {
                case TranscriptDiagnosticSeverity::info: severity = Severity::note; break;
                case TranscriptDiagnosticSeverity::error: severity = Severity::error; break;
                case TranscriptDiagnosticSeverity::warning: {
                    // A warning that mentions both "transcription gain" and "applied" reports a
                    // gain that was used, so it is shown as a note.
                    const bool gainNote = entry.message.find("transcription gain") != std::string::npos &&
                                          entry.message.find("applied") != std::string::npos;
                    severity = gainNote ? Severity::note : Severity::warning;
                    break;
                }
            }
            result.emplace_back(entry.message, severity);
        }
    }
    if (summary != nullptr) {
        for (const std::string& text : summary->diagnostics) {
            // Summaries that begin with either of these two texts are shown as notes; every other
            // summary text is a warning.
            const bool note = text.starts_with("Mock summary output") || text.starts_with("Summary model unavailable");
            result.emplace_back(text, note ? Severity::note : Severity::warning);
        }
    }
    return result;
}

}  // namespace kestovy
