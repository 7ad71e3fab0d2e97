/*
 * Tests VadManager's batch segmentation and its streaming events on scripted speech probabilities.
 * Batch tests turn one probability per 4,096-sample chunk into VadResults, segment them without a
 * model and convert the segments' seconds back to 16 kHz sample positions. Streaming tests load a
 * bundle naming a scripted backend that reports the chunk's sample level as its probability, so a
 * chunk filled with p scores p; StreamFixture threads the returned state into the next call. The
 * default threshold is 0.85 and the default padding is 1,600 samples, as the expected positions
 * show. The last test compares streaming events with VadManager::speechRanges on random
 * probabilities.
 */
#include "VadTestModels.hpp"

#include "Host/ML/Model.hpp"
#include "Sonavera/VAD/VadManager.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Range = VadManager::SampleRange;
// One chunk is 4,096 samples, 0.256 s at 16 kHz.
constexpr std::int64_t chunk = 4096;

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    for (float p : probabilities) results.push_back(VadResult{p, false, 0, {}});
    return results;
}

std::vector<Range> rangesOf(const std::vector<VadSegment>& segments) {
    std::vector<Range> ranges;
    for (const auto& s : segments) {
        // Rounds to the nearest sample so that seconds such as 2,560 / 16000 map back exactly.
        ranges.push_back({std::llround(s.startTime * 16000), std::llround(s.endTime * 16000)});
    }
    return ranges;
}

// Segments of probabilities under the detector's default threshold (0.85).
std::vector<Range> segment(const std::vector<float>& probabilities, const VadSegmentationConfig& config = {}) {
    // No model is loaded; segmentation from ready-made results does not run inference.
    VadManager detector({}, std::shared_ptr<host::ml::Model>{});
    const auto results = resultsOf(probabilities);
    return rangesOf(detector.segmentSpeech(results, static_cast<std::int64_t>(probabilities.size()) * chunk, config));
}

TEST(VadSegmentation, NothingToSegment) {
    VadManager detector({}, std::shared_ptr<host::ml::Model>{});
    const auto results = resultsOf({0.9f, 0.9f});
    EXPECT_TRUE(detector.segmentSpeech(std::span<const VadResult>{}, 100).empty());
    EXPECT_TRUE(detector.segmentSpeech(results, 0).empty());
    // Forty chunks at 0.8 never cross the 0.85 threshold, so no run opens.
    EXPECT_TRUE(segment(std::vector<float>(40, 0.8f)).empty());
}

TEST(VadSegmentation, AShortRunClosesAfterTheMinimumSilenceAndIsPadded) {
    std::vector<float> p(40, 0.1f);
    p[10] = 0.9f;
    // Chunk 10 spans 40,960 to 45,056; padding by 1,600 on each side gives 39,360 to 46,656.
    EXPECT_EQ(segment(p), (std::vector<Range>{{39360, 46656}}));
}

TEST(VadSegmentation, TheMinimumSilenceIsCountedFromTheFirstQuietChunk) {
    // Speech in chunks 0-4, quiet from chunk 5; the run closes when the quiet stretch
    // reaches the minimum silence, so speech resuming at chunk 9 or 10 joins or starts anew.
    struct Case {
        double minSilence;
        int closingQuietChunk;  // 4th quiet chunk (index 8) or 5th (index 9)
    };
    // The quiet stretch is the distance from the first quiet chunk's start to the current chunk's
    // start: 0.75 s is 12,000 samples, reached at chunk 8 with 3 x 4,096 = 12,288 but not at chunk
    // 7 with 8,192; 0.768 s is exactly 12,288, so the bound is inclusive; 12,289 samples waits for
    // chunk 9.
    for (const Case& c : {Case{0.75, 8}, Case{0.768, 8}, Case{12289.0 / 16000, 9}}) {
        SCOPED_TRACE(c.minSilence);
        VadSegmentationConfig config;
        config.minSilenceDuration = c.minSilence;
        config.speechPadding = 0;
        std::vector<float> p(20, 0.1f);
        for (int i = 0; i < 5; ++i) p[i] = 0.9f;
        // Speech returns right at the closing chunk: too late when the run closed there.
        std::vector<float> resumed = p;
        resumed[static_cast<std::size_t>(c.closingQuietChunk)] = 0.9f;
        // A speech chunk arriving before the stretch is long enough keeps the run open, so one
        // segment results.
        EXPECT_EQ(segment(resumed, config).size(), 1u);
        resumed[static_cast<std::size_t>(c.closingQuietChunk)] = 0.1f;
        resumed[static_cast<std::size_t>(c.closingQuietChunk + 1)] = 0.9f;
        // With padding 0, the first run ends at the first quiet chunk's start and the new one
        // covers only the speech chunk after the closing one.
        EXPECT_EQ(segment(resumed, config), (std::vector<Range>{{0, 5 * chunk}, {(c.closingQuietChunk + 1) * chunk, (c.closingQuietChunk + 2) * chunk}}));
    }
}

