/*
 * Checks the JSON form of the proofreading documents. Settings, revision and job files decode and
 * re-encode to identical bytes, absent optional fields are left out, null reads as absent, and
 * unknown keys are ignored. Strict decoding rejects a whole file with a missing key, an unknown
 * enum spelling or a fractional integer. Provider facts and the user-facing error texts are also
 * checked. The three fixture strings are shared; each malformed case edits a copy of one of them
 * with a single find-and-replace.
 */
#include "KestovyCore/JSONError.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Files as the settings store and the run write them: sorted keys, two-space indent.
const std::string settingsFile = R"({
  "profiles": [
    {
      "additional_prompt": "",
      "created_at": "2026-01-02T03:04:05Z",
      "enabled": true,
      "id": "default",
      "max_input_characters_per_chunk": 1200,
      "max_input_characters_per_job": 200000,
      "max_output_tokens": 32768,
      "max_retry_count": 2,
      "max_target_segments_per_chunk": 10,
      "model": "gpt-5.5",
      "name": "AI校正",
      "provider": "openai",
      "request_timeout_seconds": 180.0,
      "review_before_sending": true,
      "temperature": 0.1,
      "updated_at": "2026-01-02T03:04:05Z",
      "use_dictionary": true,
      "use_surrounding_context": true
    }
  ],
  "schema_version": 1,
  "selected_profile_id": "missing",
  "updated_at": "2026-01-02T03:04:05Z"
})";

// Segment s1 lists two members and a speaker, while s3 leaves out segment_ids and speaker, so
// byte-exact round trips also prove that absent optionals are not written.
const std::string revisionFile = R"({
  "created_at": "2026-01-02T03:04:05Z",
  "model": "claude-sonnet-4-6",
  "provider": "anthropic",
  "revision_id": "20260102-120405-ABCDEF12",
  "schema_version": 1,
  "segments": [
    {
      "change_type": "proper_noun",
      "confidence": 0.9,
      "corrected_text": "山田太郎です",
      "dictionary_entry_ids": [
        "E1"
      ],
      "end": 2.5,
      "original_text": "やまだたろうです",
      "reason": "辞書登録語に基づく修正",
      "requires_review": false,
      "review_notes": [],
      "segment_id": "s1",
      "segment_ids": [
        "s1",
        "s2"
      ],
      "speaker": "spk:mic:1",
      "start": 0.0
    },
    {
      "change_type": "none",
      "confidence": 1.0,
      "corrected_text": "はい",
      "dictionary_entry_ids": [],
      "end": 3.0,
      "original_text": "はい",
      "reason": "変更なし",
      "requires_review": false,
      "review_notes": [],
      "segment_id": "s3",
      "start": 2.5
    }
  ],
  "source_revision_id": "original",
  "transcript_fingerprint": "abc"
})";

// The state written when a run starts: no finish time, revision id or error, and an empty usage
// object.
const std::string runningJobFile = R"({
  "chunk_count": 3,
  "completed_chunk_count": 0,
  "id": "0F8C2B0E-1111-2222-3333-444455556666",
  "model": "gpt-5.5",
  "provider": "openai",
  "provider_request_count": 0,
  "recording_id": "R1",
  "schema_version": 1,
  "sent_dictionary_entry_count": 0,
  "started_at": "2026-01-02T03:04:05Z",
  "status": "running",
  "usage": {}
})";

template <class T>
std::string roundTrip(const std::string& file) {
    // Decodes the file as T and encodes it again with the same encoder settings the stores use, so
    // equality covers key order, indentation and number forms.
    return KestovyJSON::makeEncoder(true).encode(KestovyJSON::makeDecoder().decode<T>(file));
}

TEST(ProofreadingFilesTest, HandWrittenFilesRoundTripByteForByte) {
    // Byte equality also holds for numbers written with a decimal point, such as 180.0 and 0.0, so
    // they survive the trip unchanged.
    EXPECT_EQ(roundTrip<ProofreadingSettingsDocument>(settingsFile), settingsFile);
    EXPECT_EQ(roundTrip<ProofreadingRevisionDocument>(revisionFile), revisionFile);
    EXPECT_EQ(roundTrip<ProofreadingJobDocument>(runningJobFile), runningJobFile);
}

TEST(ProofreadingFilesTest, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    std::string withNull = revisionFile;
    // This is the exact text of s1's segment_ids array, indentation included, so that find can
    // locate it.
    const std::string ids = "\"segment_ids\": [\n        \"s1\",\n        \"s2\"\n      ],";
    // The array is replaced with null, and an unknown key is added next to it; decoding must still
    // succeed.
    withNull.replace(withNull.find(ids), ids.size(), "\"segment_ids\": null, \"unknown\": 1,");
    const auto revision = KestovyJSON::makeDecoder().decode<ProofreadingRevisionDocument>(withNull);
    EXPECT_FALSE(revision.segments[0].segmentIDs.has_value());
    // s3 has no speaker key at all, so the optional stays empty.
    EXPECT_FALSE(revision.segments[1].speakerID.has_value());

    const auto job = KestovyJSON::makeDecoder().decode<ProofreadingJobDocument>(runningJobFile);
    EXPECT_FALSE(job.finishedAt || job.revisionID || job.error);
    // An empty usage object decodes to the default usage value.
    EXPECT_EQ(job.usage, ProofreadingUsage{});
}

