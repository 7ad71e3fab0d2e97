/*
 * Tests how KestovyCLIWireMapper turns stored recording, mic-clean job, transcript and summary
 * documents into the CLI wire types, and how KestovyCLIJSONRenderer encodes the results. The
 * whole-session tests decode a fixture folder into a get result and compare its compact rendering
 * with an expected file. The remaining tests build small values by hand through the helpers below,
 * and each one pins a single rule: title choice, UTC date text, duration fallback, enum raw names,
 * segment order, diagnostic flattening and summary markdown. Tests whose output depends on the
 * local zone pin it with a ScopedTimeZone for their own scope.
 */
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "Support/ScopedTimeZone.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;
using namespace kestovy::cli;
using Mapper = KestovyCLIWireMapper;

// Root of the fixture folders, taken from the KESTOVY_FIXTURES_DIR compile definition.
const std::filesystem::path fixtures = KESTOVY_FIXTURES_DIR;

template <class T>
T decodeFixture(const std::filesystem::path& path) {
    // Reads the whole file and decodes it to T using the project's shared decoder configuration.
    return KestovyJSON::makeDecoder().decode<T>(kestovy::test::readFile(path));
}

// The get result the server builds for a session with all three documents.
KestovyCLIRecordingsGetResult getResult(const std::filesystem::path& folder) {
    // The mic-clean job has no file of its own; it is read from the artifacts recorded in
    // metadata.json.
    const auto recording = decodeFixture<Recording>(folder / "metadata.json");
    return KestovyCLIRecordingsGetResult{
        .metadata = Mapper::recordingMetadata(recording),
        .micCleanProcessing = Mapper::micCleanProcessing(recording.artifacts.micCleanProcessing),
        .transcript = Mapper::transcriptDocument(decodeFixture<TranscriptDocument>(folder / "transcript.json")),
        .summary = Mapper::summary(decodeFixture<RecordingSummaryDocument>(folder / "summary.json")),
    };
}

// The expected file is pretty-printed for reading; compare the compact form of both.
std::string compactExpected(const std::filesystem::path& path) {
    // Parsing and re-encoding with makeEncoder(false) drops the pretty-print layout, so the
    // comparison covers content and the encoder's key order but not whitespace.
    return KestovyJSON::makeEncoder(false).encodeJSON(parseJSON(kestovy::test::readFile(path)));
}

using kestovy::test::ScopedTimeZone;

// The parse result is dereferenced without a check, so every literal passed here must be valid ISO
// 8601.
host::Date at(const char* iso8601) { return *host::parseISO8601(iso8601); }

// Sets only the fields every metadata mapping reads; the title fields stay unset so that each test
// sets just the ones it exercises.
Recording sampleRecording() {
    Recording recording;
    recording.sessionID = "20250304-090512-1A2B3C4D";
    recording.status = RecordingStatus::ready;
    recording.createdAt = at("2025-03-04T00:05:12Z");
    recording.updatedAt = at("2025-03-04T00:06:00Z");
    return recording;
}

// Every segment is on the mic channel and lasts exactly one second, so only the id, start and text
// differ between segments.
TranscriptSegment segment(std::string id, double start, std::string text) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = "mic";
    s.startTime = start;
    s.endTime = start + 1;
    s.text = std::move(text);
    return s;
}

// The session ID is fixed at "s"; only the parts that feed the markdown vary between cases.
RecordingSummaryDocument summaryDocument(std::string finalMarkdown, std::optional<std::string> title,
                                         std::vector<RecordingSummarySection> sections,
                                         std::vector<std::string> diagnostics) {
    RecordingSummaryDocument document;
    document.sessionID = "s";
    document.title = std::move(title);
    document.sections = std::move(sections);
    document.final.markdown = std::move(finalMarkdown);
    document.diagnostics = std::move(diagnostics);
    return document;
}

// --- Whole sessions ------------------------------------------------------------------

TEST(KestovyCLIWireMapperTest, FixtureSessionGivesTheExpectedGetResult) {
    // Out-of-order segments with ties, a partial transcript, flat diagnostics, a
    // rebuilt summary, titles that need trimming and a duration from the audio.
    EXPECT_EQ(KestovyCLIJSONRenderer::encodeToString(getResult(fixtures / "CLIWire"), false),
              compactExpected(fixtures / "CLIWire" / "recordings-get-result.json"));
}

