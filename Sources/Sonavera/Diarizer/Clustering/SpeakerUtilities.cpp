/*
 * Stateless helpers for speaker embeddings: cosine distance, quality checks, assignment decisions,
 * building new speakers, moving-average updates, bounded raw histories and merging. List-changing
 * helpers take the list by value and return the changed copy with a recalculation flag, leaving
 * the caller's data alone. updateSpeakerWithSegment chains validation, normalisation,
 * addRawEmbedding and updateEmbedding, and createSpeaker goes through validateSpeakerCreation.
 * Refusals are logged under "SpeakerUtilities" and reported as infinity, nullopt or a failure
 * value.
 */
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera::SpeakerUtilities {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

constexpr float infinity = std::numeric_limits<float>::infinity();

}  // namespace

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, host::Date createdAt, host::Date updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt),
      updatedAt(updatedAt) {
    // Uses this->id because the parameter id was already moved into the member, so the moved-from
    // parameter must not be read here.
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// Returns a distance in [0, 2], or infinity for empty, mismatched or zero-magnitude input, so such
// input never beats a strict threshold. Example: (1,0) against (0,1) gives 1, and (3,4) against
// itself gives 25/(5*5) = 1, hence 0.
float cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = host::dsp::dot(a.data(), b.data(), a.size());
    const float sa = host::dsp::dot(a.data(), a.data(), a.size());
    const float sb = host::dsp::dot(b.data(), b.data(), b.size());
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // When both squared norms are within 0.001 of 1, the vectors count as unit length and the dot
    // product is the cosine, which skips the square roots.
    const float similarity = (std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f)
                                 ? dot
                                 : dot / (std::sqrt(sa) * std::sqrt(sb));
    // Rounding can push the similarity past ±1, so it is clamped. A NaN, for example from infinite
    // components, where inf/inf arises, passes through as a NaN distance, and that fails every <
    // comparison.
    if (similarity <= -1) return 2;
    return 1 - (similarity <= 1 ? similarity : (std::isnan(similarity) ? similarity : 1.0f));
}

bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(VDSPOperations::sumOfSquares(embedding));
    // Written as a negation so that a NaN magnitude fails too. A NaN component therefore stops
    // here as low magnitude, and the finiteness check below only sees infinities.
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + host::Text::swiftDescription(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float e) { return !std::isfinite(e); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < 0.2f)
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    return {false, false, confidence,
            distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far"};
}

// Strict < keeps the first of equal distances. Infinite or NaN distances are never chosen, and
// empty candidates give nullopt with infinity.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, std::span<const Speaker> candidates) {
    ClosestSpeaker best{std::nullopt, infinity};
    for (const Speaker& candidate : candidates) {
        const float d = cosineDistance(embedding, candidate.currentEmbedding);
        if (d < best.distance) best = {candidate, d};
    }
    return best;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, std::optional<std::string> name, float duration,
                                              std::span<const float> embedding, const AssignmentConfig& config) {
    // Negated so that a NaN duration is refused as well.
    if (!(config.minSpeakerDuration <= duration))
        return SpeakerCreationFailure{"Duration " + host::Text::swiftDescription(duration) + " < minimum " +
                                      host::Text::swiftDescription(config.minSpeakerDuration)};
    // The stored embedding is the L2-normalised input, and the two timestamps come from separate
    // now() calls.
    if (!validateEmbedding(embedding, 0.1f)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    const host::Date created = host::Date::now();
    const host::Date updated = host::Date::now();
    return SpeakerCreationParams(id, std::move(name), duration, VDSPOperations::l2Normalize(embedding), created,
                                 updated);
}

std::optional<Speaker> createSpeaker(const std::string& id, std::optional<std::string> name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
    SpeakerCreationResult result = validateSpeakerCreation(id, std::move(name), duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& p = std::get<SpeakerCreationParams>(result);
    // A created speaker is never permanent. Only config.minSpeakerDuration is consulted along this
    // path.
    return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

// Both inputs are normalised first so that magnitude cannot tilt the blend, and alpha weights the
// old embedding. Example: (1,0) with (0,1) at alpha 0.75 gives (0.75,0.25), normalised to about
// (0.949,0.316).
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> c = VDSPOperations::l2Normalize(current);
    const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> r(c.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(r);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, host::UUID segmentId,
                                                    std::span<const float> embedding, host::Date timestamp,
                                                    std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, 0.1f)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    RawEmbedding entry(segmentId, embedding, timestamp);
    // When the list is full, the front entry is dropped as the oldest. An empty list is never
    // trimmed, so even a capacity of 0 ends with one entry.
    if (!list.empty() && list.size() >= maxCapacity) list.erase(list.begin());
    // Measured after eviction and before the append, so it is true only when at least two older
    // entries remain. Example: 50 at capacity 50 gives 49 and true; one or zero entries gives
    // false.
    const bool shouldRecalculate = list.size() > 1;
    list.push_back(std::move(entry));
    return RawEmbeddingAddition{std::move(list), shouldRecalculate};
}

RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, host::UUID segmentId) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    // If no entry matches, the list comes back unchanged with nothing removed and no
    // recalculation.
    if (found == list.end()) return {std::move(list), std::nullopt, false};
    RawEmbedding removed = *found;
    list.erase(found);
    const bool shouldRecalculate = !list.empty();
    return {std::move(list), std::move(removed), shouldRecalculate};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            std::vector<RawEmbedding> currentRawEmbeddings,
                                                            float currentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            float segmentDuration, host::UUID segmentId, float alpha,
                                                            float minSegmentDuration) {
    // Durations that fail the comparison, NaN included, and embeddings that fail validation both
    // give nullopt. Otherwise the normalised segment embedding is stored in the history with a
    // capacity of 50 and blended into the main embedding. The first result field is the optional
    // from updateEmbedding, so when the current main embedding is empty or of another length it
    // comes back empty, while the history and duration still take in the segment.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
    const std::vector<float> n = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(std::move(currentRawEmbeddings), segmentId, n, host::Date::now(), 50);
    if (!added) return std::nullopt;
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(added->updated),
                               currentDuration + segmentDuration, added->shouldRecalculate};
}

MergedSpeakers mergeSpeakers(std::vector<RawEmbedding> speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::size_t maxCapacity) {
    // Speaker 1's entries come first. Over capacity, a stable newest-first sort keeps the
    // maxCapacity newest, with speaker 1 ahead on equal timestamps. Example: 40 plus 30 at
    // capacity 50 drops the 20 oldest. The durations add regardless.
    std::vector<RawEmbedding> combined = std::move(speaker1Raw);
    combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
    if (combined.size() > maxCapacity) {
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(maxCapacity), combined.end());
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(combined.size());
    for (const RawEmbedding& raw : combined) embeddings.push_back(raw.embedding);
    auto main = averageEmbeddings(embeddings);
    return {std::move(combined), speaker1Duration + speaker2Duration, std::move(main)};
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // The first vector fixes the dimension, and vectors of other lengths are skipped, so count is
    // at least 1. Example: (1,0) and (0,1) average to (0.5,0.5), normalised to about
    // (0.707,0.707).
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& e : embeddings) {
        if (e.size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += e[i];
        ++count;
    }
    for (float& v : sum) v /= static_cast<float>(count);
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace sonavera::SpeakerUtilities
