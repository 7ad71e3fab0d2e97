/*
 * Converts the application's recording, mic-cleaning, transcript and summary models into the wire
 * records. Enums become their raw text, dates become ISO 8601 strings, and optional inputs stay
 * optional outputs. Transcript segments are reordered by start time, with NaN starts last and ties
 * broken by segment id, and diagnostics are flattened through allEntries. The summary becomes one
 * markdown string: the document's final markdown when it is not blank, otherwise text assembled
 * from title, sections and diagnostics.
 */
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"

#include "Host/Text/Text.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace kestovy::cli {

namespace {

// Copies the raw value into an owned string, so the wire record does not point into the enum's
// storage.
template <RawValueEnum E>
std::string wireText(E value) {
    return std::string(enumRawValue(value));
}

// An absent enum stays absent rather than becoming an empty string.
template <RawValueEnum E>
std::optional<std::string> wireText(const std::optional<E>& value) {
    if (!value) {
        return std::nullopt;
    }
    return wireText(*value);
}

std::optional<std::string> wireDate(const std::optional<host::Date>& date) {
    if (!date) {
        return std::nullopt;
    }
    return host::iso8601String(*date);
}

KestovyCLITranscriptTimedToken wireToken(const TranscriptTimedToken& token) {
    return KestovyCLITranscriptTimedToken{
        .text = token.text,
        .startSeconds = token.startTime,
        .endSeconds = token.endTime,
        .confidence = token.confidence,
    };
}

// tokens stays nullopt when the segment has no token list. It becomes an empty vector when the
// list is empty, keeping that distinction on the wire.
KestovyCLITranscriptSegment wireSegment(const TranscriptSegment& segment) {
    std::optional<std::vector<KestovyCLITranscriptTimedToken>> tokens;
    if (segment.timedTokens) {
        tokens.emplace();
        tokens->reserve(segment.timedTokens->size());
        for (const TranscriptTimedToken& token : *segment.timedTokens) {
            tokens->push_back(wireToken(token));
        }
    }
    return KestovyCLITranscriptSegment{
        .channel = segment.channelID,
        .speaker = segment.speakerID,
        .text = segment.text,
        .startSeconds = segment.startTime,
        .endSeconds = segment.endTime,
        .confidence = segment.confidence,
        .timedTokens = std::move(tokens),
    };
}

// NaN last, so the order stays strict and weak whatever the times hold.
bool startsBefore(double a, double b) {
    // Worked cases: (NaN, 1.0) is false and (1.0, NaN) is true, so NaN sorts after every number.
    // (NaN, NaN) is false both ways, so two NaN starts count as equal and fall through to the id
    // tie-break.
    if (std::isnan(a)) {
        return false;
    }
    return std::isnan(b) || a < b;
}

// Puts a newline only between entries, so an empty vector gives "" and {"a", "", "b"} gives
// "a\n\nb". The empty entries pushed by summaryMarkdown become blank lines.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += lines[i];
    }
    return joined;
}

std::string summaryMarkdown(const RecordingSummaryDocument& document) {
    // A non-blank final markdown is returned alone, and the title, sections and diagnostics are
    // then ignored.
    std::string finalMarkdown = host::Text::trimmingWhitespaceAndNewlines(document.final.markdown);
    if (!finalMarkdown.empty()) {
        return finalMarkdown;
    }

    std::vector<std::string> lines;
    if (document.title) {
        std::string title = host::Text::trimmingWhitespaceAndNewlines(*document.title);
        // A title that is blank after trimming adds no heading.
        if (!title.empty()) {
            lines.push_back("# " + title);
        }
    }
    for (const RecordingSummarySection& section : document.sections) {
        // A blank line separates each section from what precedes it, but none is added before the
        // first line of the output.
        if (!lines.empty()) {
            lines.emplace_back();
        }
        // The section title is used untrimmed, and the heading appears even when the body is
        // blank.
        lines.push_back("## " + section.title);
        std::string body = host::Text::trimmingWhitespaceAndNewlines(section.body);
        if (!body.empty()) {
            lines.push_back(std::move(body));
        }
    }
    if (!document.diagnostics.empty()) {
        if (!lines.empty()) {
            lines.emplace_back();
        }
        lines.emplace_back("## Diagnostics");
        for (const std::string& diagnostic : document.diagnostics) {
            lines.push_back("- " + diagnostic);
        }
    }
    // Trace: title "Notes" and one section "A" with body " x " give lines {"# Notes", "", "## A",
    // "x"}, hence "# Notes\n\n## A\nx". A document with no title, sections or diagnostics gives
    // "".
    return host::Text::trimmingWhitespaceAndNewlines(joinedLines(lines));
}

}  // namespace

