/*
 * Tests the static helpers of the diarization service on hand-built segments, with no store or
 * model. They cover the filter that drops or reassigns unreliable short speakers at the end of a
 * timeline, and the rebuilding of split transcript parts into whole segments before diarization.
 * They also cover clearing one channel's diarized labels, labelling with a single speaker, and the
 * per-channel summary message.
 */
#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Service = RecordingDiarizationService;
using Segments = std::vector<SpeakerDiarizationSegment>;

TEST(ReliableSpeakerFilterTests, SuppressesShortEdgeSpeakers) {
    struct Case {
        const char* name;
        Segments input;
        Segments expected;
        std::int64_t speakers;
        std::int64_t suppressed;
    };
    // Each case gives input, expected segments, reliable speaker count and suppressed count. A 1 s
    // turn at the end of an 11 s timeline is suppressed, yet the same turn after 40 s is kept, and
    // a turn ending 0.5 s before the end is not at the edge. A suppressed turn goes to the speaker
    // ending latest near its start: A ending at 9.35 takes B's turn starting at 9, but A ending at
    // 10 does not, so B's segment is dropped.
    const Case cases[] = {
        {"empty", {}, {}, 0, 0},
        {"one speaker unchanged", {{0, 1, "A"}, {5, 5.2, "A"}}, {{0, 1, "A"}, {5, 5.2, "A"}}, 1, 0},
        {"short edge turn handed to A", {{0, 10, "A"}, {10, 11, "B"}}, {{0, 10, "A"}, {10, 11, "A"}}, 1, 1},
        {"long timeline keeps B", {{0, 40, "A"}, {40, 41, "B"}}, {{0, 40, "A"}, {40, 41, "B"}}, 2, 0},
        {"three speakers: tiny share goes to C",
         {{0, 50, "A"}, {50, 100, "C"}, {100, 101.5, "B"}},
         {{0, 50, "A"}, {50, 100, "C"}, {100, 101.5, "C"}}, 2, 1},
        {"ends 0.5 s before the end: kept", {{0, 10, "A"}, {9, 9.5, "B"}}, {{0, 10, "A"}, {9, 9.5, "B"}}, 2, 0},
        {"replacement up to start + 0.35", {{0, 9.35, "A"}, {9, 10.2, "B"}}, {{0, 9.35, "A"}, {9, 10.2, "A"}}, 1, 1},
        {"no replacement: dropped", {{0, 10, "A"}, {9, 10.2, "B"}}, {{0, 10, "A"}}, 1, 1},
        {"all suppressed", {{0, 2, "A"}, {0, 2, "B"}, {0, 2, "C"}}, {}, 0, 3},
        {"latest end wins the replacement",
         {{0, 5, "A"}, {0, 9.9, "C"}, {10, 10.5, "B"}},
         {{0, 5, "A"}, {0, 9.9, "C"}, {10, 10.5, "C"}}, 2, 1},
    };
    for (const auto& c : cases) {
        const auto result = Service::reliableDiarizationSegments(c.input);
        EXPECT_EQ(result.segments, c.expected) << c.name;
        EXPECT_EQ(result.speakerCount, c.speakers) << c.name;
        EXPECT_EQ(result.suppressedSpeakerCount, c.suppressed) << c.name;
    }
}

// Builds a segment on the "speaker" channel, with optional confidence and speaker label.
TranscriptSegment segment(std::string id, double start, double end, std::string text,
                          std::optional<double> confidence = std::nullopt,
                          std::optional<std::string> speaker = std::nullopt) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = "speaker";
    s.speakerID = std::move(speaker);
    s.startTime = start;
    s.endTime = end;
    s.text = std::move(text);
    s.confidence = confidence;
    return s;
}

