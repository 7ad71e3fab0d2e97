/*
 * Tests Recording, the record kept in a session's metadata.json. It covers reading and writing it
 * back byte for byte, the sorted key order, leaving out optionals, reading nulls as absent and
 * dropping unknown keys, losing fractional seconds, and rejecting non-finite numbers on write. It
 * also checks that members held apart from the record copy and compare by value, and checks
 * RecordingListResult. Further tests check the RecordingStatus raw values, which states count as
 * interrupted, and the rules that pick a title. The default title tests set the process time zone
 * through ScopedTimeZone, because that title is formatted in the current zone.
 */
#include "KestovyCore/Recording.hpp"

#include "RecordModelTestSupport.hpp"

#include "Support/ScopedTimeZone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::JSON;
using kestovy::JSONDecodingError;
using kestovy::Recording;
using kestovy::RecordingStatus;
using kestovy::RecordingStorageLocation;
using kestovy::test::decodeRecord;
using kestovy::test::encodeDocument;
using kestovy::test::MalformedCase;
using kestovy::test::sessionFixture;
using Kind = JSONDecodingError::Kind;

// A whole number of seconds, so it survives the encoder's loss of fractional seconds; the minimal
// record's updatedAt is 60 seconds later.
constexpr double tokyoMorning = 1741046712;  // 2025-03-04T00:05:12Z, 09:05 in Tokyo

// Sets only the members every record needs; the encoded output below shows both storage locations
// then default to "local".
Recording minimalRecording() {
    return Recording{
        .sessionID = "20250304-090512-1A2B3C4D",
        .status = RecordingStatus::ready,
        .createdAt = host::Date{tokyoMorning},
        .updatedAt = host::Date{tokyoMorning + 60},
    };
}

// --- metadata.json -----------------------------------------------------------------

TEST(RecordingCoding, FixtureWithEveryFieldReadsAndWritesBackByteForByte) {
    const std::string file = sessionFixture("metadata.json");
    const Recording record = decodeRecord<Recording>(file);

    // id() returns the sessionID.
    EXPECT_EQ(record.id(), "20250304-090512-1A2B3C4D");
    EXPECT_EQ(record.status, RecordingStatus::summarized);
    // The custom title is kept untouched as stored, including the leading ideographic space and
    // the trailing newline; trimming happens only when a title is chosen.
    EXPECT_EQ(record.customTitle, "\u3000定例会議 \n");
    EXPECT_EQ(record.startedAt, host::Date{tokyoMorning});
    EXPECT_EQ(record.audio.framesWritten, 173064000);
    ASSERT_TRUE(record.artifacts.micCleanProcessing);
    EXPECT_EQ(record.artifacts.micCleanProcessing->mode, kestovy::RecordingMicProcessingMode::webRTCAEC3);
    EXPECT_EQ(record.artifacts.micCleanProcessing->backend, kestovy::MicCleanProcessingBackend::webRTCAEC3);
    ASSERT_TRUE(record.artifacts.micCleanProcessing->echoAnalysis);
    EXPECT_EQ(record.artifacts.micCleanProcessing->echoAnalysis->windows.size(), 2U);
    ASSERT_EQ(record.artifacts.audioLevelSummaries.size(), 2U);
    // Audio level summaries form a map keyed by the track's relative path, and each entry's
    // optional members stay absent when the file lacks them.
    EXPECT_TRUE(record.artifacts.audioLevelSummaries.at("tracks/mic.m4a").levelProfile);
    EXPECT_FALSE(record.artifacts.audioLevelSummaries.at("tracks/speaker.m4a").audioFileByteCount);
    EXPECT_EQ(record.captureDiagnostics.notes.size(), 2U);

    EXPECT_EQ(encodeDocument(record), file);
    // A second check that the written text decodes to a value equal to the record, not just to the
    // same text.
    EXPECT_EQ(decodeRecord<Recording>(encodeDocument(record)), record);
}

// The cleaning job is held apart from the record (most records have none): copies
// must still be separate values that compare by contents.
TEST(RecordingCoding, CopiesOfARecordHoldSeparateCleaningJobs) {
    const Recording original = decodeRecord<Recording>(sessionFixture("metadata.json"));
    Recording copy = original;
    ASSERT_EQ(copy, original);
    // Clearing windows through the copy must leave the original's two windows, so copying
    // duplicates the nested job rather than sharing it.
    copy.artifacts.micCleanProcessing->echoAnalysis->windows.clear();
    EXPECT_EQ(original.artifacts.micCleanProcessing->echoAnalysis->windows.size(), 2U);
    EXPECT_NE(copy, original);

    copy = original;
    EXPECT_EQ(copy, original);
    // Dropping the job must make the records unequal, and a record without one must still survive
    // a write and read.
    copy.artifacts.micCleanProcessing.reset();
    EXPECT_NE(copy, original);
    EXPECT_EQ(decodeRecord<Recording>(encodeDocument(copy)), copy);
    // A plain job value can be assigned to the member, and equality then holds again because
    // comparison goes by contents.
    copy.artifacts.micCleanProcessing = *original.artifacts.micCleanProcessing;
    EXPECT_EQ(copy, original);
}

