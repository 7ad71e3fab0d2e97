/*
 * Exercises SpeakerManager, which keeps speakers under string ids and hands out numeric ids from a
 * counter. The tests cover creating, matching and refusing speakers in assignSpeaker, strict
 * versus inclusive threshold checks, lookup order and ties, seeding in each initialization mode
 * against permanent records, the counter up to the largest 64-bit id, merging, removal, segment
 * reassignment and global stats. Helpers build 256-value axis vectors and probes at an exact
 * cosine distance, and log output is compared through AppLogger::Capture.
 */
#include "Sonavera/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavera/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

const float inf = std::numeric_limits<float>::infinity();

std::vector<float> unit(std::size_t i) {
    // Builds 256 values with one of them set. Different indices are orthogonal, so any two give
    // cosine distance 1, and 256 is the only length assignSpeaker accepts here.
    std::vector<float> v(256, 0.0f);
    v[i] = 1;
    return v;
}

// A vector at cosine distance exactly `d` from unit(0) that normalising leaves unchanged,
// so assignment (which normalises) and the lookups (which do not) see the same distance.
std::vector<float> atDistance(float d) {
    std::vector<float> v(256, 0.0f);
    v[0] = 1 - d;
    // With v[0] = 1 - d, v[1] makes the norm 1, so the cosine with unit(0) is 1 - d; for d = 0.1,
    // v[0] = 0.9 and v[1] ≈ 0.436. Rounding may leave the norm slightly off, so v[1] is nudged up
    // one float at a time, at most 64 times, until normalising changes nothing.
    v[1] = std::sqrt(1 - v[0] * v[0]);
    for (int k = 0; k < 64 && VDSPOperations::l2Normalize(v) != v; ++k) v[1] = std::nextafter(v[1], 2.0f);
    return v;
}

// The first argument is kept as speakerThreshold, which is 1.2 × 0.7 ≈ 0.84 in float. The tests
// read thresholds back from members instead of restating them.
SpeakerManager makeManager() { return SpeakerManager(1.2f * 0.7f, 0.8f * 0.7f, 1.0f, 2.0f); }

// Builds a speaker directly, bypassing assignSpeaker, so the test chooses the id and permanence.
// All raws history entries lie on the same axis as the current embedding.
Speaker known(const std::string& id, std::size_t axisIndex, std::size_t raws = 0, bool permanent = false) {
    Speaker s(id, std::nullopt, unit(axisIndex));
    for (std::size_t i = 0; i < raws; ++i)
        s.rawEmbeddings.push_back(RawEmbedding(host::UUID::random(), unit(axisIndex), host::Date::now()));
    s.isPermanent = permanent;
    return s;
}

}  // namespace

TEST(SpeakerManager, CreatesMatchesAndDeclines) {
    AppLogger::Capture capture;
    SpeakerManager m = makeManager();
    const Speaker* first = m.assignSpeaker(unit(0), 1.0f);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->duration, 1.0f);
    EXPECT_EQ(first->updateCount, 1);
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);

    // Close enough to update: the same id, one more history entry.
    EXPECT_EQ(m.assignSpeaker(atDistance(0.1f), 2.0f)->id, "1");
    EXPECT_EQ(m.getSpeaker("1")->rawEmbeddings.size(), 2u);
    EXPECT_FLOAT_EQ(m.getSpeaker("1")->duration, 3.0f);

    // unit(5) is at distance 1 from speaker 1, beyond 0.84, and 0.5 seconds is too short to create
    // a speaker, so nothing is returned.
    EXPECT_EQ(m.assignSpeaker(unit(5), 0.5f, 0.3f, std::nullopt, "ignored"), nullptr);
    EXPECT_EQ(m.assignSpeaker(std::vector<float>(255, 1.0f), 5), nullptr);
    EXPECT_EQ(m.assignSpeaker(std::vector<float>(257, 1.0f), 5), nullptr);
    // Neither wrong-length embedding creates a speaker or uses up an id, so the counter still
    // stands at 2.
    EXPECT_EQ(m.speakerCount(), 1u);
    EXPECT_EQ(m.nextSpeakerId(), 2);
    EXPECT_EQ(capture.messages("SpeakerManager"),
              (std::vector<std::string>{"Created new speaker 1 (distance to closest: inf)",
                                        "Audio segment too short (0.5s) to create new speaker",
                                        "Invalid embedding size: 255", "Invalid embedding size: 257"}));
}

