/*
 * Checks two helpers against fixed tables of inputs and expected outputs.
 * SpeakerKeyRemapper::normalize is expected to renumber raw speaker identifiers as "1", "2" and so
 * on in order of first appearance, and to fuse touching or overlapping turns of one speaker.
 * DiarizationChunkPlanner::plan is expected to cut a frame total into back-to-back chunks that are
 * no longer than a limit in seconds. Each case carries its own name, so a failure points at that
 * case.
 */
#include "KestovySpeakerDiarization/DiarizationChunkPlanner.hpp"
#include "KestovySpeakerDiarization/SpeakerKeyRemapper.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Segments = std::vector<SpeakerDiarizationSegment>;

// The cases pin the order rule: turns are ordered by start, then by end, then by raw identifier
// text, and numbers follow that order. Fusing needs the next start to be no later than the
// previous end: a 0.01 s gap keeps two turns. A reversed turn (end before start) is passed through
// rather than dropped.
TEST(SpeakerKeyRemapperTests, NumbersByFirstAppearanceAndFusesNeighbours) {
    struct Case {
        const char* name;
        std::vector<RawDiarizationSegment> raw;
        Segments expected;
        std::int64_t count;
    };
    const Case cases[] = {
        {"empty", {}, {}, 0},
        {"earliest start wins", {{12, 13, "7"}, {4, 5, "3"}}, {{4, 5, "1"}, {12, 13, "2"}}, 2},
        {"equal start: earlier end", {{1, 3, "a"}, {1, 2, "b"}}, {{1, 2, "1"}, {1, 3, "2"}}, 2},
        {"full tie: identifier text", {{1, 2, "b"}, {1, 2, "a"}}, {{1, 2, "1"}, {1, 2, "2"}}, 2},
        {"touching turns fuse", {{0, 5, "x"}, {5, 6, "x"}}, {{0, 6, "1"}}, 1},
        {"a gap keeps two", {{0, 5, "x"}, {5.01, 6, "x"}}, {{0, 5, "1"}, {5.01, 6, "1"}}, 1},
        {"other speaker between", {{0, 5, "x"}, {1, 2, "y"}, {3, 6, "x"}}, {{0, 5, "1"}, {1, 2, "2"}, {3, 6, "1"}}, 2},
        {"contained turn absorbed", {{0, 10, "x"}, {2, 3, "x"}}, {{0, 10, "1"}}, 1},
        {"reversed turn passes", {{3, 2, "x"}}, {{3, 2, "1"}}, 1},
    };
    for (const auto& c : cases) {
        const auto result = SpeakerKeyRemapper::normalize(c.raw);
        EXPECT_EQ(result.segments, c.expected) << c.name;
        EXPECT_EQ(result.speakerCount, c.count) << c.name;
    }
}

TEST(SpeakerKeyRemapperTests, TwelveTiedSpeakersSortKeysAsText) {
    std::vector<RawDiarizationSegment> raw;
    // Pushes "r12" down to "r01", all over 0–1 s, so only the identifier text decides the
    // numbering. With full ties the output is expected in key-text order "1", "10", "11", "12",
    // "2", which puts "10" at index 1 and "2" at index 4.
    for (int i = 12; i >= 1; --i) raw.push_back({0, 1, "r" + std::string(i < 10 ? "0" : "") + std::to_string(i)});
    const auto result = SpeakerKeyRemapper::normalize(raw);
    ASSERT_EQ(result.segments.size(), 12u);
    EXPECT_EQ(result.segments[0].speakerKey, "1");
    EXPECT_EQ(result.segments[1].speakerKey, "10");
    EXPECT_EQ(result.segments[4].speakerKey, "2");
    EXPECT_EQ(result.speakerCount, 12);
}

TEST(DiarizationChunkPlannerTests, PlansBackToBackChunks) {
    using Chunks = std::vector<DiarizationChunk>;
    // 900 s at 16000 Hz is 14,400,000 frames, so one frame more gives a second chunk of 1 frame
    // that starts at 900 s; exactly 900 s gives a single chunk.
    EXPECT_EQ(DiarizationChunkPlanner::plan(14'400'001, 16000, 900),
              (Chunks{{0, 14'400'000, 0}, {14'400'000, 1, 900}}));
    EXPECT_EQ(DiarizationChunkPlanner::plan(14'400'000, 16000, 900), (Chunks{{0, 14'400'000, 0}}));
    // A limit of 0.00001 s is 0.16 frames at 16000 Hz, yet each chunk is expected to hold at least
    // one frame, so 5 frames give 5 chunks.
    EXPECT_EQ(DiarizationChunkPlanner::plan(5, 16000, 0.00001).size(), 5u);
    // A non-positive total, a zero rate, a zero limit and a NaN limit each yield no chunks.
    for (auto [total, rate, limit] : {std::tuple{0LL, 16000LL, 900.0}, {-1, 16000, 900}, {10, 0, 900}, {10, 16000, 0},
                                      {10, 16000, std::numeric_limits<double>::quiet_NaN()}}) {
        EXPECT_TRUE(DiarizationChunkPlanner::plan(total, rate, limit).empty()) << total << " " << rate << " " << limit;
    }
    // A limit far beyond the file must not overflow the chunk length.
    EXPECT_EQ(DiarizationChunkPlanner::plan(10, 16000, 1e300), (Chunks{{0, 10, 0}}));
    // An infinite limit behaves like 1e300: one chunk covers the whole file.
    EXPECT_EQ(DiarizationChunkPlanner::plan(10, 16000, std::numeric_limits<double>::infinity()), (Chunks{{0, 10, 0}}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