TEST(VadSegmentation, TheMinimumSpeechLengthIsInclusive) {
    std::vector<float> p(10, 0.1f);
    p[3] = 0.9f;
    VadSegmentationConfig config;
    config.speechPadding = 0;
    config.minSpeechDuration = 0.256;
    // A single chunk lasts exactly 0.256 s, so a minimum of 0.256 keeps it and 0.2561 drops it.
    EXPECT_EQ(segment(p, config), (std::vector<Range>{{3 * chunk, 4 * chunk}}));
    config.minSpeechDuration = 0.2561;
    EXPECT_TRUE(segment(p, config).empty());
}

TEST(VadSegmentation, HysteresisKeepsARunOpenBetweenTheThresholds) {
    std::vector<float> p(30, 0.75f);
    p[2] = 0.9f;
    VadSegmentationConfig config;
    config.speechPadding = 0;
    // 0.75 neither opens a run nor closes an open one, so the run opened at chunk 2 lasts to the
    // end of the audio.
    EXPECT_EQ(segment(p, config), (std::vector<Range>{{2 * chunk, 30 * chunk}}));
    EXPECT_TRUE(segment(std::vector<float>(30, 0.75f), config).empty());
    // NaN neither opens nor closes a run.
    p.assign(30, std::numeric_limits<float>::quiet_NaN());
    p[2] = 0.9f;
    EXPECT_EQ(segment(p, config), (std::vector<Range>{{2 * chunk, 30 * chunk}}));
}

TEST(VadSegmentation, AnOverlongRunIsSplit) {
    const std::vector<float> p(60, 0.95f);
    const std::int64_t length = 60 * chunk;
    // Nothing is quiet, so the split removes chunk 53 and pads both sides by 1,600 into the
    // removed chunk.
    EXPECT_EQ(segment(p), (std::vector<Range>{{0, 53 * chunk + 1600}, {54 * chunk - 1600, length}}));
    VadSegmentationConfig padded;
    padded.speechPadding = 0.2;  // the 4,096-sample gap is shared
    // 0.2 s is 3,200 samples per side, more than half the 4,096-sample gap, so both bounds meet at
    // its midpoint, 53 x 4,096 + 2,048.
    EXPECT_EQ(segment(p, padded), (std::vector<Range>{{0, 53 * chunk + 2048}, {53 * chunk + 2048, length}}));
    VadSegmentationConfig unlimited;
    unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
    EXPECT_EQ(segment(p, unlimited), (std::vector<Range>{{0, length}}));
}

TEST(VadSegmentation, ASplitPrefersTheLongestQualifyingSilence) {
    VadSegmentationConfig config;
    config.speechPadding = 0;
    // Speech from 0 with two remembered silences: chunks 10-11 at 0.5 (too high to
    // qualify) and chunk 20 at 0.2 (qualifies). The cut lands on the qualifying one
    // and the run resumes after it.
    std::vector<float> p(70, 0.95f);
    p[10] = p[11] = 0.5f;
    p[20] = 0.2f;
    // Only a run longer than the maximum is split; 70 loud chunks exceed it.
    auto ranges = segment(p, config);
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (Range{0, 20 * chunk}));
    EXPECT_EQ(ranges[1].start, 21 * chunk);
    // With no qualifying silence, the longest one is used, or the last when asked.
    p[20] = 0.5f;
    ranges = segment(p, config);
    // With chunk 20 back at 0.5, the two-chunk stretch at 10-11 is the longest, so the cut removes
    // both and the run resumes at chunk 12.
    EXPECT_EQ(ranges[0], (Range{0, 10 * chunk}));
    EXPECT_EQ(ranges[1].start, 12 * chunk);
    config.useMaxPossibleSilenceAtMaxSpeech = false;
    ranges = segment(p, config);
    // Without the longest-silence preference, the last remembered silence, chunk 20, is used.
    EXPECT_EQ(ranges[0], (Range{0, 20 * chunk}));
}

TEST(VadSegmentation, SettingsAssignedOutOfRangeSaturate) {
    std::vector<float> p(10, 0.1f);
    p[3] = 0.9f;
    VadSegmentationConfig config;
    config.speechPadding = 1e300;
    config.minSilenceDuration = std::numeric_limits<double>::infinity();
    config.maxSpeechDuration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NO_THROW(segment(p, config));
    config.maxSpeechDuration = 14;
    // The huge padding is clipped to the audio and the infinite minimum silence keeps the run
    // open, so the one segment spans all ten chunks.
    EXPECT_EQ(segment(p, config), (std::vector<Range>{{0, 10 * chunk}}));
}