TEST(ChannelSegmentPreparationTests, RebuildsSplitPartsAndKeepsDegenerateSegments) {
    auto a1 = segment("a-spk-1", 1, 3, "今日は", 0.9, "spk:speaker:1");
    a1.timedTokens = std::vector<TranscriptTimedToken>{{"今日は", 1, 3, {}}};
    auto a2 = segment("a-spk-2", 3, 5, "晴れです", std::nullopt, "spk:speaker:2");
    a2.timedTokens = std::vector<TranscriptTimedToken>{{"晴れ", 3, 4, {}}, {"です", 2.5, 3, {}}};
    const auto a3 = segment("a-spk-3-spk-1", 5, 6, "。", 0.7);
    const auto zero = segment("z", 7, 7, "  kept  ", {}, "spk:speaker:1");
    // Parts whose ids carry "-spk-" suffixes are joined back under the base id "a", whatever the
    // input order. The result joins the Japanese text without spaces and spans 1 to 6. It takes
    // confidence 0.7 from parts holding 0.9, none and 0.7, and drops the speaker labels.
    const auto rebuilt = Service::sourceSegmentsForDiarization({a2, zero, a1, a3});
    ASSERT_EQ(rebuilt.size(), 2u);
    EXPECT_EQ(rebuilt[0].id, "a");
    EXPECT_EQ(rebuilt[0].text, "今日は晴れです。");
    EXPECT_EQ(rebuilt[0].startTime, 1);
    EXPECT_EQ(rebuilt[0].endTime, 6);
    EXPECT_EQ(rebuilt[0].confidence, 0.7);
    EXPECT_FALSE(rebuilt[0].speakerID);
    ASSERT_TRUE(rebuilt[0].timedTokens);
    EXPECT_EQ((*rebuilt[0].timedTokens)[1].text, "です");  // sorted by start
    // Never lost: a zero-length segment stays, unlabelled and trimmed.
    EXPECT_EQ(rebuilt[1].id, "z");
    EXPECT_EQ(rebuilt[1].text, "kept");
    EXPECT_FALSE(rebuilt[1].speakerID);
    EXPECT_FALSE(rebuilt[1].timedTokens);

    // The end is the last member's, not the largest.
    const auto overlapped = Service::sourceSegmentsForDiarization({segment("b-spk-1", 0, 2, "x"), segment("b-spk-2", 1, 1.5, "y")});
    EXPECT_EQ(overlapped.at(0).endTime, 1.5);
    // Latin parts are joined with a space, unlike the Japanese parts above. Since no part has a
    // confidence, the rebuilt segment has none.
    EXPECT_EQ(overlapped.at(0).text, "x y");
    EXPECT_FALSE(overlapped.at(0).confidence);
}

TEST(ChannelSegmentPreparationTests, ClearsOnlyDiarizedLabelsOfTheChannel) {
    TranscriptDocument document;
    auto mic = [](std::string speaker) {
        auto s = segment("m", 0, 1, "x", {}, std::move(speaker));
        s.channelID = "mic";
        return s;
    };
    document.segments = {mic("spk:mic:1"), mic("spk:mic:1"), mic("spk:mic:2"), mic("Alice"),
                         segment("s", 0, 1, "y", {}, "spk:speaker:1")};
    document.speakerNames = std::map<std::string, std::string>{{"spk:mic:1", "A"}, {"spk:speaker:1", "B"}};
    // Only labels of the form spk:mic:N on the mic channel are removed. The count is of distinct
    // labels (spk:mic:1 and spk:mic:2), not of the three segments carrying them. The user-set
    // "Alice", the other channel's label and that channel's name all stay; only the cleared
    // label's name is removed.
    EXPECT_EQ(Service::clearDiarizedSpeakers("mic", document), 2);
    EXPECT_FALSE(document.segments[0].speakerID);
    EXPECT_EQ(document.segments[3].speakerID, "Alice");
    EXPECT_EQ(document.segments[4].speakerID, "spk:speaker:1");
    EXPECT_EQ(document.speakerNames, (std::map<std::string, std::string>{{"spk:speaker:1", "B"}}));
    EXPECT_EQ(Service::clearDiarizedSpeakers("speaker", document), 1);
    // Removing the last name leaves speakerNames absent rather than an empty map.
    EXPECT_FALSE(document.speakerNames);
}

TEST(ChannelSegmentPreparationTests, SingleSpeakerLabelsSegmentsWithLength) {
    EXPECT_TRUE(Service::assignSingleReliableSpeaker({}, "x").empty());
    // Each segment with positive length gets spk:<channel>:1, and the zero-length one stays
    // unlabelled.
    const auto labelled = Service::assignSingleReliableSpeaker({segment("a", 0, 1, "a"), segment("b", 2, 2, "b")}, "speaker");
    EXPECT_EQ(labelled[0].speakerID, "spk:speaker:1");
    EXPECT_FALSE(labelled[1].speakerID);
}

TEST(ChannelSegmentPreparationTests, SummaryMessageDetails) {
    // Raw speaker count 3, processing time 12.345 s (shown as 12.3s), model version v.
    SpeakerDiarizationResult result{{}, 3, 12.345, "v"};
    // The raw count is appended only when it differs from the reliable count, and the suppressed
    // clause only when it is non-zero. With no reliable speaker, the message says the labels were
    // not applied.
    EXPECT_EQ(Service::channelSummaryMessage("speaker", result, 2, 1),
              "Speaker diarization: 2 speaker(s) on speaker (model v, 12.3s); raw 3; suppressed 1 short edge speaker(s)");
    result.speakerCount = 2;
    EXPECT_EQ(Service::channelSummaryMessage("speaker", result, 2, 0), "Speaker diarization: 2 speaker(s) on speaker (model v, 12.3s)");
    result.speakerCount = 0;
    EXPECT_EQ(Service::channelSummaryMessage("s", result, 0, 0),
              "Speaker diarization: 0 speaker(s) on s (model v, 12.3s); labels not applied (no reliable speaker)");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
