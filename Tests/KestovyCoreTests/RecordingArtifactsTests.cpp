/*
 * Checks how recording artifacts, per-track audio level summaries and the microphone-cleaning job
 * record are read from and written to JSON. Most tests start from the artifacts object of the
 * complete session fixture, either decoding it whole or editing the parsed JSON value before
 * decoding it with fromJSON. Round trips are judged by compact output, in which absent optionals
 * leave no key and keys appear in sorted order. Malformed variants go through the shared helper,
 * which changes one member by JSON pointer and expects a given error kind and coding path; the
 * enum tests pin the stored text of every case.
 */
#include "KestovyCore/RecordingArtifacts.hpp"

#include "RecordModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::fromJSON;
using kestovy::JSON;
using kestovy::JSONDecodingError;
using kestovy::MicCleanProcessingBackend;
using kestovy::parseJSON;
using kestovy::RecordingArtifacts;
using kestovy::RecordingAudio;
using kestovy::RecordingAudioLevelSummary;
using kestovy::RecordingMicCleanEchoAnalysisMetadata;
using kestovy::RecordingMicCleanProcessingMetadata;
using kestovy::RecordingMicCleanProcessingStatus;
using kestovy::RecordingMicProcessingMode;
using kestovy::test::MalformedCase;
using kestovy::test::sessionFixture;
using Kind = JSONDecodingError::Kind;

// Parses first, then decodes the resulting value with fromJSON, the same entry point the
// level-summary tests use on JSON values they edit in place.
template <class T>
T decodeJSON(const std::string& text) {
    return fromJSON<T>(parseJSON(text));
}

template <class T>
std::string compact(const T& value) {
    // Passes false where the shared encodeDocument passes true; the expectations below are
    // single-line texts such as "{}", so this form must carry no layout whitespace.
    return kestovy::KestovyJSON::makeEncoder(false).encode(value);
}

// The artifacts object of the complete fixture.
std::string fixtureArtifacts() {
    // Returned as text because the malformed-case helper takes a document string; each call reads
    // and parses the fixture again, so callers can edit their copy freely.
    return parseJSON(sessionFixture("metadata.json"))["artifacts"].dump();
}

JSON fixtureMicSummary() {
    return parseJSON(fixtureArtifacts())["audioLevelSummaries"]["tracks/mic.m4a"];
}

// --- Audio and artifact entries -----------------------------------------------------

TEST(RecordingArtifactsCoding, EmptyObjectsReadAsEmptyValuesAndWriteBackEmpty) {
    // Each text has no members, an empty summaries map, or only null optionals; all must decode to
    // the default value, so null reads as absent, and all must write back as "{}".
    for (const char* text : {"{}", R"({"audioLevelSummaries":{}})", R"({"audioLevelSummaries":null,"waveform":null})",
                             R"({"speakerAudioPath":null,"micCleanProcessing":null,"summary":null})"}) {
        SCOPED_TRACE(text);
        const auto artifacts = decodeJSON<RecordingArtifacts>(text);
        EXPECT_EQ(artifacts, RecordingArtifacts{});
        EXPECT_EQ(compact(artifacts), "{}");
    }
    // RecordingAudio follows the same rule: null optionals decode as absent and nothing is written
    // for them.
    const auto audio = decodeJSON<RecordingAudio>(R"({"errorMessage":null,"sampleRate":null})");
    EXPECT_EQ(audio, RecordingAudio{});
    EXPECT_EQ(compact(audio), "{}");
}

