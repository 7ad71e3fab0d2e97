/*
 * Tests the speaker record and its helpers. The cases cover VDSPOperations normalisation and
 * log-sum-exp, Speaker defaults and the rejection of weak or non-finite embeddings. They also
 * cover the fifty-entry history cap, averaging and merging, numeric ids in SendableSpeaker, the
 * JSON round trip, and the SpeakerUtilities functions for distance, validation, assignment
 * decisions and functional updates. Helpers make short axis vectors and history entries stamped
 * with chosen seconds, so order can be read back from the timestamps.
 */
#include "Sonavera/Diarizer/Clustering/Speaker.hpp"
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

const float inf = std::numeric_limits<float>::infinity();

// Builds n values, all zero except `scale` at index i. The default length is 4, so axis(0) and
// axis(1) are orthogonal unit vectors.
std::vector<float> axis(std::size_t i, std::size_t n = 4, float scale = 1) {
    std::vector<float> v(n, 0.0f);
    v[i] = scale;
    return v;
}

RawEmbedding rawAt(double seconds, std::size_t axisIndex = 0) {
    return RawEmbedding(host::UUID::random(), axis(axisIndex), host::Date::fromSecondsSince1970(seconds));
}

}  // namespace

TEST(VDSPOperations, NormalizeAndLogSumExp) {
    EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
    // An all-zero vector comes back unchanged instead of being divided by a zero norm. {3, 4} has
    // norm 5 and becomes {0.6, 0.8}.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0, 0}), (std::vector<float>{0, 0, 0}));
    const auto v = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    // Empty input gives -inf, {0, 0} gives log 2, and {1000, 1000} gives 1000 + log 2 even though
    // exp(1000) overflows a float.
    EXPECT_EQ(VDSPOperations::logSumExp({}), -inf);
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000 + std::log(2.0f));
}

TEST(Speaker, ConstructionDefaults) {
    const Speaker anonymous(std::nullopt, std::nullopt, axis(0, 4, 3));
    EXPECT_TRUE(host::UUID::fromString(anonymous.id).has_value());
    EXPECT_EQ(anonymous.name, anonymous.id);
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    // The constructor normalises, so the magnitude-3 input is stored as axis(0).
    EXPECT_EQ(anonymous.currentEmbedding, axis(0));
    EXPECT_EQ(anonymous.updateCount, 1);
    const Speaker named("7", std::nullopt, axis(0));
    EXPECT_EQ(named.name, "7");
}

TEST(Speaker, WeakEmbeddingsChangeNothing) {
    Speaker s("1", std::nullopt, axis(0), 2, host::Date::fromSecondsSince1970(5), host::Date::fromSecondsSince1970(5));
    // An input of magnitude 0.1 becomes a unit vector before the check, so it is kept.
    s.addRawEmbedding(RawEmbedding(host::UUID::random(), axis(1, 4, 0.1f), host::Date::now()));
    // RawEmbedding normalises, so a weak entry must be built around the initializer.
    RawEmbedding weak(host::UUID::random(), axis(1), host::Date::now());
    // An entry of magnitude 0.09 is rejected, and so is an entry with a NaN component.
    weak.embedding = axis(1, 4, 0.09f);
    s.addRawEmbedding(weak);
    weak.embedding = {std::nanf(""), 1, 0, 0};
    s.addRawEmbedding(weak);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);  // only the first (normalised) one
    s.rawEmbeddings.clear();
    s.currentEmbedding = axis(0);
    s.updatedAt = host::Date::fromSecondsSince1970(5);
    // A 0.09-magnitude update is refused outright. No history entry is added, duration stays 2
    // rather than becoming 5, and updateCount and updatedAt are unchanged.
    s.updateMainEmbedding(3, axis(1, 4, 0.09f), host::UUID::random(), 0.9f);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.duration, 2);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.updatedAt, host::Date::fromSecondsSince1970(5));
}

TEST(Speaker, HistoryKeepsFiftyAndUpdatesBlendTheMean) {
    Speaker s("1", std::nullopt, axis(0));
    // With timestamps 0 to 50, the 51st entry pushes out the oldest, so the history starts at 1.
    for (int i = 0; i < 51; ++i) s.addRawEmbedding(rawAt(i));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().timestamp.secondsSince1970, 1);

    Speaker u("2", std::nullopt, axis(0));
    // Magnitude 2 passes, so the update counts: one history entry, updateCount 1 + 1 = 2, and
    // duration 0 + 1.5.
    u.updateMainEmbedding(1.5f, axis(1, 4, 2), host::UUID::random(), 0.9f);
    EXPECT_EQ(u.rawEmbeddings.size(), 1u);
    EXPECT_EQ(u.updateCount, 2);
    EXPECT_FLOAT_EQ(u.duration, 1.5f);
    // The history mean is axis 1 itself, so the blend leaves it there.
    EXPECT_NEAR(u.currentEmbedding[1], 1.0f, 1e-6);
}

