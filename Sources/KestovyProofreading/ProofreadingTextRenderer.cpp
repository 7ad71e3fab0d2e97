/*
 * Turns a proofreading revision into plain text, one line per segment. Segments are put in order
 * by start time and then by segment ID. Each corrected text is trimmed, and segments left empty
 * are skipped. When a speaker label provider is given and returns a non-blank label, the line gets
 * "label: " in front. correctedBodyText joins the lines with "\n" and adds a final newline only
 * when asked and only when there is text.
 */
#include "KestovyProofreading/ProofreadingTextRenderer.hpp"

#include "KestovyProofreading/ProofreadingInputShaper.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"

#include <algorithm>

namespace kestovy {

// The result points into `segments`, so that vector must stay alive and unresized while the
// pointers are used. Start times count as tied when neither is proofreadingTimeLess than the
// other. stable_sort then keeps the input order for segments with equal IDs.
std::vector<const ProofreadingRevisionSegment*> proofreadingSegmentsInTimeOrder(
    const std::vector<ProofreadingRevisionSegment>& segments) {
    std::vector<const ProofreadingRevisionSegment*> ordered;
    ordered.reserve(segments.size());
    for (const ProofreadingRevisionSegment& segment : segments) ordered.push_back(&segment);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        if (proofreadingTimeLess(a->startTime, b->startTime)) return true;
        if (proofreadingTimeLess(b->startTime, a->startTime)) return false;
        return a->segmentID < b->segmentID;
    });
    return ordered;
}

std::vector<std::string> ProofreadingTextRenderer::correctedBodyLines(const ProofreadingRevisionDocument& revision,
                                                                      const SpeakerLabelProvider& speakerLabelProvider) {
    std::vector<std::string> lines;
    for (const ProofreadingRevisionSegment* segment : proofreadingSegmentsInTimeOrder(revision.segments)) {
        std::string body = proofreading_text::trimmed(segment->correctedText);
        // A segment whose corrected text is blank after trimming gives no line, so there can be
        // fewer lines than segments.
        if (body.empty()) continue;
        if (speakerLabelProvider) {
            // A missing label, or one that is blank after trimming, falls through to the
            // unlabelled line. Example: label " A " and body "hi" give "A: hi".
            if (const std::optional<std::string> label = speakerLabelProvider(*segment)) {
                const std::string trimmedLabel = proofreading_text::trimmed(*label);
                if (!trimmedLabel.empty()) {
                    lines.push_back(trimmedLabel + ": " + body);
                    continue;
                }
            }
        }
        lines.push_back(std::move(body));
    }
    return lines;
}

std::string ProofreadingTextRenderer::correctedBodyText(const ProofreadingRevisionDocument& revision,
                                                        const SpeakerLabelProvider& speakerLabelProvider,
                                                        bool terminatingNewline) {
    const std::vector<std::string> lines = correctedBodyLines(revision, speakerLabelProvider);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    // An empty body stays "" even when terminatingNewline is set. For example, when every segment
    // is blank the result is not "\n".
    if (terminatingNewline && !out.empty()) out += '\n';
    return out;
}

}  // namespace kestovy
