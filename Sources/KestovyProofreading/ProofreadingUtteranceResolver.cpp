/*
 * Lays revision segments over the transcript segments they name and yields utterances for display.
 * resolve first builds a shared Index holding an ID map, a time-ordered list and a badge cache. It
 * then walks the revision in time order. For each segment, resolveSegment collects member
 * transcript segments, following "-spk-" parts when an ID is not found. A segment whose members
 * span several channels or diarized speakers is split into runs of consecutive members that share
 * a channel and speaker. Its original and corrected texts are cut to match those runs by
 * ProofreadingTextSlicer. Otherwise the segment stays whole with its single channel and speaker.
 */
#include "KestovyProofreading/ProofreadingUtteranceResolver.hpp"

#include "KestovyCore/TranscriptSpeakerLabeler.hpp"
#include "KestovyProofreading/ProofreadingInputShaper.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "KestovyProofreading/ProofreadingTextRenderer.hpp"
#include "KestovyProofreading/ProofreadingTextSlicer.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kestovy {

namespace text = proofreading_text;

namespace {

// A member ID that is absent may be present as parts named "<id>-spk-…", and a part's ID before
// this marker is its base.
constexpr std::string_view speakerPartMarker = "-spk-";

using Members = std::vector<const TranscriptSegment*>;

// The order is start, then end, then ID. It sorts both the index and each segment's members.
bool transcriptOrder(const TranscriptSegment* a, const TranscriptSegment* b) {
    if (proofreadingTimeLess(a->startTime, b->startTime)) return true;
    if (proofreadingTimeLess(b->startTime, a->startTime)) return false;
    if (proofreadingTimeLess(a->endTime, b->endTime)) return true;
    if (proofreadingTimeLess(b->endTime, a->endTime)) return false;
    return a->id < b->id;
}

struct Index {
    // try_emplace keeps the first transcript segment for a duplicated ID.
    std::unordered_map<std::string, const TranscriptSegment*> byID;
    Members ordered;  // transcript segment order
    // A badge depends on the segment only through its channel and speaker, and finding
    // one looks at the whole transcript, so each is found once.
    mutable std::map<std::pair<std::string, std::optional<std::string>>, std::optional<std::string>> badges;