// The texts most records leave out are held apart too; they must still read, compare
// and copy as the optionals callers hand them.
TEST(RecordingCoding, TextsHeldApartCompareAndCopyAsOptionals) {
    const std::optional<std::string> none;
    Recording record;
    EXPECT_TRUE(record.title == none);
    EXPECT_TRUE(none == record.title);  // an empty optional equals an empty box, either way round
    record.title = "週次定例";
    // Assigning an optional keeps working for a text member held apart from the record.
    record.captureDiagnostics.failureMessage = std::optional<std::string>("Recording did not finish cleanly.");
    EXPECT_TRUE(record.title == "週次定例");
    EXPECT_TRUE(std::optional<std::string>("週次定例") == record.title);
    EXPECT_FALSE(none == record.title);
    // An unset message must test as false, the same as an empty optional.
    EXPECT_FALSE(record.captureDiagnostics.recoveryMessage);

    Recording copy = record;
    // Appending through the copy's title must not change the original's text.
    copy.title->append(" 2");
    EXPECT_EQ(*record.title, "週次定例");
    EXPECT_NE(copy, record);
    // Rebuilding an optional from the record's own title must give back an equal record.
    copy.title = std::optional<std::string>(record.title);
    EXPECT_EQ(copy, record);
    // Assigning an empty optional clears the message.
    copy.captureDiagnostics.failureMessage = none;
    EXPECT_FALSE(copy.captureDiagnostics.failureMessage);
    EXPECT_EQ(decodeRecord<Recording>(encodeDocument(record)), record);
}

// The fixture fills every optional, so all fifteen top-level keys appear and must come out in
// sorted order.
TEST(RecordingCoding, CompleteRecordWritesTopLevelKeysInSortedOrder) {
    const JSON written = kestovy::parseJSON(encodeDocument(decodeRecord<Recording>(sessionFixture("metadata.json"))));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"artifacts", "audio", "captureDiagnostics", "createdAt", "currentStorage",
                                        "customTitle", "durationSeconds", "generatedTitle", "sessionID", "startedAt",
                                        "status", "stoppedAt", "targetStorage", "title", "updatedAt"}));
}

TEST(RecordingCoding, RecordWithoutOptionalsWritesOnlyRequiredKeys) {
    // Absent optionals are left out, artifacts and audio become empty objects, and
    // captureDiagnostics keeps its empty notes and warnings arrays. Dates are written as UTC with
    // a Z and no fraction.
    EXPECT_EQ(kestovy::KestovyJSON::makeEncoder(false).encode(minimalRecording()),
              R"({"artifacts":{},"audio":{},"captureDiagnostics":{"notes":[],"warnings":[]},)"
              R"("createdAt":"2025-03-04T00:05:12Z","currentStorage":"local","sessionID":"20250304-090512-1A2B3C4D",)"
              R"("status":"ready","targetStorage":"local","updatedAt":"2025-03-04T00:06:12Z"})");
}

TEST(RecordingCoding, NullOptionalsReadAsAbsentAndUnknownKeysAreDropped) {
    // Starts from the minimal encoding, sets every optional key to null, and adds unknown keys at
    // both the top and nested levels.
    JSON document = JSON::parse(kestovy::KestovyJSON::makeEncoder(false).encode(minimalRecording()));
    for (const char* key : {"title", "customTitle", "generatedTitle", "startedAt", "stoppedAt", "durationSeconds"}) {
        document[key] = nullptr;
    }
    document["captureDiagnostics"]["failureMessage"] = nullptr;
    document["cloudStatus"] = "synced";
    document["audio"]["codec"] = "alac";

    // Nulls read as absent, so the decoded record equals the minimal one.
    const Recording decoded = decodeRecord<Recording>(document.dump());
    EXPECT_EQ(decoded, minimalRecording());
    const std::string rewritten = encodeDocument(decoded);
    // The unknown keys are not kept, so they do not come back on write.
    EXPECT_EQ(rewritten.find("cloudStatus"), std::string::npos);
    EXPECT_EQ(rewritten.find("codec"), std::string::npos);
    // Absent optionals are left out of the output instead of being written as null.
    EXPECT_EQ(rewritten.find("null"), std::string::npos);
}

