/*
 * Checks the diarizer timeline, which turns per-frame speaker probabilities into speech segments
 * for each speaker slot. Predictions arrive frame-major, with one value per slot per frame. Each
 * call splits them into a finalized part, which advances the frame cursor, and a tentative
 * lookahead, which is evaluated again on every call without changing stored state. Segments come
 * from hysteresis on onset and offset thresholds, followed by a minimum run length, padding and
 * gap bridging. The tests trace small cases by hand and compare streamed updates with a full
 * rebuild and with a direct per-slot computation. They also cover validation, bounded storage,
 * snapshots, rollback, speaker slots and the segment and speaker records.
 */
#include "Sonavera/Diarizer/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

// An expected segment whose end frame is one past its last frame; slot defaults to 0 for the
// single-slot cases.
struct Seg {
    FrameIndex start;
    FrameIndex end;
    float activity;
    int slot = 0;
};

// The sizes must match before any fields are compared. Activity is compared within 1e-4 because it
// is a float average.
void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Seg>& expected,
                    const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].startFrame, expected[i].start) << what << " #" << i;
        EXPECT_EQ(actual[i].endFrame, expected[i].end) << what << " #" << i;
        EXPECT_EQ(actual[i].speakerIndex, expected[i].slot) << what << " #" << i;
        EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-4) << what << " #" << i;
    }
}

// The Sortformer defaults reduced to one slot, so each prediction is one frame.
DiarizerTimelineConfig oneSlot() {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.numSpeakers = 1;
    return config;
}

// One addPredictions call: the finalized and tentative predictions passed in, and the segments the
// update must report in each group.
struct Step {
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::vector<Seg> expectFinalized;
    std::vector<Seg> expectTentative;
};

// Pads and minima are counted in frames, and activity picks how segment activity is reported.
struct HysteresisCase {
    const char* name;
    FrameIndex onsetPad = 0, offsetPad = 0, minOn = 0, minOff = 0;
    DiarizerActivityType activity = DiarizerActivityType::sigmoids;
    std::vector<Step> steps;
    // The numFinalizedFrames expected after all steps.
    FrameIndex cursor;
};

}  // namespace

