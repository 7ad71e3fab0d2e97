// The pure steps of a diarization run: the reliable-speaker filter, the rebuilding
// of a channel's segments, stale-label clearing and the channel note.

#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"

#include "Host/Text/NumberText.hpp"
#include "KestovyCore/TranscriptSpeakerLabeler.hpp"
#include "KestovySpeakerDiarization/TranscriptSpeakerAssignment.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace kestovy {

namespace {

// Seconds of slack used twice: a single-turn speaker counts as being at the end when its turn ends
// within 0.35 s of the last end in the timeline, and a replacement turn may end up to 0.35 s after
// the suppressed turn starts.
constexpr double edgeTolerance = 0.35;

// Clamped at zero, so a turn whose end precedes its start adds no negative speech to a speaker's
// total.
double speech(const SpeakerDiarizationSegment& segment) {
    return std::max(0.0, segment.endSeconds - segment.startSeconds);
}

using Groups = std::map<std::string, std::vector<SpeakerDiarizationSegment>>;

// For each suppressed speaker, takes the speaker of the latest-ending turn that ends no later than
// 0.35 s past the suppressed turn's start, skipping suppressed speakers. Example: the suppressed
// turn starts at 50.0 and A ends at 49.0, B at 50.3, C at 50.4; B wins and C is too late. With no
// such turn the key gets no entry, and its segments are dropped by the caller.
std::map<std::string, std::string> replacementKeysForSuppressedSpeakers(
    const std::set<std::string>& suppressed, const Groups& groups,
    const std::vector<SpeakerDiarizationSegment>& segments) {
    std::map<std::string, std::string> replacements;
    for (const auto& key : suppressed) {
        // at() cannot throw, because every suppressed key came from groups. Suppressed groups hold
        // exactly one segment, so front() is that turn.
        const double start = groups.at(key).front().startSeconds;
        const SpeakerDiarizationSegment* best = nullptr;
        for (const auto& segment : segments) {
            // The negated comparison also rejects a NaN end time.
            if (suppressed.count(segment.speakerKey) || !(segment.endSeconds <= start + edgeTolerance)) continue;
            if (!best || segment.endSeconds > best->endSeconds) best = &segment;
        }
        if (best) replacements[key] = best->speakerKey;
    }
    return replacements;
}

// Cuts at the first "-spk-", so "s12-spk-2" and "s12" both give "s12"; an id without the marker
// comes back unchanged.
std::string baseIdentifier(const std::string& id) {
    const auto at = id.find("-spk-");
    return at == std::string::npos ? id : id.substr(0, at);
}

}  // namespace

// Groups turns by speaker, sums each speaker's speech, and marks single-turn speakers at the end
// by two rules. It then re-emits the input in its original order, keeping normal turns,
// relabelling suppressed turns to their replacement or dropping them. speakerCount counts the
// distinct keys actually emitted.
RecordingDiarizationService::ReliableDiarizationResult RecordingDiarizationService::reliableDiarizationSegments(
    const std::vector<SpeakerDiarizationSegment>& segments) {
    if (segments.empty()) return {};
    double timelineStart = std::numeric_limits<double>::infinity();
    double timelineEnd = -std::numeric_limits<double>::infinity();
    Groups groups;
    for (const auto& segment : segments) {
        timelineStart = std::min(timelineStart, segment.startSeconds);
        timelineEnd = std::max(timelineEnd, segment.endSeconds);
        groups[segment.speakerKey].push_back(segment);
    }
    // With a single speaker nothing can be suppressed, so the input returns unchanged with one
    // speaker.
    if (groups.size() < 2) return {segments, 1, 0};
    // The span runs from the earliest start to the latest end; it is not the summed speech.
    const double span = std::max(0.0, timelineEnd - timelineStart);

    std::map<std::string, double> speechByKey;
    double total = 0;
    for (const auto& [key, group] : groups) {
        double sum = 0;
        for (const auto& segment : group) sum += speech(segment);
        speechByKey[key] = sum;
        total += sum;
    }

    std::set<std::string> suppressed;
    for (const auto& [key, group] : groups) {
        if (group.size() != 1) continue;
        if (!(timelineEnd - group.front().endSeconds <= edgeTolerance)) continue;
        const double own = speechByKey[key];
        const double others = std::max(0.0, total - own);
        // Rule for short recordings, applied at any speaker count. Example: span 15 s, own 1.0 s,
        // others 9.0 s gives suppression; own 2.5 s would not.
        const bool shortSpan = span <= 20 && own < 2.2 && others >= 2.2 && others >= 2 * own;
        bool suppress = shortSpan;
        // With three or more speakers a second rule is OR-ed in. Example: own 5 s of 200 s total
        // gives share 0.025 and others 195, so the speaker is suppressed. denorm_min only avoids
        // dividing by zero when no speech was summed.
        if (groups.size() >= 3) {
            const double share = own / (total > 0 ? total : std::numeric_limits<double>::denorm_min());
            suppress = (own <= 8 && share <= 0.03 && others >= 30 && others >= 2 * own) || shortSpan;
        }
        if (suppress) suppressed.insert(key);
    }

    const auto replacements = replacementKeysForSuppressedSpeakers(suppressed, groups, segments);
    ReliableDiarizationResult result;
    std::set<std::string> keys;
    for (const auto& segment : segments) {
        if (!suppressed.count(segment.speakerKey)) {
            result.segments.push_back(segment);
        } else if (auto it = replacements.find(segment.speakerKey); it != replacements.end()) {
            auto replaced = segment;
            replaced.speakerKey = it->second;
            result.segments.push_back(std::move(replaced));
        } else {
            continue;
        }
        // The key recorded is the one emitted, so a relabelled turn adds no new speaker.
        keys.insert(result.segments.back().speakerKey);
    }
    result.speakerCount = static_cast<std::int64_t>(keys.size());
    // Counts every suppressed speaker, whether its turn was handed over or dropped.
    result.suppressedSpeakerCount = static_cast<std::int64_t>(suppressed.size());
    return result;
}