TEST(SpeakerManager, ThresholdEqualityIsNoMatchForAssignmentButAMatchForLookups) {
    SpeakerManager m = makeManager();
    m.assignSpeaker(unit(0), 5);
    // Place the probe at exactly the 32-bit threshold 1.2 * 0.7.
    std::vector<float> probe = atDistance(m.speakerThreshold);
    const float d = SpeakerUtilities::cosineDistance(probe, m.getSpeaker("1")->currentEmbedding);
    // This assertion guards the premise: atDistance must land exactly on the threshold in float
    // for the equality checks below to mean anything.
    ASSERT_EQ(d, m.speakerThreshold);
    // Lookups treat a distance equal to the threshold as a match. assignSpeaker needs the distance
    // strictly below it, so it creates speaker 2.
    EXPECT_EQ(m.findSpeaker(probe).id, "1");
    EXPECT_EQ(m.findMatchingSpeakers(probe).size(), 1u);
    EXPECT_EQ(m.assignSpeaker(probe, 1)->id, "2");

    // An explicit threshold applies to that call only.
    SpeakerManager fresh = makeManager();
    fresh.assignSpeaker(unit(0), 5);
    // Distance 0.9 is above the default 0.84 but below the explicit 0.95, so speaker 1 matches.
    // Without the override, the same probe creates speaker 2.
    EXPECT_EQ(fresh.assignSpeaker(atDistance(0.9f), 1, 1, 0.95f)->id, "1");
    EXPECT_EQ(fresh.assignSpeaker(atDistance(0.9f), 1)->id, "2");
    EXPECT_FLOAT_EQ(fresh.speakerThreshold, 1.2f * 0.7f);
}

TEST(SpeakerManager, EmbeddingThresholdEqualityOnlyAddsDuration) {
    SpeakerManager m = makeManager();
    m.assignSpeaker(unit(0), 5);
    const std::vector<float> before = m.getSpeaker("1")->currentEmbedding;
    std::vector<float> probe = atDistance(m.embeddingThreshold);
    ASSERT_EQ(SpeakerUtilities::cosineDistance(probe, before), m.embeddingThreshold);
    // At exactly embeddingThreshold the probe still matches, but the embedding is not refreshed.
    // The embedding, history and updateCount stay the same; only duration grows, 5 + 2 = 7.
    EXPECT_EQ(m.assignSpeaker(probe, 2)->id, "1");
    const Speaker s = *m.getSpeaker("1");
    EXPECT_EQ(s.currentEmbedding, before);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.duration, 7);
}

TEST(SpeakerManager, OrderingTiesAndLookups) {
    SpeakerManager m = makeManager();
    for (int i = 1; i <= 10; ++i) m.upsertSpeaker(known(std::to_string(i), static_cast<std::size_t>(i)));
    // Ids come back in string order, so "10" sorts between "1" and "2". Names follow the same
    // order because each name defaults to its id.
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(m.getCurrentSpeakerNames(), m.speakerIds());
    // Equal distances: the first in iteration order wins, both listed in that order.
    std::vector<float> between(256, 0.0f);
    // Equal parts on axes 2 and 3 put the probe at 1 - 1/√2 ≈ 0.293 from both speakers 2 and 3.
    // That is inside 0.5, so the tie goes to the speaker met first.
    between[2] = between[3] = 1;
    EXPECT_EQ(m.findSpeaker(between, 0.5f).id, "2");
    const auto matches = m.findMatchingSpeakers(between, 0.5f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].id, "2");
    EXPECT_EQ(matches[1].id, "3");
    // unit(200) is orthogonal to every stored axis, at distance 1, which is over the 0.84 default.
    // So no id is returned, and the reported distance is inf rather than 1.
    EXPECT_FALSE(m.findSpeaker(unit(200)).id.has_value());
    EXPECT_EQ(m.findSpeaker(unit(200)).distance, inf);
    m.makeSpeakerPermanent("3");
    EXPECT_EQ(m.permanentSpeakerIds(), std::vector<std::string>{"3"});
}