KestovyCLIRecordingMetadata KestovyCLIWireMapper::recordingMetadata(const Recording& recording) {
    // Falls back to the default display title, so the title is empty only when both of those
    // return nothing.
    std::optional<std::string> title = recording.effectiveTitle();
    if (!title) {
        title = recording.defaultDisplayTitle();
    }
    // durationSeconds takes the recording's own duration, or the audio's when that is absent, and
    // stays absent only when both are.
    return KestovyCLIRecordingMetadata{
        .id = recording.sessionID,
        .title = std::move(title),
        .createdAt = host::iso8601String(recording.createdAt),
        .updatedAt = host::iso8601String(recording.updatedAt),
        .status = wireText(recording.status),
        .durationSeconds = recording.durationSeconds ? recording.durationSeconds : recording.audio.durationSeconds,
    };
}

std::optional<KestovyCLIMicCleanProcessingMetadata> KestovyCLIWireMapper::micCleanProcessing(
    const std::optional<RecordingMicCleanProcessingMetadata>& metadata) {
    // No mic-cleaning metadata on the recording means no mic_clean_processing view in the output.
    if (!metadata) {
        return std::nullopt;
    }
    const RecordingMicCleanProcessingMetadata& job = *metadata;
    return KestovyCLIMicCleanProcessingMetadata{
        .status = wireText(job.status),
        .mode = wireText(job.mode),
        .backend = wireText(job.backend),
        .startedAt = host::iso8601String(job.startedAt),
        .completedAt = wireDate(job.completedAt),
        .sourceMicAudioPath = job.sourceMicAudioPath,
        .sourceSpeakerAudioPath = job.sourceSpeakerAudioPath,
        .outputAudioPath = job.outputAudioPath,
        .reasonCode = wireText(job.reasonCode),
        .warningMessage = job.warningMessage,
        .processedDurationSeconds = job.processedDurationSeconds,
        .estimatedPeakMemoryByteCount = job.estimatedPeakMemoryByteCount,
        .observedPeakResidentMemoryByteCount = job.observedPeakResidentMemoryByteCount,
        .observedPeakResidentMemoryDeltaByteCount = job.observedPeakResidentMemoryDeltaByteCount,
        .processingWallClockDurationSeconds = job.processingWallClockDurationSeconds,
    };
}

KestovyCLITranscriptDocument KestovyCLIWireMapper::transcriptDocument(const TranscriptDocument& document) {
    // Sorting positions keeps the segments themselves in place until they are copied once.
    std::vector<std::size_t> order(document.segments.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Orders segments by start time and then by id. Because the sort is stable, segments equal in
    // both keep their input order. For example, starts {2.0, NaN, 1.0} give positions {2, 0, 1}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const TranscriptSegment& left = document.segments[a];
        const TranscriptSegment& right = document.segments[b];
        if (startsBefore(left.startTime, right.startTime)) {
            return true;
        }
        if (startsBefore(right.startTime, left.startTime)) {
            return false;
        }
        return left.id < right.id;
    });

    KestovyCLITranscriptDocument wire;
    wire.segments.reserve(order.size());
    for (const std::size_t index : order) {
        wire.segments.push_back(wireSegment(document.segments[index]));
    }
    // The entries are copied once into a local and walked in the order allEntries returns them.
    const std::vector<TranscriptDiagnostic> entries = document.diagnostics.allEntries();
    wire.diagnostics.reserve(entries.size());
    for (const TranscriptDiagnostic& entry : entries) {
        wire.diagnostics.push_back(KestovyCLITranscriptDiagnostic{
            .channel = entry.channelID,
            .severity = wireText(entry.severity),
            .message = entry.message,
        });
    }
    // Sets limited only to "partial". A document with a full timeline leaves the field absent.
    if (!document.hasFullTimeline) {
        wire.limited = "partial";
    }
    return wire;
}

KestovyCLISummary KestovyCLIWireMapper::summary(const RecordingSummaryDocument& document) {
    return KestovyCLISummary{.markdown = summaryMarkdown(document)};
}

}  // namespace kestovy::cli
