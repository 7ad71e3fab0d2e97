/*
 * Tests the Japanese speaker labels from TranscriptSpeakerLabeler. The cases cover which
 * identifiers count as diarized, how a base label is picked from diarization, channel role,
 * channel label and identifiers, and when a side suffix is added. They also cover how user-given
 * names override labels and when a badge is hidden. DocumentLabels, built once per document, must
 * give each segment the same label and badge as the per-segment calls.
 */
#include "KestovyCore/TranscriptSpeakerLabeler.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace {

using kestovy::TranscriptChannelMetadata;
using kestovy::TranscriptDocument;
using kestovy::TranscriptSegment;
namespace Labeler = kestovy::TranscriptSpeakerLabeler;

TranscriptSegment segment(std::string channel, std::optional<std::string> speaker) {
    // A function-level counter gives every built segment a fresh identifier, so identifiers differ
    // across all tests.
    static int next = 0;
    TranscriptSegment segment;
    segment.id = "s" + std::to_string(next++);
    segment.channelID = std::move(channel);
    segment.speakerID = std::move(speaker);
    segment.endTime = 1.0;
    segment.text = "text";
    return segment;
}

TranscriptDocument document(std::vector<TranscriptSegment> segments,
                            std::map<std::string, TranscriptChannelMetadata> channels = {},
                            std::optional<std::map<std::string, std::string>> names = std::nullopt) {
    TranscriptDocument doc;
    doc.sessionID = "20250101-120000-ABCDEF01";
    doc.hasFullTimeline = true;
    doc.channels = std::move(channels);
    doc.segments = std::move(segments);
    doc.speakerNames = std::move(names);
    return doc;
}

TEST(TranscriptSpeakerLabelerTest, RecognisesDiarizedIdentifiers) {
    struct Case {
        std::optional<std::string> id;
        bool diarized;
    } const cases[] = {
        {"spk:mic:1", true},   {"spk:mic:03", true},  {"  spk:mic:2\n", true},
        {"spk:mic:", false},   {"spk::3", false},     {"spk:mic:1:2", false},
        {"SPK:mic:1", false},  {"spk:mic:1a", false}, {"spk:mic", false},
        {"mic", false},        {"", false},           {"   ", false},
        {std::nullopt, false}, {"spk:mic:١٢", true},  // Arabic-Indic digits are numbers too
    };
    // Going by the cases, a diarized identifier, once trimmed, is the lower-case prefix spk, a
    // non-empty channel part and a final part of decimal digits only, which may be non-ASCII
    // digits. An empty part, an extra part, other characters or a missing value all reject it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("<absent>"));
        EXPECT_EQ(Labeler::isDiarizedSpeakerID(c.id), c.diarized);
    }
}