TEST(SpeakerManager, SeedingLinesCountersAndSkippedIds) {
    AppLogger::Capture capture;
    SpeakerManager m = makeManager();
    Speaker shortOne("8", std::nullopt, std::vector<float>(128, 1.0f));
    // The seeds are "3" with 100 history entries, "A" whose id is not a number, and "8" with a
    // 128-value embedding that gets skipped.
    const std::vector<Speaker> seeds{known("3", 3, 100), known("A", 4), shortOne};
    m.initializeKnownSpeakers(seeds, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(m.getSpeaker("3")->rawEmbeddings.size(), 100u);  // stored unchanged, not trimmed
    EXPECT_FALSE(m.hasSpeaker("8"));
    // The counter follows the highest numeric seeded id, 3. "A" is not numeric, and the skipped
    // "8" is not counted.
    EXPECT_EQ(m.nextSpeakerId(), 4);
    EXPECT_EQ(m.highestSpeakerId(), 3);
    EXPECT_EQ(capture.messages("SpeakerManager"),
              (std::vector<std::string>{"Initialized known speaker: 3 with 100 raw embeddings",
                                        "Initialized known speaker: A with 0 raw embeddings",
                                        "Skipping speaker 8 - invalid embedding size: 128",
                                        "Initialized with 2 known speakers, next ID will be: 4"}));

    // Seeding only "1" leaves the counter at 2 while "3" is stored: creation skips it.
    m.upsertSpeaker(known("2", 20));
    m.initializeKnownSpeakers(std::vector<Speaker>{known("1", 1)}, SpeakerInitializationMode::skip, true);
    // Reseeding with only "1" recomputes the counter as 2 even though "2" and "3" are stored. Skip
    // mode leaves those records untouched, and the next creation steps past 2 and 3 to 4.
    EXPECT_EQ(m.nextSpeakerId(), 2);
    const Speaker* created = m.assignSpeaker(unit(100), 1);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->id, "4");
    EXPECT_EQ(m.getSpeaker("3")->rawEmbeddings.size(), 100u);
    EXPECT_EQ(m.getSpeaker("2")->currentEmbedding, unit(20));
}

TEST(SpeakerManager, SeedingModesAgainstPermanentRecords) {
    SpeakerManager m = makeManager();
    m.upsertSpeaker(known("2", 2, 1, true));
    // Merge mode with true leaves the permanent record alone. With false, it merges the seed's
    // history into the record, giving 1 + 1 = 2 entries.
    m.initializeKnownSpeakers(std::vector<Speaker>{known("2", 9, 1)}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 1u);
    m.initializeKnownSpeakers(std::vector<Speaker>{known("2", 9, 1)}, SpeakerInitializationMode::merge, false);
    EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 2u);

    AppLogger::Capture capture;
    m.upsertSpeaker(known("5", 5));
    // Reset mode drops the non-permanent "5", keeps the permanent "2" unchanged and logs that it
    // could not overwrite it.
    m.initializeKnownSpeakers(std::vector<Speaker>{known("2", 9)}, SpeakerInitializationMode::reset, true);
    EXPECT_FALSE(m.hasSpeaker("5"));
    EXPECT_TRUE(m.getSpeaker("2")->isPermanent);
    const auto lines = capture.messages("SpeakerManager");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to overwrite Speaker 2 because it is permanent. Skipping"),
              lines.end());
    // Overwrite mode with false replaces the permanent record, taking the seed's embedding and its
    // non-permanent flag.
    m.initializeKnownSpeakers(std::vector<Speaker>{known("2", 9)}, SpeakerInitializationMode::overwrite, false);
    EXPECT_EQ(m.getSpeaker("2")->currentEmbedding, unit(9));
    EXPECT_FALSE(m.getSpeaker("2")->isPermanent);
}

