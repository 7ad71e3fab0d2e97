/*
 * Keeps the speakers in speakerDatabase, keyed by id text. Each incoming embedding goes either to
 * the nearest speaker by cosine distance or to a newly created one. New ids are decimal numbers
 * taken from nextSpeakerId_, skipping any id already stored, while highestSpeakerId_ records the
 * largest id handed out or adopted. The lookup helpers search the same map without changing it.
 */
#include "Sonavera/Diarizer/Clustering/SpeakerManager.hpp"

#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>
#include <limits>

namespace sonavera {

namespace {
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t maxId = std::numeric_limits<std::int64_t>::max();
}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold), embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration), minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

// With the strict comparison, the first speaker in map order wins a tie, and a NaN distance never
// wins. An empty database gives no id and an infinite distance.
SpeakerManager::SpeakerMatch SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    SpeakerMatch best{std::nullopt, infinity};
    for (const auto& [id, speaker] : speakerDatabase) {
        const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d < best.distance) best = {id, d};
    }
    return best;
}

// The unnamed float and string parameters are not used. A match requires the distance to be
// strictly below the threshold, which is the given one or speakerThreshold.
const Speaker* SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration, float,
                                             std::optional<float> threshold, std::optional<std::string>) {
    if (embedding.size() != embeddingSize) {
        logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return nullptr;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float bound = threshold.value_or(speakerThreshold);
    const SpeakerMatch closest = findClosestSpeaker(normalized);
    if (closest.id && closest.distance < bound) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        const auto found = speakerDatabase.find(*closest.id);
        return found == speakerDatabase.end() ? nullptr : &found->second;
    }
    // The negated comparison also refuses a NaN duration.
    if (!(minSpeechDuration <= speechDuration)) {
        logger.debug("Audio segment too short (" + host::Text::swiftDescription(speechDuration) +
                     "s) to create new speaker");
        return nullptr;
    }
    // Seeding or a reset can leave the counter below ids already stored: skip them.
    std::int64_t n = nextSpeakerId_;
    while (n < maxId && speakerDatabase.contains(std::to_string(n))) ++n;
    // maxId itself is never issued; reaching it means every id from the counter upward is taken or
    // the counter is already at maxId.
    if (n == maxId) {
        logger.error("Cannot create a new speaker: no speaker id is left after " + std::to_string(n - 1));
        return nullptr;
    }
    const std::string id = std::to_string(n);
    nextSpeakerId_ = n + 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, n);
    // For id "3" the name is "Speaker 3". The history starts with one entry under a random segment
    // id, and the recomputation leaves the same normalised vector.
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration);
    speaker.addRawEmbedding(RawEmbedding(host::UUID::random(), normalized, host::Date::now()));
    const auto [slot, inserted] = speakerDatabase.insert_or_assign(id, std::move(speaker));
    logger.info("Created new speaker " + id + " (distance to closest: " +
                host::Text::swiftDescription(closest.distance) + ")");
    return &slot->second;
}

// A distance below embeddingThreshold refines the profile, with the old mean weighted 0.9. A
// farther but still assigned match only adds duration and touches updatedAt.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding,
                                           float duration, float distance) {
    const auto found = speakerDatabase.find(speakerId);
    if (found == speakerDatabase.end()) {
        logger.error("Speaker " + speakerId + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    if (distance < embeddingThreshold) {
        if (VDSPOperations::sumOfSquares(embedding) > 0.01f)
            speaker.updateMainEmbedding(duration, embedding, host::UUID::random(), 0.9f);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = host::Date::now();
    }
}

// Unlike assignSpeaker, this accepts a distance equal to the threshold, and it uses the embedding
// as given without normalising it.
SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                         std::optional<float> threshold) const {
    const SpeakerMatch closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    return {std::nullopt, infinity};
}

std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> threshold) const {
    const float bound = threshold.value_or(speakerThreshold);
    std::vector<MatchingSpeaker> matches;
    for (const auto& [id, speaker] : speakerDatabase) {
        const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d <= bound) matches.push_back({id, d});
    }
    // The stable sort keeps map order among equal distances.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase)
        if (predicate(speaker)) ids.push_back(id);
    return ids;
}

// Returns a copy, so changes to it do not reach the database.
std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakerDatabase.find(id);
    if (found == speakerDatabase.end()) return std::nullopt;
    return found->second;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    for (const auto& entry : speakerDatabase) list.push_back(entry.second);
    return list;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : speakerDatabase) ids.push_back(entry.first);
    return ids;  // the map is ordered by id text
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& s) { return s.isPermanent; });
}

// Never lowers either counter. For example, adoptId(7) with the next id at 3 gives next 8 and
// highest 7, and adopting maxId caps next at maxId.
void SpeakerManager::adoptId(std::int64_t value) {
    highestSpeakerId_ = std::max(highestSpeakerId_, value);
    nextSpeakerId_ = std::max(nextSpeakerId_, value == maxId ? maxId : value + 1);
}

// Can lower both counters; assignSpeaker's skip loop then steps over ids already stored.
void SpeakerManager::setCounters(std::int64_t m) {
    highestSpeakerId_ = m;
    nextSpeakerId_ = m == maxId ? maxId : m + 1;
}

}  // namespace sonavera