TEST(DiarizerTimeline, HysteresisPadsMinimaAndFinalizationOnOneSlot) {
    // In the two-frame gap case, runs at frames 0 and 3 are bridged because 3 is within
    // minFramesOff 2 of the first run's end at 1. The joined segment stays tentative until three
    // more silent frames arrive, then finalizes as [0, 4) with activity 0.9, since gap frames
    // don't enter the average. In the threshold case, 0.5 neither opens a run at frame 0 nor
    // closes one at frames 2 and 3.
    const std::vector<HysteresisCase> cases = {
        {"one run", 0, 0, 0, 0, {}, {{{0.2f, 0.7f, 0.8f, 0.3f, 0.1f}, {}, {{1, 3, 0.75f}}, {}}}, 5},
        {"exactly the threshold neither starts nor ends", 0, 0, 0, 0, {},
         {{{0.5f, 0.9f, 0.5f, 0.5f, 0.1f}, {}, {{1, 4, (0.9f + 0.5f + 0.5f) / 3}}, {}}}, 5},
        {"a two-frame gap is bridged and finalizes late", 0, 0, 0, 2, {},
         {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {}, {}, {{0, 4, 0.9f}}}, {{0.1f, 0.1f, 0.1f}, {}, {{0, 4, 0.9f}}, {}}},
         8},
        {"a three-frame gap is not bridged", 0, 0, 0, 2, {},
         {{{0.9f, 0.1f, 0.1f, 0.1f, 0.9f}, {}, {{0, 1, 0.9f}}, {{4, 5, 0.9f}}}}, 5},
        {"a run shorter than the minimum makes nothing", 0, 0, 3, 0, {}, {{{0.9f, 0.9f, 0.1f}, {}, {}, {}}}, 3},
        {"pads reach before frame 0 and keep the segment tentative", 1, 1, 0, 0, {},
         {{{0.9f, 0.9f, 0.9f, 0.1f}, {}, {}, {{-1, 4, 0.9f}}}}, 4},
        {"the tentative pass never writes state", 0, 0, 0, 0, {},
         {{{}, {0.9f, 0.9f}, {}, {{0, 2, 0.9f}}}, {{}, {0.9f, 0.9f}, {}, {{0, 2, 0.9f}}}}, 0},
        {"a short run merged into a pending segment is dropped and the segment restored", 0, 0, 2, 2, {},
         {{{0.9f, 0.9f, 0.1f, 0.9f, 0.1f}, {}, {{0, 2, 0.9f}}, {}}}, 5},
        {"a run still open at the end shows as the trailing tentative segment", 0, 0, 0, 0, {},
         {{{0.1f, 0.9f, 0.8f}, {0.7f, 0.2f}, {}, {{1, 4, 0.8f}}}, {{0.7f, 0.2f}, {}, {{1, 4, 0.8f}}, {}}}, 5},
        {"not a number ends speech and never starts it", 0, 0, 0, 0, {},
         {{{NAN, 0.9f, NAN, 0.1f}, {}, {{1, 2, 0.9f}}, {}}}, 4},
        {"log-odds average the clamped values", 0, 0, 0, 0, DiarizerActivityType::logits,
         {{{1.0f, 1.0f, 0.0f}, {}, {{0, 2, std::log(0.999999f / (1.0f - 0.999999f))}}, {}}}, 3},
    };
    // In the still-open case, the run from frame 1 continues into the tentative 0.7, giving a
    // tentative [1, 4) that averages 0.9, 0.8 and 0.7. The next step commits those frames and
    // reports the same segment as finalized. In the pad case, a run over frames 0 to 2 padded by
    // one frame each way becomes [-1, 4). In the log-odds case, both 1.0 values are clamped to
    // 0.999999 before conversion.
    for (const auto& c : cases) {
        auto config = oneSlot();
        config.onsetPadFrames = c.onsetPad;
        config.offsetPadFrames = c.offsetPad;
        config.minFramesOn = c.minOn;
        config.minFramesOff = c.minOff;
        config.activityType = c.activity;
        // Each case starts from a fresh timeline, so no state carries over from one case to the
        // next.
        DiarizerTimeline timeline(config);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const auto update = timeline.addPredictions(step.finalized, step.tentative);
            const std::string where = std::string(c.name) + ", step " + std::to_string(i);
            expectSegments(update.finalizedSegments, step.expectFinalized, where + " finalized");
            expectSegments(update.tentativeSegments, step.expectTentative, where + " tentative");
        }
        EXPECT_EQ(timeline.numFinalizedFrames(), c.cursor) << c.name;
    }
}

// Validation runs before anything changes: both rejected calls leave the snapshot, and the
// tentative segment from the first call, as they were.
TEST(DiarizerTimeline, MisalignedPredictionsChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.9f, 0.1f}, std::vector<float>{0.9f, 0.1f});
    const auto before = timeline.takeSnapshot();
    try {
        // Five values over two slots leave half a frame.
        timeline.addPredictions(std::vector<float>(5, 0.9f), std::vector<float>(3, 0.9f));
        FAIL() << "misaligned predictions were accepted";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
        EXPECT_STREQ(error.what(), "The number of finalized predictions (5) isn't a multiple of the speaker count (2).");
    }
    try {
        // Tentative validation is checked through rebuild as well.
        timeline.rebuild(std::vector<float>(4, 0.9f), std::vector<float>(3, 0.9f), true, false);
        FAIL() << "misaligned tentative predictions were accepted";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_STREQ(error.what(), "The number of tentative predictions (3) isn't a multiple of the speaker count (2).");
    }
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
}