// The same mapping run over the RecordingSession fixture folder, checked against that folder's own
// expected result.
TEST(KestovyCLIWireMapperTest, LibraryFixtureSessionGivesTheExpectedGetResult) {
    EXPECT_EQ(KestovyCLIJSONRenderer::encodeToString(getResult(fixtures / "RecordingSession"), false),
              compactExpected(fixtures / "CLIWire" / "recording-session-get-result.json"));
}

// --- Recording metadata ----------------------------------------------------------------

TEST(KestovyCLIWireMapperTest, TitleIsTheEffectiveTitleElseTheDefaultDisplayTitle) {
    // The default display title is formatted in local time, so the zone is pinned; 00:05:59Z in
    // Tokyo (UTC+9) becomes 9:05, with the seconds dropped.
    const ScopedTimeZone zone("Asia/Tokyo");
    Recording recording = sampleRecording();

    // customTitle holds only an ASCII space and an ideographic space, so it counts as blank; the
    // trimmed generatedTitle then wins over the stored title.
    recording.customTitle = " \u3000";
    recording.generatedTitle = "  Weekly sync \n";
    recording.title = "stored";
    EXPECT_EQ(Mapper::recordingMetadata(recording).title, "Weekly sync");

    recording.generatedTitle = std::nullopt;
    // With no generated title and a stored title that is only a tab, the mapper falls back to the
    // default title built from startedAt.
    recording.title = "\t";
    recording.startedAt = at("2025-03-04T00:05:59Z");
    EXPECT_EQ(Mapper::recordingMetadata(recording).title, "3月4日 9:05の録音");

    // Without startedAt the default title is built from createdAt; 15:07Z on 11 December is 0:07
    // on 12 December in Tokyo, so the day rolls over.
    recording.startedAt = std::nullopt;
    recording.createdAt = at("2025-12-11T15:07:00Z");
    EXPECT_EQ(Mapper::recordingMetadata(recording).title, "12月12日 0:07の録音");
}

TEST(KestovyCLIWireMapperTest, DatesAreUTCWholeSecondsWhateverTheZone) {
    // A zone with a negative offset shows that no local offset leaks into the wire dates.
    const ScopedTimeZone zone("America/New_York");
    Recording recording = sampleRecording();
    // Fractions are truncated, not rounded: 12.75 s gives :12, and 59.999 s stays in 1999, where
    // rounding would carry it into 2000.
    recording.createdAt = at("2025-03-04T00:05:12Z").addingSeconds(0.75);
    recording.updatedAt = at("1999-12-31T23:59:59Z").addingSeconds(0.999);
    const KestovyCLIRecordingMetadata metadata = Mapper::recordingMetadata(recording);
    EXPECT_EQ(metadata.createdAt, "2025-03-04T00:05:12Z");
    EXPECT_EQ(metadata.updatedAt, "1999-12-31T23:59:59Z");
}

TEST(KestovyCLIWireMapperTest, DurationFallsBackToThePrimaryAudio) {
    Recording recording = sampleRecording();
    recording.title = "t";
    // With neither duration set the field is nullopt, and the rendering below leaves the key out
    // entirely instead of writing null.
    EXPECT_EQ(Mapper::recordingMetadata(recording).durationSeconds, std::nullopt);
    EXPECT_EQ(KestovyCLIJSONRenderer::encodeToString(Mapper::recordingMetadata(recording), false),
              R"({"created_at":"2025-03-04T00:05:12Z","id":"20250304-090512-1A2B3C4D","status":"ready","title":"t","updated_at":"2025-03-04T00:06:00Z"})");
    // The audio's duration is used only while recording.durationSeconds is unset; the next
    // assignment shows that the recording's own value wins.
    recording.audio.durationSeconds = 61.5;
    EXPECT_EQ(Mapper::recordingMetadata(recording).durationSeconds, 61.5);
    recording.durationSeconds = 60.0;
    EXPECT_EQ(Mapper::recordingMetadata(recording).durationSeconds, 60.0);
}

