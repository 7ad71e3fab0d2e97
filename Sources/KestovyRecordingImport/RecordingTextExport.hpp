#pragma once

#include <optional>
#include <string>

namespace kestovy {

struct Recording;
struct RecordingSummaryDocument;
struct TranscriptDocument;

// The plain-text forms of a transcript and a summary that the readable export writes:
// a title line, "録音ID: " + the document's own session identifier, an empty line,
// then the content; the whole trimmed and ended by exactly one "\n". Pure; never fails.
namespace RecordingTextExport {

// The title trimmed (Unicode white space and line breaks), or `fallbackTitle` when it
// is absent or blank; "録音ID: " + sessionID; an empty line. Joined by "\n".
std::string textHeader(const std::optional<std::string>& title, const std::string& fallbackTitle,
                       const std::string& sessionID);

// Seconds rounded half away from zero: "m:ss" below an hour ("0:00" for negatives),
// "h:mm:ss" from an hour on.
std::string formatTime(double seconds);

// One "[start-end] text" line per coalesced segment with text (display policy); with
// labels "[start-end] label: text". "文字起こしはありません。" when nothing is left to merge.
std::string transcriptText(const TranscriptDocument& document, const Recording& recording,
                           bool includesSpeakerLabels);

// The document's Markdown, else "## title" / body / empty line per section, else
// "要約はありません。". The title is the document's own when present (a blank one gives
// "要約"), otherwise the record's effective title.
std::string summaryText(const RecordingSummaryDocument& document, const Recording& recording);

}  // namespace RecordingTextExport

}  // namespace kestovy