TEST(RecordingArtifactsCoding, FixtureEntriesKeepEveryFieldAndBarePaths) {
    const auto artifacts = decodeJSON<RecordingArtifacts>(fixtureArtifacts());
    // Iteration order of the decoded summaries is part of the check: the mic track must come
    // first, then the speaker track.
    ASSERT_EQ(artifacts.audioLevelSummaries.size(), 2U);
    EXPECT_EQ(artifacts.audioLevelSummaries.begin()->first, "tracks/mic.m4a");
    EXPECT_EQ(std::next(artifacts.audioLevelSummaries.begin())->first, "tracks/speaker.m4a");
    ASSERT_TRUE(artifacts.waveform);
    EXPECT_EQ(artifacts.waveform->bucketCount, 3606);
    EXPECT_EQ(artifacts.playbackMixAudioPath, "playback-mix.m4a");
    const std::string written = compact(artifacts);
    // Slashes in paths must be written bare; the next check rules out the escaped form \/ anywhere
    // in the output.
    EXPECT_NE(written.find(R"("micAudioPath":"tracks/mic.m4a")"), std::string::npos);
    EXPECT_EQ(written.find("\\/"), std::string::npos);
    // Compared as parsed JSON values, so member order and spacing do not matter; every field of
    // the complete fixture must survive the round trip.
    EXPECT_EQ(parseJSON(written), parseJSON(fixtureArtifacts()));
}

class RecordingArtifactsMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(RecordingArtifactsMalformed, FailsTheWholeEntry) {
    kestovy::test::expectDecodingFails<RecordingArtifacts>(fixtureArtifacts(), GetParam());
}

