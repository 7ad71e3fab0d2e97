/*
 * Tests of TdtDecoderV3::decodeWithTimings driven by scripted decoder and joint models. The
 * fixture builds a ScriptedTdtModels from a table that maps (frame, previous label) to a joint
 * answer, runs one decode and collects the frames the joint was asked about and the tokens the
 * decoder was fed. Cases cover the choice of start frame, early returns, zero durations, the token
 * cap, reuse of cached predictor output across calls, the emission floor, the last-chunk flush,
 * punctuation resets, language rules and error reporting. A TdtDecoderState passed to consecutive
 * decode calls carries the time jump, last token and cached output from one window to the next.
 */
#include "ScriptedTdtModels.hpp"
#include "Host/Concurrency/Cancellation.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::ASRConfig;
using sonavera::ASRError;
using sonavera::TdtDecodeOptions;
using sonavera::TdtDecoderState;
using sonavera::TdtDecoderV3;
using sonavera::TdtHypothesis;
using sonavera::test::JointAnswer;
using sonavera::test::ScriptedTdtModels;

// The blank label used in the scripted answers and in the expected lists of fed tokens.
constexpr int blank = 8192;

// Starts from the default config and changes only the hidden size, so the 8-wide scripted encoder
// output passes the size check.
ASRConfig configWithHidden(int hidden) {
    ASRConfig config;
    config.encoderHiddenSize = hidden;
    return config;
}

struct Decoded {
    TdtHypothesis hypothesis;
    std::vector<int> frames;
    std::vector<int> fed;
};

class TdtDecoderTest : public ::testing::Test {
protected:
    // Each table gets a new subdirectory through serial, so bundles written for an earlier table
    // are never loaded again. topK sets how many top-K entries the joint returns.
    void use(ScriptedTdtModels::Table table, int topK = 0) {
        models = std::make_unique<ScriptedTdtModels>(dir.path() / std::to_string(++serial), std::move(table), 2, 8, topK);
    }
    // actualFrames defaults to the full frame count. A different value limits the frames the
    // decoder may use.
    Decoded decode(TdtDecoderState& state, int frames, const TdtDecodeOptions& options = {},
               std::optional<int> actualFrames = std::nullopt, ASRConfig config = configWithHidden(8)) {
        // Clearing the records first means frames and fed describe only this call.
        models->clearRecords();
        TdtDecoderV3 decoder(std::move(config));
        Decoded run;
        run.hypothesis = decoder.decodeWithTimings(models->encoderOutput(frames), frames, actualFrames.value_or(frames),
                                                   *models->decoder, *models->joint, state, options);
        run.frames = models->jointFrames();
        run.fed = models->fed();
        return run;
    }

    kestovy::test::TempDirectory dir;
    std::unique_ptr<ScriptedTdtModels> models;
    int serial = 0;
};

// A blank with duration 1 and no top-K lists, so each such answer moves decoding on by one frame.
JointAnswer blankAnswer() { return {blank, 0.9f, 1, {}, {}}; }

TEST_F(TdtDecoderTest, StartFrameFollowsOverrideTimeJumpAndContextAdjustment) {
    use([](int, int) { return blankAnswer(); });
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        std::optional<std::int64_t> override_;
        int firstFrame;
    } cases[] = {{0, 0, std::nullopt, 25}, {std::nullopt, 0, std::nullopt, 0}, {std::nullopt, 7, std::nullopt, 7},
                 {3, -10, std::nullopt, 0}, {4, 2, std::nullopt, 6},       {0, 0, 3, 3}};
    for (const auto& c : cases) {
        TdtDecoderState state(2);
        state.timeJump = c.timeJump;
        TdtDecodeOptions options;
        options.contextFrameAdjustment = c.adjustment;
        options.initialTimeIndexOverride = c.override_;
        const Decoded run = decode(state, 40, options);
        ASSERT_FALSE(run.frames.empty());
        EXPECT_EQ(run.frames.front(), c.firstFrame) << c.adjustment;
        // Blanks advance one frame each to the end; the jump carries past the chunk.
        EXPECT_EQ(run.frames.back(), 39);
        // The last blank moves time to 40, the chunk length, so the carried jump is 40 - 40 = 0.
        EXPECT_EQ(state.timeJump, 0);
    }
}

