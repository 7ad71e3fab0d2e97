/*
 * Tests the library's JSON encoder and decoder against a sample record whose decode and encode
 * methods read and write each key through ObjectReader and ObjectWriter. The enum's raw-value
 * table and the two records (SampleMeeting with nested SampleTrack) give the encoder tests their
 * input: key order, both layouts, coding paths for non-finite numbers, bad dates and bad enum
 * values, invalid UTF-8, direct writing compared with printing a built JSON value, and buffer
 * reuse. The decoder tests cover round trips, null and absent optionals, unknown keys and integer
 * ranges, plus a parameterised table in which one broken member must give an exact error kind and
 * path. A last test checks the enum name helpers directly.
 */
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::JSON;
using kestovy::JSONDecodingError;
using kestovy::JSONEncodingError;
using kestovy::KestovyJSON;
using kestovy::ObjectReader;
using kestovy::ObjectWriter;
using kestovy::toJSON;

// --- A sample record, written the way the library's records are -------------

enum class SampleStatus { ready, failed, webRTC };

}  // namespace KESTOVY_UNITY_ID
}  // namespace

// The specialisation supplies the name used in decoding error text and the case-to-string table
// that both encoding and decoding of SampleStatus go through.
template <>
struct kestovy::EnumRawValues<KESTOVY_UNITY_ID::SampleStatus> {
    // Appears verbatim in messages such as the "Invalid SampleStatus value" text asserted in
    // ErrorTextsNameTheKeyAndThePlace.
    static constexpr std::string_view typeName = "SampleStatus";
    using SampleStatus = KESTOVY_UNITY_ID::SampleStatus;
    // Table order is the order enumAllCases returns. Lookup by raw string is exact, so "web_rtc"
    // decodes while the case's own spelling "webRTC" is rejected as dataCorrupted.
    static constexpr std::array<std::pair<SampleStatus, std::string_view>, 3> table{{
        {SampleStatus::ready, "ready"},
        {SampleStatus::failed, "failed"},
        {SampleStatus::webRTC, "web_rtc"},
    }};
};

namespace {
namespace KESTOVY_UNITY_ID {

// Small nested record that appears in an array, a map and an optional of SampleMeeting, so each
// container path is exercised with the same type.
struct SampleTrack {
    std::string path;
    // When absent the encoder writes no "peak" key at all, as the compact output shows for the
    // second track.
    std::optional<double> peak;

    // Nested reads and writes of SampleTrack, such as the tracks array or the primary optional, go
    // through this pair.
    static SampleTrack decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    // Defaulted equality lets round-trip tests compare whole records, optionals and containers
    // included.
    bool operator==(const SampleTrack&) const = default;
};

// Holds one field of each shape the reader and writer support: strings, enum, dates, optional
// scalars, both integer widths, arrays, a map and an optional nested record.
struct SampleMeeting {
    std::string sessionID;
    // The default is why a minimal meeting still encodes "status":"ready".
    SampleStatus status = SampleStatus::ready;
    std::optional<std::string> title;
    // Written as whole-second text, so any fraction is lost on a round trip.
    host::Date createdAt;
    std::optional<host::Date> stoppedAt;
    std::optional<double> durationSeconds;
    std::int64_t frameCount = 0;                            // key "frame_count"
    int channelCount = 0;
    std::vector<SampleTrack> tracks;
    std::map<std::string, SampleTrack> tracksByPath;        // may be absent; written only when not empty
    std::optional<SampleTrack> primary;
    // Required even though it may be empty; removing the key fails with keyNotFound.
    std::vector<std::string> notes;

