/*
 * Declares the proofreading record types together with the tables that map their enums to the
 * strings stored on disk. The settings, revision and job documents each carry a schemaVersion that
 * starts at their own currentSchemaVersion. Every stored record pairs a static decode with an
 * encode, both defined in ProofreadingModels.cpp, and all of them compare member by member through
 * a defaulted operator==. ProofreadingRunResult and ProofreadingEvent have no decode or encode:
 * they stay in memory.
 */
#pragma once

// The proofreading records: provider profiles and the settings document, revisions,
// jobs and what a run hands back. Plain values; the files use snake_case keys, and
// optional values are left out rather than written as null.

#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RawValueEnum.hpp"
#include "Host/Time/Date.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

enum class ProofreadingProvider { openAI, anthropic, gemini };

// Ties each provider to the raw string stored in JSON. The array size of 3 must match the enum,
// and a new provider also needs an entry in allCases and a case in the switches of
// ProofreadingModels.cpp.
template <>
struct EnumRawValues<ProofreadingProvider> {
    static constexpr std::string_view typeName = "ProofreadingProvider";
    static constexpr std::array<std::pair<ProofreadingProvider, std::string_view>, 3> table{{
        {ProofreadingProvider::openAI, "openai"},
        {ProofreadingProvider::anthropic, "anthropic"},
        {ProofreadingProvider::gemini, "gemini"},
    }};
};

// Fixed facts of each service.
struct ProofreadingProviderInfo {
    static constexpr std::int64_t recommendedMaxOutputTokens = 32768;

    // Returns the same raw string that the table above stores. For ProofreadingProvider::anthropic
    // the result is "anthropic".
    static std::string_view id(ProofreadingProvider provider) { return enumRawValue(provider); }
    static std::string_view title(ProofreadingProvider provider);
    static std::string_view recommendedModelID(ProofreadingProvider provider);
    // "例: " and the recommended model.
    static std::string modelPlaceholder(ProofreadingProvider provider);
    // Models that earlier versions recommended; a stored one is replaced by the current recommendation.
    static const std::vector<std::string_view>& legacyRecommendedModelIDs(ProofreadingProvider provider);
    // Lists the providers in their declaration order, so a loop over it visits them in that order.
    static constexpr std::array<ProofreadingProvider, 3> allCases{ProofreadingProvider::openAI,
                                                                  ProofreadingProvider::anthropic,
                                                                  ProofreadingProvider::gemini};
};

// The default constants below are not used by the member initializers, which start at zero, false
// or empty. A default-constructed profile therefore has temperature 0 and
// maxInputCharactersPerChunk 0, not 0.1 and 1200. The constants are only applied where code builds
// a profile from them.
struct ProofreadingProfile {
    static constexpr std::string_view defaultID = "default";
    static constexpr double defaultTemperature = 0.1;
    static constexpr std::int64_t defaultMaxInputCharactersPerChunk = 1200;
    static constexpr std::int64_t defaultMaxTargetSegmentsPerChunk = 10;
    static constexpr double defaultRequestTimeoutSeconds = 180.0;
    static constexpr std::int64_t defaultMaxRetryCount = 2;

    std::string id{};
    std::string name{};
    ProofreadingProvider provider = ProofreadingProvider::openAI;
    std::string model{};
    bool enabled = false;
    double temperature = 0;
    std::int64_t maxOutputTokens = 0;
    bool useDictionary = false;
    bool useSurroundingContext = false;
    bool reviewBeforeSending = false;
    std::int64_t maxInputCharactersPerJob = 0;
    std::int64_t maxInputCharactersPerChunk = 0;
    std::int64_t maxTargetSegmentsPerChunk = 0;
    double requestTimeoutSeconds = 0;
    std::int64_t maxRetryCount = 0;
    std::string additionalPrompt{};
    host::Date createdAt{};
    host::Date updatedAt{};

    static ProofreadingProfile decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingProfile&, const ProofreadingProfile&) = default;
};

struct ProofreadingSettingsDocument {
    // New settings documents are stamped with this version, since schemaVersion below starts from
    // it.
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string selectedProfileID{};
    std::vector<ProofreadingProfile> profiles{};
    host::Date updatedAt{};

    static ProofreadingSettingsDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingSettingsDocument&, const ProofreadingSettingsDocument&) = default;
};

// Each change type is stored through the table that follows.
enum class ProofreadingChangeType { none, punctuation, orthography, properNoun, terminology, grammar, spacing, other };

