/*
 * Tests OfflineReconstruction's turn building. The helpers assemble chunks of per-frame weights
 * for three local speakers into a SegmentationOutput. Each case passes it to buildSegments with
 * cluster centroids and a per-chunk grid that maps local speakers to clusters. Turns are checked
 * for speaker id, start, end and quality, then for carried embeddings, the speaker database,
 * cutting at the audio's end, unusable frame timing and merged ids. In the grids, −2 marks a local
 * speaker with no cluster, and cluster c is reported as S(c+1).
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineReconstruction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Grid = std::vector<std::vector<std::int64_t>>;
using Weights = std::vector<std::vector<float>>;  // frame x local speaker
// Frames last 0.0625 s, 16 a second, so 80 frames span 5 s and 40 span 2.5 s.
constexpr double fd = 0.0625;

// One chunk of `frames` frames with three local speakers, all silent.
Weights silent(std::size_t frames) { return Weights(frames, std::vector<float>(3, 0.0f)); }

// Sets one speaker's weight on frames [from, to).
void speak(Weights& chunk, std::size_t speaker, std::size_t from, std::size_t to, float weight) {
    for (std::size_t f = from; f < to; ++f) chunk[f][speaker] = weight;
}

// The first chunk sets numFrames, so every chunk must match its frame count, and at least one
// chunk is required. The chunks' rows are appended in order into one flat weight table.
SegmentationOutput output(std::vector<Weights> chunks, std::vector<double> offsets) {
    SegmentationOutput s;
    s.numChunks = static_cast<std::int64_t>(chunks.size());
    s.numFrames = static_cast<std::int64_t>(chunks[0].size());
    s.numSpeakers = 3;
    s.chunkOffsets = std::move(offsets);
    s.frameDuration = fd;
    for (const auto& chunk : chunks) {
        const FrameRows rows(chunk);
        s.speakerWeights.width = rows.width;
        s.speakerWeights.append(rows.values);
    }
    return s;
}

// By default turns are exclusive, the minimum turn is 1 s and the merge gap is 0.1 s.
OfflineReconstruction reconstruction(bool exclusive = true, double minSegment = 1.0, double minGap = 0.1) {
    OfflineReconstruction r;
    r.config.postProcessing.exclusiveSegments = exclusive;
    r.config.embedding.minSegmentDurationSeconds = minSegment;
    r.config.postProcessing.minGapDurationSeconds = minGap;
    return r;
}

struct Expected {
    const char* speaker;
    float start, end, quality;
};

// Times must match as floats to within a few units in the last place, and quality to within 1e-6.
void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].speakerId, expected[i].speaker);
        EXPECT_FLOAT_EQ(segments[i].startTimeSeconds, expected[i].start);
        EXPECT_FLOAT_EQ(segments[i].endTimeSeconds, expected[i].end);
        EXPECT_NEAR(segments[i].qualityScore, expected[i].quality, 1e-6);
    }
}

TEST(OfflineReconstruction, BuildsTurnsFromChunkActivity) {
    const std::vector<std::vector<double>> one{{0.5, -1}}, two{{1, 0}, {0, 1}};
    struct Row {
        const char* name;
        std::vector<Weights> chunks;
        std::vector<double> offsets;
        Grid clusters;
        std::vector<std::vector<double>> centroids;
        OfflineReconstruction r;
        std::vector<Expected> expected;
    };
    std::vector<Row> rows;
    {
        Weights c = silent(80);
        // Frames 32 to 64 are 2 to 4 s; the quality is the constant weight 0.8.
        speak(c, 0, 32, 64, 0.8f);
        rows.push_back({"one run", {c}, {0}, {{0, -2, -2}}, one, reconstruction(), {{"S1", 2.0f, 4.0f, 0.8f}}});
    }
    {
        Weights c = silent(80);
        speak(c, 0, 0, 20, 0.8f);
        speak(c, 0, 21, 60, 0.6f);
        // The runs cover 0–1.25 s and 1.3125–3.75 s. The 0.0625 s gap is under the 0.1 s merge
        // gap, so they join. Quality is the duration-weighted mean over the 1.25 s and 2.4375 s of
        // speech, with the gap left out of the total.
        rows.push_back({"one silent frame merges", {c}, {0}, {{0, -2, -2}}, one, reconstruction(),
                        {{"S1", 0.0f, 3.75f, float((1.25 * 0.8 + 2.4375 * 0.6) / 3.6875)}}});
        // With a 0.01 s merge gap, the same one-frame gap keeps the runs apart.
        rows.push_back({"kept apart below the gap", {c}, {0}, {{0, -2, -2}}, one, reconstruction(true, 1.0, 0.01),
                        {{"S1", 0.0f, 1.25f, 0.8f}, {"S1", 1.3125f, 3.75f, 0.6f}}});
    }
    {
        Weights c = silent(80);
        speak(c, 0, 0, 8, 1.0f);  // 0.5 s: shorter than the minimum, dropped though it is S1's only turn
        speak(c, 1, 16, 64, 1.0f);
        // S2's run is frames 16 to 64, 1 to 4 s.
        rows.push_back({"short dropped", {c}, {0}, {{0, 1, -2}}, two, reconstruction(),
                        {{"S2", 1.0f, 4.0f, 1.0f}}});
    }
    {
        Weights c = silent(80);
        speak(c, 0, 0, 48, 1.0f);
        speak(c, 1, 32, 80, 0.9f);
        speak(c, 2, 8, 24, 1.0f);  // unassigned third speaker raises the count only
        // Exclusive turns give the 2–3 s overlap to S1, leaving S2 with 2 s of its 3 s run; the
        // expected quality is 0.9 × 2/3. Without trimming, S2's zero-quality turn at 0.5–1.5 s is
        // 16 frames, exactly the 1 s minimum, so that minimum is inclusive.
        rows.push_back({"exclusive trimming", {c}, {0}, {{0, 1, -2}}, two, reconstruction(),
                        {{"S1", 0.0f, 3.0f, 1.0f}, {"S2", 3.0f, 5.0f, 0.9f * 2.0f / 3.0f}}});
        // Without trimming the overlap stays, and where the unassigned speaker lifts the
        // count to two, the silent cluster fills the second place.
        rows.push_back({"overlap kept, silent cluster fills", {c}, {0}, {{0, 1, -2}}, two, reconstruction(false),
                        {{"S1", 0.0f, 3.0f, 1.0f}, {"S2", 0.5f, 1.5f, 0.0f}, {"S2", 2.0f, 5.0f, 0.9f}}});
    }
    {
        Weights c = silent(40);
        speak(c, 0, 0, 40, 1.0f);
        speak(c, 1, 0, 40, 1.0f);
        // Both local speakers map to cluster 0, so the frame count of two can only be met once and
        // a single S1 turn results. The rows that follow keep this chunk and vary one input each.
        rows.push_back({"count capped at K", {c}, {0}, {{0, 0, -2}}, one, reconstruction(),
                        {{"S1", 0.0f, 2.5f, 1.0f}}});
        rows.push_back({"no centroids", {c}, {0}, {{0, 0, -2}}, {}, reconstruction(), {{"S1", 0.0f, 2.5f, 1.0f}}});
        rows.push_back({"no cluster list", {c}, {0}, {}, one, reconstruction(), {{"S1", 0.0f, 2.5f, 0.0f}}});
        // Both an infinite offset and one of 1e9 s yield no turns. At 16 frames a second, 1e9 s
        // needs 1.6e10 frames, past 2^31.
        rows.push_back({"non-finite offset", {c}, {std::numeric_limits<double>::infinity()}, {{0, 0, -2}}, one,
                        reconstruction(), {}});
        rows.push_back({"grid beyond 2^31 frames", {c}, {1e9}, {{0, 0, -2}}, one, reconstruction(), {}});
    }
    {
        // Two chunks over the same frames: mean speaker count 0.5 rounds to 0 (halves to even).
        Weights a = silent(40), b = silent(40);
        speak(a, 0, 0, 40, 1.0f);
        rows.push_back({"mean 0.5", {a, b}, {0, 0}, {{0, -2, -2}, {0, -2, -2}}, one, reconstruction(), {}});
        // Mean 1.5 rounds to 2: both clusters active.
        Weights c = silent(40), d = silent(40);
        speak(c, 0, 0, 40, 1.0f);
        speak(c, 1, 0, 40, 1.0f);
        speak(d, 0, 0, 40, 1.0f);
        rows.push_back({"mean 1.5", {c, d}, {0, 0}, {{0, 1, -2}, {0, -2, -2}}, two, reconstruction(false),
                        {{"S1", 0.0f, 2.5f, 1.0f}, {"S2", 0.0f, 2.5f, 1.0f}}});
    }
    {
        Weights c = silent(40);
        // A NaN weight on every frame of one local speaker leaves no turn for either cluster.
        for (auto& frame : c) frame = {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f};
        rows.push_back({"NaN weights", {c}, {0}, {{0, 1, -2}}, two, reconstruction(), {}});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No audio length is given here, so turns may run to the end of the window.
        expectSegments(row.r.buildSegments(output(row.chunks, row.offsets), row.clusters, row.centroids), row.expected);
    }
}

TEST(OfflineReconstruction, SegmentsCarryTheirCentroidAndFeedTheDatabase) {
    // Local speaker 0 talks at 0–1.25 s and 2.5–3.75 s, and local 1 at 1.25–2.5 s. The grid maps
    // local 0 to cluster 1 and local 1 to cluster 0.
    Weights c = silent(80);
    speak(c, 0, 0, 20, 1.0f);
    speak(c, 1, 20, 40, 1.0f);
    speak(c, 0, 40, 60, 1.0f);
    // A 0.5 s minimum keeps the 1.25 s runs, and a zero merge gap keeps S2's two runs apart on
    // either side of S1's.
    const auto r = reconstruction(true, 0.5, 0.0);
    const auto segments = r.buildSegments(output({c}, {}), {{1, 0, -2}}, {{0.5, 1.5}, {2, 4}});
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].speakerId, "S2");
    // Each turn carries its cluster's centroid, converted to floats, as its embedding.
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{2, 4}));
    EXPECT_EQ(segments[1].speakerId, "S1");
    EXPECT_NE(segments[0].id, segments[2].id);
    // The database maps each speaker id to an embedding from its turns; here those are the
    // centroids themselves.
    const auto database = r.buildSpeakerDatabase(segments);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{0.5f, 1.5f}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{2, 4}));

    // Segments are built as speaker id, embedding, start, end and quality. The one-element
    // embedding is left out, and the mean is over the other two: (1 + 3) / 2 = 2.
    std::vector<TimedSpeakerSegment> mixed{{"S1", {1, 1}, 0, 1, 1}, {"S1", {3, 3}, 1, 2, 1}, {"S1", {9}, 2, 3, 1}};
    EXPECT_EQ(r.buildSpeakerDatabase(mixed).at("S1"), (std::vector<float>{2, 2}));
}

// Windows past the end of the audio are zero padding: frames from the audio's end on
// make no turn, and a turn running into them ends with the audio.
TEST(OfflineReconstruction, TurnsEndWithTheAudio) {
    const std::vector<std::vector<double>> one{{1}};
    Weights whole = silent(80), tail = silent(80), late = silent(80);
    speak(whole, 0, 0, 80, 1.0f);
    speak(tail, 0, 40, 80, 1.0f);  // 2.5-5 s
    speak(late, 0, 56, 80, 1.0f);  // 3.5-5 s
    struct Row {
        const char* name;
        Weights chunk;
        std::optional<double> audioSeconds;
        std::vector<Expected> expected;
    };
    // 3.03 s is 48.48 frames, so the cut falls inside a frame and the end is the bound itself.
    // tail's turn from 2.5 s cut at 3.2 s leaves 0.7 s, under the 1 s minimum. A bound beyond the
    // windows keeps the 5 s end, and zero audio gives no turns.
    const std::vector<Row> rows{
        {"no bound: the whole window", whole, std::nullopt, {{"S1", 0.0f, 5.0f, 1.0f}}},
        {"cut on a frame edge", whole, 3.0, {{"S1", 0.0f, 3.0f, 1.0f}}},
        {"cut inside a frame", whole, 3.03, {{"S1", 0.0f, 3.03f, 1.0f}}},
        {"the cut part too short", tail, 3.2, {}},
        {"wholly in the padding", late, 3.5, {}},
        {"audio longer than the windows", whole, 60.0, {{"S1", 0.0f, 5.0f, 1.0f}}},
        {"no audio", whole, 0.0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto segments =
            reconstruction().buildSegments(output({row.chunk}, {0}), {{0, -2, -2}}, one, row.audioSeconds);
        expectSegments(segments, row.expected);
        // Every end must stay at or before the audio length, or before the window's 5 s when no
        // length is given.
        for (const auto& segment : segments)
            EXPECT_LE(static_cast<double>(segment.endTimeSeconds), row.audioSeconds.value_or(5.0));
    }
    // The float nearest 2.2 s lies after it: the end is the float just before.
    const auto rounded = reconstruction().buildSegments(output({whole}, {0}), {{0, -2, -2}}, one, 2.2);
    ASSERT_EQ(rounded.size(), 1u);
    EXPECT_LE(static_cast<double>(rounded[0].endTimeSeconds), 2.2);
    EXPECT_NEAR(rounded[0].endTimeSeconds, 2.2, 1e-6);

    // A second window starting inside the audio adds nothing past its end.
    Weights first = silent(80), second = silent(80);
    speak(first, 0, 0, 80, 1.0f);
    speak(second, 0, 0, 80, 1.0f);
    // Windows at 0 and 2 s both cover the speech; with 4.5 s of audio they give one turn ending at
    // 4.5 s.
    const auto two =
        reconstruction().buildSegments(output({first, second}, {0, 2}), {{0, -2, -2}, {0, -2, -2}}, one, 4.5);
    expectSegments(two, {{"S1", 0.0f, 4.5f, 1.0f}});
}

TEST(OfflineReconstruction, UnusableTimingGivesNothing) {
    Weights c = silent(10);
    speak(c, 0, 0, 10, 1.0f);
    SegmentationOutput s = output({c}, {0});
    // A zero, negative or NaN frame duration gives no turns, even with no minimum turn length.
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        s.frameDuration = bad;
        EXPECT_TRUE(reconstruction(true, 0).buildSegments(s, {{0, -2, -2}}, {{1}}).empty());
    }
}

TEST(OfflineReconstruction, MergedTurnIsANewValue) {
    const OfflineReconstruction r = reconstruction(true, 0, 0.5);
    // The gap from 1.0 to 1.2 s is under the 0.5 s passed to mergeSegments, so the pieces join;
    // each piece already got its own id when it was constructed.
    std::vector<TimedSpeakerSegment> pieces{{"S1", {}, 0.0f, 1.0f, 1.0f}, {"S1", {}, 1.2f, 2.0f, 0.5f}};
    const host::UUID first = pieces[0].id, second = pieces[1].id;
    const auto merged = r.mergeSegments(pieces, 0.5);
    ASSERT_EQ(merged.size(), 1u);
    // The joined turn gets a fresh id, equal to neither piece's.
    EXPECT_NE(merged[0].id, first);
    EXPECT_NE(merged[0].id, second);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