    // The badge is cached under the (channel, speaker) pair, so the first segment seen with a pair
    // decides it for every later segment with that pair. The map is mutable so that a const Index
    // can fill it.
    std::optional<std::string> badgeLabel(const TranscriptSegment& segment, const TranscriptDocument& transcript) const {
        auto [entry, inserted] = badges.try_emplace({segment.channelID, segment.speakerID});
        if (inserted) entry->second = TranscriptSpeakerLabeler::badgeLabel(segment, transcript);
        return entry->second;
    }
};

// Returns the members in the order they were taken, without duplicates. An ID found exactly is
// taken directly. Otherwise all its "-spk-" parts are taken in transcript order. If the ID itself
// holds the marker, its base segment is also tried, or failing that the base's parts. Example: an
// unknown "s3-spk-1" whose base "s3" exists takes "s3". An ID with no match adds nothing.
Members resolvedMembers(const std::vector<std::string>& memberIDs, const Index& index) {
    Members taken;
    std::unordered_set<const TranscriptSegment*> takenSet;
    auto take = [&](const TranscriptSegment* segment) {
        if (takenSet.insert(segment).second) taken.push_back(segment);
    };
    auto takeParts = [&](const std::string& base) {
        const std::string prefix = base + std::string(speakerPartMarker);
        for (const TranscriptSegment* segment : index.ordered) {
            if (segment->id.starts_with(prefix) && !takenSet.contains(segment)) take(segment);
        }
    };
    for (const std::string& member : memberIDs) {
        if (const auto found = index.byID.find(member); found != index.byID.end()) {
            take(found->second);
            continue;
        }
        takeParts(member);
        if (const std::size_t marker = member.find(speakerPartMarker); marker != std::string::npos) {
            const std::string base = member.substr(0, marker);
            const auto found = index.byID.find(base);
            if (found != index.byID.end() && !takenSet.contains(found->second)) {
                take(found->second);
                continue;
            }
            takeParts(base);
        }
    }
    return taken;
}

std::optional<std::string> onlyElement(const std::set<std::string>& values) {
    // Zero or several values both give nullopt.
    if (values.size() == 1) return *values.begin();
    return std::nullopt;
}

// Only speaker IDs that TranscriptSpeakerLabeler accepts as diarized are counted. Others do not
// force a split.
std::set<std::string> diarizedSpeakers(const Members& members) {
    std::set<std::string> speakers;
    for (const TranscriptSegment* member : members) {
        if (member->speakerID && TranscriptSpeakerLabeler::isDiarizedSpeakerID(member->speakerID)) {
            speakers.insert(*member->speakerID);
        }
    }
    return speakers;
}

std::set<std::string> channels(const Members& members) {
    std::set<std::string> values;
    for (const TranscriptSegment* member : members) values.insert(member->channelID);
    return values;
}

// Speaker and badge of a group of members that carries at most one diarized speaker.
void assignSpeaker(ResolvedProofreadingUtterance& utterance, const Members& members, const Index& index,
                   const TranscriptDocument& transcript) {
    const std::set<std::string> speakers = diarizedSpeakers(members);
    // members must be non-empty because of front(). When there is not exactly one diarized
    // speaker, speakerID is left unset and the badge comes from the first member.
    const TranscriptSegment* source = members.front();
    if (speakers.size() == 1) {
        utterance.speakerID = *speakers.begin();
        for (const TranscriptSegment* member : members) {
            if (member->speakerID == utterance.speakerID) {
                source = member;
                break;
            }
        }
    }
    utterance.badgeLabel = index.badgeLabel(*source, transcript);
}

// Sorts a copy. A new run begins whenever the channel or speaker differs from the previous member,
// where a missing speaker counts as a distinct value. Example: speakers A, A, B, A give three
// runs.
std::vector<Members> transcriptSegmentRuns(Members members) {
    std::stable_sort(members.begin(), members.end(), transcriptOrder);
    std::vector<Members> runs;
    for (const TranscriptSegment* member : members) {
        if (runs.empty() || runs.back().back()->channelID != member->channelID ||
            runs.back().back()->speakerID != member->speakerID) {
            runs.emplace_back();
        }
        runs.back().push_back(member);
    }
    return runs;
}

std::vector<std::string> piecesOf(const std::string& value, const std::vector<std::string>& runTexts,
                                  const std::vector<std::int64_t>& weights) {
    // Cutting at each run's matched text is preferred. Proportional slicing by weight is used only
    // when a run cannot be found.
    if (const auto boundaries = ProofreadingTextSlicer::matchedBoundaries(value, runTexts, weights)) {
        return ProofreadingTextSlicer::slicesAtBoundaries(value, *boundaries);
    }
    return ProofreadingTextSlicer::slices(value, weights);
}

std::vector<ResolvedProofreadingUtterance> resolvedSplitSegments(const ProofreadingRevisionSegment& segment,
                                                                 const std::vector<Members>& runs, const Index& index,
                                                                 const TranscriptDocument& transcript, bool hasChange) {
    std::vector<std::int64_t> weights;
    std::vector<std::string> runTexts;
    for (const Members& run : runs) {
        std::int64_t weight = 0;
        std::string joined;
        for (const TranscriptSegment* member : run) {
            // A run's weight is the sum of its members' trimmed lengths, with each member counting
            // at least 1.
            weight += std::max<std::int64_t>(1, static_cast<std::int64_t>(text::length(text::trimmed(member->text))));
            joined += member->text;
        }
        weights.push_back(weight);
        runTexts.push_back(std::move(joined));
    }
    // The original text is cut first. The lengths of its pieces then weight the corrected text, so
    // a proportional fallback keeps the same shares. Matching still uses the run texts.
    const std::vector<std::string> originalPieces = piecesOf(segment.originalText, runTexts, weights);
    std::vector<std::int64_t> correctedWeights;
    for (const std::string& piece : originalPieces) {
        correctedWeights.push_back(std::max<std::int64_t>(1, static_cast<std::int64_t>(text::length(text::trimmed(piece)))));
    }
    const std::vector<std::string> correctedPieces = piecesOf(segment.correctedText, runTexts, correctedWeights);

    std::vector<ResolvedProofreadingUtterance> result;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Members& run = runs[i];
        ResolvedProofreadingUtterance utterance;
        // Parts are numbered from 1, for example "seg#1" and "seg#2".
        utterance.segmentID = segment.segmentID + "#" + std::to_string(i + 1);
        utterance.startTime = run.front()->startTime;
        utterance.endTime = run.back()->endTime;
        // An empty or missing piece falls back to the run's own transcript text. The corrected
        // text then falls back to the original text.
        utterance.originalText =
            i < originalPieces.size() && !originalPieces[i].empty() ? originalPieces[i] : runTexts[i];
        utterance.correctedText =
            i < correctedPieces.size() && !correctedPieces[i].empty() ? correctedPieces[i] : utterance.originalText;
        assignSpeaker(utterance, run, index, transcript);
        // Runs never mix channels, so each part gets exactly one channel.
        utterance.channelID = onlyElement(channels(run));
        utterance.hasChange = hasChange;
        result.push_back(std::move(utterance));
    }
    return result;
}