// Differing by 0.125 and 0.875 of a second, both dates are written as 00:05:12Z. The 0.875 one is
// not rounded up to :13, so the fraction is cut off, and the two records read back equal.
TEST(RecordingCoding, DatesLoseTheirFractionSoRecordsOfOneSecondCompareEqual) {
    Recording first = minimalRecording();
    Recording second = minimalRecording();
    first.createdAt = host::Date{tokyoMorning + 0.125};
    second.createdAt = host::Date{tokyoMorning + 0.875};
    EXPECT_NE(first, second);
    EXPECT_EQ(decodeRecord<Recording>(encodeDocument(first)), decodeRecord<Recording>(encodeDocument(second)));
}

TEST(RecordingCoding, NonFiniteDurationFailsTheEncoding) {
    Recording record = minimalRecording();
    // JSON has no NaN, so encoding must throw JSONEncodingError instead of writing text that
    // cannot be read back.
    record.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)encodeDocument(record), kestovy::JSONEncodingError);
    record = minimalRecording();
    // operator[] creates a "mic.caf" entry with default members, so the infinite peak is the only
    // bad value; it is nested in a map and must still be caught.
    record.artifacts.audioLevelSummaries["mic.caf"].peak = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)encodeDocument(record), kestovy::JSONEncodingError);
}

class RecordingMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(RecordingMalformed, FailsTheWholeRecord) {
    // Each case changes one member of the full metadata.json fixture and expects the whole decode
    // to fail with the given kind and path.
    kestovy::test::expectDecodingFails<Recording>(sessionFixture("metadata.json"), GetParam());
}