// The last argument names each instance after its case, so case names must be valid test
// identifiers. In pointers ~1 stands for a slash inside a key, and coding paths write such keys in
// quoted brackets. A removed member gives keyNotFound, an explicit null valueNotFound, a wrong
// JSON type typeMismatch, and an unknown or wrongly spelt enum text dataCorrupted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingArtifactsMalformed,
    testing::Values(
        MalformedCase{"waveformWithoutCreatedAt", "/waveform/createdAt", std::nullopt, Kind::keyNotFound,
                      "$.waveform.createdAt"},
        MalformedCase{"waveformFractionBucketCount", "/waveform/bucketCount", "1.5", Kind::typeMismatch,
                      "$.waveform.bucketCount"},
        MalformedCase{"transcriptWithoutPath", "/transcript/jsonPath", std::nullopt, Kind::keyNotFound,
                      "$.transcript.jsonPath"},
        MalformedCase{"summaryNullCreatedAt", "/summary/createdAt", "null", Kind::valueNotFound, "$.summary.createdAt"},
        MalformedCase{"pathNumber", "/micAudioPath", "1", Kind::typeMismatch, "$.micAudioPath"},
        MalformedCase{"summariesArray", "/audioLevelSummaries", "[]", Kind::typeMismatch, "$.audioLevelSummaries"},
        MalformedCase{"levelSummaryWithoutP95", "/audioLevelSummaries/tracks~1mic.m4a/p95Peak", std::nullopt,
                      Kind::keyNotFound, R"($.audioLevelSummaries["tracks/mic.m4a"].p95Peak)"},
        MalformedCase{"levelSummaryTruePeak", "/audioLevelSummaries/tracks~1speaker.m4a/peak", "true",
                      Kind::typeMismatch, R"($.audioLevelSummaries["tracks/speaker.m4a"].peak)"},
        MalformedCase{"bucketFractionIndex", "/audioLevelSummaries/tracks~1mic.m4a/levelProfile/buckets/1/index", "1.5",
                      Kind::typeMismatch, R"($.audioLevelSummaries["tracks/mic.m4a"].levelProfile.buckets[1].index)"},
        MalformedCase{"cleaningModeAlias", "/micCleanProcessing/mode", R"("speaker_reference")", Kind::dataCorrupted,
                      "$.micCleanProcessing.mode"},
        MalformedCase{"cleaningBackendModeSpelling", "/micCleanProcessing/backend", R"("web_rtc_aec3")",
                      Kind::dataCorrupted, "$.micCleanProcessing.backend"},
        MalformedCase{"cleaningWithoutStartedAt", "/micCleanProcessing/startedAt", std::nullopt, Kind::keyNotFound,
                      "$.micCleanProcessing.startedAt"},
        MalformedCase{"cleaningNumberCompletedAt", "/micCleanProcessing/completedAt", "1741050350", Kind::typeMismatch,
                      "$.micCleanProcessing.completedAt"},
        MalformedCase{"cleaningFractionMemory", "/micCleanProcessing/estimatedPeakMemoryByteCount", "1.5",
                      Kind::typeMismatch, "$.micCleanProcessing.estimatedPeakMemoryByteCount"},
        MalformedCase{"cleaningStatusUnknown", "/micCleanProcessing/status", R"("done")", Kind::dataCorrupted,
                      "$.micCleanProcessing.status"},
        MalformedCase{"echoWithoutPassThroughAllowed", "/micCleanProcessing/echoAnalysis/passThroughAllowed",
                      std::nullopt, Kind::keyNotFound, "$.micCleanProcessing.echoAnalysis.passThroughAllowed"},
        MalformedCase{"echoReasonUnknown", "/micCleanProcessing/echoAnalysis/decisionReason", R"("no_echo")",
                      Kind::dataCorrupted, "$.micCleanProcessing.echoAnalysis.decisionReason"},
        MalformedCase{"windowNullHasEcho", "/micCleanProcessing/echoAnalysis/windows/0/hasEcho", "null",
                      Kind::valueNotFound, "$.micCleanProcessing.echoAnalysis.windows[0].hasEcho"},
        MalformedCase{"windowTrueGain", "/micCleanProcessing/echoAnalysis/windows/1/referenceGain", "true",
                      Kind::typeMismatch, "$.micCleanProcessing.echoAnalysis.windows[1].referenceGain"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// --- Level summaries -----------------------------------------------------------------

TEST(RecordingAudioLevelSummaryCoding, EveryOneOfTheFirstTenKeysIsRequired) {
    // All ten top-level scalars are required: removing one and setting it to null must each throw,
    // so null is refused as firmly as a missing key.
    for (const char* key : {"version", "sampleRate", "channelCount", "frameCount", "durationSeconds", "overallRMS",
                            "peak", "activeRMS", "p95Peak", "activeDurationSeconds"}) {
        SCOPED_TRACE(key);
        JSON summary = fixtureMicSummary();
        summary.erase(key);
        EXPECT_THROW((void)fromJSON<RecordingAudioLevelSummary>(summary), JSONDecodingError);
        summary[key] = nullptr;
        EXPECT_THROW((void)fromJSON<RecordingAudioLevelSummary>(summary), JSONDecodingError);
    }
    // Inside levelProfile and in each bucket only removal is tested; the profile's three keys and
    // a bucket's five keys are all required.
    for (const char* key : {"version", "bucketDurationSeconds", "buckets"}) {
        SCOPED_TRACE(key);
        JSON summary = fixtureMicSummary();
        summary["levelProfile"].erase(key);
        EXPECT_THROW((void)fromJSON<RecordingAudioLevelSummary>(summary), JSONDecodingError);
    }
    // Only bucket 0 is edited; one bad bucket is enough to fail the whole summary.
    for (const char* key : {"index", "startFrame", "frameCount", "rms", "peak"}) {
        SCOPED_TRACE(key);
        JSON summary = fixtureMicSummary();
        summary["levelProfile"]["buckets"][0].erase(key);
        EXPECT_THROW((void)fromJSON<RecordingAudioLevelSummary>(summary), JSONDecodingError);
    }
}

TEST(RecordingAudioLevelSummaryCoding, OptionalsVersionsAndWholeNumbers) {
    JSON summary = fixtureMicSummary();
    // levelProfile removed and audioFileByteCount set to null both decode as absent, and neither
    // key is written back.
    summary.erase("levelProfile");
    summary["audioFileByteCount"] = nullptr;
    summary["version"] = 2;
    // An integral sampleRate is accepted as a floating-point value and written with a fractional
    // part, 48000 becoming 48000.0.
    summary["sampleRate"] = 48000;
    const auto decoded = fromJSON<RecordingAudioLevelSummary>(summary);
    EXPECT_FALSE(decoded.levelProfile);
    EXPECT_FALSE(decoded.audioFileByteCount);
    EXPECT_EQ(decoded.version, 2);
    EXPECT_EQ(decoded.sampleRate, 48000.0);
    const std::string written = compact(decoded);
    EXPECT_EQ(written.find("levelProfile"), std::string::npos);
    EXPECT_EQ(written.find("audioFileByteCount"), std::string::npos);
    EXPECT_NE(written.find(R"("sampleRate":48000.0)"), std::string::npos) << written;

    summary = fixtureMicSummary();
    // A version-0 profile with no buckets still decodes to a present profile, not an absent one.
    summary["levelProfile"]["version"] = 0;
    summary["levelProfile"]["buckets"] = JSON::array();
    const auto emptyProfile = fromJSON<RecordingAudioLevelSummary>(summary);
    ASSERT_TRUE(emptyProfile.levelProfile);
    EXPECT_EQ(emptyProfile.levelProfile->version, 0);
    EXPECT_TRUE(emptyProfile.levelProfile->buckets.empty());

    // Versions are whole numbers of any size, kept as stored.
    summary = fixtureMicSummary();
    // 4294967296 is 2^32 and 4294967297 is 2^32 + 1, just past the 32-bit unsigned range, so a
    // narrower version field would lose them; the written text must keep the exact digits.
    summary["version"] = 4294967296;
    summary["levelProfile"]["version"] = 4294967297;
    const auto wide = fromJSON<RecordingAudioLevelSummary>(summary);
    EXPECT_EQ(wide.version, 4294967296);
    EXPECT_EQ(wide.levelProfile->version, 4294967297);
    EXPECT_NE(compact(wide).find(R"("version":4294967297)"), std::string::npos);
}

TEST(RecordingAudioLevelSummaryCoding, OneBucketPeakMakesSummariesDiffer) {
    const auto a = fromJSON<RecordingAudioLevelSummary>(fixtureMicSummary());
    // Copies compare equal member by member, including every bucket of the profile.
    auto b = a;
    EXPECT_EQ(a, b);
    // Changing one peak in one bucket of the copy is enough to break equality, so comparison
    // reaches into the buckets and is exact.
    b.levelProfile->buckets[1].peak = 0.5000001;
    EXPECT_NE(a, b);
    // Copies share their buckets only until one changes: the original keeps its own.
    EXPECT_NE(a.levelProfile->buckets[1].peak, 0.5000001);
    auto c = a;
    // Growing and then emptying c's buckets must leave a untouched; a is then checked against a
    // fresh decode of the fixture.
    c.levelProfile->buckets.push_back(a.levelProfile->buckets.back());
    c.levelProfile->buckets.clear();
    EXPECT_TRUE(c.levelProfile->buckets.empty());
    EXPECT_EQ(a, fromJSON<RecordingAudioLevelSummary>(fixtureMicSummary()));
}

// --- Microphone-cleaning job record --------------------------------------------------

TEST(RecordingMicCleanProcessingCoding, RequiredFieldsOnlyWriteThreeKeys) {
    // Only mode, status and startedAt are set; everything else is left absent.
    const RecordingMicCleanProcessingMetadata record{
        .mode = RecordingMicProcessingMode::automatic,
        .status = RecordingMicCleanProcessingStatus::running,
        .startedAt = host::Date{1741046712},
    };
    // The expected text shows absent optionals omitted, keys in sorted order and startedAt written
    // as UTC ISO 8601 text with a Z suffix; decoding that text must give back an equal record.
    EXPECT_EQ(compact(record), R"({"mode":"automatic","startedAt":"2025-03-04T00:05:12Z","status":"running"})");
    EXPECT_EQ(decodeJSON<RecordingMicCleanProcessingMetadata>(compact(record)), record);
}

TEST(RecordingMicCleanProcessingCoding, ModeAndBackendTextsAreDistinctAndExact) {
    // The object is left open; read appends the members under test and the closing brace.
    const std::string base = R"({"status":"completed","startedAt":"2025-03-04T00:05:12Z",)";
    const auto read = [&](const std::string& members) {
        return decodeJSON<RecordingMicCleanProcessingMetadata>(base + members + "}");
    };
    // Mode and backend spell the same algorithm differently, web_rtc_aec3 for the mode and
    // webrtc_aec3 for the backend, and each rejects the other's spelling.
    EXPECT_EQ(read(R"("mode":"web_rtc_aec3")").mode, RecordingMicProcessingMode::webRTCAEC3);
    EXPECT_EQ(read(R"("mode":"off","backend":"webrtc_aec3")").backend, MicCleanProcessingBackend::webRTCAEC3);
    // A null backend reads as absent, unlike a null mode, which is rejected below.
    EXPECT_EQ(read(R"("mode":"off","backend":null)").backend, std::nullopt);
    // Each text must fail: a foreign alias, wrong capitalisation, the other field's spelling, the
    // enum case name passThrough instead of its stored text, a null required mode, and a reason
    // code in the wrong case.
    for (const char* members : {R"("mode":"speaker_reference")", R"("mode":"Automatic")", R"("mode":"webrtc_aec3")",
                                R"("mode":"off","backend":"web_rtc_aec3")", R"("mode":"off","backend":"passThrough")",
                                R"("mode":null)", R"("mode":"off","reasonCode":"Cancelled")"}) {
        EXPECT_THROW((void)read(members), JSONDecodingError) << members;
    }
}

TEST(RecordingMicCleanProcessingCoding, EchoSummaryOptionals) {
    // Only hasEcho, passThroughAllowed and windows are given; the selected window index and
    // decision reason stay absent.
    const auto echo = decodeJSON<RecordingMicCleanEchoAnalysisMetadata>(
        R"({"windows":[],"hasEcho":false,"passThroughAllowed":true})");
    EXPECT_FALSE(echo.selectedWindowIndex);
    EXPECT_FALSE(echo.decisionReason);
    // An empty windows array is still written, unlike absent optionals; passThroughAllowed is
    // required, as the next check shows.
    EXPECT_EQ(compact(echo), R"({"hasEcho":false,"passThroughAllowed":true,"windows":[]})");
    EXPECT_THROW((void)decodeJSON<RecordingMicCleanEchoAnalysisMetadata>(R"({"windows":[],"hasEcho":false})"),
                 JSONDecodingError);
}

// The stored texts are the file format; a slip in one would orphan existing files.
TEST(RecordingMicCleanProcessingCoding, RawTextsOfEveryCase) {
    using kestovy::enumRawValue;
    using Reason = kestovy::RecordingMicCleanProcessingReasonCode;
    using Status = RecordingMicCleanProcessingStatus;
    // enumAllCases must list the modes in exactly this order, so an added or reordered case fails
    // here.
    EXPECT_EQ(kestovy::enumAllCases<RecordingMicProcessingMode>(),
              (std::array{RecordingMicProcessingMode::automatic, RecordingMicProcessingMode::off,
                          RecordingMicProcessingMode::appleVoiceProcessing, RecordingMicProcessingMode::webRTCAEC3}));
    EXPECT_EQ(enumRawValue(RecordingMicProcessingMode::appleVoiceProcessing), "apple_voice_processing");
    EXPECT_EQ(enumRawValue(MicCleanProcessingBackend::passThrough), "pass_through");
    EXPECT_EQ(enumRawValue(MicCleanProcessingBackend::referenceSubtraction), "reference_subtraction");
    // Statuses and their texts are paired by position, so both arrays must keep the same order.
    const std::array statuses{Status::pending, Status::running,   Status::completed,  Status::skipped,
                              Status::failed,  Status::cancelled, Status::interrupted};
    const std::array statusTexts{"pending", "running", "completed", "skipped", "failed", "cancelled", "interrupted"};
    EXPECT_EQ(kestovy::enumAllCases<Status>(), statuses);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(enumRawValue(statuses[i]), statusTexts[i]);
    }
    // Each listed reason code is checked against its exact stored snake_case text.
    const std::array reasons{std::pair{Reason::inputTooLarge, "input_too_large"},
                             std::pair{Reason::noEchoDetected, "no_echo_detected"},
                             std::pair{Reason::insufficientSpeakerActivity, "insufficient_speaker_activity"},
                             std::pair{Reason::helperUnavailable, "helper_unavailable"},
                             std::pair{Reason::helperFailed, "helper_failed"},
                             std::pair{Reason::outputValidationFailed, "output_validation_failed"},
                             std::pair{Reason::outputWriteFailed, "output_write_failed"},
                             std::pair{Reason::cancelled, "cancelled"},
                             std::pair{Reason::interrupted, "interrupted"},
                             std::pair{Reason::metadataInvalid, "metadata_invalid"}};
    for (const auto& [reason, text] : reasons) {
        EXPECT_EQ(enumRawValue(reason), text);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