std::vector<ResolvedProofreadingUtterance> resolveSegment(const ProofreadingRevisionSegment& segment,
                                                          const Index& index, const TranscriptDocument& transcript) {
    // Without segmentIDs, the segment's own ID is its only member.
    const std::vector<std::string> memberIDs =
        segment.segmentIDs ? *segment.segmentIDs : std::vector<std::string>{segment.segmentID};
    const Members members = resolvedMembers(memberIDs, index);
    const bool hasChange = segment.changeType != ProofreadingChangeType::none;

    ResolvedProofreadingUtterance common;
    common.segmentID = segment.segmentID;
    common.startTime = segment.startTime;
    common.endTime = segment.endTime;
    common.originalText = segment.originalText;
    common.correctedText = segment.correctedText;
    common.hasChange = hasChange;
    // When no member is found, the revision fields pass through with no channel, speaker or badge.
    if (members.empty()) {
        return {common};
    }
    const std::set<std::string> channelSet = channels(members);
    // A segment is split only when its members span several channels or two or more diarized
    // speakers. One diarized speaker mixed with undiarized members stays whole.
    if (channelSet.size() > 1 || diarizedSpeakers(members).size() >= 2) {
        return resolvedSplitSegments(segment, transcriptSegmentRuns(members), index, transcript, hasChange);
    }
    common.channelID = onlyElement(channelSet);
    assignSpeaker(common, members, index, transcript);
    return {common};
}

}  // namespace

std::vector<ResolvedProofreadingUtterance> ProofreadingUtteranceResolver::resolve(
    const ProofreadingRevisionDocument& revision, const TranscriptDocument& transcript) {
    Index index;
    index.byID.reserve(transcript.segments.size());
    index.ordered.reserve(transcript.segments.size());
    for (const TranscriptSegment& segment : transcript.segments) {
        // A duplicated ID keeps its first segment, matching the Index rule.
        index.byID.try_emplace(segment.id, &segment);
        index.ordered.push_back(&segment);
    }
    // Transcripts are nearly always stored in order already.
    if (!std::is_sorted(index.ordered.begin(), index.ordered.end(), transcriptOrder)) {
        std::stable_sort(index.ordered.begin(), index.ordered.end(), transcriptOrder);
    }

    std::vector<ResolvedProofreadingUtterance> result;
    // Output follows revision time order, and the parts of a split segment stay adjacent in run
    // order.
    for (const ProofreadingRevisionSegment* segment : proofreadingSegmentsInTimeOrder(revision.segments)) {
        std::vector<ResolvedProofreadingUtterance> parts = resolveSegment(*segment, index, transcript);
        result.insert(result.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    }
    return result;
}

}  // namespace kestovy