TEST(VadSegmentation, AudioSlicesComeBackFromSeconds) {
    kestovy::test::TempDirectory directory;
    // Holds the scripted backend alive while the detector loads and runs the bundle naming it.
    auto backend = test::makeVadBackend("vad-segmentation");
    test::writeVadBundle(directory / "vad.mlmodelc", "vad-segmentation");
    VadManager detector({}, host::ml::Model::load(directory / "vad.mlmodelc"));
    std::vector<float> samples(4095, 0.9f);
    const auto pieces = detector.segmentSpeechAudio(samples);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size(), 4094u);  // 4095 / 16000 * 16000 truncates to 4094
    const auto segments = detector.segmentSpeech(samples);
    ASSERT_EQ(segments.size(), 1u);
    // The end falls at the audio's length, not on a chunk boundary.
    EXPECT_EQ(segments[0].endTime, 4095.0 / 16000);
}

// Members build in order: directory first, then the backend, then the detector in the body once
// the bundle is written.
struct StreamFixture {
    StreamFixture() : backend(test::makeVadBackend("vad-stream")) {
        test::writeVadBundle(directory / "vad.mlmodelc", "vad-stream");
        detector = std::make_unique<VadManager>(VadConfig{}, host::ml::Model::load(directory / "vad.mlmodelc"));
    }
    // Feeds one chunk whose probability is p.
    VadStreamResult feed(float p, std::size_t length = 4096, const VadSegmentationConfig& config = {},
                         bool seconds = false, int resolution = 1) {
        // seconds asks for the event time as well as its sample index, and resolution sets its
        // decimal places.
        auto result = detector->processStreamingChunk(std::vector<float>(length, p), state, config, seconds, resolution);
        // The detector does not update the state passed in, so each call stores the returned one
        // for the next.
        state = result.state;
        return result;
    }
    kestovy::test::TempDirectory directory;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> backend;
    std::unique_ptr<VadManager> detector;
    VadStreamState state = VadStreamState::initial();
};

TEST(VadStreaming, StartAndEndEventsArePaddedPositions) {
    for (int resolution : {2, 1}) {
        StreamFixture stream;
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(stream.feed(0.1f).event);
        const auto start = stream.feed(0.9f, 4096, {}, true, resolution);
        ASSERT_TRUE(start.event);
        EXPECT_TRUE(start.event->isStart());
        // Speech opens at chunk 5, sample 20,480; minus 1,600 padding gives 18,880.
        EXPECT_EQ(start.event->sampleIndex, 18880);
        // 18,880 / 16000 is 1.18, shown as 1.2 at one decimal place.
        EXPECT_EQ(start.event->time, resolution == 2 ? 1.18 : 1.2);
        for (int i = 6; i < 10; ++i) EXPECT_FALSE(stream.feed(0.9f).event);
        EXPECT_FALSE(stream.feed(0.1f).event);
        // The quiet stretch is marked at the end of chunk 10, 11 x 4,096.
        EXPECT_EQ(stream.state.tempEndSample, 45056);
        EXPECT_FALSE(stream.feed(0.1f).event);
        EXPECT_FALSE(stream.feed(0.75f).event);  // between the thresholds: the stretch keeps counting
        const auto end = stream.feed(0.1f);
        ASSERT_TRUE(end.event);
        EXPECT_TRUE(end.event->isEnd());
        // The end is the first quiet chunk's start, 40,960, plus 1,600; it arrives after chunk 13,
        // when 57,344 - 45,056 = 12,288 samples of quiet reach the minimum silence.
        EXPECT_EQ(end.event->sampleIndex, 42560);
        // Without seconds requested the event carries no time.
        EXPECT_FALSE(end.event->time);
        EXPECT_FALSE(stream.state.triggered);
        EXPECT_EQ(stream.state.processedSamples, 14 * 4096);
    }
}