TEST(SpeakerManager, ResetAndUpsertCounters) {
    struct Case {
        std::vector<std::string> permanentIds;
        std::int64_t next;
    };
    // After reset(true) only permanent speakers remain, and the counter is their highest numeric
    // id plus one. {"7", "A"} gives 8, a lone "-4" gives 1, and no speakers gives 1; the removed
    // "40" never counts.
    for (const Case& c : {Case{{"7", "A"}, 8}, Case{{"-4"}, 1}, Case{{}, 1}}) {
        SpeakerManager m = makeManager();
        for (const auto& id : c.permanentIds) m.upsertSpeaker(known(id, 1, 0, true));
        m.upsertSpeaker(known("40", 2));
        m.reset(true);
        EXPECT_EQ(m.speakerCount(), c.permanentIds.size());
        EXPECT_EQ(m.nextSpeakerId(), c.next);
        EXPECT_EQ(m.highestSpeakerId(), c.next - 1);
    }
    SpeakerManager m = makeManager();
    m.assignSpeaker(unit(0), 1);
    // Upserting "05" is read as 5 and lifts the counter to 6. "-3" does not lower it.
    m.upsertSpeaker("05", std::nullopt, unit(5), 1, {}, 3, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(m.hasSpeaker("05"));
    EXPECT_EQ(m.nextSpeakerId(), 6);
    m.upsertSpeaker("-3", std::nullopt, unit(6), 1, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(m.nextSpeakerId(), 6);

    // Updating keeps name and permanence and stores the embedding unnormalised.
    m.makeSpeakerPermanent("05");
    std::vector<float> loud(256, 2.0f);
    // Updating an existing id keeps its name and permanence, stores the all-2.0 embedding as given
    // and takes the new updateCount of 4.
    m.upsertSpeaker("05", std::nullopt, loud, 9, {}, 4, std::nullopt, std::nullopt, false);
    const Speaker s = *m.getSpeaker("05");
    EXPECT_EQ(s.name, "05");
    EXPECT_TRUE(s.isPermanent);
    EXPECT_EQ(s.currentEmbedding, loud);
    EXPECT_EQ(s.updateCount, 4);
}

TEST(SpeakerManager, TheLargestIdHasNoSuccessor) {
    AppLogger::Capture capture;
    SpeakerManager m = makeManager();
    m.upsertSpeaker(known("9223372036854775806", 1));
    EXPECT_EQ(m.nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(m.assignSpeaker(unit(9), 5), nullptr);  // would need the maximum id, whose successor does not exist
    EXPECT_EQ(m.speakerCount(), 1u);
    EXPECT_EQ(capture.lines().back().level, AppLogger::Level::error);
    // Neither an id one below the largest 64-bit value nor the largest itself moves the counter
    // past that value, and reseeding in reset mode does the same.
    m.upsertSpeaker(known("9223372036854775807", 2));
    EXPECT_EQ(m.nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
    m.initializeKnownSpeakers(std::vector<Speaker>{known("9223372036854775807", 3)}, SpeakerInitializationMode::reset,
                              false);
    EXPECT_EQ(m.nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
}

TEST(SpeakerManager, MergingAndMergeProposals) {
    SpeakerManager m = makeManager();
    m.upsertSpeaker(known("1", 0, 1, true));
    m.upsertSpeaker(known("2", 0, 1));
    // Both records sit on axis 0, at distance 0. The default merge refuses because the source is
    // permanent.
    m.mergeSpeaker("1", "2");  // permanent source, protected
    EXPECT_TRUE(m.hasSpeaker("1"));
    const auto pairs = m.findMergeablePairs();
    // The proposal names the non-permanent "2" first and the permanent "1" second.
    EXPECT_EQ(pairs, (std::vector<SpeakerManager::MergePair>{{"2", "1"}}));
    // With a name and false, the permanent source is merged away: "2" takes the new name and both
    // history entries.
    m.mergeSpeaker("1", "2", "Both", false);
    EXPECT_FALSE(m.hasSpeaker("1"));
    EXPECT_EQ(m.getSpeaker("2")->name, "Both");
    EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 2u);

    AppLogger::Capture capture;
    SpeakerManager p = makeManager();
    p.upsertSpeaker(known("a", 0, 0, true));
    p.upsertSpeaker(known("b", 0, 0, true));
    EXPECT_TRUE(p.findMergeablePairs().empty());
    // Two permanent speakers are skipped by default, with a log line. Passing false as the second
    // argument lists them as a pair.
    EXPECT_EQ(capture.messages("SpeakerManager").back(), "findMergeablePairs: Skipping a and b as both are permanent");
    EXPECT_EQ(p.findMergeablePairs(std::nullopt, false), (std::vector<SpeakerManager::MergePair>{{"a", "b"}}));
}

TEST(SpeakerManager, RemovalsNeverHandOutARemovedNumber) {
    SpeakerManager m = makeManager();
    for (std::size_t i = 0; i < 3; ++i) m.assignSpeaker(unit(i), 1);
    m.makeSpeakerPermanent("1");
    m.removeSpeaker("1");
    EXPECT_TRUE(m.hasSpeaker("1"));
    m.removeSpeaker("3");
    // Removing 3 does not free its number, so the next creation on a new axis gets 4.
    EXPECT_EQ(m.assignSpeaker(unit(50), 1)->id, "4");
    m.removeSpeakers([](const Speaker& s) { return s.id == "2"; });
    EXPECT_FALSE(m.hasSpeaker("2"));
    // An age of 0 removes every non-permanent speaker, here 4, and leaves the permanent 1. The
    // date-based call with false then removes 1 as well.
    m.removeSpeakersInactiveFor(0);
    EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"1"});
    m.removeSpeakersInactive(host::Date::now().addingSeconds(1), false);
    EXPECT_EQ(m.speakerCount(), 0u);
}

TEST(SpeakerManager, ReassignmentMovesOneEntryWithoutRecalculating) {
    AppLogger::Capture capture;
    SpeakerManager m = makeManager();
    m.upsertSpeaker(known("1", 0, 2));
    m.upsertSpeaker(known("2", 1, 50));
    const host::UUID moved = m.getSpeaker("1")->rawEmbeddings[0].segmentId;
    const auto before1 = m.getSpeaker("1")->currentEmbedding;
    // An unknown target id and an unknown segment id both return false and move nothing.
    EXPECT_FALSE(m.reassignSegment(moved, "1", "9"));
    EXPECT_FALSE(m.reassignSegment(host::UUID::random(), "1", "2"));
    EXPECT_TRUE(m.reassignSegment(moved, "1", "2"));
    // The entry moves to the end of speaker 2's history, giving 51 entries with no trim to fifty.
    // Speaker 1's embedding is not recalculated.
    EXPECT_EQ(m.getSpeaker("1")->rawEmbeddings.size(), 1u);
    EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 51u);
    EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.back().segmentId, moved);
    EXPECT_EQ(m.getSpeaker("1")->currentEmbedding, before1);
    const auto lines = capture.messages("SpeakerManager");
    // Two lines follow the not-found message, and the last of them is the success message.
    EXPECT_EQ(lines[lines.size() - 3], "One or both speakers not found: from=1, to=9");
    EXPECT_EQ(lines.back(), "Reassigned segment " + moved.uuidString() + " from 1 to 2");

    // Onto the same speaker: true, and nothing is lost or duplicated.
    EXPECT_TRUE(m.reassignSegment(moved, "2", "2"));
    EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 51u);
}

