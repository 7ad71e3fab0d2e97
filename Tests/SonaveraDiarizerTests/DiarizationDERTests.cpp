/*
 * Checks DiarizationDER::compute, which lays reference and hypothesis speaker segments on a frame
 * grid of the given step, drops a collar around reference boundaries, and splits the reference
 * speech time into miss, false alarm and confusion under a hypothesis-to-reference label mapping.
 * A table of hand-worked cases fixes each quantity. A three-segment example shows that the mapping
 * maximizes agreement rather than taking greedy pairs. Bad steps, collars, segment times and
 * sizes, and too many speakers per side must all throw invalid_argument.
 */
#include "Sonavera/Diarizer/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {
using Segments = std::vector<DERSpeakerSegment>;
// One reference speaker A talking from 0 to 10 s, shared by several cases.
const Segments aTenSeconds{{"A", 0, 10}};
}  // namespace

TEST(DiarizationDER, ScoresTheDocumentedCases) {
    // Expected values are in seconds except der; mapping runs from hypothesis label to reference
    // label.
    struct Case {
        const char* name;
        Segments ref, hyp;
        double collar;
        double der, confusion, falseAlarm, miss, total;
        std::map<std::string, std::string> mapping;
    };
    // All cases use a 0.5 s step. Worked: in "split hypothesis" X (0-6) maps to A and unmapped Y
    // leaves 4 s of confusion, 4/10 = 0.4. A collar of 1.0 removes 0.5 s at each end of A, hence
    // 9. With no reference speech der stays 0 even with 3 s of false alarm. Overlapped reference
    // speech counts once per speaker, so A plus B gives 12 s, and the lone hypothesis speaker
    // misses B's 2 s.
    const std::vector<Case> cases = {
        {"empty", {}, {}, 0, 0, 0, 0, 0, 0, {}},
        {"all missed", aTenSeconds, {}, 0, 1.0, 0, 0, 10, 10, {}},
        {"all missed, collar", aTenSeconds, {}, 1.0, 1.0, 0, 0, 9, 9, {}},
        {"relabelled", {{"A", 0, 4}, {"B", 4, 10}}, {{"x", 0, 4}, {"y", 4, 10}}, 0, 0, 0, 0, 0, 10,
         {{"x", "A"}, {"y", "B"}}},
        {"no reference", {}, {{"x", 0, 3}}, 0, 0, 0, 3, 0, 0, {}},
        {"split hypothesis", aTenSeconds, {{"X", 0, 6}, {"Y", 6, 10}}, 0, 0.4, 4, 0, 0, 10, {{"X", "A"}}},
        {"never overlapping", {{"A", 0, 5}}, {{"A", 0, 5}, {"Z", 6, 8}}, 0, 0.4, 0, 2, 0, 5, {{"A", "A"}}},
        {"frameless segments", {{"A", 0, 10}, {"B", 3, 3}, {"C", 0.26, 0.74}}, {{"x", 0, 10}}, 0, 0, 0, 0, 0, 10,
         {{"x", "A"}}},
        {"overlapped reference", {{"A", 0, 10}, {"B", 4, 6}}, {{"x", 0, 10}}, 0, 2.0 / 12, 0, 0, 2, 12,
         {{"x", "A"}}},
    };
    for (const Case& c : cases) {
        const DERResult r = DiarizationDER::compute(c.ref, c.hyp, 0.5, c.collar);
        EXPECT_DOUBLE_EQ(r.der, c.der) << c.name;
        EXPECT_DOUBLE_EQ(r.confusion, c.confusion) << c.name;
        EXPECT_DOUBLE_EQ(r.falseAlarm, c.falseAlarm) << c.name;
        EXPECT_DOUBLE_EQ(r.miss, c.miss) << c.name;
        EXPECT_DOUBLE_EQ(r.totalRefSpeech, c.total) << c.name;
        EXPECT_EQ(r.mapping, c.mapping) << c.name;
    }
}