template <>
struct EnumRawValues<ProofreadingChangeType> {
    static constexpr std::string_view typeName = "ProofreadingChangeType";
    // The raw strings are snake_case, so properNoun is stored as "proper_noun". The array size of
    // 8 must match the enumerators.
    static constexpr std::array<std::pair<ProofreadingChangeType, std::string_view>, 8> table{{
        {ProofreadingChangeType::none, "none"},
        {ProofreadingChangeType::punctuation, "punctuation"},
        {ProofreadingChangeType::orthography, "orthography"},
        {ProofreadingChangeType::properNoun, "proper_noun"},
        {ProofreadingChangeType::terminology, "terminology"},
        {ProofreadingChangeType::grammar, "grammar"},
        {ProofreadingChangeType::spacing, "spacing"},
        {ProofreadingChangeType::other, "other"},
    }};
};

// One entry of a revision, standing for one or more consecutive transcript segments.
struct ProofreadingRevisionSegment {
    std::string segmentID{};
    std::optional<std::vector<std::string>> segmentIDs{};  // absent: segmentID alone
    double startTime = 0;
    double endTime = 0;
    std::optional<std::string> speakerID{};
    std::string originalText{};
    std::string correctedText{};
    // Holds only for an in-memory default. decode requires the "confidence" key and never relies
    // on this value.
    double confidence = 1.0;
    ProofreadingChangeType changeType = ProofreadingChangeType::none;
    std::string reason{};
    std::vector<std::string> dictionaryEntryIDs{};
    bool requiresReview = false;
    std::vector<std::string> reviewNotes{};

    // Returns a reference into this segment, valid only while the segment lives.
    const std::string& id() const noexcept { return segmentID; }

    static ProofreadingRevisionSegment decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingRevisionSegment&, const ProofreadingRevisionSegment&) = default;
};

struct ProofreadingRevisionDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string revisionID{};
    std::string sourceRevisionID{};
    ProofreadingProvider provider = ProofreadingProvider::openAI;
    std::string model{};
    host::Date createdAt{};
    std::optional<std::string> transcriptFingerprint{};  // absent: matches no transcript
    std::vector<ProofreadingRevisionSegment> segments{};

    static ProofreadingRevisionDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingRevisionDocument&, const ProofreadingRevisionDocument&) = default;
};

struct ProofreadingUsage {
    std::optional<std::int64_t> inputTokens{};
    std::optional<std::int64_t> outputTokens{};

    static ProofreadingUsage decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingUsage&, const ProofreadingUsage&) = default;
};

struct ProofreadingJobDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string id{};
    std::string recordingID{};
    ProofreadingProvider provider = ProofreadingProvider::openAI;
    std::string model{};
    std::string status{};  // "running", "completed" or "failed"
    host::Date startedAt{};
    std::optional<host::Date> finishedAt{};
    std::int64_t chunkCount = 0;
    // Both counts are optional, so a job file without these keys still decodes.
    std::optional<std::int64_t> completedChunkCount{};
    std::optional<std::int64_t> providerRequestCount{};
    std::int64_t sentDictionaryEntryCount = 0;
    ProofreadingUsage usage{};
    std::optional<std::string> revisionID{};
    std::optional<std::string> error{};

    static ProofreadingJobDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingJobDocument&, const ProofreadingJobDocument&) = default;
};

struct ProofreadingRunResult {
    ProofreadingRevisionDocument revision{};
    // The file locations where the revision and the job record were written.
    std::filesystem::path revisionURL{};
    std::filesystem::path jobURL{};

    friend bool operator==(const ProofreadingRunResult&, const ProofreadingRunResult&) = default;
};

// Progress of a run, in the order a run reports it.
struct ProofreadingEvent {
    // Listed in the order a run reports them. Only sendingChunk uses the two counts.
    enum class Kind { preparing, buildingContext, sendingChunk, writingOutput, completed };

    Kind kind = Kind::preparing;
    std::int64_t completed = 0;  // sendingChunk only
    std::int64_t total = 0;      // sendingChunk only

    // Each factory zeroes the counts it does not use. The last one is named completedEvent because
    // the data member completed already takes the name completed in this struct.
    static ProofreadingEvent preparing() { return {Kind::preparing, 0, 0}; }
    static ProofreadingEvent buildingContext() { return {Kind::buildingContext, 0, 0}; }
    static ProofreadingEvent sendingChunk(std::int64_t completed, std::int64_t total) {
        return {Kind::sendingChunk, completed, total};
    }
    static ProofreadingEvent writingOutput() { return {Kind::writingOutput, 0, 0}; }
    static ProofreadingEvent completedEvent() { return {Kind::completed, 0, 0}; }

    friend bool operator==(const ProofreadingEvent&, const ProofreadingEvent&) = default;
};

}  // namespace kestovy
