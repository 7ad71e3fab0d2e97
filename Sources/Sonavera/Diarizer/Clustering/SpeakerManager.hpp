#pragma once

// The online diarizer's in-memory speaker database: matches each embedding to a known
// speaker by cosine distance or founds a new one under the next numeric id. A value:
// copies are independent. Not thread-safe; the owner serialises calls. Nothing throws:
// refusals leave the data unchanged and are logged under "SpeakerManager".

#include "Sonavera/Diarizer/Clustering/Speaker.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonavera {

class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        float distance;
    };
    struct MatchingSpeaker {
        std::string id;
        float distance;
    };
    struct MergePair {
        std::string speakerToMerge;
        std::string destination;
        friend bool operator==(const MergePair&, const MergePair&) = default;
    };
    struct GlobalStats {
        std::int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;
        std::int64_t speakersWithHistory;
    };

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    AppLogger logger{"SpeakerManager"};
    // Ordered by id: ties between equal distances go to the smaller id text.
    std::map<std::string, Speaker> speakerDatabase;
    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    float minEmbeddingUpdateDuration;

    // Assignment. The closest speaker strictly nearer than the threshold is updated and
    // returned; otherwise, with enough speech, a new speaker "n" is created (an id already
    // stored is skipped, never overwritten). The pointer is valid until the next change.
    // `confidence` and `newName` do not affect the outcome.
    const Speaker* assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 1.0f,
                                 std::optional<float> speakerThreshold = std::nullopt,
                                 std::optional<std::string> newName = std::nullopt);

    // Lookups; the threshold is inclusive here.
    SpeakerMatch findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<MatchingSpeaker> findMatchingSpeakers(std::span<const float> embedding,
                                                      std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;
    bool hasSpeaker(const std::string& id) const { return speakerDatabase.contains(id); }
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase; }
    std::vector<Speaker> getSpeakerList() const;
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::size_t speakerCount() const { return speakerDatabase.size(); }
    std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

    // Statistics and reassignment.
    bool reassignSegment(host::UUID segmentId, const std::string& from, const std::string& to);
    std::vector<std::string> getCurrentSpeakerNames() const;
    GlobalStats getGlobalSpeakerStats() const;

    // Maintenance.
    void initializeKnownSpeakers(std::span<const Speaker> speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void reset(bool keepIfPermanent = false);
    void upsertSpeaker(const std::string& id, std::optional<std::string> name, std::span<const float> currentEmbedding,
                       float duration, std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                       std::optional<host::Date> createdAt, std::optional<host::Date> updatedAt, bool isPermanent);
    void upsertSpeaker(const Speaker& speaker);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& from);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& source, const std::string& into,
                      std::optional<std::string> mergedName = std::nullopt, bool stopIfPermanent = true);
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                              bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(host::Date since, bool keepIfPermanent = true);
    void removeSpeakersInactiveFor(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

private:
    SpeakerMatch findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding, float duration,
                               float distance);
    // Both counters follow a numeric id taken into the database.
    void adoptId(std::int64_t value);
    // highest = m, next = m + 1 (held at the maximum, which has no successor).
    void setCounters(std::int64_t m);

    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonavera
