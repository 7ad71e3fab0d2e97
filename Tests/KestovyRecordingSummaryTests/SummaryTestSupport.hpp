/*
 * Builds transcript fixtures for the summary tests. segment numbers each new segment from one
 * counter shared by the whole test program. transcript wraps segments in a document with a fixed
 * session ID. fixedLanguage makes a detector that ignores the document it is given.
 */
#pragma once

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestovy::testing {

inline TranscriptSegment segment(double start, double end, std::string text, std::string channel = "mic") {
    // Never reset, so segment IDs depend on how many segments earlier tests made; no test may
    // expect a particular number.
    static int counter = 0;
    TranscriptSegment s;
    s.id = "seg-" + std::to_string(++counter);
    s.channelID = std::move(channel);
    s.startTime = start;
    s.endTime = end;
    s.text = std::move(text);
    return s;
}

inline TranscriptDocument transcript(std::vector<TranscriptSegment> segments) {
    TranscriptDocument document;
    document.sessionID = "20250102-030405-1A2B3C4D";
    document.segments = std::move(segments);
    return document;
}

// Stands in for the transcription subsystem's detector: always the given code.
inline TranscriptPrimaryLanguageDetector fixedLanguage(std::optional<std::string> code) {
    return [code](const TranscriptDocument&) { return code; };
}

}  // namespace kestovy::testing
