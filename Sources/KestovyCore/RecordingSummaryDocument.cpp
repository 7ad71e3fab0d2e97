/*
 * Converts a recording's summary document and its parts to and from JSON, using snake_case keys
 * except for the document's sessionID and createdAt. Decoding accepts older documents: a missing
 * schema_version becomes 1, missing metadata is built from the session ID, missing lists become
 * empty, and a missing final summary is assembled from the sections. Encoding writes every one of
 * those keys, so a decoded document written back gains them. The helpers in the anonymous
 * namespace supply these defaults.
 */
#include "KestovyCore/RecordingSummaryDocument.hpp"

#include "KestovyCore/JSON.hpp"

#include <utility>

namespace kestovy {

namespace {

using Strings = std::vector<std::string>;

// An absent key and an empty list decode alike, and encode then writes the list back as empty.
template <class T>
std::vector<T> optionalList(const ObjectReader& reader, std::string_view key) {
    return reader.optional<std::vector<T>>(key).value_or(std::vector<T>{});
}

// The default carries only the session ID; transcript hash, generator name and language stay
// absent. A stored metadata keeps its own session_id, and nothing compares it with the document's.
RecordingSummaryMetadata metadataOrDefault(std::optional<RecordingSummaryMetadata> metadata,
                                           const std::string& sessionID) {
    if (metadata) {
        return std::move(*metadata);
    }
    return RecordingSummaryMetadata{.sessionID = sessionID};
}

}  // namespace

RecordingSummaryMetadata RecordingSummaryMetadata::decode(const ObjectReader& reader) {
    return RecordingSummaryMetadata{
        .sessionID = reader.required<std::string>("session_id"),
        .transcriptHash = reader.optional<std::string>("transcript_hash"),
        .generatorName = reader.optional<std::string>("generator_name"),
        .primaryLanguage = reader.optional<std::string>("primary_language"),
    };
}

void RecordingSummaryMetadata::encode(ObjectWriter& writer) const {
    writer.required("session_id", sessionID);
    writer.optional("transcript_hash", transcriptHash);
    writer.optional("generator_name", generatorName);
    writer.optional("primary_language", primaryLanguage);
}

// Every list is required, so a chunk with nothing to report must still store each key as an empty
// list.
TranscriptChunkSummary TranscriptChunkSummary::decode(const ObjectReader& reader) {
    return TranscriptChunkSummary{
        .id = reader.required<std::string>("id"),
        .startTime = reader.required<double>("start_time"),
        .endTime = reader.required<double>("end_time"),
        .keyPoints = reader.required<Strings>("key_points"),
        .risks = reader.required<Strings>("risks"),
        .entities = reader.required<Strings>("entities"),
        .uncertainItems = reader.required<Strings>("uncertain_items"),
        .droppedCitations = reader.required<Strings>("dropped_citations"),
    };
}

void TranscriptChunkSummary::encode(ObjectWriter& writer) const {
    writer.required("id", id);
    writer.required("start_time", startTime);
    writer.required("end_time", endTime);
    writer.required("key_points", keyPoints);
    writer.required("risks", risks);
    writer.required("entities", entities);
    writer.required("uncertain_items", uncertainItems);
    writer.required("dropped_citations", droppedCitations);
}

RecordingSummarySection RecordingSummarySection::decode(const ObjectReader& reader) {
    return RecordingSummarySection{
        .id = reader.required<std::string>("id"),
        .title = reader.required<std::string>("title"),
        .body = reader.required<std::string>("body"),
    };
}

void RecordingSummarySection::encode(ObjectWriter& writer) const {
    writer.required("id", id);
    writer.required("title", title);
    writer.required("body", body);
}

// Joins the sections as Markdown headings in order. Titles Intro and Next with bodies a and b give
// "## Intro", a newline, "a", a blank line, "## Next", a newline, "b". No sections give empty
// markdown, and the list fields stay empty in either case.
TranscriptFinalSummary TranscriptFinalSummary::fallback(const std::vector<RecordingSummarySection>& sections) {
    TranscriptFinalSummary result;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // The blank-line separator goes only between sections, so the text neither starts nor ends
        // with one; a body's own trailing newlines are kept.
        if (i > 0) {
            result.markdown += "\n\n";
        }
        result.markdown += "## ";
        result.markdown += sections[i].title;
        result.markdown += '\n';
        result.markdown += sections[i].body;
    }
    return result;
}

