/*
 * Builds the transcript that a summary should read: the original transcript with the newest
 * proofreading revision's corrected segments laid in. Corrections are applied only when the
 * revision's fingerprint matches the transcript or the revision has no fingerprint. A revision
 * segment that merges several transcript segments replaces the first member and drops the rest.
 * Every failure path returns `nullopt`, and the caller then keeps the original.
 */
#include "KestovyProofreading/ProofreadingSummaryTranscriptSourceProvider.hpp"

#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Bundle/Bundle.hpp"
#include "Host/Log/Logger.hpp"

#include <map>
#include <set>

namespace kestovy {
namespace {

const host::Logger& logger() {
    // Built once, on first use; without a bundle identifier a fixed subsystem name is used.
    static const host::Logger logger(host::Bundle::main().identifier().value_or("app.kestovy.Kestovy"), "Proofreading");
    return logger;
}

}  // namespace

std::optional<ProofreadingSummaryTranscriptSubstitute> ProofreadingSummaryTranscriptSourceProvider::transcriptForSummary(
    const std::string& sessionID, const TranscriptDocument& originalTranscript, RecordingStore& store) const {
    std::optional<ProofreadingRevisionDocument> revision;
    try {
        revision = ProofreadingArtifactStore::latestRevision(sessionID, store);
    } catch (const std::exception& error) {
        logger().error("Proofreading revision read failed for %{public}s; the summary uses the uncorrected transcript: "
                       "%{public}s",
                       {sessionID, std::string(error.what())});
        return std::nullopt;
    }
    if (!revision) return std::nullopt;
    // A revision that carries no fingerprint is accepted as is.
    if (revision->transcriptFingerprint &&
        *revision->transcriptFingerprint != ProofreadingTranscriptFingerprint::make(originalTranscript)) {
        logger().info("Proofreading revision %{public}s does not match the current transcript; the summary uses the "
                      "uncorrected transcript.",
                      {revision->revisionID});
        return std::nullopt;
    }

    // Keyed by each correction's first member ID; a later segment with the same first ID
    // overwrites an earlier one.
    std::map<std::string, const ProofreadingRevisionSegment*> replacements;
    std::set<std::string> dropped;
    for (const ProofreadingRevisionSegment& segment : revision->segments) {
        if (segment.changeType == ProofreadingChangeType::none) continue;
        if (proofreading_text::trimmed(segment.correctedText).empty()) continue;
        // A single-segment correction without `segmentIDs` is treated as a one-member group.
        const std::vector<std::string> members =
            segment.segmentIDs ? *segment.segmentIDs : std::vector<std::string>{segment.segmentID};
        if (members.empty() || members.front().empty()) continue;
        replacements[members.front()] = &segment;
        // The other members are removed from the output. For example, the members a, b, c keep
        // only a's slot, which holds the merged text.
        dropped.insert(members.begin() + 1, members.end());
    }
    if (replacements.empty()) return std::nullopt;

    ProofreadingSummaryTranscriptSubstitute substitute;
    substitute.document = originalTranscript;
    substitute.document.segments.clear();
    std::size_t corrected = 0;
    for (const TranscriptSegment& original : originalTranscript.segments) {
        // Dropping is checked first, so an ID that is merged away by another group is removed even
        // if it also has its own replacement.
        if (dropped.contains(original.id)) continue;
        const auto found = replacements.find(original.id);
        if (found == replacements.end()) {
            substitute.document.segments.push_back(original);
            continue;
        }
        const ProofreadingRevisionSegment& revised = *found->second;
        // The original ID and start time are kept while the revision's end time is taken, so a
        // merged segment spans from its first member's start to the revised end.
        TranscriptSegment replaced = original;
        if (revised.speakerID) replaced.speakerID = revised.speakerID;
        replaced.endTime = revised.endTime;
        replaced.text = proofreading_text::trimmed(revised.correctedText);
        replaced.confidence = revised.confidence;
        substitute.document.segments.push_back(std::move(replaced));
        ++corrected;
    }
    // This is reached when no replacement key matches any ID in the transcript.
    if (corrected == 0) return std::nullopt;
    substitute.diagnostics.push_back("AI校正済みテキストを要約入力に使用しました。revision=" + revision->revisionID +
                                     ", corrected_segments=" + std::to_string(corrected));
    return substitute;
}

}  // namespace kestovy