// Names one fixture by address, plus one text to replace and its replacement.
struct Malformed {
    const char* name;
    const std::string* file;
    std::string from;
    std::string to;
};

TEST(ProofreadingFilesTest, StrictDecodingRefusesTheWholeFile) {
    // Each case must throw JSONDecodingError: provider is accepted only in its exact lowercase raw
    // form, change types only in snake_case, review_notes is required even when empty, usage is
    // required in a job, and chunk_count must be a whole number.
    const Malformed cases[] = {
        {"missing profile key", &settingsFile, "\"use_surrounding_context\": true", "\"other\": true"},
        {"provider title", &settingsFile, "\"provider\": \"openai\"", "\"provider\": \"Claude\""},
        {"provider capitals", &settingsFile, "\"provider\": \"openai\"", "\"provider\": \"OpenAI\""},
        {"camel-case change type", &revisionFile, "\"proper_noun\"", "\"properNoun\""},
        {"no review notes", &revisionFile, "\"review_notes\": [],\n      \"segment_id\": \"s3\"", "\"segment_id\": \"s3\""},
        {"job without usage", &runningJobFile, "  \"status\": \"running\",\n  \"usage\": {}", "  \"status\": \"running\""},
        {"integer as fraction", &runningJobFile, "\"chunk_count\": 3", "\"chunk_count\": 3.5"},
    };
    for (const Malformed& c : cases) {
        std::string file = *c.file;
        const std::size_t at = file.find(c.from);
        // Stops the test if the pattern is not found, so an unedited fixture is never taken as
        // proof of rejection.
        ASSERT_NE(at, std::string::npos) << c.name;
        file.replace(at, c.from.size(), c.to);
        // The fixture's address selects the document type to decode.
        if (c.file == &settingsFile) {
            EXPECT_THROW(KestovyJSON::makeDecoder().decode<ProofreadingSettingsDocument>(file), JSONDecodingError)
                << c.name;
        } else if (c.file == &revisionFile) {
            EXPECT_THROW(KestovyJSON::makeDecoder().decode<ProofreadingRevisionDocument>(file), JSONDecodingError)
                << c.name;
        } else {
            EXPECT_THROW(KestovyJSON::makeDecoder().decode<ProofreadingJobDocument>(file), JSONDecodingError)
                << c.name;
        }
    }
}

TEST(ProofreadingFilesTest, ProviderFacts) {
    EXPECT_EQ(ProofreadingProviderInfo::modelPlaceholder(ProofreadingProvider::anthropic), "例: claude-sonnet-4-6");
    EXPECT_EQ(ProofreadingProviderInfo::title(ProofreadingProvider::gemini), "Gemini");
    // The legacy model list for this provider has exactly three ids and leaves out the id given
    // here.
    const auto& legacy = ProofreadingProviderInfo::legacyRecommendedModelIDs(ProofreadingProvider::gemini);
    EXPECT_EQ(legacy.size(), 3u);
    EXPECT_EQ(std::count(legacy.begin(), legacy.end(), "gemini-3.5-flash"), 0);
    // Raw enum values are matched exactly, so a capitalised title does not parse.
    EXPECT_EQ(enumFromRawValue<ProofreadingProvider>("openai"), ProofreadingProvider::openAI);
    EXPECT_FALSE(enumFromRawValue<ProofreadingProvider>("Claude"));
}

TEST(ProofreadingErrorTest, TextsAreTheUsersOwn) {
    const std::pair<ProofreadingError, std::string> cases[] = {
        {ProofreadingError::transcriptTooLarge(1200, 1000), "文字起こしが送信上限を超えています: 1200/1000文字"},
        {ProofreadingError::unsupportedLanguage("fr-fr"), "この言語のAI校正には未対応です: fr-fr"},
        {ProofreadingError::providerUnavailable("x"), "x"},
        {ProofreadingError::providerRequestFailed("HTTP 500"), "AI校正リクエストに失敗しました: HTTP 500"},
        {ProofreadingError::invalidProviderResponse("empty provider response"),
         "AI校正結果を読み取れませんでした: empty provider response"},
        {ProofreadingError::writeFailed("disk full"), "AI校正結果を保存できませんでした: disk full"},
        {ProofreadingError::profileNotConfigured(), "AI校正のモデル設定が未完了です。"},
        {ProofreadingError::apiKeyNotConfigured(), "AI校正のAPIキーが未設定です。"},
        {ProofreadingError::transcriptMissing(), "文字起こしが必要です。"},
        {ProofreadingError::noSegments(), "校正できる文字起こし行がありません。"},
        {ProofreadingError::operationAlreadyRunning(), "この録音は別の処理中です。"},
    };
    // Most factories put a fixed phrase in front of their detail, while providerUnavailable
    // returns its message unchanged.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.what(), text);
    }
    // Events compare by value, so two sendingChunk events differ when their chunk indexes differ.
    EXPECT_NE(ProofreadingEvent::sendingChunk(0, 3), ProofreadingEvent::sendingChunk(1, 3));
    EXPECT_EQ(ProofreadingEvent::preparing(), ProofreadingEvent::preparing());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
