/*
 * Builds a deterministic summary document from transcript text without calling any model. The
 * overview is the first six segments of the whole transcript joined and trimmed, with a fixed
 * fallback when that is blank. Each chunk gets at most one key point from its first three
 * segments, plus the fixed mock note as its uncertain item. The final markdown and the two
 * sections repeat the overview and a line counting the chunks. The metadata carries the transcript
 * fingerprint, the generator name "mock" and the language from the detector, if one was supplied.
 */
#include "KestovyRecordingSummary/MockMeetingSummaryGenerator.hpp"

#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>

namespace kestovy {

namespace {

const char* const mockNote = "Mock summary output; citations are not validated yet.";

// Joins the texts of the first `count` segments with single spaces, then trims the result; with
// fewer segments it takes them all, and with none it returns an empty string.
std::string joinedTexts(const TranscriptSegmentList& segments, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < std::min(count, segments.size()); ++i) {
        if (i != 0) joined.push_back(' ');
        joined += segments[i].text;
    }
    return summary_text::trimmed(joined);
}

}  // namespace

RecordingSummaryDocument MockMeetingSummaryGenerator::generateSummary(const TranscriptDocument& transcript,
                                                                      const std::vector<TranscriptSummaryChunk>& chunks,
                                                                      host::Date now) const {
    // Reads the whole transcript rather than any chunk, so the overview stays the same however the
    // chunks were cut.
    auto overview = joinedTexts(TranscriptSegmentList::borrowing(transcript.segments), 6);
    // Covers a transcript with no segments or only blank text, so the overview and its section are
    // never empty.
    if (overview.empty()) overview = "No usable transcript text.";

    std::vector<TranscriptChunkSummary> chunkSummaries;
    for (const auto& chunk : chunks) {
        TranscriptChunkSummary summary;
        summary.id = chunk.id;
        summary.startTime = chunk.startTime;
        summary.endTime = chunk.endTime;
        // A chunk whose first three segments are blank gets no key point at all, rather than an
        // empty one.
        if (auto point = joinedTexts(chunk.segments, 3); !point.empty()) summary.keyPoints.push_back(std::move(point));
        summary.uncertainItems = {mockNote};
        chunkSummaries.push_back(std::move(summary));
    }

    // For example, three chunks give "Mock summary scaffold from 3 transcript chunk(s).".
    const std::string source = "Mock summary scaffold from " + std::to_string(chunks.size()) + " transcript chunk(s).";
    TranscriptFinalSummary final;
    final.markdown = "## Overview\n" + overview + "\n\n## Source\n" + source;
    final.uncertainItems = {mockNote};
    std::vector<RecordingSummarySection> sections{{"overview", "Overview", overview}, {"source", "Source", source}};

    // A default-constructed detector is empty and is not called, so the language is left unset.
    RecordingSummaryMetadata metadata{transcript.sessionID,
                                      SummaryTranscriptMemo::fingerprint(transcript), "mock",
                                      languageDetector_ ? languageDetector_(transcript) : std::nullopt};
    return RecordingSummaryDocument(1, transcript.sessionID, now, std::move(metadata), std::nullopt,
                                    std::move(chunkSummaries), std::move(sections), std::move(final),
                                    {"Mock summary output. Foundation Models is not connected yet."});
}

}  // namespace kestovy