TEST(SpeakerManager, GlobalStats) {
    AppLogger::Capture capture;
    SpeakerManager m = makeManager();
    const auto empty = m.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_TRUE(capture.lines().empty());
    m.upsertSpeaker("a", std::nullopt, unit(0), 3.0f, {}, 1, std::nullopt, std::nullopt, false);
    m.upsertSpeaker("b", std::nullopt, unit(1), 4.5f, {}, 1, std::nullopt, std::nullopt, false);
    const auto two = m.getGlobalSpeakerStats();
    EXPECT_EQ(two.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(two.totalDuration, 7.5f);
    // Durations add to 3 + 4.5 = 7.5. With updateCount 1 on each speaker, the average confidence
    // is 0.1.
    EXPECT_FLOAT_EQ(two.averageConfidence, 0.1f);
    EXPECT_EQ(two.speakersWithHistory, 0);
    EXPECT_EQ(capture.messages("SpeakerManager").back(),
              "Global stats - Speakers: 2, Duration: 7.5s, Avg confidence: 0.10, With history: 0");
    SpeakerManager one = makeManager();
    one.upsertSpeaker("a", std::nullopt, unit(0), 1, {}, 25, std::nullopt, std::nullopt, false);
    // With updateCount 25, the returned confidence is 1.0 while the log line prints 2.50.
    EXPECT_EQ(one.getGlobalSpeakerStats().averageConfidence, 1.0f);
    EXPECT_NE(capture.messages("SpeakerManager").back().find("Avg confidence: 2.50"), std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