// maxStoredFrames caps the kept prediction history, but not the frame cursor or the segments.
TEST(DiarizerTimeline, StoredPredictionsAreBoundedButSegmentsAreNot) {
    auto config = oneSlot();
    config.maxStoredFrames = 3;
    DiarizerTimeline three(config);
    three.addPredictions(std::vector<float>{0.1f, 0.2f}, {});
    three.addPredictions(std::vector<float>{0.9f, 0.4f, 0.5f}, {});
    // After 2 + 3 frames with a cap of 3, frames 2 to 4 remain.
    EXPECT_EQ(three.finalizedPredictions(), (std::vector<float>{0.9f, 0.4f, 0.5f}));
    // Frame 1 has been evicted and slot 1 does not exist, so both read as NaN.
    EXPECT_TRUE(std::isnan(three.probability(0, 1)));
    EXPECT_FLOAT_EQ(three.probability(0, 4), 0.5f);
    EXPECT_TRUE(std::isnan(three.probability(1, 4)));
    EXPECT_EQ(three.numFinalizedFrames(), 5);

    config.maxStoredFrames = 0;
    DiarizerTimeline none(config);
    // With nothing stored, the finalized run still produces a segment. The tentative frame reads
    // at index 3, right after the three finalized frames, and index 4 is past it.
    const auto update = none.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f}, std::vector<float>{0.8f});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_FLOAT_EQ(none.tentativeProbability(0, 3), 0.8f);
    EXPECT_TRUE(std::isnan(none.tentativeProbability(0, 4)));
}

TEST(DiarizerTimeline, WithoutStoredSegmentsUpdatesStillCarryThem) {
    auto config = oneSlot();
    // With storeSegments off no speakers are kept, so upsertSpeaker has nowhere to put one and
    // returns null.
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions(std::vector<float>{0.9f, 0.1f}, std::vector<float>{0.9f});
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_EQ(timeline.upsertSpeaker("Ann", 0), nullptr);
}

TEST(DiarizerTimeline, FinalizeMovesTentativeSegmentsAsTheyStand) {
    DiarizerTimeline timeline(oneSlot());
    // One silent finalized frame, then two tentative frames with speech.
    timeline.addPredictions(std::vector<float>{0.1f}, std::vector<float>{0.9f, 0.9f});
    // finalize commits the tentative frames, moving the cursor to 1 + 2 = 3. It moves the open
    // segment into the finalized list without setting its isFinalized flag.
    timeline.finalize();
    const auto speaker = timeline.speakers().at(0);
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1u);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);

    // A later update that no longer shows a tentative segment keeps the slot's speaker.
    DiarizerTimeline other(oneSlot());
    // The speaker created for the first tentative segment stays in its slot after the segment
    // disappears.
    other.addPredictions({}, std::vector<float>{0.9f});
    other.addPredictions({}, std::vector<float>{0.1f});
    ASSERT_EQ(other.speakers().size(), 1u);
    EXPECT_FALSE(other.speakers().at(0)->hasSegments());
}

TEST(DiarizerTimeline, SpeakersBySlot) {
    // The expectations treat the default as four slots. Slots 0 and 1 are named directly,
    // unassigned requests fill slots 2 and 3 in order, and after that both an unassigned request
    // and slot 4 are refused.
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.upsertSpeaker("Ann", 0);
    timeline.upsertSpeaker("Bo", 1);
    const auto third = timeline.upsertSpeaker("Cy", std::nullopt);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->index(), 2);
    timeline.upsertSpeaker("Di", std::nullopt);
    EXPECT_EQ(timeline.upsertSpeaker("Ed", std::nullopt), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("Ed", 4), nullptr);
    // Upserting with no name at an occupied slot returns that slot's speaker with its name
    // cleared.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0)->name(), std::nullopt);

    // Moving a speaker into a speaking slot takes the current run's segment with it.
    timeline.addPredictions(std::vector<float>{0.9f, 0, 0, 0}, std::vector<float>{0.9f, 0, 0, 0});
    const auto incoming = std::make_shared<DiarizerSpeaker>(host::UUID::random(), 9, "Fay");
    const auto previous = timeline.speakers().at(0);
    // With the third argument true, the incoming speaker takes over slot 0's index and segments,
    // and the previous holder is left with none.
    timeline.upsertSpeaker(incoming, 0, true);
    EXPECT_EQ(incoming->index(), 0);
    EXPECT_EQ(incoming->tentativeSegmentCount(), 1u);
    EXPECT_FALSE(previous->hasSegments());
    EXPECT_EQ(timeline.speakers().at(0), incoming);

    // Removing a slot returns its speaker once; an empty or unknown slot gives null.
    EXPECT_EQ(timeline.removeSpeaker(0, true), incoming);
    EXPECT_EQ(timeline.removeSpeaker(0, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(7, true), nullptr);
    // The cleared slot starts from silence: the next frame of speech opens a new run.
    const auto update = timeline.addPredictions(std::vector<float>{0.9f, 0, 0, 0}, {});
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    // The run starts at frame 1, the first frame after the removal, which shows that the old run
    // went with the removed speaker.
    EXPECT_EQ(update.tentativeSegments[0].startFrame, 1);
}

