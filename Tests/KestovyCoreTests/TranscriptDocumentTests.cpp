/*
 * Tests how TranscriptDocument moves between JSON text and memory, using the full transcript.json
 * fixture as the starting point. The fixture must read to known values and be written back byte
 * for byte with sorted keys. Other tests check that absent and null optionals read alike while an
 * empty list stays a list, and that a diagnostic's channel is read only from its snake_case key. A
 * non-finite time must fail the write, and a parameterised table of single-member changes must
 * each fail the whole decode. A last test checks how TranscriptDiagnostics::allEntries merges its
 * plain and structured lists.
 */
#include "KestovyCore/TranscriptDocument.hpp"

#include "RecordModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::JSON;
using kestovy::JSONDecodingError;
using kestovy::parseJSON;
using kestovy::TranscriptDiagnostic;
using kestovy::TranscriptDiagnostics;
using kestovy::TranscriptDocument;
using kestovy::test::decodeRecord;
using kestovy::test::encodeDocument;
using kestovy::test::MalformedCase;
using kestovy::test::sessionFixture;
using Kind = JSONDecodingError::Kind;
using Severity = kestovy::TranscriptDiagnosticSeverity;

// Collects top-level keys in the parsed object's iteration order, so tests can compare the order
// the writer used.
std::vector<std::string> topLevelKeys(const std::string& text) {
    std::vector<std::string> keys;
    const JSON document = parseJSON(text);
    for (const auto& [key, value] : document.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Loads the full fixture, lets the caller edit it in place, then decodes the result. It takes a
// plain function pointer, so only lambdas without captures fit.
TranscriptDocument decodeWithChanges(void (*change)(JSON&)) {
    JSON document = parseJSON(sessionFixture("transcript.json"));
    change(document);
    return decodeRecord<TranscriptDocument>(document.dump());
}

TEST(TranscriptDocumentCoding, FixtureWithEveryFieldReadsAndWritesBackByteForByte) {
    const std::string file = sessionFixture("transcript.json");
    const auto document = decodeRecord<TranscriptDocument>(file);
    EXPECT_EQ(document.sessionID, "20250304-090512-1A2B3C4D");
    EXPECT_TRUE(document.hasFullTimeline);
    ASSERT_EQ(document.channels.size(), 2U);
    EXPECT_EQ(document.channels.at("mic").locale, "ja-JP");
    ASSERT_EQ(document.segments.size(), 3U);
    // timedTokens is an optional list, and within it a token's confidence may be absent on its
    // own.
    EXPECT_EQ(document.segments[0].timedTokens->size(), 2U);
    EXPECT_FALSE(document.segments[0].timedTokens->at(1).confidence);
    ASSERT_EQ(document.diagnostics.entries.size(), 2U);
    EXPECT_EQ(document.diagnostics.entries[0].channelID, "mic");
    EXPECT_EQ(document.diagnostics.entries[1].severity, Severity::info);
    EXPECT_EQ(document.speakerNames->at("spk:mic:1"), "佐藤");

    const std::string written = encodeDocument(document);
    EXPECT_EQ(written, file);
    // The stored format puts ": " between key and value, and the diagnostic's channel is written
    // under channel_id while the other keys use camelCase.
    EXPECT_NE(written.find(R"("channel_id": "mic")"), std::string::npos);
    EXPECT_EQ(topLevelKeys(written), (std::vector<std::string>{"channels", "createdAt", "diagnostics",
                                                               "durationSeconds", "hasFullTimeline", "segments",
                                                               "sessionID", "speakerNames"}));
}

TEST(TranscriptDocumentCoding, MissingOptionalsAndDiagnosticListsReadEmptyAndWriteBack) {
    // Drops some optionals and nulls others; the diagnostics object stays but is empty, which
    // shows that its three lists may each be absent.
    const auto document = decodeWithChanges([](JSON& d) {
        d.erase("durationSeconds");
        d["speakerNames"] = nullptr;
        d["diagnostics"] = JSON::object();
        d["segments"][0].erase("speakerID");
        d["segments"][0].erase("confidence");
        d["segments"][0]["timedTokens"] = nullptr;
    });
    // Both a removed key and a null one read as absent.
    EXPECT_FALSE(document.durationSeconds);
    EXPECT_FALSE(document.speakerNames);
    EXPECT_EQ(document.diagnostics, TranscriptDiagnostics{});
    EXPECT_FALSE(document.segments[0].speakerID);
    EXPECT_FALSE(document.segments[0].confidence);
    EXPECT_FALSE(document.segments[0].timedTokens);
    ASSERT_TRUE(document.segments[1].timedTokens);  // an empty list stays a list
    EXPECT_TRUE(document.segments[1].timedTokens->empty());

    const JSON written = parseJSON(encodeDocument(document));
    EXPECT_FALSE(written.contains("durationSeconds"));
    EXPECT_FALSE(written.contains("speakerNames"));
    // Empty diagnostics is written with all three lists as empty arrays, not left out.
    EXPECT_EQ(written["diagnostics"], parseJSON(R"({"entries":[],"errors":[],"warnings":[]})"));
    // An absent timedTokens is left out, while the empty list in the next segment is written as
    // [].
    EXPECT_FALSE(written["segments"][0].contains("timedTokens"));
    EXPECT_EQ(written["segments"][1]["timedTokens"], JSON::array());
}

TEST(TranscriptDocumentCoding, DiagnosticChannelUsesItsSnakeCaseKeyOnly) {
    const auto document = decodeWithChanges([](JSON& d) {
        // The first entry has a null channel_id, and the second gives its channel only under the
        // camelCase channelID.
        d["diagnostics"]["entries"] = parseJSON(R"([{"channel_id":null,"severity":"warning","message":"a"},
                                                    {"channelID":"mic","severity":"error","message":"b"}])");
    });
    EXPECT_EQ(document.diagnostics.entries[0], (TranscriptDiagnostic{std::nullopt, Severity::warning, "a"}));
    // channelID is ignored without an error, so the second entry reads with no channel.
    EXPECT_EQ(document.diagnostics.entries[1], (TranscriptDiagnostic{std::nullopt, Severity::error, "b"}));
    // An absent channel is left out of the encoded entry.
    EXPECT_EQ(kestovy::KestovyJSON::makeEncoder(false).encode(document.diagnostics.entries[1]),
              R"({"message":"b","severity":"error"})");
}

TEST(TranscriptDocumentCoding, NonFiniteTimeFailsTheWrite) {
    auto document = decodeRecord<TranscriptDocument>(sessionFixture("transcript.json"));
    // JSON cannot hold infinity, so encoding must throw JSONEncodingError.
    document.segments[2].endTime = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)encodeDocument(document), kestovy::JSONEncodingError);
}

class TranscriptDocumentMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(TranscriptDocumentMalformed, FailsTheWholeDocument) {
    // Each case changes one member of the full transcript fixture and expects the whole decode to
    // fail with the listed kind and path.
    kestovy::test::expectDecodingFails<TranscriptDocument>(sessionFixture("transcript.json"), GetParam());
}

// A date with fractional seconds is rejected as dataCorrupted, so only whole-second timestamps are
// read. Channels are keyed by name, which gives paths like $.channels.mic. A speaker key with
// colons is shown in quotes inside brackets in the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptDocumentMalformed,
    testing::Values(
        MalformedCase{"missingHasFullTimeline", "/hasFullTimeline", std::nullopt, Kind::keyNotFound,
                      "$.hasFullTimeline"},
        MalformedCase{"missingChannels", "/channels", std::nullopt, Kind::keyNotFound, "$.channels"},
        MalformedCase{"missingSegments", "/segments", std::nullopt, Kind::keyNotFound, "$.segments"},
        MalformedCase{"missingDiagnostics", "/diagnostics", std::nullopt, Kind::keyNotFound, "$.diagnostics"},
        MalformedCase{"nullSessionID", "/sessionID", "null", Kind::valueNotFound, "$.sessionID"},
        MalformedCase{"nullSegmentText", "/segments/1/text", "null", Kind::valueNotFound, "$.segments[1].text"},
        MalformedCase{"numberCreatedAt", "/createdAt", "1741050420", Kind::typeMismatch, "$.createdAt"},
        MalformedCase{"fractionalCreatedAt", "/createdAt", R"("2025-03-04T01:07:00.250Z")", Kind::dataCorrupted,
                      "$.createdAt"},
        MalformedCase{"trueStartTime", "/segments/0/startTime", "true", Kind::typeMismatch,
                      "$.segments[0].startTime"},
        MalformedCase{"trueTokenConfidence", "/segments/0/timedTokens/0/confidence", "true", Kind::typeMismatch,
                      "$.segments[0].timedTokens[0].confidence"},
        MalformedCase{"fractionChannelCount", "/channels/mic/channelCount", "1.5", Kind::typeMismatch,
                      "$.channels.mic.channelCount"},
        MalformedCase{"channelWithoutLabel", "/channels/speaker/label", std::nullopt, Kind::keyNotFound,
                      "$.channels.speaker.label"},
        MalformedCase{"segmentWithoutChannel", "/segments/2/channelID", std::nullopt, Kind::keyNotFound,
                      "$.segments[2].channelID"},
        MalformedCase{"hasFullTimelineString", "/hasFullTimeline", R"("true")", Kind::typeMismatch,
                      "$.hasFullTimeline"},
        MalformedCase{"channelsArray", "/channels", "[]", Kind::typeMismatch, "$.channels"},
        MalformedCase{"severityFatal", "/diagnostics/entries/1/severity", R"("fatal")", Kind::dataCorrupted,
                      "$.diagnostics.entries[1].severity"},
        MalformedCase{"severityCapitalised", "/diagnostics/entries/0/severity", R"("Warning")",
                      Kind::dataCorrupted, "$.diagnostics.entries[0].severity"},
        MalformedCase{"warningNumber", "/diagnostics/warnings/0", "1", Kind::typeMismatch,
                      "$.diagnostics.warnings[0]"},
        MalformedCase{"speakerNameNumber", "/speakerNames/spk:mic:1", "1", Kind::typeMismatch,
                      R"($.speakerNames["spk:mic:1"])"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(TranscriptDiagnosticsTest, AllEntries) {
    // Only the plain lists are filled, so allEntries must build entries from them: each warning
    // comes first in order with warning severity, then each error with error severity, and none
    // has a channel.
    const TranscriptDiagnostics plain{.warnings = {"w1", "w2"}, .errors = {"e1"}, .entries = {}};
    EXPECT_EQ(plain.allEntries(), (std::vector<TranscriptDiagnostic>{{std::nullopt, Severity::warning, "w1"},
                                                                      {std::nullopt, Severity::warning, "w2"},
                                                                      {std::nullopt, Severity::error, "e1"}}));
    TranscriptDiagnostics structured = plain;
    // Once structured entries exist, allEntries returns them alone and ignores the plain warnings
    // and errors.
    structured.entries = {{"mic", Severity::info, "structured"}};
    EXPECT_EQ(structured.allEntries(), structured.entries);
    // With nothing in any list the result is empty.
    EXPECT_TRUE(TranscriptDiagnostics{}.allEntries().empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
