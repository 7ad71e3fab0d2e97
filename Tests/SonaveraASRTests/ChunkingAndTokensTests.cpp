/*
 * Unit tests for the token-level helpers of the sliding-window TDT recogniser: sequence matching,
 * token-to-text conversion, confidence, duplicate removal across chunks, token timings with an
 * environment-set emission delay, chunk layout and start placement, chunk merging and dual-decode
 * arbitration. Most tests build an AsrManager that holds only a vocabulary, or a ChunkProcessor
 * over in-memory sample arrays, and compare exact outputs. The timing test sets or unsets
 * TDT_EMISSION_DELAY_FRAMES through a ScopedEnvironment before each call, so each expected start
 * depends on that order.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavera/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::AsrManager;
using sonavera::AsrModels;
using sonavera::ChunkProcessor;
using sonavera::ChunkStartDecision;
using sonavera::SequenceMatch;
using sonavera::TokenRecord;
namespace SM = sonavera::SequenceMatcher;
using Ids = std::vector<std::int64_t>;

// Word-start mark joined to vocabulary pieces. The cases below show that text conversion turns it
// into a space and drops the leading one, while token timings keep it as " hello".
const std::string mark = "\xE2\x96\x81";

// Only the vocabulary is filled and every other model field keeps its default, so these managers
// are only used for text, confidence, timing and deduplication helpers.
std::unique_ptr<AsrManager> managerWithVocabulary(sonavera::TokenVocabulary vocabulary) {
    AsrModels models;
    models.vocabulary = std::move(vocabulary);
    return std::make_unique<AsrManager>(sonavera::ASRConfig::defaultConfig(), std::move(models));
}

// Wraps the matcher's span interface so the tests can pass vector literals, comparing elements
// with plain equality.
std::optional<SequenceMatch> suffixPrefix(const Ids& l, const Ids& r, std::int64_t max) {
    return SM::findSuffixPrefixMatch(std::span<const std::int64_t>(l), std::span<const std::int64_t>(r), max,
                                     std::equal_to<>());
}
std::optional<SequenceMatch> bounded(const Ids& l, const Ids& r, std::int64_t m, std::int64_t b) {
    return SM::findBoundedSubstringMatch(std::span<const std::int64_t>(l), std::span<const std::int64_t>(r), m, b,
                                         std::equal_to<>());
}

TEST(SequenceMatcherTest, ExactBoundedAndAlignment) {
    // Results read as {left start, right start, length}: {2, 3} is the suffix of the left and the
    // prefix of the right, and a limit of 1 rejects that length-2 overlap.
    EXPECT_EQ(suffixPrefix({1, 2, 3}, {2, 3, 4}, 5), (SequenceMatch{1, 0, 2}));
    EXPECT_FALSE(suffixPrefix({1, 2, 3}, {2, 3, 4}, 1));
    // With two overlaps of lengths 2 and 4 on offer, the longer one is reported.
    EXPECT_EQ(suffixPrefix({1, 2, 3, 2, 3}, {2, 3, 2, 3, 9}, 10), (SequenceMatch{1, 0, 4}));
    // An overlap of one token, {5}, is not reported.
    EXPECT_FALSE(suffixPrefix({4, 5}, {5, 6}, 10));
    // {3, 4, 5} sits at left index 2 and right index 1, giving {2, 1, 3}.
    EXPECT_EQ(bounded({1, 2, 3, 4, 5}, {9, 3, 4, 5, 6}, 5, 20), (SequenceMatch{2, 1, 3}));
    // The left holds {7, 8} twice, and the earlier position, index 0, is reported.
    EXPECT_EQ(bounded({7, 8, 7, 8}, {7, 8, 5}, 4, 20), (SequenceMatch{0, 0, 2}));
    // The same match starts at right index 1 and is refused under a bound of 1, while the next
    // line's match at right index 0 passes that bound, and a bound of 0 finds nothing at all.
    EXPECT_FALSE(bounded({1, 2, 3, 4, 5}, {9, 3, 4, 5, 6}, 5, 1));
    EXPECT_EQ(bounded({3, 4, 9, 9}, {3, 4}, 5, 1), (SequenceMatch{0, 0, 2}));
    EXPECT_FALSE(bounded({1, 2, 3, 4, 5}, {3, 4, 5}, 5, 0));
    EXPECT_FALSE(bounded({1, 2, 0, 0, 0, 0, 0, 0, 8, 9}, {1, 2}, 3, 20)) << "only the last 3 are searched";
    // A single shared token is too short to count as a match here.
    EXPECT_FALSE(bounded({1}, {1, 2}, 5, 20));

    const std::string a = "abc";
    const std::string ac = "ac";
    auto lcs = SM::findLongestCommonSubsequence(std::span<const char>(a), std::span<const char>(ac), std::equal_to<>());
    // The common subsequence of "abc" and "ac" comes back as two one-long runs: 'a' at (0, 0) and
    // 'c' at (2, 1).
    EXPECT_EQ(lcs, (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}}));
    const std::string ab = "ab";
    const std::string ba = "ba";
    lcs = SM::findLongestCommonSubsequence(std::span<const char>(ab), std::span<const char>(ba), std::equal_to<>());
    // For "ab" against "ba" only one character can be kept, and the result is the 'b' at (1, 0).
    EXPECT_EQ(lcs, (std::vector<SequenceMatch>{{1, 0, 1}}));
    const std::string xy = "xy";
    EXPECT_TRUE(SM::findLongestCommonSubsequence(std::span<const char>(ab), std::span<const char>(xy), std::equal_to<>())
                    .empty());
}

TEST(TokenPostProcessingTest, TextConfidenceAndDeduplication) {
    auto manager = managerWithVocabulary({{1, mark + "Hel"}, {2, "lo"}, {3, mark + "world"}, {4, ""}});
    // Token 4 is empty and adds nothing, so pieces 1, 2 and 3 give "Hello world".
    EXPECT_EQ(manager->convertTokensToText(Ids{1, 2, 4, 3}), "Hello world");
    EXPECT_EQ(manager->convertTokensToText(Ids{99}), "");
    EXPECT_EQ(manager->convertTokensToText(Ids{}), "");

    sonavera::AppLogger::Capture capture;
    // When the second argument is true, the result is 0.1 whatever the confidences are, and
    // neither call logs.
    EXPECT_FLOAT_EQ(manager->calculateConfidence(0, true, {}), 0.1f);
    EXPECT_FLOAT_EQ(manager->calculateConfidence(2, true, std::vector<float>{0.9f, 0.9f}), 0.1f);
    EXPECT_TRUE(capture.messages("ASR").empty());
    // The mean of the five confidences is 4.0 / 5 = 0.8. The next case, with all values at 0.05,
    // shows 0.1 acting as the floor.
    EXPECT_FLOAT_EQ(manager->calculateConfidence(5, false, std::vector<float>{0.9f, 0.8f, 1.0f, 0.7f, 0.6f}), 0.8f);
    EXPECT_FLOAT_EQ(manager->calculateConfidence(5, false, std::vector<float>(5, 0.05f)), 0.1f);
    EXPECT_FLOAT_EQ(manager->calculateConfidence(3, false, std::vector<float>{0.5f, 0.5f}), 0.5f);
    // Of the three calls above, exactly one ASR message is captured.
    EXPECT_EQ(capture.messages("ASR"),
              std::vector<std::string>{"Expected token confidences but got none - this should not happen"});
    EXPECT_FLOAT_EQ(manager->calculateConfidence(1, false, std::vector<float>{NAN}), 1.0f);

    struct Case {
        Ids previous, current;
        Ids kept;
        std::int64_t removed;
    } cases[] = {{{5, 6, 7, 8}, {7, 8, 9}, {9}, 2},
                 {{1, 2, 7883}, {7883, 50, 60}, {50, 60}, 1},
                 {{1, 2, 3, 4, 5}, {9, 3, 4, 5, 6}, {6}, 4},
                 {{3, 5}, {5, 8}, {5, 8}, 0},
                 {{}, {1, 2}, {1, 2}, 0}};
    for (const auto& c : cases) {
        const auto [kept, removed] = manager->removeDuplicateTokenSequence(c.previous, c.current, 12);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(removed, c.removed);
    }
}

TEST(TokenPostProcessingTest, TimingsFromFramesDurationsAndDelay) {
    auto manager = managerWithVocabulary({{1, mark + "hello"}, {2, "x"}});
    kestovy::test::ScopedEnvironment env;
    env.unset("TDT_EMISSION_DELAY_FRAMES");
    const std::vector<float> conf{0.5f, 0.6f};
    // Every token ends up one frame (0.08 s) earlier than its frame index when the variable is
    // unset: frame 10 starts at 9 * 0.08 = 0.72, and without durations a token ends where the next
    // one starts (0.88). The last token lasts one frame.
    auto t = manager->createTokenTimings(Ids{1, 2}, Ids{10, 12}, conf, Ids{});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].token, " hello");
    EXPECT_NEAR(t[0].startTime, 0.72, 1e-9);
    EXPECT_NEAR(t[0].endTime, 0.88, 1e-9);
    EXPECT_NEAR(t[1].startTime, 0.88, 1e-9);
    EXPECT_NEAR(t[1].endTime, 0.96, 1e-9);
    // Durations are in frames: 0.72 + 3 * 0.08 = 0.96. A duration of 0 still gives one frame, 0.88
    // + 0.08.
    t = manager->createTokenTimings(Ids{1, 2}, Ids{10, 12}, conf, Ids{3, 0});
    EXPECT_NEAR(t[0].endTime, 0.96, 1e-9);
    EXPECT_NEAR(t[1].endTime, 0.96, 1e-9);
    // Same frame without durations: one frame long, not up to the next start.
    t = manager->createTokenTimings(Ids{1, 7}, Ids{0, 0}, conf, Ids{});
    EXPECT_EQ(t[0].startTime, 0);
    EXPECT_NEAR(t[0].endTime, 0.08, 1e-9);
    // An id missing from the vocabulary is named "token_<id>".
    EXPECT_EQ(t[1].token, "token_7");
    // Out of order frames are sorted, equal frames keep their order.
    t = manager->createTokenTimings(Ids{1, 2, 7}, Ids{9, 3, 3}, std::vector<float>{1, 2, 3}, Ids{});
    EXPECT_EQ(t[0].tokenId, 2);
    EXPECT_EQ(t[1].tokenId, 7);
    // Two tokens with one duration give one timing, while a frame list shorter than the ids gives
    // none.
    EXPECT_EQ(manager->createTokenTimings(Ids{1, 2}, Ids{1, 2}, conf, Ids{4}).size(), 1u);
    EXPECT_TRUE(manager->createTokenTimings(Ids{1, 2}, Ids{1}, conf, Ids{}).empty());

    struct Delay {
        std::optional<std::string> value;
        double start;  // of a token at frame 10
    } delays[] = {{"0", 0.8}, {"+2", 0.64}, {"-1", 0.88}, {" 2", 0.72}, {"2.0", 0.72}, {"abc", 0.72},
                  {"-", 0.72},  {"", 0.72},   {std::nullopt, 0.72}, {"99999999999999999999", 0.72},
                  {"9223372036854775807", 0.0}};
    for (const auto& d : delays) {
        if (d.value) {
            env.set("TDT_EMISSION_DELAY_FRAMES", *d.value);
        } else {
            env.unset("TDT_EMISSION_DELAY_FRAMES");
        }
        EXPECT_NEAR(manager->createTokenTimings(Ids{1}, Ids{10}, std::vector<float>{1}, Ids{})[0].startTime, d.start, 1e-9)
            << d.value.value_or("(unset)");
    }
}

TEST(ChunkLayoutTest, LayoutsStridesAndRegularStarts) {
    auto silence = std::make_shared<sonavera::ArrayAudioSampleSource>(std::vector<float>(1000000, 0.0f));
    const ChunkProcessor processor(silence, 1000000);
    // At 1280 samples per frame, 239360 is 187 frames and 207360 is 162, 2 s of 16 kHz audio
    // apart. The warm-up variant gives one frame (1280 samples) to the third field and takes it
    // from both of the first two.
    EXPECT_EQ(processor.chunkLayout(false, sonavera::AsrModelVersion::v3), (sonavera::ChunkLayout{239360, 207360, 0, 0}));
    EXPECT_EQ(processor.chunkLayout(true, sonavera::AsrModelVersion::v3), (sonavera::ChunkLayout{238080, 206080, 1280, 0}));
    // A prefix of 7 frames gives 7 * 1280 = 8960 samples.
    EXPECT_EQ(ChunkProcessor(silence, 1000000, 2.0, 1280, 7).chunkLayout(false, sonavera::AsrModelVersion::v3).warmupPrefixSamples,
              8960);
    const auto starts = processor.regularChunkStarts(207360);
    std::vector<std::int64_t> values;
    for (const auto& s : starts) values.push_back(s.start);
    // Starts step by the stride while they stay below the 1000000 samples: 829440 + 207360 would
    // pass the end.
    EXPECT_EQ(values, (std::vector<std::int64_t>{0, 207360, 414720, 622080, 829440}));
    const ChunkProcessor shortInput(silence, 200000);
    // 200000 samples is less than one stride, so there is a single start at 0 in both modes.
    EXPECT_EQ(shortInput.regularChunkStarts(207360), (std::vector<ChunkStartDecision>{{0, false}}));
    EXPECT_EQ(shortInput.silenceAlignedChunkStarts(239360, 207360, true), (std::vector<ChunkStartDecision>{{0, false}}));
}

TEST(ChunkLayoutTest, SilenceAlignedStartsFindPauses) {
    // Digital silence: every start moves to the earliest counting frame of the wide range.
    auto silence = std::make_shared<sonavera::ArrayAudioSampleSource>(std::vector<float>(700000, 0.0f));
    const ChunkProcessor quiet(silence, 700000);
    const auto starts = quiet.silenceAlignedChunkStarts(239360, 207360, false);
    ASSERT_EQ(starts.size(), 4u);
    // The second start targets frame 162 and is pulled back to frame 112, 50 frames earlier.
    EXPECT_EQ(starts[1].start, (162 - 50) * 1280);
    // Targets stay on the regular grid: the second is 324 frames in.
    EXPECT_EQ(starts[2].start, (324 - 50) * 1280);

    // Loud audio with one clear pause 30 frames before the regular start.
    std::vector<float> loud(700000);
    // A full-scale alternating signal has no quiet frames except the zeroed span added next.
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2 == 0 ? 0.5f : -0.5f);
    const std::int64_t pause = (162 - 30) * 1280;
    // This zeroes two frames centred on frame 132.
    for (std::int64_t i = pause - 1280; i < pause + 1280; ++i) loud[static_cast<std::size_t>(i)] = 0;
    auto source = std::make_shared<sonavera::ArrayAudioSampleSource>(loud);
    const ChunkProcessor speech(source, 700000);
    const auto moved = speech.silenceAlignedChunkStarts(239360, 207360, false);
    EXPECT_EQ(moved[1], (ChunkStartDecision{pause, false}));
    // No pause at all: the fallback, the regular target held within a full chunk of the last start.
    EXPECT_EQ(moved[2], (ChunkStartDecision{pause + 239360 - 7680, false}));
    // A quiet start that needs a warm-up amid loud audio falls back to the regular start.
    EXPECT_EQ(speech.silenceAlignedChunkStarts(239360, 207360, true)[1], (ChunkStartDecision{207360, false}));

    EXPECT_FALSE(quiet.shouldUseWarmupPrefix(1000));
    // On silent audio the prefix is refused at sample 1000 but used 3000 samples before the end,
    // and on loud audio it is used at 0.
    EXPECT_TRUE(quiet.shouldUseWarmupPrefix(700000 - 3000));
    EXPECT_TRUE(speech.shouldUseWarmupPrefix(0));
}

TEST(ChunkMergeTest, AlignmentGapsAndMidpoint) {
    auto source = std::make_shared<sonavera::ArrayAudioSampleSource>(std::vector<float>{});
    const ChunkProcessor processor(source, 0);
    // Builds records of {token, frame timestamp, confidence 0.5, 1}, so tests can be written as
    // (id, frame) pairs.
    const auto records = [](std::vector<std::pair<int, int>> list) {
        std::vector<TokenRecord> out;
        for (auto [id, t] : list) out.push_back({id, t, 0.5f, 1});
        return out;
    };
    const auto ids = [](const std::vector<TokenRecord>& list) {
        std::vector<std::pair<int, int>> out;
        for (const auto& r : list) out.emplace_back(static_cast<int>(r.token), static_cast<int>(r.timestamp));
        return out;
    };
    using P = std::vector<std::pair<int, int>>;
    const auto left = records({{5, 100}, {6, 110}, {7, 120}});
    // Tokens 6 and 7 line up even though 7 is one frame off, and the left's copies (7 at 120) are
    // the ones kept.
    EXPECT_EQ(ids(processor.mergeChunks(left, records({{6, 110}, {7, 121}, {8, 130}}))),
              (P{{5, 100}, {6, 110}, {7, 120}, {8, 130}}));
    // A right-side token before the aligned run (9 at 108) is dropped.
    EXPECT_EQ(ids(processor.mergeChunks(left, records({{9, 108}, {6, 110}, {7, 121}, {8, 130}}))),
              (P{{5, 100}, {6, 110}, {7, 120}, {8, 130}}));
    // Tokens 1 and 4 anchor the overlap, and the right chunk's tokens between them replace the
    // left's 2 and 3.
    EXPECT_EQ(ids(processor.mergeChunks(records({{1, 100}, {2, 105}, {3, 110}, {4, 115}}),
                                        records({{1, 100}, {9, 103}, {8, 106}, {7, 108}, {4, 115}, {5, 120}}))),
              (P{{1, 100}, {9, 103}, {8, 106}, {7, 108}, {4, 115}, {5, 120}}));
    // With no shared ids the right chunk is simply appended.
    EXPECT_EQ(ids(processor.mergeChunks(left, records({{1, 121}, {2, 125}}))),
              (P{{5, 100}, {6, 110}, {7, 120}, {1, 121}, {2, 125}}));
    // Same ids 1.0 s or more apart do not match: the midpoint (frame 110) cuts.
    EXPECT_EQ(ids(processor.mergeChunks(left, records({{5, 113}, {6, 123}, {7, 135}}))),
              (P{{5, 100}, {6, 110}, {6, 123}, {7, 135}}));
    // A run merged out of order comes back sorted by time.
    const auto run =
        processor.mergeRun({records({{1, 10}, {2, 12}, {3, 14}}), std::nullopt, records({{2, 12}, {3, 14}, {9, 13}})});
    EXPECT_EQ(ids(run), (P{{1, 10}, {2, 12}, {9, 13}, {3, 14}}));
}

TEST(DualDecodeTest, ArbitrationRulesAndLogLine) {
    using sonavera::arbitrateDualDecode;
    // 46 / 40 equals 1.15 in 32-bit arithmetic and 30 / 40 is 0.75.
    EXPECT_EQ(arbitrateDualDecode({40, 30, 46, 40 * 0.80f, 30 * 0.85f, 46 * 0.82f, 30}).winner, 'C');
    EXPECT_EQ(arbitrateDualDecode({40, 30, 45, 40 * 0.80f, 30 * 0.85f, 45 * 0.82f, 30}).winner, 'B');
    // With B at 22, 36 and 37 out of 40 (55 %, 90 % and 92.5 %), only the 90 % case gives B, so B
    // wins only inside a window of ratios.
    EXPECT_EQ(arbitrateDualDecode({40, 22, 40, 32, 22 * 0.99f, 32, 0}).winner, 'A') << "55 % loses";
    EXPECT_EQ(arbitrateDualDecode({40, 36, 40, 32, 36 * 0.99f, 32, 0}).winner, 'B') << "90 % is inside";
    EXPECT_EQ(arbitrateDualDecode({40, 37, 40, 32, 37 * 0.99f, 32, 0}).winner, 'A');
    // Empty input gives A, minus-infinity confidences and ratios of 1.0 in the log line.
    const auto none = arbitrateDualDecode({});
    EXPECT_EQ(none.winner, 'A');
    EXPECT_EQ(none.logLine, "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
                            "B/A=1.0 C/A=1.0 C-agree=1.0 -> A");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