TEST(DiarizerTimeline, RollbackAndReset) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.upsertSpeaker("Ann", 0);
    timeline.addPredictions(std::vector<float>{0.9f, 0, 0, 0, 0.1f, 0, 0, 0}, {});
    // Taken after two finalized frames, with Ann in slot 0.
    const auto snapshot = timeline.takeSnapshot();

    timeline.upsertSpeaker("Anne", 0);
    timeline.upsertSpeaker("Bo", 1);
    timeline.addPredictions(std::vector<float>{0.9f, 0.9f, 0, 0}, {});
    // Rolling back with true keeps the current speakers, Anne and Bo, while restoring the frame
    // count to 2.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Anne");
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);

    // Rolling back with false also restores the speakers as they were in the snapshot.
    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.speakers().at(0)->finalizedSegmentCount(), 1u);

    // A restored copy carries the same session under new speaker ids.
    DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{timeline.config(), timeline.takeSnapshot()});
    EXPECT_EQ(copy.numFinalizedFrames(), 2);
    EXPECT_NE(copy.speakers().at(0)->id(), timeline.speakers().at(0)->id());
    EXPECT_EQ(copy.speakers().at(0)->name(), "Ann");
    auto other = snapshot;
    other.scratches.pop_back();
    // A snapshot whose scratch list no longer matches the timeline is refused.
    EXPECT_THROW(timeline.rollback(other, true), std::invalid_argument);

    timeline.addPredictions(std::vector<float>{0.9f, 0, 0, 0}, {});  // slot 0 speaking at the end
    // reset(true) keeps the speakers but clears frames and segments, including the run open at
    // frame 0, so a silent frame that follows closes nothing.
    timeline.reset(true);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
    const auto update = timeline.addPredictions(std::vector<float>{0.1f, 0, 0, 0}, {});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_TRUE(update.tentativeSegments.empty());

    timeline.upsertSpeaker("Bo", 1);
    // Only speakers that pass the predicate survive, here the one in slot 1.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.index() == 1; });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_TRUE(timeline.speakers().contains(1));
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, RefusesSettingsOutsideTheModel) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    // Each edit puts one field outside its allowed range, and each must make the constructor
    // throw.
    const std::vector<std::function<void(DiarizerTimelineConfig&)>> bad = {
        [](auto& c) { c.numSpeakers = 0; },
        [](auto& c) { c.onsetPadFrames = -1; },
        [](auto& c) { c.minFramesOff = -2; },
        [](auto& c) { c.maxStoredFrames = -1; },
        [](auto& c) { c.frameDurationSeconds = NAN; },
        [](auto& c) { c.frameDurationSeconds = 0; },
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        auto c = config;
        bad[i](c);
        EXPECT_THROW(DiarizerTimeline{c}, std::invalid_argument) << i;
    }
    struct Case {
        float seconds, frameSeconds;
        const char* message;
    };
    // Small values show as themselves, not as 0.000000.
    for (const Case& c : {Case{INFINITY, 0.08f, "A duration of inf s is out of range for frames of 0.08 s."},
                          Case{1e30f, 0.08f, "A duration of 1e+30 s is out of range for frames of 0.08 s."},
                          Case{1.0f, 1e-30f, "A duration of 1.0 s is out of range for frames of 1e-30 s."},
                          Case{NAN, 0.08f, "A duration of nan s is out of range for frames of 0.08 s."}}) {
        // The messages print non-finite values as inf and nan, and show very small or very large
        // values in exponent form.
        try {
            framesFromSeconds(c.seconds, c.frameSeconds);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // A finite duration far below one frame rounds to zero frames rather than being refused.
    EXPECT_EQ(framesFromSeconds(1e-30f, 0.08f), 0);
    // The seconds-based setters apply the same range check.
    EXPECT_THROW(config.setMinDurationOn(INFINITY), std::invalid_argument);
    EXPECT_THROW(config.setOnsetPadSeconds(1e30f), std::invalid_argument);
}

namespace {

// Per slot, straight from the definition: runs between an onset and an offset, runs
// shorter than the minimum dropped, padded, padded gaps up to minFramesOff bridged; a
// run open at the end closes there.
std::vector<Seg> bruteForce(const std::vector<float>& predictions, const DiarizerTimelineConfig& config) {
    // Finds runs in one pass per slot. The pass goes one frame past the end, so a run still open
    // there closes at frames.
    const int slots = config.numSpeakers;
    const auto frames = static_cast<FrameIndex>(predictions.size()) / slots;
    std::vector<Seg> out;
    for (int slot = 0; slot < slots; ++slot) {
        struct Run {
            FrameIndex start, end;
            float sum;
            FrameIndex count;
        };
        std::vector<Run> runs;
        bool speaking = false;
        Run run{};
        for (FrameIndex f = 0; f <= frames; ++f) {
            const bool atEnd = f == frames;
            // Frame f of a slot sits at f * slots + slot; the extra frame past the end reads as 0.
            const float p = atEnd ? 0.0f : predictions[static_cast<std::size_t>(f * slots + slot)];
            // The negated comparison makes NaN end a run, since every comparison with NaN is
            // false.
            if (speaking && (atEnd || !(p >= config.offsetThreshold))) {
                speaking = false;
                run.end = f;
                // Runs that are too short are dropped before padding and merging, so they never
                // bridge a gap.
                if (run.end - run.start >= config.minFramesOn) runs.push_back(run);
            } else if (speaking) {
                run.sum += p;
                run.count += 1;
            } else if (!atEnd && p > config.onsetThreshold) {
                speaking = true;
                run = {f, f, p, 1};
            }
        }
        std::vector<Run> merged;
        for (auto r : runs) {
            r.start -= config.onsetPadFrames;
            r.end += config.offsetPadFrames;
            // After padding, a run joins the previous one when its start is at most minFramesOff
            // past that run's end; with minFramesOff 2, a run starting at 3 joins one ending at 1.
            // Sums and counts add, so the average covers speech frames only.
            if (!merged.empty() && r.start <= merged.back().end + config.minFramesOff) {
                merged.back().end = r.end;
                merged.back().sum += r.sum;
                merged.back().count += r.count;
            } else {
                merged.push_back(r);
            }
        }
        for (const auto& m : merged) out.push_back({m.start, m.end, m.sum / static_cast<float>(m.count), slot});
    }
    return out;
}

// Joins each speaker's finalized segments in the order speakers() yields them, to match
// bruteForce's slot-by-slot output.
std::vector<DiarizerSegment> allFinalized(const DiarizerTimeline& timeline) {
    std::vector<DiarizerSegment> out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        const auto segments = speaker->finalizedSegments();
        out.insert(out.end(), segments.begin(), segments.end());
    }
    return out;
}

}  // namespace