TEST(KestovyCLIWireMapperTest, StatusesTravelAsTheirStoredNames) {
    Recording recording = sampleRecording();
    // Every case of the enum is rendered as its raw value.
    for (const RecordingStatus status : enumAllCases<RecordingStatus>()) {
        recording.status = status;
        EXPECT_EQ(Mapper::recordingMetadata(recording).status, enumRawValue(status));
    }
    // Pins one raw name as a literal, so a change to the enum's raw value is caught instead of
    // being mirrored by enumRawValue.
    recording.status = RecordingStatus::transcribed;
    EXPECT_EQ(Mapper::recordingMetadata(recording).status, "transcribed");
}

// --- Microphone cleaning ------------------------------------------------------------------

TEST(KestovyCLIWireMapperTest, MicCleanJobKeepsItsFieldsAndDropsIdentifierAndAnalysis) {
    // No job gives no wire job.
    EXPECT_EQ(Mapper::micCleanProcessing(std::nullopt), std::nullopt);

    RecordingMicCleanProcessingMetadata job;
    job.mode = RecordingMicProcessingMode::webRTCAEC3;
    job.status = RecordingMicCleanProcessingStatus::running;
    job.startedAt = at("2025-03-04T01:05:20Z").addingSeconds(0.5);
    job.jobID = "job";
    // jobID and echoAnalysis are set but must not appear in the rendering; the half second on
    // startedAt is truncated, and the unset backend, completedAt and reasonCode are left out.
    job.echoAnalysis = RecordingMicCleanEchoAnalysisMetadata{};
    EXPECT_EQ(KestovyCLIJSONRenderer::encodeToString(*Mapper::micCleanProcessing(job), false),
              R"({"mode":"web_rtc_aec3","started_at":"2025-03-04T01:05:20Z","status":"running"})");

    job.backend = MicCleanProcessingBackend::webRTCAEC3;
    job.completedAt = at("2025-03-04T01:05:50Z");
    const auto mapped = Mapper::micCleanProcessing(job);
    EXPECT_EQ(mapped->mode, "web_rtc_aec3");
    // mode and backend hold the same enum case name but render as different strings, so each field
    // takes its raw value from its own enum.
    EXPECT_EQ(mapped->backend, "webrtc_aec3");
    EXPECT_EQ(mapped->completedAt, "2025-03-04T01:05:50Z");

    for (const auto reason : enumAllCases<RecordingMicCleanProcessingReasonCode>()) {
        job.reasonCode = reason;
        EXPECT_EQ(Mapper::micCleanProcessing(job)->reasonCode, enumRawValue(reason));
    }
    for (const auto status : enumAllCases<RecordingMicCleanProcessingStatus>()) {
        job.status = status;
        EXPECT_EQ(Mapper::micCleanProcessing(job)->status, enumRawValue(status));
    }
}

// --- Transcript ----------------------------------------------------------------------------

TEST(KestovyCLIWireMapperTest, SegmentsAreOrderedByStartThenIdentifierThenDocumentOrder) {
    // With a full timeline, limited stays unset, as the last check of this test asserts.
    TranscriptDocument document;
    document.hasFullTimeline = true;
    // The expected order "B", "a", "z" shows that ties at 1.0 are broken by a byte-wise id
    // comparison, where uppercase sorts first; the two "same" segments keep their document order.
    document.segments = {segment("b", 3.0, "b"), segment("z", 1.0, "z"), segment("a", 1.0, "a"),
                         segment("same", 2.0, "first"), segment("same", 2.0, "second"), segment("B", 1.0, "B")};
    std::vector<std::string> texts;
    for (const auto& s : Mapper::transcriptDocument(document).segments) {
        texts.push_back(s.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"B", "a", "z", "first", "second", "b"}));
    EXPECT_EQ(Mapper::transcriptDocument(document).limited, std::nullopt);
}