// X overlaps A 10 frames and B 9; Y overlaps A 9. Greedy would give X->A and leave Y
// unmapped (10 agreeing frames); the optimum is X->B, Y->A (18).
TEST(DiarizationDER, OptimalMappingBeatsGreedy) {
    // A, B, A back to back; X spans the first A and B, Y the second A.
    const Segments ref{{"A", 0, 10}, {"B", 10, 19}, {"A", 19, 28}};
    const Segments hyp{{"X", 0, 19}, {"Y", 19, 28}};
    const DERResult plain = DiarizationDER::compute(ref, hyp, 1.0, 0);
    EXPECT_EQ(plain.mapping, (std::map<std::string, std::string>{{"X", "B"}, {"Y", "A"}}));
    EXPECT_DOUBLE_EQ(plain.totalRefSpeech, 28);
    // With X mapped to B, the 10 s of the first A under X are confusion.
    EXPECT_DOUBLE_EQ(plain.confusion, 10);
    EXPECT_DOUBLE_EQ(plain.miss, 0);
    EXPECT_DOUBLE_EQ(plain.der, 10.0 / 28);

    // A 2 s collar leaves out frames around 0, 10, 19 and 28.
    const DERResult collared = DiarizationDER::compute(ref, hyp, 1.0, 2.0);
    EXPECT_EQ(collared.mapping, plain.mapping);
    // The 2 s collar takes 1 s each side of a boundary: 1 s at 0 and at 28, 2 s at 10 and at 19,
    // so 28 - 6 = 22.
    EXPECT_DOUBLE_EQ(collared.totalRefSpeech, 22);
    // Confusion shrinks to the first A between 1 and 9 s.
    EXPECT_DOUBLE_EQ(collared.confusion, 8);
    EXPECT_DOUBLE_EQ(collared.der, 8.0 / 22);
}

// The hypothesis is empty, so only the reference segments, the step and the collar can cause each
// throw.
TEST(DiarizationDER, RefusesBrokenPreconditions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Segments ref;
        double step, collar;
    };
    // "beyond int64" and "too many cells" have finite ends whose frame counts at a 0.5 s step are
    // still refused.
    for (const Case& c : {Case{"zero step", aTenSeconds, 0, 0}, Case{"negative step", aTenSeconds, -1, 0},
                          Case{"NaN step", aTenSeconds, nan, 0}, Case{"negative collar", aTenSeconds, 0.5, -1},
                          Case{"NaN collar", aTenSeconds, 0.5, nan}, Case{"infinite end", {{"A", 0, inf}}, 0.5, 0},
                          Case{"NaN start", {{"A", nan, 1}}, 0.5, 0}, Case{"beyond int64", {{"A", 0, 1e300}}, 0.5, 0},
                          Case{"too many cells", {{"A", 0, 2e9}}, 0.5, 0}})
        EXPECT_THROW(DiarizationDER::compute(c.ref, {}, c.step, c.collar), std::invalid_argument) << c.name;
}

TEST(DiarizationDER, SpeakerCountIsANamedPrecondition) {
    // Builds count speakers, speaker i talking for 0.5 s from i seconds, each under its own label.
    const auto crowd = [](std::size_t count, const std::string& prefix) {
        Segments segments;
        for (std::size_t i = 0; i < count; ++i)
            segments.push_back({prefix + std::to_string(i), static_cast<double>(i), static_cast<double>(i) + 0.5});
        return segments;
    };
    const std::size_t limit = DiarizationDER::maximumSpeakersPerSide;
    // At the limit on both sides: scored (the sides never overlap, so all is miss and
    // false alarm and nothing is mapped).
    Segments late = crowd(limit, "h");
    // Shifting by 0.5 s puts hypothesis speaker i right after reference speaker i, so no frame is
    // shared.
    for (DERSpeakerSegment& s : late) s.start += 0.5, s.end += 0.5;
    const DERResult atLimit = DiarizationDER::compute(crowd(limit, "r"), late, 0.5, 0);
    // Every reference half second is missed and every hypothesis half second is false alarm.
    EXPECT_DOUBLE_EQ(atLimit.miss, 0.5 * static_cast<double>(limit));
    EXPECT_DOUBLE_EQ(atLimit.falseAlarm, 0.5 * static_cast<double>(limit));
    EXPECT_TRUE(atLimit.mapping.empty());
    // One more on either side is refused, naming the limit.
    for (const bool onReference : {true, false}) {
        try {
            if (onReference) {
                DiarizationDER::compute(crowd(limit + 1, "r"), {}, 0.5, 0);
            } else {
                DiarizationDER::compute({}, crowd(limit + 1, "h"), 0.5, 0);
            }
            // Reached only when compute did not throw.
            ADD_FAILURE() << onReference;
        } catch (const std::invalid_argument& error) {
            // The exception text must match exactly, limit included.
            EXPECT_STREQ(error.what(), "DER compares at most 2000 speakers per side");
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