TEST(DiarizerTimeline, RandomStreamsInRandomStepsEqualRebuildAndTheDefinition) {
    // A fixed seed makes the 60 trials repeat exactly.
    std::mt19937 random(7);
    std::size_t segmentsSeen = 0;
    for (int trial = 0; trial < 60; ++trial) {
        // One to three slots, with random pads of 0 to 2 frames and minima of 0 to 3.
        DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultConfig(1 + trial % 3, 0.08f);
        config.onsetThreshold = 0.6f;
        config.offsetThreshold = 0.4f;
        config.onsetPadFrames = random() % 3;
        config.offsetPadFrames = random() % 3;
        config.minFramesOn = random() % 4;
        config.minFramesOff = random() % 4;
        const int frames = 40 + static_cast<int>(random() % 160);
        std::vector<float> predictions(static_cast<std::size_t>(frames * config.numSpeakers));
        // Persistent states with occasional flips, so runs, gaps and short blips all occur.
        std::vector<float> level(static_cast<std::size_t>(config.numSpeakers), 0.1f);
        for (std::size_t i = 0; i < predictions.size(); ++i) {
            float& l = level[i % level.size()];
            // Each slot's level changes with a one-in-five chance per value, to a value from 0.00
            // to 0.99.
            if (random() % 5 == 0) l = static_cast<float>(random() % 100) / 100.0f;
            predictions[i] = l;
        }

        DiarizerTimeline streamed(config);
        std::size_t at = 0;
        const auto slots = static_cast<std::size_t>(config.numSpeakers);
        const bool promoteLastTentative = trial % 2 == 0;
        while (at < predictions.size()) {
            // Each call commits 0 to 8 frames and shows 0 to 5 more as lookahead, cut to what
            // remains. Calls that commit nothing test the tentative pass alone.
            std::size_t take = slots * (random() % 9);
            std::size_t look = slots * (random() % 6);
            take = std::min(take, predictions.size() - at);
            look = std::min(look, predictions.size() - at - take);
            // On alternate trials, when a call reaches the end with lookahead, those last frames
            // are left tentative so that finalize has to promote them.
            if (promoteLastTentative && at + take + look == predictions.size() && look > 0) {
                streamed.addPredictions(std::span(predictions).subspan(at, take),
                                        std::span(predictions).subspan(at + take, look));
                at = predictions.size();
                break;
            }
            streamed.addPredictions(std::span(predictions).subspan(at, take),
                                    std::span(predictions).subspan(at + take, look));
            at += take;
        }
        // finalize closes whatever is still open, so the streamed result can be compared with the
        // rebuild.
        streamed.finalize();
        // Rebuilding from the whole stream at once must give the same finalized segments as
        // streaming it.
        const DiarizerTimeline rebuilt(predictions, config, true);
        const auto expected = bruteForce(predictions, config);
        const std::string where = "trial " + std::to_string(trial);
        expectSegments(allFinalized(rebuilt), expected, where + " rebuild");
        expectSegments(allFinalized(streamed), expected, where + " streamed");
        EXPECT_EQ(streamed.numFinalizedFrames(), frames) << where;
        segmentsSeen += expected.size();
    }
    // Guards against trials that produce too few segments to test anything.
    EXPECT_GT(segmentsSeen, 300u);
}