TEST_F(TdtDecoderTest, EarlyReturnsLeaveTheStateAlone) {
    use([](int, int) { return blankAnswer(); });
    TdtDecoderState state(2);
    state.timeJump = 7;
    TdtDecoderV3 decoder(configWithHidden(8));
    // One frame: nothing is validated, not even the shape.
    auto wrong = host::ml::MultiArray::make({3}, host::ml::MultiArrayDataType::float32);
    // A one-frame call returns an empty hypothesis without reading the malformed 3-element array.
    auto h = decoder.decodeWithTimings(wrong, 1, 1, *models->decoder, *models->joint, state, {});
    EXPECT_TRUE(h.ySequence.empty());
    // A start at or past the usable frames.
    TdtDecodeOptions options;
    options.initialTimeIndexOverride = 10;
    // The override of 10 equals the 10 usable frames, so the call returns before priming the
    // decoder or running the joint.
    const Decoded run = decode(state, 20, options, 10);
    EXPECT_TRUE(run.fed.empty());
    EXPECT_TRUE(run.frames.empty());
    // The time jump of 7 and the empty last token show that the early return writes nothing to the
    // state.
    EXPECT_EQ(state.timeJump, 7);
    EXPECT_FALSE(state.lastToken);
}

TEST_F(TdtDecoderTest, ZeroDurationsGiveAtMostTwoTokensPerFrame) {
    use([](int frame, int label) -> JointAnswer {
        // At frame 2 the blank gives token 5 with duration 0, and 5 then gives 6, also with
        // duration 0.
        if (frame == 2 && label == blank) return {5, 0.5f, 0, {}, {}};
        if (frame == 2) return {label + 1, 0.7f, 0, {}, {}};
        return blankAnswer();
    });
    TdtDecoderState state(2);
    const Decoded run = decode(state, 6);
    EXPECT_EQ(run.hypothesis.ySequence, (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(run.hypothesis.timestamps, (std::vector<std::int64_t>{2, 2}));
    // The second token on one frame is given duration 1 despite the scripted 0, which moves time
    // forward and limits the frame to two tokens.
    EXPECT_EQ(run.hypothesis.tokenDurations, (std::vector<std::int64_t>{0, 1}));
    // The score is the sum of the token probabilities, 0.5 + 0.7.
    EXPECT_FLOAT_EQ(run.hypothesis.score, 1.2f);
    EXPECT_EQ(state.lastToken, 6);
    EXPECT_EQ(run.hypothesis.lastToken, 6);
}

TEST_F(TdtDecoderTest, TokenCapEndsTheLoopWithANegativeJump) {
    // Tokens 100 and 101 alternate with duration 0, so each frame emits two before time is forced
    // forward.
    use([](int, int label) -> JointAnswer { return {label == 100 ? 101 : 100, 0.9f, 0, {}, {}}; });
    TdtDecoderState state(2);
    const Decoded run = decode(state, 188);
    ASSERT_EQ(run.hypothesis.ySequence.size(), 150u);
    // At two tokens per frame, 150 tokens fill frames 0 through 74.
    EXPECT_EQ(run.hypothesis.timestamps.back(), 74);
    // The 151st token, at frame 75, is neither kept nor fed.
    EXPECT_EQ(state.timeJump, 75 - 188);
    EXPECT_EQ(run.fed.size(), 151u);  // priming plus 150 tokens
}

TEST_F(TdtDecoderTest, EachTokenReachesTheDecoderOnceAcrossCalls) {
    // Token 9 at frame 1 of every call; blanks elsewhere.
    use([](int frame, int label) -> JointAnswer {
        // Only at frame 1, and only when the previous label is not 9, does the table answer 9, so
        // a label carried in as 9 produces blanks.
        if (frame == 1 && label != 9) return {9, 0.8f, 1, {}, {}};
        return blankAnswer();
    });
    TdtDecoderState state(2);
    TdtDecodeOptions options;
    decode(state, 10, options);
    // The decoder is fed the blank that primes it and then token 9 once.
    EXPECT_EQ(models->fed(), (std::vector<int>{blank, 9}));
    EXPECT_TRUE(state.predictorOutput) << "the last fresh output is handed back";
    EXPECT_EQ(state.hiddenState->number(0), 2.0);
    // The next window continues from the cached output: no re-feed, even over blanks.
    options.contextFrameAdjustment = 0;
    state.timeJump.reset();
    const Decoded second = decode(state, 10, options);
    // The cached predictor output from the first call is reused, so the decoder is fed nothing and
    // its hidden state stays as it was.
    EXPECT_TRUE(second.fed.empty());
    EXPECT_EQ(state.hiddenState->number(0), 2.0);
}

TEST_F(TdtDecoderTest, EmissionFloorFeedsButDropsEarlyTokens) {
    use([](int frame, int label) -> JointAnswer {
        if (frame == 1 && label == blank) return {11, 0.9f, 1, {}, {}};
        if (frame == 4 && label == 11) return {12, 0.9f, 1, {}, {}};
        return blankAnswer();
    });
    TdtDecoderState state(2);
    TdtDecodeOptions options;
    options.globalFrameOffset = 100;
    // With an offset of 100, token 11 at frame 1 is global frame 101, below the floor of 103. It
    // is fed but dropped, while token 12 at frame 4 (global 104) is emitted.
    options.emitTokensAfterGlobalFrame = 103;
    const Decoded run = decode(state, 8, options);
    EXPECT_EQ(run.hypothesis.ySequence, (std::vector<std::int64_t>{12}));
    EXPECT_EQ(run.hypothesis.timestamps, (std::vector<std::int64_t>{104}));
    EXPECT_EQ(run.fed, (std::vector<int>{blank, 11, 12}));

    use([](int frame, int label) -> JointAnswer {
        if (frame == 1 && label == blank) return {11, 0.9f, 1, {}, {}};
        return blankAnswer();
    });
    TdtDecoderState other(2);
    const Decoded floorOnly = decode(other, 8, options);
    EXPECT_TRUE(floorOnly.hypothesis.ySequence.empty());
    // A dropped token still becomes the last token in both the hypothesis and the state.
    EXPECT_EQ(floorOnly.hypothesis.lastToken, 11);
    EXPECT_EQ(other.lastToken, 11);
}

TEST_F(TdtDecoderTest, FlushStopsAfterBlankRunOrSymbolLimit) {
    struct Case {
        bool tokens;
        std::size_t flushJoints;
        std::size_t flushTokens;
    } cases[] = {{false, 5, 0}, {true, 10, 10}};
    for (const auto& c : cases) {
        // The main loop sees only blanks; in the flush (frames reached after the end) the
        // table answers tokens or blanks.
        int calls = 0;
        // The first four calls cover frames 0 to 3 of the main loop. Later calls happen in the
        // flush, which answers alternating tokens 20 and 21 with duration 0 when tokens is set.
        use([&calls, c](int, int label) -> JointAnswer {
            ++calls;
            if (calls > 4 && c.tokens) return {label == 20 ? 21 : 20, 0.6f, 0, {}, {}};
            return blankAnswer();
        });
        TdtDecoderState state(2);
        TdtDecodeOptions options;
        options.isLastChunk = true;
        const Decoded run = decode(state, 4, options);
        EXPECT_EQ(run.frames.size(), 4 + c.flushJoints);
        EXPECT_EQ(run.hypothesis.ySequence.size(), c.flushTokens);
        // The last chunk carries no time jump forward.
        EXPECT_FALSE(state.timeJump);
        EXPECT_FALSE(state.predictorOutput) << "the last chunk clears the cached output";
        if (c.tokens) {
            // Frames by step mod 3: the flush time (clamped), the last usable, usable - 2.
            EXPECT_EQ(std::vector<int>(run.frames.begin() + 4, run.frames.begin() + 7), (std::vector<int>{3, 3, 2}));
            // The first flush token keeps its duration of 0 and is stamped at frame 3, the last
            // usable frame.
            EXPECT_EQ(run.hypothesis.tokenDurations.front(), 0);
            EXPECT_EQ(run.hypothesis.timestamps.front(), 3);
        }
    }
}

TEST_F(TdtDecoderTest, PunctuationClearsTheCachedOutput) {
    // Of these ids, only 42 is expected to leave the cached predictor output in place after it is
    // emitted.
    for (int token : {7883, 7952, 7948, 42}) {
        use([token](int frame, int label) -> JointAnswer {
            if (frame == 1 && label == blank) return {token, 0.9f, 1, {}, {}};
            return blankAnswer();
        });
        TdtDecoderState state(2);
        decode(state, 6);
        EXPECT_EQ(state.predictorOutput == nullptr, token != 42) << token;
    }
}

TEST_F(TdtDecoderTest, SingleSymbolPerStepForcesTimeForward) {
    use([](int, int label) -> JointAnswer { return {label == 30 ? 31 : 30, 0.9f, 1, {}, {}}; });
    ASRConfig config = configWithHidden(8);
    // A limit of one symbol per step forces time forward after every token, leaving only two
    // tokens over five frames, at frames 0 and 2.
    config.tdtConfig.maxSymbolsPerStep = 1;
    TdtDecoderState state(2);
    const Decoded run = decode(state, 5, {}, std::nullopt, config);
    EXPECT_EQ(run.hypothesis.timestamps, (std::vector<std::int64_t>{0, 2}));
}

TEST_F(TdtDecoderTest, LayoutsAndLanguageRulesReachTheDecisions) {
    // Frames [1, frames, hidden] are read the same way as [1, hidden, frames].
    use([](int frame, int label) -> JointAnswer {
        // At frame 2 the joint's first choice is 506, with top-K logits 5, 4 and 1 for ids 506, 77
        // and 8192.
        if (frame == 2 && label == blank) return {506, 0.9f, 1, {506, 77, 8192}, {5.0f, 4.0f, 1.0f}};
        return {blank, 0.9f, 1, {8192}, {1.0f}};
    }, 3);
    sonavera::TokenVocabulary vocabulary{{506, "\xE2\x96\x81" "the"}, {77, "\xE2\x96\x81" "le"}};
    TdtDecoderState state(2);
    TdtDecodeOptions options;
    options.language = sonavera::Language::french;
    options.vocabulary = &vocabulary;
    models->clearRecords();
    TdtDecoderV3 decoder(configWithHidden(8));
    // The second argument of false builds the encoder output in the other layout. The decoder must
    // still read the same frames.
    auto h = decoder.decodeWithTimings(models->encoderOutput(6, false), 6, 6, *models->decoder, *models->joint, state,
                                       options);
    // Under French, 506 gives way to 77, the best remaining candidate, and its confidence is
    // recomputed from the top-K logits.
    ASSERT_EQ(h.ySequence, (std::vector<std::int64_t>{77}));
    // Softmax of 4 over (5, 4, 1).
    EXPECT_NEAR(h.tokenConfidences[0], 0.2654f, 1e-3);

    options.language = sonavera::Language::english;
    TdtDecoderState english(2);
    h = decoder.decodeWithTimings(models->encoderOutput(6), 6, 6, *models->decoder, *models->joint, english, options);
    // Under English the same answer keeps 506, since the vocabulary has only ids 506 and 77 and 77
    // is not taken.
    EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{506}));
}

TEST_F(TdtDecoderTest, FailuresCarryTheirMessages) {
    // A scripted duration of 9 is outside the default bins, so the first decision throws.
    use([](int, int) -> JointAnswer { return {5, 0.9f, 9, {}, {}}; });
    TdtDecoderState state(2);
    try {
        decode(state, 6);
        FAIL();
    } catch (const ASRError& error) {
        // what() adds the "ASR processing failed: " prefix, while message() below returns the bare
        // text.
        EXPECT_STREQ(error.what(), "ASR processing failed: Duration bin index out of range: 9");
    }
    TdtDecodeOptions options;
    // A negative override reaches frame validation and is reported as a bad frame index.
    options.initialTimeIndexOverride = -2;
    try {
        decode(state, 6, options);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Encoder frame index out of range: -2");
    }
    std::stop_source stop;
    // The stop is requested before the call, so decoding raises a cancellation error and not an
    // ASRError.
    stop.request_stop();
    TdtDecoderV3 decoder(configWithHidden(8));
    TdtDecoderState fresh(2);
    EXPECT_THROW(decoder.decodeWithTimings(models->encoderOutput(6), 6, 6, *models->decoder, *models->joint, fresh, {},
                                           stop.get_token()),
                 host::CancellationError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