// The order seen in the cases: a diarized identifier gives 話者 plus its number as written, with any
// leading zero kept. Otherwise a known role of the trimmed speaker identifier or the channel gives
// 自分 or PC音声, regardless of case. Next comes a non-blank trimmed channel label, then a non-blank
// trimmed speaker identifier, and last the channel identifier.
TEST(TranscriptSpeakerLabelerTest, BaseLabelFollowsDiarizationThenRolesThenNames) {
    struct Case {
        std::string channelID;
        std::optional<std::string> channelLabel, speakerID;
        std::string expected;
    } const cases[] = {
        {"mic", std::nullopt, std::nullopt, "自分"},
        {"SYSTEM_AUDIO", std::nullopt, std::nullopt, "PC音声"},
        {"Mic-Clean", "Microphone", std::nullopt, "自分"},
        {"mic", std::nullopt, "spk:mic:03", "話者03"},
        {"mic", std::nullopt, " spk:mic:2 ", "話者2"},
        {"channel-7", "  Guest room  ", std::nullopt, "Guest room"},
        {"channel-7", std::nullopt, std::nullopt, "channel-7"},
        {"channel-7", "   ", std::nullopt, "channel-7"},
        {"channel-7", "Room", " Speaker ", "PC音声"},  // role of the trimmed speaker
        {"channel-7", "Room", " guest ", "Room"},
        {"channel-7", std::nullopt, " guest ", "guest"},
        {"channel-7", std::nullopt, "", "channel-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channelID + "/" + c.speakerID.value_or("-"));
        EXPECT_EQ(Labeler::label(c.channelID, c.channelLabel, c.speakerID), c.expected);
    }
}

// In micOnly only mic has diarized speakers, so there is no suffix. In both, mic and system_audio
// have them, so diarized labels gain their channel's side, while the undiarized mic segment stays
// 自分.
TEST(TranscriptSpeakerLabelerTest, SideSuffixOnlyWhenSeveralChannelsAreDiarized) {
    const auto micTwo = segment("mic", "spk:mic:2");
    const auto systemOne = segment("system_audio", "spk:system_audio:1");
    const auto micPlain = segment("mic", std::nullopt);

    const auto micOnly = document({micTwo, segment("mic", "spk:mic:1"), segment("system_audio", std::nullopt)});
    EXPECT_EQ(Labeler::label(micTwo, micOnly), "話者2");

    const auto both = document({micTwo, systemOne, micPlain});
    EXPECT_EQ(Labeler::label(micTwo, both), "話者2(自分側)");
    EXPECT_EQ(Labeler::label(systemOne, both), "話者1(PC音声)");
    EXPECT_EQ(Labeler::label(micPlain, both), "自分");

    // A channel of no known role gets no suffix.
    const auto room = segment("room", "spk:room:4");
    EXPECT_EQ(Labeler::label(room, document({room, micTwo})), "話者4");
}

// Names are looked up by the trimmed identifier, so " spk:mic:2 " finds the entry for spk:mic:2.
// The trimmed name replaces both the number and the suffix.
TEST(TranscriptSpeakerLabelerTest, UserNameReplacesNumberAndSuffix) {
    const auto micTwo = segment("mic", " spk:mic:2 ");
    const auto systemOne = segment("system_audio", "spk:system_audio:1");
    const auto doc =
        document({micTwo, systemOne}, {},
                 std::map<std::string, std::string>{{"spk:mic:2", "  佐藤  "}, {"spk:system_audio:1", " "}});
    EXPECT_EQ(Labeler::label(micTwo, doc), "佐藤");
    EXPECT_EQ(*Labeler::badgeLabel(micTwo, doc), "佐藤");
    // A blank name counts as none.
    EXPECT_EQ(Labeler::label(systemOne, doc), "話者1(PC音声)");
}

// For an undiarized segment on a channel with no known role, the document's channel metadata
// supplies the label, trimmed, and the badge shows the same text.
TEST(TranscriptSpeakerLabelerTest, ChannelLabelComesFromTheDocument) {
    const auto guest = segment("room", std::nullopt);
    TranscriptChannelMetadata room;
    room.label = "  会議室  ";
    const auto doc = document({guest}, {{"room", room}});
    EXPECT_EQ(Labeler::label(guest, doc), "会議室");
    EXPECT_EQ(Labeler::badgeLabel(guest, doc), std::optional<std::string>("会議室"));
}

// mic has a diarized segment, so its undiarized one gets no badge. system_audio has none, so its
// segment keeps the role badge.
TEST(TranscriptSpeakerLabelerTest, BadgeIsHiddenForUndiarizedSegmentsOfADiarizedChannel) {
    const auto micPlain = segment("mic", std::nullopt);
    const auto micOne = segment("mic", "spk:mic:1");
    const auto systemPlain = segment("system_audio", std::nullopt);
    const auto doc = document({micPlain, micOne, systemPlain});
    EXPECT_EQ(Labeler::badgeLabel(micPlain, doc), std::nullopt);
    EXPECT_EQ(Labeler::badgeLabel(micOne, doc), std::optional<std::string>("話者1"));
    EXPECT_EQ(Labeler::badgeLabel(systemPlain, doc), std::optional<std::string>("PC音声"));
}

}  // namespace

// Labelling a whole document at once gives each segment the label it gets alone.
TEST(TranscriptSpeakerLabelerTest, DocumentLabelsAgreeWithLabellingOneSegment) {
    TranscriptChannelMetadata room;
    room.label = "会議室";
    const std::vector<TranscriptDocument> documents = {
        document({segment("mic", std::nullopt), segment("system", "system")}),
        document({segment("mic", "spk:mic:1"), segment("mic", std::nullopt), segment("system", std::nullopt)}),
        document({segment("mic", "spk:mic:1"), segment("system", "spk:system:2"), segment("mic", "spk:mic:02"),
                  segment("system", std::nullopt)}),
        document({segment("mic", "spk:mic:1"), segment("guest", "spk:guest:1"), segment("guest", std::nullopt)},
                 {{"guest", room}}, std::map<std::string, std::string>{{"spk:mic:1", "佐藤"}}),
    };
    for (const TranscriptDocument& doc : documents) {
        // The documents cover a speaker identifier equal to a channel name, plain and diarized
        // segments mixed, two diarized channels with a leading zero, and a channel label together
        // with a user name.
        const Labeler::DocumentLabels labels(doc);
        for (const TranscriptSegment& s : doc.segments) {
            EXPECT_EQ(labels.label(s), Labeler::label(s, doc)) << s.id;
            EXPECT_EQ(labels.badgeLabel(s), Labeler::badgeLabel(s, doc)) << s.id;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
