/*
 * Holds the fixed facts about each provider and the JSON reading and writing for every stored
 * proofreading record. Each decode builds its struct from an ObjectReader one key at a time, and
 * the matching encode writes the same snake_case keys in the same order to an ObjectWriter. Nested
 * records (profiles in the settings document, segments in a revision, usage in a job) are read and
 * written by type through the same reader and writer calls, and those types have their own decode
 * and encode here. The provider helpers switch over the three enumerators, so a new provider needs
 * a case in each of them.
 */
#include "KestovyProofreading/ProofreadingModels.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

// Returns the name shown for a provider. The view points at a string literal, so it stays valid
// for the whole program.
std::string_view ProofreadingProviderInfo::title(ProofreadingProvider provider) {
    switch (provider) {
        case ProofreadingProvider::openAI:
            return "OpenAI / GPT";
        case ProofreadingProvider::anthropic:
            return "Claude";
        case ProofreadingProvider::gemini:
            return "Gemini";
    }
    // Reached only for a value outside the three enumerators, for example one cast from an
    // out-of-range integer. The caller then gets an empty view, not an exception.
    return {};
}

// Returns the model suggested for a fresh profile of this provider. modelPlaceholder also uses it,
// and so does the replacement of the old IDs listed by legacyRecommendedModelIDs.
std::string_view ProofreadingProviderInfo::recommendedModelID(ProofreadingProvider provider) {
    switch (provider) {
        case ProofreadingProvider::openAI:
            return "gpt-5.5";
        case ProofreadingProvider::anthropic:
            return "claude-sonnet-4-6";
        case ProofreadingProvider::gemini:
            return "gemini-3.5-flash";
    }
    // Same fallback as title: an out-of-range provider yields an empty model ID.
    return {};
}

// Builds a new string on each call. For anthropic the result is "例: claude-sonnet-4-6".
std::string ProofreadingProviderInfo::modelPlaceholder(ProofreadingProvider provider) {
    return "例: " + std::string(recommendedModelID(provider));
}

// The three lists are function-local statics, built on the first call and kept for the rest of the
// program. A caller may therefore hold the returned reference without copying it.
const std::vector<std::string_view>& ProofreadingProviderInfo::legacyRecommendedModelIDs(
    ProofreadingProvider provider) {
    static const std::vector<std::string_view> openAI{"gpt-5.4", "gpt-5.4-nano"};
    static const std::vector<std::string_view> anthropic{"claude-haiku-4-5", "claude-haiku-4-5-20251001"};
    static const std::vector<std::string_view> gemini{"gemini-2.5-flash-lite", "gemini-2.5-flash",
                                                      "gemini-3-flash-preview"};
    switch (provider) {
        case ProofreadingProvider::openAI:
            return openAI;
        case ProofreadingProvider::anthropic:
            return anthropic;
        case ProofreadingProvider::gemini:
            return gemini;
    }
    // Unlike title and recommendedModelID, an out-of-range provider gets the openAI list here, not
    // an empty result.
    return openAI;
}

// Every profile key is read with required, so no field falls back to the struct's default here. A
// file that lacks any key, for example additional_prompt, is handled as the reader handles any
// missing required key. Dates go through requiredDate and not through required<T>.
ProofreadingProfile ProofreadingProfile::decode(const ObjectReader& reader) {
    return ProofreadingProfile{
        .id = reader.required<std::string>("id"),
        .name = reader.required<std::string>("name"),
        .provider = reader.required<ProofreadingProvider>("provider"),
        .model = reader.required<std::string>("model"),
        .enabled = reader.required<bool>("enabled"),
        .temperature = reader.required<double>("temperature"),
        .maxOutputTokens = reader.required<std::int64_t>("max_output_tokens"),
        .useDictionary = reader.required<bool>("use_dictionary"),
        .useSurroundingContext = reader.required<bool>("use_surrounding_context"),
        .reviewBeforeSending = reader.required<bool>("review_before_sending"),
        .maxInputCharactersPerJob = reader.required<std::int64_t>("max_input_characters_per_job"),
        .maxInputCharactersPerChunk = reader.required<std::int64_t>("max_input_characters_per_chunk"),
        .maxTargetSegmentsPerChunk = reader.required<std::int64_t>("max_target_segments_per_chunk"),
        .requestTimeoutSeconds = reader.required<double>("request_timeout_seconds"),
        .maxRetryCount = reader.required<std::int64_t>("max_retry_count"),
        .additionalPrompt = reader.required<std::string>("additional_prompt"),
        .createdAt = reader.requiredDate("created_at"),
        .updatedAt = reader.requiredDate("updated_at"),
    };
}

