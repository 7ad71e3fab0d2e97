/*
 * Checks how RecordingSummaryDocument moves between JSON text and memory, using the shared helpers
 * that decode a record, encode it in stored form and load a session fixture. The full fixture must
 * decode to known values and be written back to the identical text. A file with only sessionID and
 * createdAt must fill in defaults, and explicit nulls must behave the same as absent keys. A
 * document without final must get one built from its sections. The parameterised cases change one
 * member of the full fixture and expect the whole decode to fail with a given error kind and path.
 */
#include "KestovyCore/RecordingSummaryDocument.hpp"

#include "RecordModelTestSupport.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::JSON;
using kestovy::JSONDecodingError;
using kestovy::parseJSON;
using kestovy::RecordingSummaryDocument;
using kestovy::RecordingSummaryMetadata;
using kestovy::RecordingSummarySection;
using kestovy::TranscriptFinalSummary;
using kestovy::test::decodeRecord;
using kestovy::test::encodeDocument;
using kestovy::test::MalformedCase;
using kestovy::test::sessionFixture;
using Kind = JSONDecodingError::Kind;

// Holds only the two keys every summary file must have, so it is the baseline for the defaults
// test and the constructor comparison.
constexpr const char* minimalFile = R"({"sessionID":"s1","createdAt":"2025-03-04T01:09:30Z"})";

// Encodes with makeEncoder(false), which the expected literals below show gives single-line output
// with sorted keys, unlike encodeDocument's stored format.
std::string compact(const RecordingSummaryDocument& document) {
    return kestovy::KestovyJSON::makeEncoder(false).encode(document);
}

TEST(RecordingSummaryDocumentCoding, FixtureWithEveryFieldReadsAndWritesBackByteForByte) {
    const std::string file = sessionFixture("summary.json");
    const auto document = decodeRecord<RecordingSummaryDocument>(file);
    EXPECT_EQ(document.schemaVersion, 1);
    EXPECT_EQ(document.metadata.generatorName, "foundation-models");
    EXPECT_EQ(document.title, "週次定例の振り返り");
    ASSERT_EQ(document.chunks.size(), 1U);
    // An exact double comparison is sound here because 1800.25 is a sum of powers of two and
    // parses without rounding.
    EXPECT_EQ(document.chunks[0].endTime, 1800.25);
    EXPECT_EQ(document.chunks[0].droppedCitations, std::vector<std::string>{"seg-0099"});
    EXPECT_EQ(document.final.actionItems, std::vector<std::string>{"テスト計画/手順を共有する"});
    // The stored Markdown is the fallback of the stored sections, so both paths agree.
    EXPECT_EQ(document.final.markdown, TranscriptFinalSummary::fallback(document.sections).markdown);

    // Byte-for-byte equality pins the fixture's key order, indentation and number formatting, not
    // just its values.
    const std::string written = encodeDocument(document);
    EXPECT_EQ(written, file);
    std::vector<std::string> keys;
    const JSON parsed = parseJSON(written);
    for (const auto& [key, value] : parsed.items()) {
        keys.push_back(key);
    }
    // Keys come back sorted and keep mixed spellings: sessionID and createdAt in camelCase next to
    // schema_version in snake_case; title is present only because the fixture has one.
    EXPECT_EQ(keys, (std::vector<std::string>{"chunks", "createdAt", "diagnostics", "final", "metadata",
                                              "schema_version", "sections", "sessionID", "title"}));
}