TranscriptFinalSummary TranscriptFinalSummary::decode(const ObjectReader& reader) {
    return TranscriptFinalSummary{
        .markdown = reader.required<std::string>("markdown"),
        .decisions = reader.required<Strings>("decisions"),
        .actionItems = reader.required<Strings>("action_items"),
        .openQuestions = reader.required<Strings>("open_questions"),
        .uncertainItems = reader.required<Strings>("uncertain_items"),
        .droppedCitations = reader.required<Strings>("dropped_citations"),
    };
}

void TranscriptFinalSummary::encode(ObjectWriter& writer) const {
    writer.required("markdown", markdown);
    writer.required("decisions", decisions);
    writer.required("action_items", actionItems);
    writer.required("open_questions", openQuestions);
    writer.required("uncertain_items", uncertainItems);
    writer.required("dropped_citations", droppedCitations);
}

// The sessionID parameter is read by metadataOrDefault before it is moved into the member. Members
// initialise in declaration order, not list order, so metadata must stay declared ahead of
// sessionID; otherwise the default metadata would get a moved-from string.
RecordingSummaryDocument::RecordingSummaryDocument(std::int64_t schemaVersion, std::string sessionID,
                                                   host::Date createdAt,
                                                   std::optional<RecordingSummaryMetadata> metadata,
                                                   std::optional<std::string> title,
                                                   std::vector<TranscriptChunkSummary> chunks,
                                                   std::vector<RecordingSummarySection> sections,
                                                   TranscriptFinalSummary final, std::vector<std::string> diagnostics)
    : schemaVersion(schemaVersion),
      metadata(metadataOrDefault(std::move(metadata), sessionID)),
      sessionID(std::move(sessionID)),
      createdAt(createdAt),
      title(std::move(title)),
      chunks(std::move(chunks)),
      sections(std::move(sections)),
      final(std::move(final)),
      diagnostics(std::move(diagnostics)) {}

RecordingSummaryDocument RecordingSummaryDocument::decode(const ObjectReader& reader) {
    // Read in the document's own key order, which differs from the field order.
    std::string sessionID = reader.required<std::string>("sessionID");
    const host::Date createdAt = reader.requiredDate("createdAt");
    // A document without this key is treated as schema version 1.
    const std::int64_t schemaVersion = reader.optional<std::int64_t>("schema_version").value_or(1);
    std::optional<RecordingSummaryMetadata> metadata = reader.optional<RecordingSummaryMetadata>("metadata");
    std::optional<std::string> title = reader.optional<std::string>("title");
    std::vector<TranscriptChunkSummary> chunks = optionalList<TranscriptChunkSummary>(reader, "chunks");
    std::vector<RecordingSummarySection> sections = optionalList<RecordingSummarySection>(reader, "sections");
    std::optional<TranscriptFinalSummary> final = reader.optional<TranscriptFinalSummary>("final");
    std::vector<std::string> diagnostics = optionalList<std::string>(reader, "diagnostics");
    // A stored final is used as it is, even with empty markdown. Only an absent one is rebuilt
    // from the sections, which is why sections is read first.
    if (!final) {
        final = TranscriptFinalSummary::fallback(sections);
    }
    return RecordingSummaryDocument(schemaVersion, std::move(sessionID), createdAt, std::move(metadata),
                                    std::move(title), std::move(chunks), std::move(sections), std::move(*final),
                                    std::move(diagnostics));
}

// metadata, final and the lists are written even when they came from defaults on decode, and
// metadata goes out as a nested object.
void RecordingSummaryDocument::encode(ObjectWriter& writer) const {
    writer.required("schema_version", schemaVersion);
    writer.required("metadata", metadata);
    writer.required("sessionID", sessionID);
    writer.required("createdAt", createdAt);
    writer.optional("title", title);
    writer.required("chunks", chunks);
    writer.required("sections", sections);
    writer.required("final", final);
    writer.required("diagnostics", diagnostics);
}

}  // namespace kestovy