TEST(KestovyCLIWireMapperTest, NotANumberStartTimesDoNotBreakTheOrder) {
    TranscriptDocument document;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every third start is NaN, and the rest descend as 64 - i, so the sort has to reverse them.
    for (int i = 0; i < 64; ++i) {
        document.segments.push_back(segment(std::to_string(i), i % 3 == 0 ? nan : 64.0 - i, std::to_string(i)));
    }
    const auto wire = Mapper::transcriptDocument(document);
    ASSERT_EQ(wire.segments.size(), 64u);
    for (std::size_t i = 1; i < wire.segments.size(); ++i) {
        const double before = wire.segments[i - 1].startSeconds;
        const double after = wire.segments[i].startSeconds;
        // Because NaN <= x is false, once a NaN appears every later start must also be NaN; the
        // NaNs must therefore come last, after the numbers in ascending order.
        EXPECT_TRUE(std::isnan(after) || before <= after) << i;
    }
}

TEST(KestovyCLIWireMapperTest, DiagnosticsAreTheEntriesElseWarningsThenErrors) {
    // hasFullTimeline is not set here, and the mapper reports limited as "partial".
    TranscriptDocument document;
    document.diagnostics.errors = {"e1"};
    document.diagnostics.warnings = {"w1", "w2"};
    auto wire = Mapper::transcriptDocument(document);
    EXPECT_EQ(wire.limited, "partial");
    // The flat lists become warnings first and then errors, even though the errors were assigned
    // first; none of these entries carries a code.
    EXPECT_EQ(wire.diagnostics, (std::vector<KestovyCLITranscriptDiagnostic>{{std::nullopt, "warning", "w1"},
                                                                             {std::nullopt, "warning", "w2"},
                                                                             {std::nullopt, "error", "e1"}}));

    // Once entries is non-empty it replaces both flat lists, and each entry keeps its code and its
    // severity name.
    document.diagnostics.entries = {TranscriptDiagnostic{"speaker", TranscriptDiagnosticSeverity::info, "i"}};
    wire = Mapper::transcriptDocument(document);
    EXPECT_EQ(wire.diagnostics, (std::vector<KestovyCLITranscriptDiagnostic>{{"speaker", "info", "i"}}));
}

// --- Summary -------------------------------------------------------------------------------

TEST(KestovyCLIWireMapperTest, SummaryMarkdown) {
    // A section whose body lines carry leading and trailing padding; the expected markdown shows
    // each body line trimmed.
    const RecordingSummarySection overview{"o", "概要", "  本文\n続き \n"};
    // A section with a padded title and a body made only of blank characters, including an
    // ideographic space.
    const RecordingSummarySection empty{"e", " 空 ", "\u3000\n "};
    struct Case {
        const char* name;
        RecordingSummaryDocument document;
        const char* markdown;
    };
    // A final markdown that is not blank is trimmed and overrides everything else. Otherwise a
    // non-blank title becomes "# ", each section becomes a "## " heading followed by its body
    // (heading only if the body is blank), and diagnostics become "- " bullets under "##
    // Diagnostics", with blocks joined by blank lines. Only the end of the whole text is trimmed,
    // which is why " 空 " keeps its inner spaces and " d2" keeps its leading space.
    const std::vector<Case> cases = {
        {"final wins when not blank", summaryDocument("\n  # Final\n- a \u3000\n", "T", {overview}, {"d"}),
         "# Final\n- a"},
        {"nothing at all", summaryDocument(" \n", std::nullopt, {}, {}), ""},
        {"only diagnostics", summaryDocument("", std::nullopt, {}, {"d1", " d2"}), "## Diagnostics\n- d1\n-  d2"},
        {"blank title, blank body", summaryDocument("", " \u3000 ", {empty}, {}), "##  空"},
        {"title, sections, diagnostics", summaryDocument("\t", " 週次 ", {overview, empty}, {"d1", "d2"}),
         "# 週次\n\n## 概要\n本文\n続き\n\n##  空 \n\n## Diagnostics\n- d1\n- d2"},
        {"sections without title", summaryDocument("", std::nullopt, {empty, overview}, {}),
         "##  空 \n\n## 概要\n本文\n続き"},
    };
    // The case name is streamed into the failure message so a failing case can be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(Mapper::summary(c.document).markdown, c.markdown) << c.name;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