// Writes the same key set that decode requires, so a profile written here carries every key that
// decode looks for.
void ProofreadingProfile::encode(ObjectWriter& writer) const {
    writer.required("id", id);
    writer.required("name", name);
    writer.required("provider", provider);
    writer.required("model", model);
    writer.required("enabled", enabled);
    writer.required("temperature", temperature);
    writer.required("max_output_tokens", maxOutputTokens);
    writer.required("use_dictionary", useDictionary);
    writer.required("use_surrounding_context", useSurroundingContext);
    writer.required("review_before_sending", reviewBeforeSending);
    writer.required("max_input_characters_per_job", maxInputCharactersPerJob);
    writer.required("max_input_characters_per_chunk", maxInputCharactersPerChunk);
    writer.required("max_target_segments_per_chunk", maxTargetSegmentsPerChunk);
    writer.required("request_timeout_seconds", requestTimeoutSeconds);
    writer.required("max_retry_count", maxRetryCount);
    writer.required("additional_prompt", additionalPrompt);
    writer.required("created_at", createdAt);
    writer.required("updated_at", updatedAt);
}

// schema_version is taken as stored. It is not compared with currentSchemaVersion here, so any
// version check has to happen in the caller.
ProofreadingSettingsDocument ProofreadingSettingsDocument::decode(const ObjectReader& reader) {
    return ProofreadingSettingsDocument{
        .schemaVersion = reader.required<std::int64_t>("schema_version"),
        .selectedProfileID = reader.required<std::string>("selected_profile_id"),
        .profiles = reader.required<std::vector<ProofreadingProfile>>("profiles"),
        .updatedAt = reader.requiredDate("updated_at"),
    };
}

void ProofreadingSettingsDocument::encode(ObjectWriter& writer) const {
    writer.required("schema_version", schemaVersion);
    writer.required("selected_profile_id", selectedProfileID);
    writer.required("profiles", profiles);
    writer.required("updated_at", updatedAt);
}

// The stored keys "start", "end" and "speaker" differ from the field names. segment_ids and
// speaker may be absent and decode to nullopt. confidence is required even though the struct
// defaults it to 1.0.
ProofreadingRevisionSegment ProofreadingRevisionSegment::decode(const ObjectReader& reader) {
    return ProofreadingRevisionSegment{
        .segmentID = reader.required<std::string>("segment_id"),
        .segmentIDs = reader.optional<std::vector<std::string>>("segment_ids"),
        .startTime = reader.required<double>("start"),
        .endTime = reader.required<double>("end"),
        .speakerID = reader.optional<std::string>("speaker"),
        .originalText = reader.required<std::string>("original_text"),
        .correctedText = reader.required<std::string>("corrected_text"),
        .confidence = reader.required<double>("confidence"),
        .changeType = reader.required<ProofreadingChangeType>("change_type"),
        .reason = reader.required<std::string>("reason"),
        .dictionaryEntryIDs = reader.required<std::vector<std::string>>("dictionary_entry_ids"),
        .requiresReview = reader.required<bool>("requires_review"),
        .reviewNotes = reader.required<std::vector<std::string>>("review_notes"),
    };
}

// segment_ids is left out when nullopt. A single-segment entry therefore reads back with
// segmentIDs empty, and only segmentID identifies it.
void ProofreadingRevisionSegment::encode(ObjectWriter& writer) const {
    writer.required("segment_id", segmentID);
    writer.optional("segment_ids", segmentIDs);
    writer.required("start", startTime);
    writer.required("end", endTime);
    writer.optional("speaker", speakerID);
    writer.required("original_text", originalText);
    writer.required("corrected_text", correctedText);
    writer.required("confidence", confidence);
    writer.required("change_type", changeType);
    writer.required("reason", reason);
    writer.required("dictionary_entry_ids", dictionaryEntryIDs);
    writer.required("requires_review", requiresReview);
    writer.required("review_notes", reviewNotes);
}

