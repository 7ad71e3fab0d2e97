/*
 * Turns raw online-diarizer turns into numbered speaker segments. normalize finds each raw
 * identifier's earliest turn and ranks the identifiers by that turn's start, then end, then
 * identifier text, to give the keys "1", "2" and so on. It then relabels every turn, sorts them by
 * time and passes them to mergeOverlappingSameSpeaker. The speaker count is the number of distinct
 * raw identifiers, counted before any merge.
 */
#include "KestovySpeakerDiarization/SpeakerKeyRemapper.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace kestovy::SpeakerKeyRemapper {

Normalized normalize(const std::vector<RawDiarizationSegment>& raw) {
    if (raw.empty()) return {};

    std::map<std::string, std::pair<double, double>> firstSeen;
    for (const auto& turn : raw) {
        // A later turn replaces the stored pair only if it starts earlier, or starts at the same
        // time and ends earlier, so the pair ends up as the identifier's least (start, end),
        // whatever the input order.
        auto [it, inserted] = firstSeen.try_emplace(turn.rawSpeakerId, turn.startSeconds, turn.endSeconds);
        if (inserted) continue;
        auto& [start, end] = it->second;
        if (turn.startSeconds < start || (turn.startSeconds == start && turn.endSeconds < end)) {
            start = turn.startSeconds;
            end = turn.endSeconds;
        }
    }

    std::vector<const std::pair<const std::string, std::pair<double, double>>*> order;
    order.reserve(firstSeen.size());
    for (const auto& entry : firstSeen) order.push_back(&entry);
    // Ties on start and end fall to the identifier text, so the keys don't depend on input order;
    // e.g. A at 2–3 and B at 1–5 give B "1" and A "2".
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return std::tie(a->second.first, a->second.second, a->first) <
               std::tie(b->second.first, b->second.second, b->first);
    });
    std::map<std::string, std::string> keys;
    for (std::size_t i = 0; i < order.size(); ++i) keys[order[i]->first] = std::to_string(i + 1);

    std::vector<SpeakerDiarizationSegment> segments;
    segments.reserve(raw.size());
    for (const auto& turn : raw) segments.push_back({turn.startSeconds, turn.endSeconds, keys[turn.rawSpeakerId]});
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return std::tie(a.startSeconds, a.endSeconds, a.speakerKey) <
               std::tie(b.startSeconds, b.endSeconds, b.speakerKey);
    });
    return {mergeOverlappingSameSpeaker(std::move(segments)), static_cast<std::int64_t>(firstSeen.size())};
}

std::vector<SpeakerDiarizationSegment> mergeOverlappingSameSpeaker(std::vector<SpeakerDiarizationSegment> sorted) {
    std::vector<SpeakerDiarizationSegment> out;
    out.reserve(sorted.size());
    for (auto& segment : sorted) {
        // Only the last output segment is compared, so a same-key segment with another speaker's
        // segment between them is not fused; one starting exactly at the previous end is fused.
        if (!out.empty() && out.back().speakerKey == segment.speakerKey &&
            segment.startSeconds <= out.back().endSeconds) {
            out.back().endSeconds = std::max(out.back().endSeconds, segment.endSeconds);
            continue;
        }
        out.push_back(std::move(segment));
    }
    return out;
}

}  // namespace kestovy::SpeakerKeyRemapper