TEST(DiarizerTimelineRecords, ConversionsSegmentsAndSpeakers) {
    // Onset pad 0.1 s and offset pad 0.12 s over the default 0.08 s frames.
    const auto defaults = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0.1f, 0.12f, 0, 0,
                                                              DiarizerActivityType::sigmoids, std::nullopt, true);
    EXPECT_EQ(defaults.numSpeakers, 1);
    EXPECT_FLOAT_EQ(defaults.frameDurationSeconds, 0.08f);
    EXPECT_EQ(defaults.onsetPadFrames, 1);   // 1.25 rounds down
    EXPECT_EQ(defaults.offsetPadFrames, 2);  // 1.5 rounds away from zero
    EXPECT_FLOAT_EQ(defaults.offsetPadSeconds(), 0.16f);

    // Frames 10 to 35 at 0.08 s: start 0.8 s, end 2.8 s, 25 frames, 2.0 s.
    DiarizerSegment segment(0, 10, 35, true, 0.08f);
    EXPECT_NEAR(segment.startTime(), 0.8f, 1e-6);
    EXPECT_NEAR(segment.endTime(), 2.8f, 1e-6);
    EXPECT_EQ(segment.length(), 25);
    EXPECT_NEAR(segment.duration(), 2.0f, 1e-6);
    // -0.12 s is -1.5 frames, which rounds away from zero to -2.
    EXPECT_EQ(DiarizerSegment::fromTimes(1, -0.12f, 0.2f, false, 0.08f).startFrame, -2);

    DiarizerSegment a(0, 5, 6, false, 0.08f, 0.1f), b(0, 5, 6, true, 0.08f, 0.9f), earlier(0, 4, 9, true, 0.08f);
    // Equality ignores the finalized flag and activity, and ordering follows the start frame.
    EXPECT_EQ(a, b);
    EXPECT_LT(earlier, a);
    // Segments that touch at frame 10 count as overlapping.
    EXPECT_TRUE(DiarizerSegment(0, 0, 10, true, 0.08f).overlaps(DiarizerSegment(0, 10, 20, true, 0.08f)));
    DiarizerSegment wide(0, 0, 30, true, 0.08f, 0.5f);
    // Absorbing weights activity by length: (30 × 0.5 + 10 × 0.9) / 40 = 0.6, and the end extends
    // to 35.
    wide.absorb(DiarizerSegment(0, 25, 35, true, 0.08f, 0.9f));
    EXPECT_NEAR(wide.activity, 0.6f, 1e-6);
    EXPECT_EQ(wide.endFrame, 35);
    // In log-odds mode, a value of 0 is clamped to 1e-6 before conversion.
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.0f), std::log(1e-6f / (1 - 1e-6f)));

    DiarizerSpeaker speaker(host::UUID::random(), 2);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.appendFinalized(a);
    // a went into the finalized list, so popLast returns it even though its flag is false.
    EXPECT_EQ(speaker.popLast()->isFinalized, false);  // the finalized list's last, whatever its flag
    speaker.append(b);
    speaker.append(a);
    EXPECT_FLOAT_EQ(speaker.lastSegment()->activity, 0.1f);
    // A throwing predicate propagates and removes nothing, so both appended segments remain.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 2u);
    speaker.appendTentative(a);
    // finalize moves the tentative a into the finalized list, making three, with its flag still
    // false.
    speaker.finalize();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 3u);
    EXPECT_FALSE(speaker.finalizedSegments()[2].isFinalized);
    // Three one-frame segments give three speech frames.
    EXPECT_EQ(speaker.numSpeechFrames(), 3);

    // The expectations read frame × 2 + slot: slot 1 of frame 0 is 0.2, and frame 1 lies past the
    // single finalized frame and reads 0. Tentative frames start at 4, one after the frame from 3.
    DiarizerChunkResult chunk{3, {0.1f, 0.2f}, 1, {0.3f, 0.4f}, 1};
    EXPECT_FLOAT_EQ(chunk.probability(1, 0, 2), 0.2f);
    EXPECT_FLOAT_EQ(chunk.probability(0, 1, 2), 0.0f);
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(0, 0, 2), 0.3f);
    EXPECT_EQ(chunk.tentativeStartFrame(), 4);
}