TEST(RecordingSummaryDocumentCoding, FileWithOnlyIdentityAndTimeReadsWithDefaults) {
    const auto document = decodeRecord<RecordingSummaryDocument>(minimalFile);
    EXPECT_EQ(document.schemaVersion, 1);
    // With no metadata object, the decoder builds one holding just the document's sessionID and no
    // other members.
    EXPECT_EQ(document.metadata, (RecordingSummaryMetadata{.sessionID = "s1"}));
    EXPECT_FALSE(document.title);
    EXPECT_TRUE(document.chunks.empty());
    EXPECT_TRUE(document.sections.empty());
    EXPECT_TRUE(document.diagnostics.empty());
    EXPECT_EQ(document.final, TranscriptFinalSummary{});
    // Absent title is left out entirely, but every collection and every member of final is written
    // even when empty, and sessionID appears twice, at the top and inside metadata.
    EXPECT_EQ(compact(document),
              R"({"chunks":[],"createdAt":"2025-03-04T01:09:30Z","diagnostics":[],"final":{"action_items":[],)"
              R"("decisions":[],"dropped_citations":[],"markdown":"","open_questions":[],"uncertain_items":[]},)"
              R"("metadata":{"session_id":"s1"},"schema_version":1,"sections":[],"sessionID":"s1"})");

    // Every optional key is given an explicit null; the result must equal the minimal document, so
    // null and absence read alike.
    const auto nulls = decodeRecord<RecordingSummaryDocument>(
        R"({"sessionID":"s1","createdAt":"2025-03-04T01:09:30Z","schema_version":null,"metadata":null,"title":null,)"
        R"("chunks":null,"sections":null,"final":null,"diagnostics":null})");
    EXPECT_EQ(nulls, document);
}

// The section titles and bodies are used exactly as stored, with no trimming, when final is
// absent.
TEST(RecordingSummaryDocumentCoding, MissingFinalIsBuiltFromTheSectionsAsStored) {
    const auto document = decodeRecord<RecordingSummaryDocument>(
        R"({"sessionID":"s1","createdAt":"2025-03-04T01:09:30Z","sections":[)"
        R"({"id":"a","title":"T1","body":"B1"},{"id":"b","title":" T2 ","body":"B2\n"}]})");
    // Each section becomes "## " + title + "\n" + body, joined by a blank line: " T2 " gives "##
    // T2 " and the body "B2\n" keeps its trailing newline.
    EXPECT_EQ(document.final.markdown, "## T1\nB1\n\n##  T2 \nB2\n");
    EXPECT_TRUE(document.final.decisions.empty());
    EXPECT_TRUE(document.final.actionItems.empty());
    // A single section gets no separator and no trailing newline, so the result ends right after
    // the body.
    EXPECT_EQ(TranscriptFinalSummary::fallback({{"a", "T1", "B1"}}).markdown, "## T1\nB1");
}

// A version other than 1 is neither rejected nor reset; it is kept and written back.
TEST(RecordingSummaryDocumentCoding, VersionIsKeptAsStored) {
    const auto two = decodeRecord<RecordingSummaryDocument>(
        R"({"sessionID":"s1","createdAt":"2025-03-04T01:09:30Z","schema_version":2})");
    EXPECT_EQ(two.schemaVersion, 2);
    EXPECT_NE(compact(two).find(R"("schema_version":2)"), std::string::npos);
    // A fraction, a boolean and a quoted digit are all rejected, so only an integral JSON number
    // is read as the version.
    for (const char* version : {"1.5", "true", R"("1")"}) {
        SCOPED_TRACE(version);
        EXPECT_THROW((void)decodeRecord<RecordingSummaryDocument>(
                         std::string(R"({"sessionID":"s1","createdAt":"2025-03-04T01:09:30Z","schema_version":)")
                         + version + "}"),
                     JSONDecodingError);
    }
}

TEST(RecordingSummaryDocumentCoding, MetadataKeepsItsOwnIdentifierAndLeavesOutAbsentMembers) {
    JSON file = parseJSON(minimalFile);
    // Replaces metadata with an object whose session_id differs from the document's "s1" to show
    // the two identifiers are kept apart.
    file["metadata"] = parseJSON(R"({"session_id":"other"})");
    const auto document = decodeRecord<RecordingSummaryDocument>(file.dump());
    EXPECT_EQ(document.metadata.sessionID, "other");
    // Only session_id is written, because the metadata members that were not given stay out of the
    // output.
    EXPECT_NE(compact(document).find(R"("metadata":{"session_id":"other"})"), std::string::npos);
}