    static SampleMeeting decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const SampleMeeting&) const = default;
};

// Braced initialisation evaluates left to right, so keys are read in declaration
// order and the first broken one is the error reported.
SampleTrack SampleTrack::decode(const ObjectReader& reader) {
    return SampleTrack{
        .path = reader.required<std::string>("path"),
        .peak = reader.optional<double>("peak"),
    };
}

void SampleTrack::encode(ObjectWriter& writer) const {
    // The order of calls does not matter for output, which comes out with keys sorted by byte.
    writer.required("path", path);
    // An empty optional writes nothing, never null, which PrettyOutput checks with find("null").
    writer.optional("peak", peak);
}

// Required keys throw keyNotFound when missing and valueNotFound when null. Optional keys return
// nullopt in both cases, and value_or turns a missing or null tracksByPath into an empty map.
SampleMeeting SampleMeeting::decode(const ObjectReader& reader) {
    return SampleMeeting{
        .sessionID = reader.required<std::string>("sessionID"),
        .status = reader.required<SampleStatus>("status"),
        .title = reader.optional<std::string>("title"),
        .createdAt = reader.requiredDate("createdAt"),
        .stoppedAt = reader.optionalDate("stoppedAt"),
        .durationSeconds = reader.optional<double>("durationSeconds"),
        .frameCount = reader.required<std::int64_t>("frame_count"),
        .channelCount = reader.required<int>("channelCount"),
        .tracks = reader.required<std::vector<SampleTrack>>("tracks"),
        .tracksByPath = reader.optional<std::map<std::string, SampleTrack>>("tracksByPath").value_or(
            std::map<std::string, SampleTrack>{}),
        .primary = reader.optional<SampleTrack>("primary"),
        .notes = reader.required<std::vector<std::string>>("notes"),
    };
}

// Keys are written in declaration order here, but the encoder sorts them, so the compact output
// starts with channelCount.
void SampleMeeting::encode(ObjectWriter& writer) const {
    writer.required("sessionID", sessionID);
    writer.required("status", status);
    writer.optional("title", title);
    writer.required("createdAt", createdAt);
    writer.optional("stoppedAt", stoppedAt);
    writer.optional("durationSeconds", durationSeconds);
    writer.required("frame_count", frameCount);
    writer.required("channelCount", channelCount);
    writer.required("tracks", tracks);
    // Leaving out an empty map keeps minimal output free of the key; decode maps its absence back
    // to an empty map, so the round trip still compares equal.
    if (!tracksByPath.empty()) {
        writer.required("tracksByPath", tracksByPath);
    }
    writer.optional("primary", primary);
    writer.required("notes", notes);
}

// Non-finite inputs the encoder must reject, with the path of the offending value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// 2023-11-14T22:13:20Z
constexpr double sampleInstant = 1700000000;

// Sets only the required fields that have no usable default, leaving every optional absent and
// every collection empty.
SampleMeeting minimalMeeting() {
    SampleMeeting meeting;
    meeting.sessionID = "20231114-221320-ABCDEF12";
    meeting.createdAt = host::Date{sampleInstant};
    return meeting;
}

// Fills every field, including non-ASCII text with a slash, a track path with a slash, and a track
// without a peak, so every writer branch produces output.
SampleMeeting fullMeeting() {
    SampleMeeting meeting = minimalMeeting();
    meeting.status = SampleStatus::webRTC;
    meeting.title = "定例/weekly 🎙";
    meeting.stoppedAt = host::Date{sampleInstant + 90};
    meeting.durationSeconds = 90.5;
    meeting.frameCount = 4344000;
    meeting.channelCount = 2;
    // The second track has no peak, so its object holds only "path".
    meeting.tracks = {{"tracks/mic.caf", 0.25}, {"speaker.caf", std::nullopt}};
    // The map key matches the track path, giving "in map" cases a stable key to change.
    meeting.tracksByPath = {{"mic.caf", {"mic.caf", 1.0}}};
    meeting.primary = SampleTrack{"audio.m4a", std::nullopt};
    meeting.notes = {"自分", "note"};
    return meeting;
}

// A fresh decoder per call, so no decoder state carries over between cases.
SampleMeeting decodeMeeting(std::string_view text) { return KestovyJSON::makeDecoder().decode<SampleMeeting>(text); }

// --- Encoder -------------------------------------------------------------------

TEST(KestovyJSONEncoder, CompactOutputIsOneLineWithSortedKeysAndRawSlashesAndText) {
    // Compact layout puts everything on one line with no spaces, leaves "/" and non-ASCII text
    // unescaped, writes the double 1.0 as "1.0", and prints stoppedAt 90 seconds after createdAt.
    const std::string text = KestovyJSON::makeEncoder(false).encode(fullMeeting());
    EXPECT_EQ(text,
              R"({"channelCount":2,"createdAt":"2023-11-14T22:13:20Z","durationSeconds":90.5,"frame_count":4344000,)"
              R"("notes":["自分","note"],"primary":{"path":"audio.m4a"},"sessionID":"20231114-221320-ABCDEF12",)"
              R"("status":"web_rtc","stoppedAt":"2023-11-14T22:14:50Z","title":"定例/weekly 🎙",)"
              R"("tracks":[{"path":"tracks/mic.caf","peak":0.25},{"path":"speaker.caf"}],)"
              R"("tracksByPath":{"mic.caf":{"path":"mic.caf","peak":1.0}}})");
}

// Pretty layout indents by two spaces, puts ": " after keys, writes empty arrays as [] and ends
// without a trailing newline.
TEST(KestovyJSONEncoder, PrettyOutputIndentsByTwoSpacesAndLeavesOutAbsentOptionals) {
    const std::string text = KestovyJSON::makeEncoder(true).encode(minimalMeeting());
    EXPECT_EQ(text,
              "{\n"
              "  \"channelCount\": 0,\n"
              "  \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
              "  \"frame_count\": 0,\n"
              "  \"notes\": [],\n"
              "  \"sessionID\": \"20231114-221320-ABCDEF12\",\n"
              "  \"status\": \"ready\",\n"
              "  \"tracks\": []\n"
              "}");
    // Confirms absent optionals are left out rather than printed as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
}

// Byte comparison puts '1' before 'B' before '_' before 'a'. "aB" sorts before "a_b" because 'B'
// is below '_', and "é" sorts last because its first byte lies above every ASCII byte.
TEST(KestovyJSONEncoder, SortsKeysByByteOrder) {
    JSON value = JSON::object();
    for (const char* key : {"b", "a", "B", "_", "a_b", "aB", "1", "é"}) {
        value[key] = 0;
    }
    EXPECT_EQ(KestovyJSON::makeEncoder(false).encodeJSON(value),
              R"({"1":0,"B":0,"_":0,"a":0,"aB":0,"a_b":0,"b":0,"é":0})");
}

TEST(KestovyJSONEncoder, DatesDropTheFractionAndReadBackAsWholeSeconds) {
    SampleMeeting meeting = minimalMeeting();
    // A fraction of 0.75 is dropped, not rounded up, so the text still shows the original whole
    // second.
    meeting.createdAt = host::Date{sampleInstant + 0.75};
    const std::string text = KestovyJSON::makeEncoder(false).encode(meeting);
    EXPECT_NE(text.find(R"("createdAt":"2023-11-14T22:13:20Z")"), std::string::npos);

    const SampleMeeting decoded = decodeMeeting(text);
    EXPECT_EQ(decoded.createdAt, host::Date{sampleInstant});
    // Only createdAt was changed, and it reads back as the whole second, so the decoded record
    // equals the untouched minimal one.
    EXPECT_EQ(decoded, minimalMeeting());
}

// Path syntax under test: "$" is the root, ".key" a member, "[n]" an array index, and ["key"] a
// map member with its key quoted.
TEST(KestovyJSONEncoder, NonFiniteNumbersFailWithTheirPath) {
    struct Case {
        const char* name;
        void (*change)(SampleMeeting&);
        const char* path;
    };
    const Case cases[] = {
        {"nan field", [](SampleMeeting& m) { m.durationSeconds = nan; }, "$.durationSeconds"},
        {"+inf field", [](SampleMeeting& m) { m.durationSeconds = inf; }, "$.durationSeconds"},
        {"-inf field", [](SampleMeeting& m) { m.durationSeconds = -inf; }, "$.durationSeconds"},
        {"in array", [](SampleMeeting& m) { m.tracks[1].peak = nan; }, "$.tracks[1].peak"},
        {"in map", [](SampleMeeting& m) { m.tracksByPath["mic.caf"].peak = inf; }, R"($.tracksByPath["mic.caf"].peak)"},
        {"in nested record", [](SampleMeeting& m) { m.primary->peak = -inf; }, "$.primary.peak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleMeeting meeting = fullMeeting();
        c.change(meeting);
        // Both layouts must fail with the same kind and path.
        for (const bool pretty : {false, true}) {
            try {
                (void)KestovyJSON::makeEncoder(pretty).encode(meeting);
                ADD_FAILURE() << "encoding succeeded";
            } catch (const JSONEncodingError& error) {
                EXPECT_EQ(error.kind(), JSONEncodingError::Kind::invalidValue);
                EXPECT_EQ(error.codingPath(), c.path);
                // The path must also appear in the human-readable text, not only in codingPath().
                EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
            }
        }
    }
}

// Values built by hand as JSON are checked for non-finite numbers too, not only typed records.
TEST(KestovyJSONEncoder, NonFiniteNumberInARawValueFails) {
    JSON value = {{"levels", {1.0, nan}}};
    EXPECT_THROW((void)KestovyJSON::makeEncoder(false).encodeJSON(value), JSONEncodingError);
}

TEST(KestovyJSONEncoder, UnrepresentableDatesAndEnumValuesFail) {
    SampleMeeting meeting = minimalMeeting();
    // An infinite instant has no date text, so encoding fails at that field's path.
    meeting.stoppedAt = host::Date{inf};
    try {
        (void)KestovyJSON::makeEncoder(false).encode(meeting);
        ADD_FAILURE() << "encoding succeeded";
    } catch (const JSONEncodingError& error) {
        EXPECT_EQ(error.codingPath(), "$.stoppedAt");
    }

    meeting = minimalMeeting();
    // 42 is not in the raw-value table, so the enum cannot be written.
    meeting.status = static_cast<SampleStatus>(42);
    EXPECT_THROW((void)KestovyJSON::makeEncoder(false).encode(meeting), JSONEncodingError);
}

TEST(KestovyJSONEncoder, InvalidUTF8IsAnErrorNotACrash) {
    // None of these strings is valid UTF-8. Each must raise invalidUTF8 instead of being copied
    // into the output.
    for (const std::string& bad : {std::string("\xFF"), std::string("ab\xC3"), std::string("\xED\xA0\x80")}) {
        SampleMeeting meeting = minimalMeeting();
        meeting.title = bad;
        try {
            (void)KestovyJSON::makeEncoder(true).encode(meeting);
            ADD_FAILURE() << "encoding succeeded";
        } catch (const JSONEncodingError& error) {
            EXPECT_EQ(error.kind(), JSONEncodingError::Kind::invalidUTF8);
        }
    }
}

// Records are written as text directly; the text must be what printing the built
// value gives, byte for byte, in both layouts.
struct MixedRecord {
    std::string text;
    std::vector<double> numbers;
    // An embedded JSON value whose object keys are unsorted, so direct writing must sort inside
    // raw values too.
    JSON raw;
    std::map<std::string, std::vector<std::int64_t>> series;
    std::vector<std::vector<SampleTrack>> nested;
    // Set to the largest uint64 in the test, a value beyond any int64, to check unsigned output.
    std::uint64_t big = 0;
    bool flag = false;

    // Writes keys out of order and "z" twice with different types. Direct writing must still match
    // printing toJSON, where the later write replaces the earlier one.
    void encode(ObjectWriter& writer) const {
        writer.required("z", flag);
        writer.required("text", text);
        writer.required("numbers", numbers);
        writer.required("raw", raw);
        writer.required("series", series);
        writer.required("nested", nested);
        // Capital "Big" must sort before every lowercase key.
        writer.required("Big", big);
        writer.required("z", big);  // repeated: the last one counts
    }
};

// Members in key order, around members that are not.
struct OrderedRecord {
    MixedRecord inner;
    std::vector<SampleTrack> tracks;

    // Its own keys are already in order, while the nested record's are not, so sorting must happen
    // at each level independently.
    void encode(ObjectWriter& writer) const {
        writer.required("a", inner);
        writer.required("b", tracks);
    }
};

TEST(KestovyJSONEncoder, WritesRecordsAsThePrintedValue) {
    MixedRecord mixed;
    // Covers both signed zeros, large and tiny exponents, the smallest subnormal, the largest
    // double, thirds that need full precision, and whole values.
    mixed.numbers = {0.0, -0.0, 1e21, 1e-7, 0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, -1.5, 2.0};
    // Nested arrays, empty containers and null inside a raw value, with "b" listed before "a".
    mixed.raw = {{"b", {1, JSON::array(), JSON::object(), nullptr}}, {"a", {{"y", "\n"}, {"x", 1.5}}}};
    // Includes int64's minimum, a non-ASCII key, a key with a space, an empty array and an empty
    // key.
    mixed.series = {{"é", {-9223372036854775807LL - 1, 0}}, {"A b", {}}, {"", {7}}};
    mixed.nested = {{}, {{"p", 0.5}, {"q", std::nullopt}}};
    mixed.big = 18446744073709551615ULL;
    // Quotes, backslashes, slashes, control bytes, DEL, an empty string and non-ASCII text, each
    // of which has its own escaping rule.
    for (const std::string& text : {std::string("quote\"back\\slash/"), std::string("tab\tline\n\x01\x1f\x7f end"),
                                    std::string(), std::string("定例 🎙 é")}) {
        SCOPED_TRACE(text);
        mixed.text = text;
        for (const bool pretty : {false, true}) {
            const auto encoder = KestovyJSON::makeEncoder(pretty);
            // Compares direct record writing with printing the value toJSON builds, for the same
            // encoder and layout.
            EXPECT_EQ(encoder.encode(mixed), encoder.encodeJSON(toJSON(mixed)));
            EXPECT_EQ(encoder.encode(fullMeeting()), encoder.encodeJSON(toJSON(fullMeeting())));
            const OrderedRecord ordered{mixed, {{"p", 0.5}, {"q", std::nullopt}}};
            EXPECT_EQ(encoder.encode(ordered), encoder.encodeJSON(toJSON(ordered)));
        }
    }

    // A text that is not UTF-8 fails with the same description either way.
    mixed.text = "ok \xC3(";
    const auto encoder = KestovyJSON::makeEncoder(true);
    std::string direct;
    std::string printed;
    try {
        (void)encoder.encode(mixed);
    } catch (const JSONEncodingError& error) {
        direct = error.what();
    }
    try {
        (void)encoder.encodeJSON(toJSON(mixed));
    } catch (const JSONEncodingError& error) {
        printed = error.what();
    }
    // Without this check, two encodings that both failed to throw would leave two empty strings
    // that compare equal.
    EXPECT_FALSE(direct.empty());
    EXPECT_EQ(direct, printed);
}

// A buffer kept from one encoding to the next gives the text a fresh encoding gives,
// whatever it held before, also after an encoding that failed.
TEST(KestovyJSONEncoder, AReusedBufferGivesTheSameText) {
    // A large record is encoded first, so leftover bytes would show up in the later small
    // encoding. The invalid record in the middle checks that a failed encoding leaves nothing
    // behind.
    MixedRecord small;
    small.text = "short";
    MixedRecord large = small;
    large.text = std::string(100'000, 'x');
    large.numbers.assign(5'000, 0.25);
    MixedRecord invalid = small;
    invalid.text = "ok \xC3(";
    for (const bool pretty : {false, true}) {
        const auto encoder = KestovyJSON::makeEncoder(pretty);
        kestovy::JSONTextBuffer buffer;
        for (const MixedRecord* record : {&large, &small, &invalid, &large, &small}) {
            if (record == &invalid) {
                // continue skips the comparisons because a failed encoding has no text to compare.
                EXPECT_THROW((void)encoder.encode(*record, buffer), JSONEncodingError);
                continue;
            }
            // Both the returned text and buffer.text must equal a fresh encoding.
            EXPECT_EQ(encoder.encode(*record, buffer), encoder.encode(*record));
            EXPECT_EQ(buffer.text, encoder.encode(*record));
        }
        // A record of a different type through the same buffer must also match.
        EXPECT_EQ(encoder.encode(fullMeeting(), buffer), encoder.encode(fullMeeting()));
    }
}

// --- Decoder -------------------------------------------------------------------

TEST(KestovyJSONDecoder, RoundTripsEveryKindOfField) {
    // Decoding must invert encoding in both layouts for a record that uses every field.
    for (const bool pretty : {false, true}) {
        const SampleMeeting meeting = fullMeeting();
        EXPECT_EQ(decodeMeeting(KestovyJSON::makeEncoder(pretty).encode(meeting)), meeting);
    }
}

// A text handed over is freed before the record is built: the record must own every
// string, escaped or not, on both the small-text and the large-text reading paths.
TEST(KestovyJSONDecoder, AGivenUpTextLeavesTheRecordWhole) {
    SampleMeeting large = fullMeeting();
    // Each note is roughly 85 bytes once encoded, escaped quotes included, so 60000 of them push
    // the large meeting's text past the 4,000,000 bytes that wasLarge tests.
    for (int i = 0; i < 60000; ++i) large.notes.push_back("note \"" + std::to_string(i) + "\" 会議 " + std::string(64, 'x'));
    for (const SampleMeeting& meeting : {fullMeeting(), large}) {
        std::string text = KestovyJSON::makeEncoder(false).encode(meeting);
        const bool wasLarge = text.size() > 4'000'000;
        // The text is moved in. wasLarge is printed only on failure, to show which reading path
        // broke.
        EXPECT_EQ(KestovyJSON::makeDecoder().decode<SampleMeeting>(std::move(text)), meeting) << wasLarge;
    }
}

// Null and absent optionals both give nullopt; a null tracksByPath gives an empty map. Unknown
// keys, nested ones and "Title" (matched by case) are skipped.
TEST(KestovyJSONDecoder, AbsentAndNullOptionalsReadAsAbsentAndUnknownKeysAreIgnored) {
    const SampleMeeting decoded = decodeMeeting(R"({
        "sessionID": "s", "status": "failed", "createdAt": "2023-11-14T22:13:20Z",
        "frame_count": 1, "channelCount": 1, "tracks": [{"path": "a", "peak": null, "extra": [1, {"x": null}]}],
        "notes": [], "title": null, "stoppedAt": null, "durationSeconds": null, "tracksByPath": null,
        "primary": null, "unknown": {"deep": [true]}, "Title": "not ours"
    })");
    EXPECT_EQ(decoded.status, SampleStatus::failed);
    EXPECT_FALSE(decoded.title);
    EXPECT_FALSE(decoded.stoppedAt);
    EXPECT_FALSE(decoded.durationSeconds);
    EXPECT_TRUE(decoded.tracksByPath.empty());
    EXPECT_FALSE(decoded.primary);
    ASSERT_EQ(decoded.tracks.size(), 1U);
    EXPECT_FALSE(decoded.tracks[0].peak);

    // Re-encoding drops the unknown keys and, because optionals are absent, writes no null
    // anywhere.
    const std::string rewritten = KestovyJSON::makeEncoder(false).encode(decoded);
    EXPECT_EQ(rewritten.find("unknown"), std::string::npos);
    EXPECT_EQ(rewritten.find("null"), std::string::npos);
}

// Integer fields accept a double with no fraction (2.0, 1e3), and a double field accepts an
// integer (48000).
TEST(KestovyJSONDecoder, AcceptsNumbersThatNameTheFieldsValueExactly) {
    JSON base = toJSON(minimalMeeting());
    base["frame_count"] = 2.0;
    base["channelCount"] = 1e3;
    base["durationSeconds"] = 48000;
    const SampleMeeting decoded = kestovy::fromJSON<SampleMeeting>(base);
    EXPECT_EQ(decoded.frameCount, 2);
    EXPECT_EQ(decoded.channelCount, 1000);
    EXPECT_EQ(decoded.durationSeconds, 48000.0);

    // The extremes of int64 and uint64 must come through exactly, not through a lossy double.
    EXPECT_EQ(kestovy::fromJSON<std::int64_t>(kestovy::parseJSON("-9223372036854775808")),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(kestovy::fromJSON<std::uint64_t>(kestovy::parseJSON("18446744073709551615")),
              std::numeric_limits<std::uint64_t>::max());
}

// One decoding case: a single top-level member of the full meeting is replaced or removed, and
// decoding must fail with this kind at this path.
struct DecodingCase {
    const char* name;
    const char* key;                     // top-level member to change
    std::optional<const char*> json;     // its new JSON text; nullopt removes it
    JSONDecodingError::Kind kind;
    // Expected codingPath(), in the same "$" syntax the encoder uses.
    const char* path;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodingCase& c, std::ostream* out) { *out << c.name; }

// Parameterised over DecodingCase, so each table row runs as its own test.
class KestovyJSONDecoderRules : public testing::TestWithParam<DecodingCase> {};

TEST_P(KestovyJSONDecoderRules, RejectsTheRecordNamingThePath) {
    const DecodingCase& c = GetParam();
    // Starting from the full meeting means every other member is valid, so the error can only come
    // from the changed one.
    JSON document = toJSON(fullMeeting());
    if (c.json) {
        document[c.key] = kestovy::parseJSON(*c.json);
    } else {
        document.erase(c.key);
    }
    // Dumped to text so the case goes through the text decoder, not the JSON-value path.
    const std::string text = document.dump();
    try {
        (void)decodeMeeting(text);
        ADD_FAILURE() << "decoded " << text;
    } catch (const JSONDecodingError& error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_EQ(error.codingPath(), c.path) << error.what();
        // Every message ends in " at $" plus a path, so the error text locates the fault.
        EXPECT_NE(std::string(error.what()).find(" at $"), std::string::npos) << error.what();
    }
}

using Kind = JSONDecodingError::Kind;

// The lambda turns each row's name into its test name, so names must be unique and hold only
// letters, digits and underscores. Non-integer values give typeMismatch, integers out of range
// give dataCorrupted, and enum strings must match exactly. Dates must be full text with a trailing
// Z and a day that exists in its month. A null array element is typeMismatch, not valueNotFound.
INSTANTIATE_TEST_SUITE_P(
    Cases, KestovyJSONDecoderRules,
    testing::Values(
        // required fields
        DecodingCase{"missingRequired", "status", std::nullopt, Kind::keyNotFound, "$.status"},
        DecodingCase{"nullRequired", "sessionID", "null", Kind::valueNotFound, "$.sessionID"},
        DecodingCase{"missingArray", "notes", std::nullopt, Kind::keyNotFound, "$.notes"},
        DecodingCase{"nullArray", "tracks", "null", Kind::valueNotFound, "$.tracks"},
        // integers
        DecodingCase{"intFraction", "frame_count", "1.5", Kind::typeMismatch, "$.frame_count"},
        DecodingCase{"intBool", "frame_count", "true", Kind::typeMismatch, "$.frame_count"},
        DecodingCase{"intString", "frame_count", R"("1")", Kind::typeMismatch, "$.frame_count"},
        DecodingCase{"int64Overflow", "frame_count", "9223372036854775808", Kind::dataCorrupted, "$.frame_count"},
        DecodingCase{"int64HugeFloat", "frame_count", "1e30", Kind::dataCorrupted, "$.frame_count"},
        DecodingCase{"int32Overflow", "channelCount", "2147483648", Kind::dataCorrupted, "$.channelCount"},
        // doubles
        DecodingCase{"doubleBool", "durationSeconds", "true", Kind::typeMismatch, "$.durationSeconds"},
        DecodingCase{"doubleString", "durationSeconds", R"("1")", Kind::typeMismatch, "$.durationSeconds"},
        // strings and optionals of the wrong type
        DecodingCase{"stringNumber", "sessionID", "5", Kind::typeMismatch, "$.sessionID"},
        DecodingCase{"optionalWrongType", "title", "5", Kind::typeMismatch, "$.title"},
        DecodingCase{"optionalRecordWrongType", "primary", "[]", Kind::typeMismatch, "$.primary"},
        // enumerations
        DecodingCase{"enumUnknown", "status", R"("archived")", Kind::dataCorrupted, "$.status"},
        DecodingCase{"enumCase", "status", R"("Ready")", Kind::dataCorrupted, "$.status"},
        DecodingCase{"enumCaseName", "status", R"("webRTC")", Kind::dataCorrupted, "$.status"},
        DecodingCase{"enumPadded", "status", R"(" ready")", Kind::dataCorrupted, "$.status"},
        DecodingCase{"enumNumber", "status", "0", Kind::typeMismatch, "$.status"},
        // dates
        DecodingCase{"dateNumber", "createdAt", "1700000000", Kind::typeMismatch, "$.createdAt"},
        DecodingCase{"dateText", "createdAt", R"("yesterday")", Kind::dataCorrupted, "$.createdAt"},
        DecodingCase{"dateSpace", "createdAt", R"("2023-11-14 22:13:20Z")", Kind::dataCorrupted, "$.createdAt"},
        DecodingCase{"dateNoDay", "createdAt", R"("2023-02-30T00:00:00Z")", Kind::dataCorrupted, "$.createdAt"},
        DecodingCase{"optionalDateBad", "stoppedAt", R"("2023-11-14T22:13:20")", Kind::dataCorrupted,
                     "$.stoppedAt"},
        // nested records, arrays and maps
        DecodingCase{"arrayElementMissingKey", "tracks", R"([{"path":"a"},{"peak":1}])", Kind::keyNotFound,
                     "$.tracks[1].path"},
        DecodingCase{"arrayElementNull", "tracks", R"([null])", Kind::typeMismatch, "$.tracks[0]"},
        DecodingCase{"arrayOfStringsNumber", "notes", R"(["a",1])", Kind::typeMismatch, "$.notes[1]"},
        DecodingCase{"arrayIsObject", "tracks", "{}", Kind::typeMismatch, "$.tracks"},
        DecodingCase{"mapMemberWrongType", "tracksByPath", R"({"mic.caf":{"path":"a","peak":"loud"}})",
                     Kind::typeMismatch, R"($.tracksByPath["mic.caf"].peak)"},
        DecodingCase{"mapIsArray", "tracksByPath", "[]", Kind::typeMismatch, "$.tracksByPath"},
        DecodingCase{"nestedMissingKey", "primary", "{}", Kind::keyNotFound, "$.primary.path"}),
    [](const testing::TestParamInfo<DecodingCase>& info) { return std::string(info.param.name); });

TEST(KestovyJSONDecoder, ErrorTextsNameTheKeyAndThePlace) {
    // Returns "no error" when nothing throws, so a missing error fails the equality instead of
    // escaping the test.
    const auto messageFor = [](const char* text) {
        try {
            (void)decodeMeeting(text);
        } catch (const JSONDecodingError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // Each block starts from a fresh full meeting and breaks one member, so exactly one message is
    // expected.
    JSON document = toJSON(fullMeeting());
    document["primary"].erase("path");
    EXPECT_EQ(messageFor(document.dump().c_str()), R"(Missing required key "path" at $.primary)");
    document = toJSON(fullMeeting());
    document["frame_count"] = 1.5;
    EXPECT_EQ(messageFor(document.dump().c_str()),
              "Expected an integer at $.frame_count but found a number with a fraction");
    document = toJSON(fullMeeting());
    document["status"] = "archived";
    EXPECT_EQ(messageFor(document.dump().c_str()), R"(Invalid SampleStatus value "archived" at $.status)");
    document = toJSON(fullMeeting());
    document["sessionID"] = nullptr;
    EXPECT_EQ(messageFor(document.dump().c_str()), "Required value at $.sessionID is null");
}

TEST(KestovyJSONDecoder, MalformedTextFailsCleanly) {
    // Deep nesting, in an array and inside an object, must be rejected as malformed instead of
    // being followed to any depth.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObject = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const std::string invalidUTF8 = "{\"sessionID\":\"\xFF\"}";
    // Empty, blank, truncated, bare-word, doubled-document, single-quoted, trailing-comma,
    // overflowing-exponent, raw-newline and bad-byte texts must each give malformedJSON.
    for (const std::string& text : {std::string(), std::string("   "), std::string("{"), std::string(R"({"a":})"),
                                    std::string("nul"), std::string("{} {}"), std::string("{'a':1}"),
                                    std::string(R"({"a":1,})"), std::string(R"({"a":1e999})"),
                                    std::string("{\"a\":\"line\nbreak\"}"), invalidUTF8, deep, deepObject}) {
        try {
            (void)decodeMeeting(text);
            ADD_FAILURE() << "decoded " << text.substr(0, 40);
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.kind(), JSONDecodingError::Kind::malformedJSON) << error.what();
            // rfind with position 0 only matches at the start, so this checks the message prefix.
            EXPECT_EQ(std::string(error.what()).rfind("Malformed JSON: ", 0), 0U) << error.what();
            // The description is passed on into listings and wire messages.
            EXPECT_NO_THROW((void)KestovyJSON::makeEncoder(false).encodeJSON(JSON(error.what())));
        }
    }
}

TEST(KestovyJSONDecoder, TopLevelMustBeAnObject) {
    // Every non-object top level, null included, is typeMismatch at the root path "$" rather than
    // valueNotFound.
    for (const char* text : {"[]", "\"text\"", "1", "null"}) {
        try {
            (void)decodeMeeting(text);
            ADD_FAILURE() << "decoded " << text;
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.kind(), JSONDecodingError::Kind::typeMismatch);
            EXPECT_EQ(error.codingPath(), "$");
        }
    }
}

// uint8 accepts 255 and 255.0 but rejects 256, any negative value and 1e20. int32 accepts its
// minimum and rejects one below it.
TEST(KestovyJSONDecoder, UnsignedAndNarrowIntegersCheckTheirRange) {
    using kestovy::fromJSON;
    using kestovy::parseJSON;
    EXPECT_EQ(fromJSON<std::uint8_t>(parseJSON("255")), 255);
    EXPECT_EQ(fromJSON<std::uint8_t>(parseJSON("255.0")), 255);
    for (const char* text : {"256", "-1", "-0.5", "1e20"}) {
        EXPECT_THROW((void)fromJSON<std::uint8_t>(parseJSON(text)), JSONDecodingError) << text;
    }
    EXPECT_EQ(fromJSON<std::int32_t>(parseJSON("-2147483648")), std::numeric_limits<std::int32_t>::min());
    EXPECT_THROW((void)fromJSON<std::int32_t>(parseJSON("-2147483649")), JSONDecodingError);
}

// --- Enumeration names ------------------------------------------------------------

TEST(RawValueEnum, NamesCasesAndLooksThemUpExactly) {
    // Checked at compile time; the order must match the raw-value table.
    static_assert(kestovy::enumAllCases<SampleStatus>()
                  == std::array{SampleStatus::ready, SampleStatus::failed, SampleStatus::webRTC});
    static_assert(kestovy::enumRawValue(SampleStatus::webRTC) == "web_rtc");
    EXPECT_EQ(kestovy::enumFromRawValue<SampleStatus>("failed"), SampleStatus::failed);
    // Lookup is case-sensitive, so an upper-case spelling finds nothing.
    EXPECT_EQ(kestovy::enumFromRawValue<SampleStatus>("FAILED"), std::nullopt);
    // A value outside the table gives an empty name rather than a throw.
    EXPECT_EQ(kestovy::enumRawValue(static_cast<SampleStatus>(9)), "");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
