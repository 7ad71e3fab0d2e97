/*
 * Gives a recording a generated title from its transcript, but only while it has neither a custom
 * title nor a usable generated one. The session-only overload loads the record and reads its
 * transcript JSON, then passes it to the transcript overload. That overload coalesces timestamp
 * fragments, extracts a candidate and writes it inside a store update. Any exception becomes
 * false.
 */
#include "KestovyRecordingSummary/RecordingTitleService.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"

namespace kestovy {

bool RecordingTitleService::generateTitleIfNeeded(const std::string& sessionID, host::Date now) {
    try {
        const auto record = store_.load(sessionID);
        if (record.hasCustomTitle() || Recording::normalizedTitle(record.generatedTitle)) return false;
        if (!record.artifacts.transcript) return false;
        const auto path = store_.artifactURL(sessionID, record.artifacts.transcript->jsonPath);
        const auto transcript = KestovyJSON::makeDecoder().decode<TranscriptDocument>(
            host::readRegularFile(path, RecordingStore::maximumDocumentByteCount));
        return generateTitleIfNeeded(sessionID, transcript, now);
    } catch (const std::exception&) {
        return false;
    }
}

bool RecordingTitleService::generateTitleIfNeeded(const std::string& sessionID, const TranscriptDocument& transcript,
                                                   host::Date now) {
    // With fewer than two segments no title is attempted.
    if (transcript.segments.size() < 2) return false;
    try {
        const auto segments = TranscriptSegmentCoalescer::coalescedList(
            transcript.segments, TranscriptSegmentCoalescingPolicy::timestampFragments);
        const auto candidate = TranscriptTitleCandidateExtractor::makeTitle(segments);
        if (!candidate || candidate->empty()) return false;
        const auto updated = store_.update(sessionID, now, [&](Recording& record) {
            // The title checks are repeated inside the update because the record may have gained a
            // title since it was first read. In that case this step leaves it as it is.
            if (!record.hasCustomTitle() && !Recording::normalizedTitle(record.generatedTitle))
                record.generatedTitle = *candidate;
        });
        // True only when the stored generated title ends up equal to the candidate.
        return updated.generatedTitle == *candidate;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kestovy
