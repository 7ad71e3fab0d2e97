/*
 * Renders decoded transcripts and summaries as plain text for a readable export. Each text starts
 * with headerLines: the title or a fallback, a session-ID line and a blank line. Body lines
 * follow, and finish joins everything with newlines, trims the whole, and ends it with exactly one
 * newline. formatTime writes segment times as m:ss, or as h:mm:ss from an hour on.
 */
#include "KestovyRecordingImport/RecordingTextExport.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyCore/TranscriptSpeakerLabeler.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kestovy::RecordingTextExport {

namespace {

std::string finish(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    // Trimming the joined text drops the blank line after the last summary section and any
    // trailing empty lines; then one newline is added.
    return host::Text::trimmingWhitespaceAndNewlines(joined) + "\n";
}

std::vector<std::string> headerLines(const std::optional<std::string>& title, const std::string& fallbackTitle,
                                     const std::string& sessionID) {
    // A title of only whitespace counts as absent and gets the fallback.
    std::string trimmed = title ? host::Text::trimmingWhitespaceAndNewlines(*title) : std::string();
    return {trimmed.empty() ? fallbackTitle : trimmed, "録音ID: " + sessionID, ""};
}

}  // namespace

std::string textHeader(const std::optional<std::string>& title, const std::string& fallbackTitle,
                       const std::string& sessionID) {
    const std::vector<std::string> lines = headerLines(title, fallbackTitle, sessionID);
    // Ends with a newline after the ID line, because the third line is empty.
    return lines[0] + "\n" + lines[1] + "\n" + lines[2];
}

std::string formatTime(double seconds) {
    // Rounds to whole seconds first: 59.6 gives "1:00" and 3725 gives "1:02:05". Negative, NaN or
    // huge values give "0:00"; the upper bound keeps the int64 cast defined.
    const double rounded = std::round(seconds);
    // Finite times within the 64-bit range are the model; anything else reads as 0.
    const std::int64_t total = (std::isfinite(rounded) && rounded > 0 && rounded < 9.2e18)
        ? static_cast<std::int64_t>(rounded)
        : 0;
    char text[64];
    // Under an hour the minutes are not padded; from an hour on, both minutes and seconds have two
    // digits.
    if (total < 3600) {
        std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(total / 3600),
                      static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
    }
    return text;
}

std::string transcriptText(const TranscriptDocument& document, const Recording& recording,
                           bool includesSpeakerLabels) {
    std::vector<std::string> lines = headerLines(recording.effectiveTitle(), "文字起こし", document.sessionID);
    // Segments are merged for display before formatting, while speaker labels come from the whole
    // original document.
    const TranscriptSegmentList merged =
        TranscriptSegmentCoalescer::coalescedList(document.segments, TranscriptSegmentCoalescingPolicy::display);
    const TranscriptSpeakerLabeler::DocumentLabels labels(document);
    // The placeholder appears only when no merged segment exists. Segments with blank text are
    // skipped later without one.
    if (merged.empty()) {
        lines.emplace_back("文字起こしはありません。");
    }
    for (const TranscriptSegment& segment : merged) {
        const std::string text = host::Text::trimmingWhitespaceAndNewlines(segment.text);
        if (text.empty()) continue;
        std::string line = "[" + formatTime(segment.startTime) + "-" + formatTime(segment.endTime) + "]";
        if (includesSpeakerLabels) {
            line += " " + labels.label(segment) + ":";
        }
        lines.push_back(line + " " + text);
    }
    return finish(lines);
}

std::string summaryText(const RecordingSummaryDocument& document, const Recording& recording) {
    std::vector<std::string> lines =
        headerLines(document.title ? document.title : recording.effectiveTitle(), "要約", document.sessionID);
    const std::string markdown = host::Text::trimmingWhitespaceAndNewlines(document.final.markdown);
    // Order of preference: the final markdown, else each section as a "## " heading, its body and
    // a blank line, else a placeholder line.
    if (!markdown.empty()) {
        lines.push_back(markdown);
    } else if (!document.sections.empty()) {
        for (const RecordingSummarySection& section : document.sections) {
            lines.push_back("## " + section.title);
            lines.push_back(host::Text::trimmingWhitespaceAndNewlines(section.body));
            lines.emplace_back();
        }
    } else {
        lines.emplace_back("要約はありません。");
    }
    return finish(lines);
}

}  // namespace kestovy::RecordingTextExport