TEST(VadStreaming, SpeechClearsTheQuietStretchAndNaNChangesNothing) {
    StreamFixture stream;
    // Padding before sample 0 is clipped, so the start event is at 0.
    EXPECT_EQ(stream.feed(0.9f).event->sampleIndex, 0);
    stream.feed(0.1f);
    stream.feed(0.1f);
    EXPECT_FALSE(stream.feed(0.9f).event);
    // The returning speech chunk cleared the marked quiet stretch.
    EXPECT_FALSE(stream.state.tempEndSample);
    const auto before = stream.state;
    const auto nanResult = stream.feed(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(nanResult.event);
    EXPECT_EQ(stream.state.triggered, before.triggered);
    EXPECT_EQ(stream.state.tempEndSample, before.tempEndSample);
}

TEST(VadStreaming, ChunkLengthsAsPassedMoveThePositions) {
    StreamFixture stream;
    stream.feed(0.1f);
    const auto start = stream.feed(0.9f, 5000);
    // Positions advance by the length actually passed: 4,096 + 5,000 = 9,096.
    EXPECT_EQ(start.event->sampleIndex, 4096 - 1600);
    EXPECT_EQ(stream.state.processedSamples, 9096);
    // Minimum silence 0: the first quiet chunk ends the speech at once, here a partial one.
    VadSegmentationConfig immediate;
    immediate.minSilenceDuration = 0;
    const auto end = stream.feed(0.1f, 1000, immediate);
    ASSERT_TRUE(end.event);
    // The quiet chunk starts at 9,096 = 10,096 - 1,000; adding 1,600 padding gives 10,696.
    EXPECT_EQ(end.event->sampleIndex, 10096 + 1600 - 1000);
}

TEST(VadStreaming, AFailedChunkLeavesTheStateToTheCaller) {
    kestovy::test::TempDirectory directory;
    test::VadBundleOptions options;
    // An empty cell name leaves the cell output out of both the bundle and the backend.
    options.cellName = "";
    auto backend = test::makeVadBackend("vad-stream-broken", options);
    test::writeVadBundle(directory / "vad.mlmodelc", "vad-stream-broken", options);
    VadManager detector({}, host::ml::Model::load(directory / "vad.mlmodelc"));
    const auto state = detector.makeStreamState();
    EXPECT_THROW(detector.processStreamingChunk(std::vector<float>(4096, 0.9f), state), VadError);
    // The state was passed by const reference and remains the initial one after the throw.
    EXPECT_EQ(state, VadStreamState::initial());
}

// Streaming and batch agree on every run that batch neither splits nor drops and whose
// neighbours lie at least twice the padding away.
TEST(VadStreaming, EventsMatchBatchBoundsOnRandomProbabilities) {
    VadSegmentationConfig config;
    // With no maximum and no minimum length, batch neither splits nor drops runs, matching the
    // streaming path.
    config.maxSpeechDuration = std::numeric_limits<double>::infinity();
    config.minSpeechDuration = 0;
    VadSegmentationConfig unpadded = config;
    unpadded.speechPadding = 0;
    const std::int64_t padding = 1600;
    int compared = 0;
    // Eight fixed seeds keep the sequences repeatable.
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> toggle(0, 5);
        std::uniform_int_distribution<int> level(0, 2);
        std::vector<float> p;
        bool speaking = false;
        // Levels include 0.8 among speech and 0.75 among quiet, both below the threshold, so
        // hysteresis is exercised.
        const float speech[] = {0.9f, 0.97f, 0.8f};
        const float quiet[] = {0.05f, 0.3f, 0.75f};
        while (p.size() < 600) {
            if (toggle(random) == 0) speaking = !speaking;
            p.push_back((speaking ? speech : quiet)[level(random)]);
        }
        const std::int64_t total = static_cast<std::int64_t>(p.size()) * chunk;
        // Unpadded ranges locate each run's true edges; padded ones hold the bounds the events
        // should match.
        const auto raw = VadManager::speechRanges(p, total, 0.85f, unpadded);
        const auto padded = VadManager::speechRanges(p, total, 0.85f, config);
        ASSERT_EQ(raw.size(), padded.size());

        StreamFixture stream;
        std::vector<std::pair<std::int64_t, std::int64_t>> closed;
        std::int64_t openedAt = -1;
        for (float probability : p) {
            const auto result = stream.feed(probability, 4096, config);
            if (!result.event) continue;
            if (result.event->isStart()) openedAt = result.event->sampleIndex;
            else closed.emplace_back(openedAt, result.event->sampleIndex);
        }
        for (std::size_t k = 0; k < raw.size(); ++k) {
            // Neighbours closer than 3,200 samples would have their padded bounds merged or
            // shared, so those runs are skipped.
            const bool farFromPrevious = k == 0 || raw[k].start - raw[k - 1].end >= 2 * padding;
            const bool farFromNext = k + 1 == raw.size() || raw[k + 1].start - raw[k].end >= 2 * padding;
            // A run still open at the end of the audio gets no end event, since streaming has no
            // end of input.
            if (!farFromPrevious || !farFromNext || raw[k].end == total) continue;
            const std::pair expected{padded[k].start, padded[k].end};
            EXPECT_NE(std::find(closed.begin(), closed.end(), expected), closed.end())
                << "seed " << seed << " range " << padded[k].start << "-" << padded[k].end;
            ++compared;
        }
    }
    // Ensures the filters above left enough runs to make the comparison meaningful.
    EXPECT_GT(compared, 50);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