void RecordingDiarizationService::sortInTranscriptOrder(std::vector<TranscriptSegment>& segments) {
    // stable_sort keeps segments with equal start, channel and id in their existing relative
    // order.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return std::tie(a.startTime, a.channelID, a.id) < std::tie(b.startTime, b.channelID, b.id);
    });
}

// Groups by base id in first-appearance order and merges each group into one segment. Example:
// "s1-spk-1" 0–2 s and "s1-spk-2" 2–5 s become "s1" 0–5 s with the texts joined. Fields not set
// below keep their defaults, which is how the speaker label disappears.
std::vector<TranscriptSegment> RecordingDiarizationService::sourceSegmentsForDiarization(
    const std::vector<TranscriptSegment>& segments) {
    std::map<std::string, std::vector<TranscriptSegment>> groups;
    std::vector<std::string> order;
    for (const auto& segment : segments) {
        auto base = baseIdentifier(segment.id);
        auto [it, inserted] = groups.try_emplace(base);
        if (inserted) order.push_back(base);
        it->second.push_back(segment);
    }
    std::vector<TranscriptSegment> rebuilt;
    rebuilt.reserve(order.size());
    for (const auto& base : order) {
        auto& members = groups[base];
        sortInTranscriptOrder(members);
        TranscriptSegment merged;
        merged.id = base;
        merged.channelID = members.front().channelID;
        merged.startTime = members.front().startTime;
        // Takes the end of the last member in transcript order, which is the latest-starting part,
        // not necessarily the latest-ending one.
        merged.endTime = members.back().endTime;
        std::vector<std::string> texts;
        std::vector<TranscriptTimedToken> tokens;
        for (const auto& member : members) {
            texts.push_back(member.text);
            if (member.confidence) {
                // The merged confidence is the weakest part's. Parts without a confidence are
                // ignored, and it stays empty if no part has one.
                merged.confidence = merged.confidence ? std::min(*merged.confidence, *member.confidence)
                                                      : *member.confidence;
            }
            if (member.timedTokens) tokens.insert(tokens.end(), member.timedTokens->begin(), member.timedTokens->end());
        }
        merged.text = TranscriptSpeakerAssignment::joinedText(texts);
        if (!tokens.empty()) {
            std::stable_sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
                return std::tie(a.startTime, a.endTime) < std::tie(b.startTime, b.endTime);
            });
            merged.timedTokens = std::move(tokens);
        }
        // A segment without a positive length cannot be diarized but is still part of
        // the transcript: it stays, unlabelled.
        rebuilt.push_back(std::move(merged));
    }
    // Groups were emitted in first-appearance order, which need not match start order.
    sortInTranscriptOrder(rebuilt);
    return rebuilt;
}

std::int64_t RecordingDiarizationService::clearDiarizedSpeakers(const std::string& channelID,
                                                                TranscriptDocument& document) {
    std::set<std::string> removed;
    for (auto& segment : document.segments) {
        // Only labels that the labeler recognises as diarized are reset; other channels and other
        // labels stay.
        if (segment.channelID != channelID || !TranscriptSpeakerLabeler::isDiarizedSpeakerID(segment.speakerID)) continue;
        removed.insert(*segment.speakerID);
        segment.speakerID.reset();
    }
    if (!removed.empty() && document.speakerNames) {
        for (const auto& id : removed) document.speakerNames->erase(id);
        // The name map is dropped rather than kept empty.
        if (document.speakerNames->empty()) document.speakerNames.reset();
    }
    return static_cast<std::int64_t>(removed.size());
}

std::vector<TranscriptSegment> RecordingDiarizationService::assignSingleReliableSpeaker(
    std::vector<TranscriptSegment> segments, const std::string& channelID) {
    // Only segments with a positive length get the label; the others stay unlabelled.
    const std::string speaker = "spk:" + channelID + ":1";
    for (auto& segment : segments) {
        if (segment.startTime < segment.endTime) segment.speakerID = speaker;
    }
    return segments;
}

std::string RecordingDiarizationService::channelSummaryMessage(const std::string& channelID,
                                                               const SpeakerDiarizationResult& result,
                                                               std::int64_t reliableCount,
                                                               std::int64_t suppressedCount) {
    std::string message = "Speaker diarization: " + std::to_string(reliableCount) + " speaker(s) on " + channelID +
                          " (model " + result.modelVersion + ", " + host::Text::formatFixed(result.processingSeconds, 1) +
                          "s)";
    std::vector<std::string> details;
    // The raw count is shown only when filtering changed the number.
    if (reliableCount != result.speakerCount) details.push_back("raw " + std::to_string(result.speakerCount));
    if (suppressedCount >= 1) details.push_back("suppressed " + std::to_string(suppressedCount) + " short edge speaker(s)");
    // With zero reliable speakers, diarizeSession leaves the rebuilt segments unlabelled.
    if (reliableCount == 0) details.push_back("labels not applied (no reliable speaker)");
    for (std::size_t i = 0; i < details.size(); ++i) message += (i == 0 ? "; " : "; ") + details[i];
    return message;
}

}  // namespace kestovy
