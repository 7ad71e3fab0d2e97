// Seeding, reset, upsert, permanence, merging, removal, statistics and reassignment.
#include "Sonavera/Diarizer/Clustering/SpeakerManager.hpp"

#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>

namespace sonavera {

// Seeds the database from a list and settles id clashes by mode. Skip keeps the stored speaker,
// overwrite and reset replace it whole, and merge folds the given speaker into it. With
// preserveIfPermanent, a permanent stored speaker is never replaced or merged into. Reset mode
// clears through reset first, so clashes then come only from kept permanent speakers or from an id
// repeated within the list.
void SpeakerManager::initializeKnownSpeakers(std::span<const Speaker> speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    std::int64_t m = 0;
    for (const Speaker& given : speakers) {
        // Entries whose embedding length is not 256 are dropped before any lookup, so they neither
        // change the database nor count towards the counters.
        if (given.currentEmbedding.size() != embeddingSize) {
            logger.warning("Skipping speaker " + given.id +
                           " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
            continue;
        }
        const auto stored = speakerDatabase.find(given.id);
        if (stored != speakerDatabase.end()) {
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger.warning("Speaker " + given.id + " is already initialized. Skipping new speaker.");
                    continue;
                case SpeakerInitializationMode::overwrite:
                case SpeakerInitializationMode::reset:
                    if (stored->second.isPermanent && preserveIfPermanent) {
                        logger.warning("Failed to overwrite Speaker " + given.id +
                                       " because it is permanent. Skipping");
                        continue;
                    }
                    logger.warning("Speaker " + given.id + " is already initialized. Overwriting old speaker.");
                    stored->second = given;
                    break;
                case SpeakerInitializationMode::merge:
                    if (stored->second.isPermanent && preserveIfPermanent) {
                        logger.warning("Failed to merge Speaker " + given.id + " into Speaker " + stored->first +
                                       " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger.warning("Speaker " + given.id + " is already initialized. Merging with old speaker.");
                    stored->second.mergeWith(given, given.name);
                    break;
            }
        } else {
            speakerDatabase.insert_or_assign(given.id, given);
        }
        // Only ids of given speakers that were inserted, replaced or merged raise m. Skipped
        // entries, ids that yield no numeric value, and stored speakers absent from the list do
        // not count.
        if (const auto value = numericSpeakerId(given.id)) m = std::max(m, *value);
        logger.info("Initialized known speaker: " + given.id + " with " + std::to_string(given.rawEmbeddings.size()) +
                    " raw embeddings");
    }
    // The counters take m as it stands and replace their earlier values. An empty list, or one
    // with no numeric ids, gives highest 0 and next 1.
    setCounters(m);
    logger.info("Initialized with " + std::to_string(speakerDatabase.size()) +
                " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Empties the database, or with keepIfPermanent removes only non-permanent speakers, then rebuilds
// the counters from what survives. Example: if permanent "3" and "alice" remain, highest becomes 3
// and next 4.
void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakerDatabase.clear();
        setCounters(0);
    } else {
        std::erase_if(speakerDatabase, [](const auto& entry) { return !entry.second.isPermanent; });
        std::int64_t m = 0;
        for (const auto& entry : speakerDatabase)
            if (const auto value = numericSpeakerId(entry.first)) m = std::max(m, *value);
        setCounters(m);
    }
    logger.info("Speaker database reset");
}

// On insert, a missing name falls back to the id and missing dates fall back to now, and a numeric
// id advances the counters through adoptId.
void SpeakerManager::upsertSpeaker(const std::string& id, std::optional<std::string> name,
                                   std::span<const float> currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                   std::optional<host::Date> createdAt, std::optional<host::Date> updatedAt,
                                   bool isPermanent) {
    const host::Date now = host::Date::now();
    const auto stored = speakerDatabase.find(id);
    if (stored == speakerDatabase.end()) {
        Speaker speaker(id, name ? *name : id, currentEmbedding, duration, createdAt.value_or(now),
                        updatedAt.value_or(now), isPermanent);
        speaker.updateCount = updateCount;
        speaker.rawEmbeddings = std::move(rawEmbeddings);
        speakerDatabase.insert_or_assign(id, std::move(speaker));
        if (const auto value = numericSpeakerId(id)) adoptId(*value);
        logger.info("Inserted new speaker: " + id);
        return;
    }
    // On update, createdAt is ignored. The embedding, duration, history and update count are
    // replaced outright, and updatedAt becomes now when it is not given.
    Speaker& speaker = stored->second;
    speaker.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
    speaker.duration = duration;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speaker.updateCount = updateCount;
    speaker.updatedAt = updatedAt.value_or(now);
    // A missing name keeps the stored one. Permanence can only be switched on here: passing false
    // leaves an existing flag set.
    if (name) speaker.name = std::move(*name);
    if (isPermanent) speaker.isPermanent = true;
    logger.info("Updated existing speaker: " + id);
}

// Forwards every field of s, so its createdAt matters only when the id is new, and its flag can
// set but not clear permanence.
void SpeakerManager::upsertSpeaker(const Speaker& s) {
    upsertSpeaker(s.id, s.name, s.currentEmbedding, s.duration, s.rawEmbeddings, s.updateCount, s.createdAt,
                  s.updatedAt, s.isPermanent);
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto stored = speakerDatabase.find(id);
    if (stored == speakerDatabase.end()) {
        logger.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger.info("Marking speaker " + id + " as permanent.");
    stored->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& from) {
    const auto stored = speakerDatabase.find(from);
    if (stored == speakerDatabase.end()) {
        logger.warning("Failed to revoke permanence from speaker " + from + " (speaker not found).");
        return;
    }
    logger.info("Revoking permanence from speaker " + from + ".");
    stored->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& entry : speakerDatabase) entry.second.isPermanent = false;
}

// Folds source into into, then erases source. It returns silently when the ids are equal, when
// either is missing, or when stopIfPermanent is set and the source is permanent. A permanent
// destination never blocks the merge, and the counters are untouched.
void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& into,
                                  std::optional<std::string> mergedName, bool stopIfPermanent) {
    if (source == into) return;
    const auto from = speakerDatabase.find(source);
    const auto to = speakerDatabase.find(into);
    if (from == speakerDatabase.end() || to == speakerDatabase.end()) return;
    if (stopIfPermanent && from->second.isPermanent) return;
    to->second.mergeWith(from->second, std::move(mergedName));
    speakerDatabase.erase(from);
}

// Compares each unordered pair once, in id order, with a strict bound. Pairs are not combined: a
// speaker near two others appears twice, and after one merge a later pair may name an erased id,
// which mergeSpeaker ignores.
std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                          bool excludeIfBothPermanent) const {
    const float bound = threshold.value_or(speakerThreshold);
    std::vector<MergePair> pairs;
    for (auto i = speakerDatabase.begin(); i != speakerDatabase.end(); ++i) {
        for (auto j = std::next(i); j != speakerDatabase.end(); ++j) {
            const Speaker& s1 = i->second;
            const Speaker& s2 = j->second;
            if (excludeIfBothPermanent && s1.isPermanent && s2.isPermanent) {
                logger.info("findMergeablePairs: Skipping " + s1.id + " and " + s2.id + " as both are permanent");
                continue;
            }
            // Invalid or zero-magnitude embeddings give an infinite distance, and a NaN distance
            // fails the test too, so neither ever pairs.
            if (SpeakerUtilities::cosineDistance(s1.currentEmbedding, s2.currentEmbedding) < bound) {
                // A permanent s2 receives s1; otherwise s2 goes into s1, so the later id merges
                // into the earlier one. Example: "1" permanent with "2" gives {"2", "1"}. Two
                // permanent speakers give {s1, s2}, which mergeSpeaker refuses by default.
                if (s2.isPermanent)
                    pairs.push_back({s1.id, s2.id});
                else
                    pairs.push_back({s2.id, s1.id});
            }
        }
    }
    return pairs;
}

// Permanence is checked before existence, and each refusal logs its own warning. Removal leaves
// the id counters unchanged.
void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto stored = speakerDatabase.find(id);
    if (keepIfPermanent && stored != speakerDatabase.end() && stored->second.isPermanent) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (stored == speakerDatabase.end()) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase.erase(stored);
    logger.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(host::Date since, bool keepIfPermanent) {
    // Erasing through the returned iterator keeps the loop valid. Only speakers whose updatedAt is
    // strictly before since are removed.
    for (auto it = speakerDatabase.begin(); it != speakerDatabase.end();) {
        if (it->second.updatedAt < since && !(keepIfPermanent && it->second.isPermanent)) {
            logger.info("Removing speaker " + it->first + " due to inactivity");
            it = speakerDatabase.erase(it);
        } else {
            ++it;
        }
    }
}

// The cutoff is now minus seconds: with 300, any speaker not updated within the last five minutes
// goes, unless kept for permanence.
void SpeakerManager::removeSpeakersInactiveFor(double seconds, bool keepIfPermanent) {
    removeSpeakersInactive(host::Date::now().addingSeconds(-seconds), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    for (auto it = speakerDatabase.begin(); it != speakerDatabase.end();) {
        // The predicate runs on every speaker, permanent ones included, before permanence is
        // consulted.
        if (predicate(it->second) && !(keepIfPermanent && it->second.isPermanent)) {
            logger.info("Removing speaker " + it->first + " based on predicate");
            it = speakerDatabase.erase(it);
        } else {
            ++it;
        }
    }
}

// Moves the first raw embedding with this segment id from the source history to the end of the
// target's, without trimming the target. Main embeddings, durations and update counts stay as they
// are. It fails if either speaker is missing or the segment is not in the source.
bool SpeakerManager::reassignSegment(host::UUID segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase.find(from);
    const auto target = speakerDatabase.find(to);
    if (source == speakerDatabase.end() || target == speakerDatabase.end()) {
        logger.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& raws = source->second.rawEmbeddings;
    const auto found = std::find_if(raws.begin(), raws.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == raws.end()) {
        logger.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // Moving a segment onto the speaker that holds it leaves the history as it is.
    if (source != target) {
        // Copied out first because erase invalidates found.
        RawEmbedding moved = *found;
        raws.erase(found);
        target->second.rawEmbeddings.push_back(std::move(moved));
    }
    logger.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

// Returns ids, the same as speakerIds; display names are not read.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // Returning zeros for an empty database also keeps the division below away from zero.
    if (speakerDatabase.empty()) return {0, 0, 0, 0};
    const auto totalSpeakers = static_cast<std::int64_t>(speakerDatabase.size());
    float totalDuration = 0;
    std::int64_t totalUpdates = 0;
    std::int64_t withHistory = 0;
    for (const auto& entry : speakerDatabase) {
        totalDuration += entry.second.duration;
        totalUpdates += entry.second.updateCount;
        if (!entry.second.rawEmbeddings.empty()) ++withHistory;
    }
    // Average update count divided by 10. Example: 3 speakers with 45 updates give 1.5, which is
    // logged as 1.50 but returned clamped to 1.0.
    const float confidence = static_cast<float>(totalUpdates) / static_cast<float>(totalSpeakers) / 10;
    logger.info("Global stats - Speakers: " + std::to_string(totalSpeakers) +
                ", Duration: " + host::Text::formatFixed(totalDuration, 1) +
                "s, Avg confidence: " + host::Text::formatFixed(confidence, 2) +
                ", With history: " + std::to_string(withHistory));
    return {totalSpeakers, totalDuration, std::min(confidence, 1.0f), withHistory};
}

}  // namespace sonavera