TEST(Speaker, RecalculateSkipsOtherLengthsAndRemovalOfTheLastKeepsTheEmbedding) {
    Speaker s("1", std::nullopt, axis(2));
    s.rawEmbeddings.push_back(rawAt(1, 0));
    s.rawEmbeddings.push_back(RawEmbedding(host::UUID::random(), axis(1, 3), host::Date::now()));
    s.rawEmbeddings.push_back(rawAt(2, 1));
    // Only entries matching the current 4-value length are averaged. Axes 0 and 1 give (0.5, 0.5,
    // 0, 0), which normalises to √0.5 each; the 3-value entry is skipped.
    s.recalculateMainEmbedding();
    EXPECT_NEAR(s.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], std::sqrt(0.5f), 1e-6);
    EXPECT_EQ(s.currentEmbedding.size(), 4u);

    Speaker one("2", std::nullopt, axis(3));
    const RawEmbedding only = rawAt(1, 0);
    one.rawEmbeddings.push_back(only);
    EXPECT_FALSE(one.removeRawEmbedding(host::UUID::random()).has_value());
    // An unknown segment id returns nothing. Removing the only entry returns it and keeps axis(3)
    // as the embedding instead of averaging an empty history.
    const auto removed = one.removeRawEmbedding(only.segmentId);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId, only.segmentId);
    EXPECT_EQ(one.currentEmbedding, axis(3));
}

TEST(Speaker, MergeKeepsTheNewestFiftyOrAllInOrder) {
    struct Case {
        int each;
        std::size_t kept;
    };
    // 30 + 30 entries exceed fifty, while 20 + 20 do not.
    for (const Case c : {Case{30, 50}, Case{20, 40}}) {
        Speaker a("a", "Alice", axis(0), 2);
        Speaker b("b", "Bob", axis(1), 3);
        b.updateCount = 4;
        for (int i = 0; i < c.each; ++i) {
            a.rawEmbeddings.push_back(rawAt(i));             // a: 0 ... older
            b.rawEmbeddings.push_back(rawAt(100 + i, 1));    // b: newer
        }
        // Merging keeps the receiver's name, adds durations 2 + 3 and adds update counts 1 + 4.
        a.mergeWith(b);
        ASSERT_EQ(a.rawEmbeddings.size(), c.kept);
        EXPECT_EQ(a.name, "Alice");
        EXPECT_EQ(a.duration, 5);
        EXPECT_EQ(a.updateCount, 5);
        if (c.kept == 50) {
            // Over the cap, the newest fifty are kept newest first: 129 down to 100, then 29 down
            // to 10, so a's entries 0 to 9 are dropped.
            EXPECT_EQ(a.rawEmbeddings.front().timestamp.secondsSince1970, 100 + c.each - 1);  // newest first
            EXPECT_EQ(a.rawEmbeddings.back().timestamp.secondsSince1970, 10);
        } else {
            // Under the cap every entry is kept, and the receiver's entries come first.
            EXPECT_EQ(a.rawEmbeddings.front().timestamp.secondsSince1970, 0);  // receiver's first
        }
    }
}

TEST(SendableSpeaker, NumericIdsStableHashesAndIdentity) {
    Speaker seven("7", "", axis(0));
    const SendableSpeaker s = seven.toSendable();
    // A numeric id is used as the number, with or without a leading plus sign.
    EXPECT_EQ(s.id, 7);
    EXPECT_EQ(s.label(), "Speaker #7");
    EXPECT_EQ(SendableSpeaker(Speaker("+7", "x", axis(0))).id, 7);
    const SendableSpeaker letter{Speaker("A", "x", axis(0))};
    // A non-numeric id gets a non-negative number that depends only on the id, not the name.
    // Malformed or out-of-range strings also map to non-negative numbers, while the exact minimum
    // 64-bit value parses as itself.
    EXPECT_GE(letter.id, 0);
    EXPECT_EQ(letter.id, SendableSpeaker(Speaker("A", "y", axis(0))).id);
    for (const char* odd : {"", "+-5", "1 ", "99999999999999999999", "-9223372036854775808x"})
        EXPECT_GE(SendableSpeaker(Speaker(std::string(odd), "n", axis(0))).id, 0) << odd;
    EXPECT_EQ(SendableSpeaker(Speaker("-9223372036854775808", "n", axis(0))).id,
              std::numeric_limits<std::int64_t>::min());

    const SendableSpeaker x(1, "a", 0, {}, {}, {});
    const SendableSpeaker y(1, "b", 0, {}, {}, {});
    // SendableSpeaker equality also compares the name, yet two speakers with the same id hash
    // alike. Speaker equality ignores the embedding.
    EXPECT_NE(x, y);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(x), std::hash<SendableSpeaker>{}(y));
    EXPECT_EQ(Speaker("1", std::nullopt, axis(0)), Speaker("1", std::nullopt, axis(1)));
}

