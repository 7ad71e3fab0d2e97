#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// The content of summary.json. The top level mixes "schema_version" and
// "metadata" with "sessionID" and "createdAt"; the nested records use snake_case.

struct RecordingSummaryMetadata {
    std::string sessionID{};                       // "session_id"
    std::optional<std::string> transcriptHash{};   // "transcript_hash"
    std::optional<std::string> generatorName{};    // "generator_name"
    std::optional<std::string> primaryLanguage{};  // "primary_language"

    static RecordingSummaryMetadata decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingSummaryMetadata&, const RecordingSummaryMetadata&) = default;
};

// One stretch of the transcript summarised on its own; every key required.
struct TranscriptChunkSummary {
    std::string id{};
    double startTime = 0;                  // "start_time"
    double endTime = 0;                    // "end_time"
    std::vector<std::string> keyPoints{};  // "key_points"
    std::vector<std::string> risks{};
    std::vector<std::string> entities{};
    std::vector<std::string> uncertainItems{};    // "uncertain_items"
    std::vector<std::string> droppedCitations{};  // "dropped_citations"

    static TranscriptChunkSummary decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptChunkSummary&, const TranscriptChunkSummary&) = default;
};

// One titled block of the summary; `body` is plain text, list items one per line.
struct RecordingSummarySection {
    std::string id{};
    std::string title{};
    std::string body{};

    static RecordingSummarySection decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingSummarySection&, const RecordingSummarySection&) = default;
};

struct TranscriptFinalSummary {
    std::string markdown{};
    std::vector<std::string> decisions{};
    std::vector<std::string> actionItems{};       // "action_items"
    std::vector<std::string> openQuestions{};     // "open_questions"
    std::vector<std::string> uncertainItems{};    // "uncertain_items"
    std::vector<std::string> droppedCitations{};  // "dropped_citations"

    // What a document without "final" reads as: "## " + title + "\n" + body per
    // section, joined by blank lines; every list empty.
    static TranscriptFinalSummary fallback(const std::vector<RecordingSummarySection>& sections);

    static TranscriptFinalSummary decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptFinalSummary&, const TranscriptFinalSummary&) = default;
};

struct RecordingSummaryDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;  // "schema_version"; read as stored
    RecordingSummaryMetadata metadata{};
    std::string sessionID{};
    host::Date createdAt{};
    std::optional<std::string> title{};  // the generator's proposed title
    std::vector<TranscriptChunkSummary> chunks{};
    std::vector<RecordingSummarySection> sections{};
    TranscriptFinalSummary final{};
    std::vector<std::string> diagnostics{};

    RecordingSummaryDocument() = default;
    // Without `metadata` the document gets one holding only its own sessionID, as
    // when a file without "metadata" is read.
    RecordingSummaryDocument(std::int64_t schemaVersion, std::string sessionID, host::Date createdAt,
                             std::optional<RecordingSummaryMetadata> metadata, std::optional<std::string> title,
                             std::vector<TranscriptChunkSummary> chunks, std::vector<RecordingSummarySection> sections,
                             TranscriptFinalSummary final, std::vector<std::string> diagnostics);

    static RecordingSummaryDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingSummaryDocument&, const RecordingSummaryDocument&) = default;
};

}  // namespace kestovy