TEST(RecordingSummaryDocumentCoding, ConstructorWithoutMetadataUsesTheDocumentsIdentifier) {
    // Passing std::nullopt for metadata makes the constructor fill it from the sessionID argument;
    // the date must equal minimalFile's createdAt for the comparison below to hold.
    const RecordingSummaryDocument document(1, "s1", host::Date{1741050570}, std::nullopt, std::nullopt, {}, {}, {},
                                            {});
    EXPECT_EQ(document.metadata, (RecordingSummaryMetadata{.sessionID = "s1"}));
    EXPECT_EQ(document, decodeRecord<RecordingSummaryDocument>(minimalFile));
    // Metadata that is supplied is kept as given, even when its sessionID disagrees with the
    // document's.
    const RecordingSummaryDocument given(1, "s1", host::Date{1741050570},
                                         RecordingSummaryMetadata{.sessionID = "x", .generatorName = "g"},
                                         "title", {}, {}, {}, {});
    EXPECT_EQ(given.metadata.sessionID, "x");
}

// Each MalformedCase holds a name, a JSON pointer into the fixture, replacement text or
// std::nullopt where the member is dropped, the expected error kind and the expected path.
class RecordingSummaryDocumentMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(RecordingSummaryDocumentMalformed, FailsTheWholeDocument) {
    // One changed member anywhere in the full fixture must make decoding of the whole document
    // throw with the listed kind and path.
    kestovy::test::expectDecodingFails<RecordingSummaryDocument>(sessionFixture("summary.json"), GetParam());
}

// Dropped required keys give keyNotFound, null in a required slot gives valueNotFound, and a wrong
// JSON type gives typeMismatch; paths use "$", dots for keys and brackets for array indexes. The
// title case shows that an optional member accepts only absence or null, not any type.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingSummaryDocumentMalformed,
    testing::Values(
        MalformedCase{"missingSessionID", "/sessionID", std::nullopt, Kind::keyNotFound, "$.sessionID"},
        MalformedCase{"nullCreatedAt", "/createdAt", "null", Kind::valueNotFound, "$.createdAt"},
        MalformedCase{"numberCreatedAt", "/createdAt", "1741050570", Kind::typeMismatch, "$.createdAt"},
        MalformedCase{"fractionVersion", "/schema_version", "1.5", Kind::typeMismatch, "$.schema_version"},
        MalformedCase{"metadataWithoutSessionID", "/metadata/session_id", std::nullopt, Kind::keyNotFound,
                      "$.metadata.session_id"},
        MalformedCase{"metadataHashNumber", "/metadata/transcript_hash", "1", Kind::typeMismatch,
                      "$.metadata.transcript_hash"},
        MalformedCase{"chunkWithoutRisks", "/chunks/0/risks", std::nullopt, Kind::keyNotFound,
                      "$.chunks[0].risks"},
        MalformedCase{"chunkNullRisks", "/chunks/0/risks", "null", Kind::valueNotFound, "$.chunks[0].risks"},
        MalformedCase{"chunkTrueStart", "/chunks/0/start_time", "true", Kind::typeMismatch,
                      "$.chunks[0].start_time"},
        MalformedCase{"sectionWithoutBody", "/sections/1/body", std::nullopt, Kind::keyNotFound,
                      "$.sections[1].body"},
        MalformedCase{"finalWithoutActionItems", "/final/action_items", std::nullopt, Kind::keyNotFound,
                      "$.final.action_items"},
        MalformedCase{"finalMarkdownNull", "/final/markdown", "null", Kind::valueNotFound, "$.final.markdown"},
        MalformedCase{"diagnosticsObject", "/diagnostics", "{}", Kind::typeMismatch, "$.diagnostics"},
        MalformedCase{"titleNumber", "/title", "1", Kind::typeMismatch, "$.title"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Nested records use snake_case only: the field-name spelling is not a fallback.
TEST(RecordingSummaryDocumentCoding, NestedCamelCaseKeysAreNotRead) {
    JSON file = parseJSON(sessionFixture("summary.json"));
    // Moves start_time to a camelCase key, so the required snake_case key is absent and the decode
    // must throw.
    file["chunks"][0]["startTime"] = file["chunks"][0]["start_time"];
    file["chunks"][0].erase("start_time");
    EXPECT_THROW((void)decodeRecord<RecordingSummaryDocument>(file.dump()), JSONDecodingError);
    file = parseJSON(sessionFixture("summary.json"));
    // The metadata gets its identifier only under sessionID, which the decoder must not accept in
    // place of session_id.
    file["metadata"]["sessionID"] = "x";
    file["metadata"].erase("session_id");
    EXPECT_THROW((void)decodeRecord<RecordingSummaryDocument>(file.dump()), JSONDecodingError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