TEST(Speaker, JSONInDeclarationOrderWithEveryKeyRequired) {
    Speaker s("3", "Three", axis(0), 1.5f, host::Date::fromSecondsSince1970(10.5), host::Date::fromSecondsSince1970(11));
    s.rawEmbeddings.push_back(rawAt(4, 2));
    s.isPermanent = true;
    const std::string json = s.toJSON();
    const char* keys[] = {"\"id\"", "\"name\"", "\"currentEmbedding\"", "\"duration\"", "\"createdAt\"",
                          "\"updatedAt\"", "\"updateCount\"", "\"rawEmbeddings\"", "\"isPermanent\""};
    std::size_t last = 0;
    for (const char* key : keys) {
        const std::size_t at = json.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        // at + 1 > last is the same as at >= last, so each key must be found no earlier than the
        // one before it, in declaration order.
        EXPECT_GT(at + 1, last) << key;
        last = at;
    }
    const Speaker back = Speaker::fromJSON(json);
    EXPECT_EQ(back.name, "Three");
    // Fractional seconds, the raw entry's segment id and the permanence flag all survive the round
    // trip.
    EXPECT_EQ(back.createdAt.secondsSince1970, 10.5);
    ASSERT_EQ(back.rawEmbeddings.size(), 1u);
    EXPECT_EQ(back.rawEmbeddings[0].segmentId, s.rawEmbeddings[0].segmentId);
    EXPECT_TRUE(back.isPermanent);

    for (const std::string key : {"isPermanent", "rawEmbeddings", "timestamp", "segmentId"}) {
        std::string broken = json;
        // Renaming any required key to "other", including timestamp and segmentId inside the raw
        // entry, must throw. key.size() + 2 covers the quotes.
        broken.replace(broken.find("\"" + key + "\""), key.size() + 2, "\"other\"");
        EXPECT_THROW(Speaker::fromJSON(broken), std::invalid_argument) << key;
    }
}

TEST(SpeakerUtilities, CosineDistanceCasesAndLogLines) {
    AppLogger::Capture capture;
    const std::vector<float> v{1, 2, 3};
    const std::vector<float> minus{-1, -2, -3};
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(v, v), 0, 1e-6);
    // Opposite vectors give 2 and orthogonal ones give 1 at any scale, so the distance spans 0 to
    // 2.
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(v, minus), 2);
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(1)), 1);
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(0, 4, 2), axis(1, 4, 2)), 1);
    // Mismatched or empty lengths and a zero-magnitude side each give inf with one log line. An
    // inf component gives NaN with no log line, as the three expected messages show.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(v, axis(0)), inf);
    EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), inf);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(std::vector<float>{0, 0, 0}, v), inf);
    EXPECT_TRUE(std::isnan(SpeakerUtilities::cosineDistance(std::vector<float>{inf, 1, 1}, v)));
    EXPECT_EQ(capture.messages("SpeakerUtilities"),
              (std::vector<std::string>{"Invalid embeddings: a.count=3, b.count=4", "Invalid embeddings: a.count=0, b.count=0",
                                        "Zero magnitude embedding detected"}));
}

TEST(SpeakerUtilities, ValidationAndAssignmentDecisions) {
    AppLogger::Capture capture;
    // A norm of 0.0707 is under the 0.1 minimum. A NaN component fails the magnitude check first
    // and logs the norm as nan, while inf passes that check and is caught by the finite check.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.05f, 0.05f}, 0.1f));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1, std::nanf("")}, 0.1f));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1, inf}, 0.1f));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}, 0.1f));
    EXPECT_EQ(capture.messages("SpeakerUtilities"),
              (std::vector<std::string>{"Low magnitude embedding: 0.07071068", "Low magnitude embedding: nan",
                                        "Embedding contains NaN or Inf", "Empty embedding"}));

    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    const auto config = SpeakerUtilities::AssignmentConfig::current();
    // Distance 0.1 is assigned even at 0.5 s but updates only at 5 s. Distance 0.5 at 2 s is
    // assigned without an update, and 0.4 at 5 s is assigned with one. Distance 0.5 at 0.5 s is
    // too short, and 0.7 is too far even at 50 s. Confidence is always 1 - distance.
    for (const Case c : {Case{0.1f, 0.5f, true, false, "Very high confidence match"},
                         Case{0.1f, 5, true, true, "Very high confidence match"},
                         Case{0.5f, 2, true, false, "Sufficient confidence and duration"},
                         Case{0.4f, 5, true, true, "Sufficient confidence and duration"},
                         Case{0.5f, 0.5f, false, false, "Duration too short"},
                         Case{0.7f, 50, false, false, "Distance too far"}}) {
        const auto d = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, config);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
    }
}