// Two threads change one speaker's lists at once (one through in-place changes, one through
// the timeline's own appends): every change survives, as none is a copy written back.
TEST(DiarizerTimelineRecords, SpeakerChangesFromTwoThreadsAreAllKept) {
    DiarizerSpeaker speaker(host::UUID::random(), 0);
    // Each thread adds 20000 segments, so a lost update would show in the final count of 40000.
    constexpr int rounds = 20000;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) speaker.appendFinalized(DiarizerSegment(0, i, i + 1, true, 0.08f));
    });
    for (int i = 0; i < rounds; ++i) {
        speaker.modifyFinalizedSegments([&](std::vector<DiarizerSegment>& list) {
            list.push_back(DiarizerSegment(0, -i - 1, -i, true, 0.08f));
        });
    }
    other.join();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2u * rounds);

    // A name is checked and given in one step; a refusal leaves the name as it was.
    std::vector<std::optional<std::string>> seen;
    // The predicate sees the current name at the moment of the check and allows a rename only
    // while there is no name.
    const auto unnamedOnly = [&](const std::optional<std::string>& current) {
        seen.push_back(current);
        return !current;
    };
    EXPECT_TRUE(speaker.renameIf("Ana", unnamedOnly));
    EXPECT_FALSE(speaker.renameIf("Bo", unnamedOnly));
    EXPECT_EQ(speaker.name(), "Ana");
    // The first call saw no name and renamed; the second saw "Ana" and was refused.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "Ana"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
