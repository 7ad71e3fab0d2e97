/*
 * Declares stateless helpers for speaker arithmetic and decisions: cosine distance, embedding
 * validation, assignment decisions, closest-speaker search, speaker creation, embedding blending,
 * raw-embedding list upkeep, merging and averaging. They work on spans and values, not on a live
 * Speaker. Lists are passed in by value and come back in result structs beside a shouldRecalculate
 * flag, so the caller decides what to write back. An AssignmentConfig preset supplies the distance
 * and duration thresholds that the assignment and creation checks take.
 */
#pragma once

// Stateless speaker arithmetic and decisions; functional forms of the speaker updates.
// Nothing throws: refusals are +infinity, false, nullopt or a failure, with a log line
// under "SpeakerUtilities".

#include "Sonavera/Diarizer/Clustering/Speaker.hpp"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sonavera::SpeakerUtilities {

// Thresholds for assignment decisions. The two distances are cosine distances on the [0, 2] scale
// of cosineDistance, and the two durations are in seconds.
struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;
    float minSegmentDuration;

    // The presets differ only in the assignment distance: 0.65 here and 0.55 on iOS. Both keep the
    // update distance at 0.45, below the assignment distance, so some matches can be assigned
    // without updating the speaker.
    static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    // A desktop build: the first preset.
    static AssignmentConfig current() { return macOS(); }
};

// A verdict from shouldAssignSpeaker: two independent flags, a confidence and a human-readable
// reason.
struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;
    std::string reason;
};

// The constructor takes an optional name, but the stored name is a plain string.
struct SpeakerCreationParams {
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          host::Date createdAt, host::Date updatedAt);
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    host::Date createdAt;
    host::Date updatedAt;
};

// The failing branch of SpeakerCreationResult: holds the reason the creation was refused instead
// of the parameters.
struct SpeakerCreationFailure {
    std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

// updatedMainEmbedding is optional, so a result can carry new raw embeddings and duration without
// a new main embedding.
struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

// speaker is empty when no candidate yields a distance. distance then stands alone.
struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};

// removed holds the entry taken out, if any entry matched the segment id.
struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};

// In [0, 2]; +infinity for empty, unequal or zero-magnitude inputs.
float cosineDistance(std::span<const float> a, std::span<const float> b);
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, std::span<const Speaker> candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, std::optional<std::string> name, float duration,
                                              std::span<const float> embedding, const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, std::optional<std::string> name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config);
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);
// maxCapacity must be at least 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, host::UUID segmentId,
                                                    std::span<const float> embedding, host::Date timestamp,
                                                    std::size_t maxCapacity);
// Takes the list by value and returns the updated copy inside the result.
RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, host::UUID segmentId);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            std::vector<RawEmbedding> currentRawEmbeddings,
                                                            float currentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            float segmentDuration, host::UUID segmentId, float alpha,
                                                            float minSegmentDuration);
// Only the first list is taken by value. The merged list is capped at maxCapacity.
MergedSpeakers mergeSpeakers(std::vector<RawEmbedding> speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::size_t maxCapacity);
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace sonavera::SpeakerUtilities