TEST(SpeakerUtilities, ClosestCreationAndFunctionalUpdates) {
    const std::vector<Speaker> candidates{Speaker("a", std::nullopt, axis(0)), Speaker("b", std::nullopt, axis(0))};
    // Both candidates are at distance 0, so the first wins. No candidates gives inf.
    EXPECT_EQ(SpeakerUtilities::findClosestSpeaker(axis(0), candidates).speaker->id, "a");
    EXPECT_EQ(SpeakerUtilities::findClosestSpeaker(axis(0), {}).distance, inf);

    AppLogger::Capture capture;
    const auto config = SpeakerUtilities::AssignmentConfig::macOS();
    EXPECT_EQ(SpeakerUtilities::createSpeaker("9", std::nullopt, 3, axis(0), config), std::nullopt);
    // The macOS config needs 4 seconds: 3 fails with a log line, and 4 creates "Speaker 9" with
    // the magnitude-5 embedding normalised.
    EXPECT_EQ(capture.messages("SpeakerUtilities").back(), "Failed to create speaker: Duration 3.0 < minimum 4.0");
    const auto created = SpeakerUtilities::createSpeaker("9", std::nullopt, 4, axis(0, 4, 5), config);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->name, "Speaker 9");
    EXPECT_EQ(created->currentEmbedding, axis(0));

    std::vector<RawEmbedding> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(rawAt(i));
    const auto full = SpeakerUtilities::addRawEmbedding(fifty, host::UUID::random(), axis(1), {}, 50);
    ASSERT_EQ(full->updated.size(), 50u);
    // Adding to a full fifty drops the oldest entry, so the front is now 1.
    EXPECT_EQ(full->updated.front().timestamp.secondsSince1970, 1);
    // Recalculation is requested with two existing entries but not with one.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({rawAt(0)}, host::UUID::random(), axis(1), {}, 50)->shouldRecalculate);
    EXPECT_TRUE(SpeakerUtilities::addRawEmbedding({rawAt(0), rawAt(1)}, host::UUID::random(), axis(1), {}, 50)
                    ->shouldRecalculate);
    const auto removal = SpeakerUtilities::removeRawEmbedding({fifty[0]}, fifty[0].segmentId);
    EXPECT_TRUE(removal.updated.empty());
    EXPECT_TRUE(removal.removed.has_value());
    // Removing the only entry empties the history without requesting recalculation.
    EXPECT_FALSE(removal.shouldRecalculate);

    const auto update = SpeakerUtilities::updateSpeakerWithSegment({}, {}, 1, axis(1), 2, host::UUID::random(), 0.9f, 1);
    ASSERT_TRUE(update.has_value());
    // With no main embedding and no history, the segment only starts the history and adds duration
    // 1 + 2 = 3.
    EXPECT_FALSE(update->updatedMainEmbedding.has_value());
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 1u);
    EXPECT_EQ(update->updatedDuration, 3);
    const std::size_t before = capture.lines().size();
    // Duration 0.5 yields nothing and logs nothing.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 1, axis(1), 0.5f, host::UUID::random(), 0.9f, 1));
    EXPECT_EQ(capture.lines().size(), before);

    const auto blended = SpeakerUtilities::updateEmbedding(axis(0), axis(1), 0.5f);
    // A 0.5 blend of axes 0 and 1 normalises to √0.5 each. Different lengths give nothing.
    EXPECT_NEAR((*blended)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), axis(1, 3), 0.5f).has_value());

    const auto avg = SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}, {1, 2, 3}});
    // The 3-value vector is left out, so (0.5, 0.5) normalises to √0.5 each. Empty input gives
    // nothing.
    EXPECT_NEAR((*avg)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR((*avg)[1], std::sqrt(0.5f), 1e-6);
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}).has_value());

    std::vector<RawEmbedding> a, b;
    for (int i = 0; i < 30; ++i) {
        a.push_back(rawAt(i));
        b.push_back(rawAt(100 + i, 1));
    }
    const auto merged = SpeakerUtilities::mergeSpeakers(a, 1, b, 2, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    // 60 entries are capped at 50, newest first from 129, and durations add to 1 + 2 = 3.
    EXPECT_EQ(merged.mergedRaw.front().timestamp.secondsSince1970, 129);
    EXPECT_EQ(merged.mergedDuration, 3);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