// Every variant changes one member of the complete fixture.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingMalformed,
    testing::Values(
        // required keys: missing or null
        MalformedCase{"missingSessionID", "/sessionID", std::nullopt, Kind::keyNotFound, "$.sessionID"},
        MalformedCase{"missingAudio", "/audio", std::nullopt, Kind::keyNotFound, "$.audio"},
        MalformedCase{"missingArtifacts", "/artifacts", std::nullopt, Kind::keyNotFound, "$.artifacts"},
        MalformedCase{"missingNotes", "/captureDiagnostics/notes", std::nullopt, Kind::keyNotFound,
                      "$.captureDiagnostics.notes"},
        MalformedCase{"missingWarnings", "/captureDiagnostics/warnings", std::nullopt, Kind::keyNotFound,
                      "$.captureDiagnostics.warnings"},
        MalformedCase{"nullCreatedAt", "/createdAt", "null", Kind::valueNotFound, "$.createdAt"},
        MalformedCase{"nullStatus", "/status", "null", Kind::valueNotFound, "$.status"},
        MalformedCase{"nullNotes", "/captureDiagnostics/notes", "null", Kind::valueNotFound,
                      "$.captureDiagnostics.notes"},
        // enumerations name exactly their cases
        MalformedCase{"statusArchived", "/status", R"("archived")", Kind::dataCorrupted, "$.status"},
        MalformedCase{"statusCapitalised", "/status", R"("Ready")", Kind::dataCorrupted, "$.status"},
        MalformedCase{"statusNumber", "/status", "2", Kind::typeMismatch, "$.status"},
        MalformedCase{"storageRemote", "/currentStorage", R"("icloud")", Kind::dataCorrupted, "$.currentStorage"},
        MalformedCase{"targetStoragePadded", "/targetStorage", R"("local ")", Kind::dataCorrupted, "$.targetStorage"},
        MalformedCase{"modeSpeakerReference", "/artifacts/micCleanProcessing/mode", R"("speaker_reference")",
                      Kind::dataCorrupted, "$.artifacts.micCleanProcessing.mode"},
        // dates
        MalformedCase{"numberDate", "/createdAt", "1741046712", Kind::typeMismatch, "$.createdAt"},
        MalformedCase{"numberOptionalDate", "/startedAt", "1741046712", Kind::typeMismatch, "$.startedAt"},
        MalformedCase{"localDate", "/updatedAt", R"("2025-03-04 09:05:12")", Kind::dataCorrupted, "$.updatedAt"},
        MalformedCase{"nestedNumberDate", "/artifacts/transcript/createdAt", "0", Kind::typeMismatch,
                      "$.artifacts.transcript.createdAt"},
        // numbers of the wrong kind
        MalformedCase{"trueDuration", "/durationSeconds", "true", Kind::typeMismatch, "$.durationSeconds"},
        MalformedCase{"stringDuration", "/durationSeconds", R"("3605.5")", Kind::typeMismatch, "$.durationSeconds"},
        MalformedCase{"fractionChannelCount", "/audio/channelCount", "1.5", Kind::typeMismatch, "$.audio.channelCount"},
        MalformedCase{"fractionFramesWritten", "/audio/framesWritten", "173064000.5", Kind::typeMismatch,
                      "$.audio.framesWritten"},
        // wrong JSON types
        MalformedCase{"titleNumber", "/title", "5", Kind::typeMismatch, "$.title"},
        MalformedCase{"audioArray", "/audio", "[]", Kind::typeMismatch, "$.audio"},
        MalformedCase{"noteNumber", "/captureDiagnostics/notes/1", "7", Kind::typeMismatch,
                      "$.captureDiagnostics.notes[1]"},
        MalformedCase{"failureMessageBool", "/captureDiagnostics/failureMessage", "false", Kind::typeMismatch,
                      "$.captureDiagnostics.failureMessage"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(RecordingCoding, ListResultAndDiagnosticsRoundTrip) {
    // One diagnostic has no sessionID so that the test can check the key is left out when it is
    // absent.
    const kestovy::RecordingListResult result{
        .sessions = {minimalRecording()},
        .diagnostics = {{.sessionID = "broken", .directoryName = "broken", .message = "metadata.json is missing."},
                        {.sessionID = std::nullopt, .directoryName = "x", .message = "m"}},
    };
    const std::string text = kestovy::KestovyJSON::makeEncoder(false).encode(result);
    // The absent sessionID must be left out, not written as null; the stream prints the text when
    // the check fails.
    EXPECT_NE(text.find(R"({"directoryName":"x","message":"m"})"), std::string::npos) << text;
    EXPECT_EQ(decodeRecord<kestovy::RecordingListResult>(text), result);
    // The diagnostics list is required even when there are no sessions.
    EXPECT_THROW((void)decodeRecord<kestovy::RecordingListResult>(R"({"sessions":[]})"), JSONDecodingError);
    // A diagnostic without directoryName is rejected, so that member is required.
    EXPECT_THROW((void)decodeRecord<kestovy::RecordingListResult>(
                     R"({"sessions":[],"diagnostics":[{"sessionID":"a","message":"m"}]})"),
                 JSONDecodingError);
}

// --- Status ------------------------------------------------------------------------

TEST(RecordingStatusTest, RawValuesOrderAndInterruption) {
    using kestovy::enumAllCases;
    using kestovy::enumFromRawValue;
    using kestovy::enumRawValue;
    // One row per status holds its expected enumAllCases position, raw string and whether it
    // counts as interrupted by process exit.
    struct Row {
        RecordingStatus status;
        const char* raw;
        bool interrupted;
    };
    // The rows follow the enum's declared order. Only recording, processing and transcribing are
    // marked interrupted, which are the states still at work.
    const Row rows[] = {
        {RecordingStatus::recording, "recording", true},
        {RecordingStatus::processing, "processing", true},
        {RecordingStatus::ready, "ready", false},
        {RecordingStatus::transcribing, "transcribing", true},
        {RecordingStatus::transcribed, "transcribed", false},
        {RecordingStatus::summarized, "summarized", false},
        {RecordingStatus::failed, "failed", false},
    };
    const auto all = enumAllCases<RecordingStatus>();
    // The counts must match, or rows could silently miss a status.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(all[i], rows[i].status);
        EXPECT_EQ(enumRawValue(rows[i].status), rows[i].raw);
        EXPECT_EQ(enumFromRawValue<RecordingStatus>(rows[i].raw), rows[i].status);
        EXPECT_EQ(kestovy::isInterruptedByProcessExit(rows[i].status), rows[i].interrupted);
    }
    // Raw-value lookup is exact and case-sensitive: an unknown name gives std::nullopt and "Local"
    // is not "local".
    EXPECT_EQ(enumFromRawValue<RecordingStatus>("archived"), std::nullopt);
    EXPECT_EQ(enumFromRawValue<RecordingStorageLocation>("local"), RecordingStorageLocation::local);
    EXPECT_EQ(enumFromRawValue<RecordingStorageLocation>("Local"), std::nullopt);
}

// --- Titles ------------------------------------------------------------------------

struct TitleCase {
    const char* name;
    std::optional<std::string> customTitle;
    std::optional<std::string> generatedTitle;
    std::optional<std::string> title;
    // Expected result of effectiveTitle.
    std::optional<std::string> effective;
    // Expected result of hasCustomTitle: true only when customTitle has text left after trimming.
    bool hasCustomTitle;
};

TEST(RecordingTitles, EffectiveTitleTakesTheFirstNonBlankTrimmed) {
    const TitleCase cases[] = {
        {"customWins", "My title", "Generated", "Stored", "My title", true},
        {"blankCustomFallsToGenerated", " \n\t\r\n ", " word ", "Stored", "word", false},
        {"ideographicSpacesTrimmed", "\u3000定例会議\u3000", std::nullopt, std::nullopt, "定例会議", true},
        {"onlyIdeographicSpaceIsBlank", "\u3000\u00A0\u2028", std::nullopt, "Stored", "Stored", false},
        {"innerSpacesKept", std::nullopt, std::nullopt, "  a \u3000 b  ", "a \u3000 b", false},
        {"emptyCustom", "", std::nullopt, "Stored", "Stored", false},
        {"allBlank", "  ", std::nullopt, std::nullopt, std::nullopt, false},
        {"allAbsent", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"zeroWidthSpaceIsNotWhiteSpace", "\u200B", "Generated", std::nullopt, "\u200B", true},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recording record = minimalRecording();
        record.customTitle = c.customTitle;
        record.generatedTitle = c.generatedTitle;
        record.title = c.title;
        EXPECT_EQ(record.effectiveTitle(), c.effective);
        EXPECT_EQ(record.hasCustomTitle(), c.hasCustomTitle);
    }
}

TEST(RecordingTitles, NormalizedTitle) {
    // Absent, empty and all-whitespace input all give std::nullopt, so callers get one sign for
    // "no usable title".
    EXPECT_EQ(Recording::normalizedTitle(std::nullopt), std::nullopt);
    EXPECT_EQ(Recording::normalizedTitle(""), std::nullopt);
    EXPECT_EQ(Recording::normalizedTitle(" \u3000\n"), std::nullopt);
    // Outer whitespace, including the trailing ideographic space, is removed while the inner space
    // between words is kept.
    EXPECT_EQ(Recording::normalizedTitle("\n 週次 定例 \u3000"), "週次 定例");
}

class RecordingDefaultTitle : public testing::Test {
protected:
    // Forwards to the member, so each test picks the zone that defaultDisplayTitle reads when it
    // is called.
    void setZone(const char* zone) { zone_.set(zone); }

private:
    kestovy::test::ScopedTimeZone zone_;
};

TEST_F(RecordingDefaultTitle, FormatsTheStartInTheCurrentZone) {
    setZone("Asia/Tokyo");
    Recording record = minimalRecording();
    record.startedAt = host::Date{tokyoMorning};
    record.createdAt = host::Date{0};
    // 00:05:12Z is 9:05 in Tokyo (UTC+9), on March 4. createdAt is set to 0 to show that startedAt
    // is used when present; hours have no leading zero.
    EXPECT_EQ(record.defaultDisplayTitle(), "3月4日 9:05の録音");

    record.startedAt = host::Date{1733929620};  // 2024-12-11T15:07:00Z
    // 15:07Z plus nine hours passes midnight, so the date moves to December 12 and the hour
    // becomes 0.
    EXPECT_EQ(record.defaultDisplayTitle(), "12月12日 0:07の録音");

    // The zone is looked up at every call.
    setZone("Europe/Berlin");
    // Berlin is UTC+1 in December, so the same instant shows as 16:07 on December 11.
    EXPECT_EQ(record.defaultDisplayTitle(), "12月11日 16:07の録音");
}

TEST_F(RecordingDefaultTitle, ImportedSessionWithoutStartUsesCreation) {
    setZone("Asia/Tokyo");
    Recording record = minimalRecording();
    ASSERT_FALSE(record.startedAt);
    // With no startedAt, an imported session falls back to createdAt, the same instant here.
    EXPECT_EQ(record.defaultDisplayTitle(), "3月4日 9:05の録音");
}

TEST_F(RecordingDefaultTitle, DisplayTitlePrefersTheEffectiveTitle) {
    setZone("Asia/Tokyo");
    Recording record = minimalRecording();
    record.customTitle = " \n";
    // A blank custom title does not count, so displayTitle falls back to the default title.
    EXPECT_EQ(record.displayTitle(), "3月4日 9:05の録音");
    record.generatedTitle = "\u3000週次定例";
    // Once a generated title has text, displayTitle shows it trimmed of the leading ideographic
    // space.
    EXPECT_EQ(record.displayTitle(), "週次定例");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