// transcript_fingerprint is the only optional key of a revision. A file without it decodes with
// nullopt.
ProofreadingRevisionDocument ProofreadingRevisionDocument::decode(const ObjectReader& reader) {
    return ProofreadingRevisionDocument{
        .schemaVersion = reader.required<std::int64_t>("schema_version"),
        .revisionID = reader.required<std::string>("revision_id"),
        .sourceRevisionID = reader.required<std::string>("source_revision_id"),
        .provider = reader.required<ProofreadingProvider>("provider"),
        .model = reader.required<std::string>("model"),
        .createdAt = reader.requiredDate("created_at"),
        .transcriptFingerprint = reader.optional<std::string>("transcript_fingerprint"),
        .segments = reader.required<std::vector<ProofreadingRevisionSegment>>("segments"),
    };
}

void ProofreadingRevisionDocument::encode(ObjectWriter& writer) const {
    writer.required("schema_version", schemaVersion);
    writer.required("revision_id", revisionID);
    writer.required("source_revision_id", sourceRevisionID);
    writer.required("provider", provider);
    writer.required("model", model);
    writer.required("created_at", createdAt);
    writer.optional("transcript_fingerprint", transcriptFingerprint);
    writer.required("segments", segments);
}

// Both counts are optional, so an empty usage object decodes to a usage with neither count. That
// covers a provider that reports no token counts.
ProofreadingUsage ProofreadingUsage::decode(const ObjectReader& reader) {
    return ProofreadingUsage{
        .inputTokens = reader.optional<std::int64_t>("input_tokens"),
        .outputTokens = reader.optional<std::int64_t>("output_tokens"),
    };
}

void ProofreadingUsage::encode(ObjectWriter& writer) const {
    writer.optional("input_tokens", inputTokens);
    writer.optional("output_tokens", outputTokens);
}

// status is read as a free string and is not checked against the values listed in the header. Keys
// that a finished or failed job fills in (finished_at, revision_id, error) and the progress counts
// are optional. A job file written while the job is running still decodes.
ProofreadingJobDocument ProofreadingJobDocument::decode(const ObjectReader& reader) {
    return ProofreadingJobDocument{
        .schemaVersion = reader.required<std::int64_t>("schema_version"),
        .id = reader.required<std::string>("id"),
        .recordingID = reader.required<std::string>("recording_id"),
        .provider = reader.required<ProofreadingProvider>("provider"),
        .model = reader.required<std::string>("model"),
        .status = reader.required<std::string>("status"),
        .startedAt = reader.requiredDate("started_at"),
        .finishedAt = reader.optionalDate("finished_at"),
        .chunkCount = reader.required<std::int64_t>("chunk_count"),
        .completedChunkCount = reader.optional<std::int64_t>("completed_chunk_count"),
        .providerRequestCount = reader.optional<std::int64_t>("provider_request_count"),
        .sentDictionaryEntryCount = reader.required<std::int64_t>("sent_dictionary_entry_count"),
        .usage = reader.required<ProofreadingUsage>("usage"),
        .revisionID = reader.optional<std::string>("revision_id"),
        .error = reader.optional<std::string>("error"),
    };
}

// Writes the same keys as decode. Optional fields that are nullopt are left out, so a running job
// has no finished_at, revision_id or error key.
void ProofreadingJobDocument::encode(ObjectWriter& writer) const {
    writer.required("schema_version", schemaVersion);
    writer.required("id", id);
    writer.required("recording_id", recordingID);
    writer.required("provider", provider);
    writer.required("model", model);
    writer.required("status", status);
    writer.required("started_at", startedAt);
    writer.optional("finished_at", finishedAt);
    writer.required("chunk_count", chunkCount);
    writer.optional("completed_chunk_count", completedChunkCount);
    writer.optional("provider_request_count", providerRequestCount);
    writer.required("sent_dictionary_entry_count", sentDictionaryEntryCount);
    writer.required("usage", usage);
    writer.optional("revision_id", revisionID);
    writer.optional("error", error);
}

}  // namespace kestovy
