/*
 * Tests RnntDecoder's greedy end-of-utterance decoding against a scripted prediction network and
 * joint network built by ScriptedRnnt. Each ScriptedRnnt writes two model bundles into a temp
 * directory, binds each one by name to a scripted backend, and loads them into a fresh decoder.
 * The backends append every call to shared logs (fed for the prediction network, seen for the
 * joint), which the tests read afterwards. The tests cover the per-frame symbol cap,
 * end-of-utterance handling, frame ranges, which prediction step reaches the joint, state carried
 * between chunks and reset, and failures on bad outputs or inputs.
 */
#include "Sonavera/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include "Sonavera/Shared/ASRError.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// A prediction network that echoes the token it is fed (at its last time step; earlier
// steps hold -1) and counts its state up by one per call, and a joint network that
// answers from a table of (frame, fed token) -> token. The encoder frame t carries t in
// its first value, so the joint knows which frame it sees.
struct ScriptedRnnt {
    // One prediction-network call: the token fed and the first values of h_in and c_in, so a test
    // can see which state each step started from.
    struct Fed {
        int token;
        double h;
        double c;
    };
    using Table = std::function<int(int frame, int fedToken, int call)>;

    // decoderSteps sets the time length of the decoder output; withHOut false drops h_out from
    // both the backend's outputs and the declared bundle.
    ScriptedRnnt(Table table, int decoderSteps = 1, bool withHOut = true) {
        // The serial keeps backend names distinct, so each instance's bundles bind to its own
        // backends even when several ScriptedRnnt objects exist at once.
        static std::atomic<int> serial{0};
        const std::string id = std::to_string(serial++);
        // The lambdas capture copies of the shared_ptr, so backend calls append to the same
        // vectors that fed() and seen() read.
        auto fed = fed_;
        auto seen = seen_;
        decoderBackend = std::make_unique<kestovy::test::ScriptedModelBackend>(
            "rnnt-decoder-" + id, [fed, decoderSteps, withHOut](host::ml::BackendPrediction& p) {
                const int token = static_cast<int>(p.inputs[0]->number(0));
                const double h = p.inputs[2]->number(0);
                const double c = p.inputs[3]->number(0);
                fed->push_back({token, h, c});
                auto out = MultiArray::make({1, 640, decoderSteps}, MultiArrayDataType::float32);
                // Only the last time step carries the fed token; a joint given any earlier step
                // would see -1.
                for (int s = 0; s < decoderSteps; ++s) out->setNumber(s, s == decoderSteps - 1 ? token : -1);
                p.outputs[0] = out;
                // Output slots follow the declared order, so without h_out the c_out array moves
                // to slot 1.
                std::size_t next = 1;
                if (withHOut) {
                    auto hOut = MultiArray::make({1, 1, 640}, MultiArrayDataType::float32);
                    // Each state value comes back one higher than it went in, so after n kept
                    // predictions starting from zero, h and c equal n.
                    hOut->setNumber(0, h + 1);
                    p.outputs[next++] = hOut;
                }
                auto cOut = MultiArray::make({1, 1, 640}, MultiArrayDataType::float32);
                cOut->setNumber(0, c + 1);
                p.outputs[next] = cOut;
            });
        jointBackend = std::make_unique<kestovy::test::ScriptedModelBackend>(
            "rnnt-joint-" + id, [table, seen](host::ml::BackendPrediction& p) {
                const int frame = static_cast<int>(p.inputs[0]->number(0));
                const int fedToken = static_cast<int>(p.inputs[1]->number(0));
                seen->push_back({frame, fedToken});
                auto out = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
                // The third argument is the zero-based index of this joint call over the object's
                // life.
                out->setNumber(0, table(frame, fedToken, static_cast<int>(seen->size()) - 1));
                p.outputs[0] = out;
            });
        std::vector<kestovy::test::FeatureLayout> decoderOutputs{{"decoder", {1, 640, decoderSteps}}};
        if (withHOut) decoderOutputs.push_back({"h_out", {1, 1, 640}});
        decoderOutputs.push_back({"c_out", {1, 1, 640}});
        kestovy::test::writeModelBundle(dir / "decoder.mlmodelc", "rnnt-decoder-" + id,
                                        {{"targets", {1, 1}, "int32"},
                                         {"target_length", {1}, "int32"},
                                         {"h_in", {1, 1, 640}},
                                         {"c_in", {1, 1, 640}}},
                                        decoderOutputs);
        kestovy::test::writeModelBundle(dir / "joint_decision.mlmodelc", "rnnt-joint-" + id,
                                        {{"encoder_step", {1, 4, 1}}, {"decoder_step", {1, 640, 1}}},
                                        {{"token_id", {1, 1, 1}, "int32"}});
        decoder = std::make_unique<RnntDecoder>(host::ml::Model::load(dir / "decoder.mlmodelc"),
                                                host::ml::Model::load(dir / "joint_decision.mlmodelc"));
    }

    static MultiArrayPtr encoderOutput(int frames) {
        auto out = MultiArray::make({1, 4, frames}, MultiArrayDataType::float32);
        // The joint reads the first value of encoder_step, so frame t tells it its own frame
        // number.
        for (int t = 0; t < frames; ++t) out->setNumber(t, t);  // (0, 0, t)
        return out;
    }

    const std::vector<Fed>& fed() const { return *fed_; }
    const std::vector<std::pair<int, int>>& seen() const { return *seen_; }

    kestovy::test::TempDirectory dir;
    std::shared_ptr<std::vector<Fed>> fed_ = std::make_shared<std::vector<Fed>>();
    std::shared_ptr<std::vector<std::pair<int, int>>> seen_ = std::make_shared<std::vector<std::pair<int, int>>>();
    std::unique_ptr<kestovy::test::ScriptedModelBackend> decoderBackend;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> jointBackend;
    std::unique_ptr<RnntDecoder> decoder;
};

TEST(RnntDecoder, EndOfUtteranceAtTheFirstSymbolStopsWithNothingAndLeavesTheState) {
    // Every joint call answers end-of-utterance, so decoding stops at the first call on frame 0.
    ScriptedRnnt rnnt([](int, int, int) { return RnntDecoder::eouId; });
    const auto result = rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(3));
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_TRUE(result.tokenFrames.empty());
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(rnnt.seen().size(), 1u);  // no further frame ran
    // The prediction network already ran once on blank and returned h = 1, yet the decoder keeps
    // the initial blank token and zero state.
    EXPECT_EQ(rnnt.decoder->lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(rnnt.decoder->hState()->number(0), 0);
}

TEST(RnntDecoder, EndOfUtteranceIsTestedBeforeBlankAndKeepsEarlierTokens) {
    // Frame 0 emits 7 then blank; frame 1 ends the utterance.
    ScriptedRnnt rnnt([](int frame, int fed, int) {
        // Trace: frame 0 fed blank gives 7; fed 7 it gives blank and moves on; frame 1 fed 7 gives
        // end-of-utterance.
        if (frame == 0) return fed == 7 ? RnntDecoder::blankId : 7;
        return RnntDecoder::eouId;
    });
    const auto result = rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(3));
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{7}));
    EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(result.eouDetected);
    // The state is that of the last emitted token, not of the end-of-utterance step.
    EXPECT_EQ(rnnt.decoder->lastToken(), 7);
    // h = 1 comes from the prediction run on blank that led to 7; the run on 7 returned 2, but
    // that value is not kept.
    EXPECT_EQ(rnnt.decoder->hState()->number(0), 1);
}

TEST(RnntDecoder, AtMostTwoTokensAFrameEachWithItsFrameAndTheStateTakenFromTheOutputs) {
    int next = 100;
    // The joint never returns blank or end-of-utterance, so every frame stops at the cap of two:
    // three frames give six tokens.
    ScriptedRnnt rnnt([&next](int, int, int) { return next++; });
    const auto result = rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(3));
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_FALSE(result.eouDetected);
    EXPECT_EQ(rnnt.seen().size(), 6u);  // a third symbol is never tried
    // Each step is fed the previous token and the state its prediction returned.
    ASSERT_EQ(rnnt.fed().size(), 6u);
    EXPECT_EQ(rnnt.fed()[0].token, RnntDecoder::blankId);
    EXPECT_EQ(rnnt.fed()[1].token, 100);
    EXPECT_EQ(rnnt.fed()[5].token, 104);
    // h = 5 because each of the five earlier emissions kept a prediction that added one.
    EXPECT_EQ(rnnt.fed()[5].h, 5);
    EXPECT_EQ(rnnt.decoder->hState()->number(0), 6);
    EXPECT_EQ(rnnt.decoder->cState()->number(0), 6);

    // The next chunk continues the hypothesis; a reset starts from blank and zeros.
    (void)rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(1));
    // The one-frame chunk picks up the last token and state of the previous call and makes calls 6
    // and 7; after the reset, call 8 starts from blank with zero h and c.
    EXPECT_EQ(rnnt.fed()[6].token, 105);
    EXPECT_EQ(rnnt.fed()[6].h, 6);
    rnnt.decoder->resetState();
    (void)rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(1));
    EXPECT_EQ(rnnt.fed()[8].token, RnntDecoder::blankId);
    EXPECT_EQ(rnnt.fed()[8].h, 0);
    EXPECT_EQ(rnnt.fed()[8].c, 0);
}

TEST(RnntDecoder, DecodesOnlyFramesFromSkipUpToTheValidLength) {
    struct Case {
        std::int64_t skip;
        std::optional<std::int64_t> valid;
        std::vector<int> frames;
    };
    // Frames run from skip up to the smaller of valid and the frame count, here 3: valid 7 is
    // clipped to 3, and a skip at or past the end decodes nothing.
    const Case cases[] = {
        {0, 2, {0, 1}},
        {0, std::nullopt, {0, 1, 2}},
        {0, 7, {0, 1, 2}},
        {1, std::nullopt, {1, 2}},
        {2, 2, {}},
        {3, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        ScriptedRnnt rnnt([](int, int, int) { return RnntDecoder::blankId; });
        const auto result = rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(3), 500, c.skip, c.valid);
        std::vector<int> frames;
        for (const auto& [frame, fed] : rnnt.seen()) frames.push_back(frame);
        EXPECT_EQ(frames, c.frames) << c.skip;
        EXPECT_TRUE(result.tokenIds.empty());
        // When no frame is decoded, the prediction network is never called either.
        if (c.frames.empty()) {
            EXPECT_TRUE(rnnt.fed().empty());
        }
    }
}

TEST(RnntDecoder, OnlyTheLastStepOfALongerPredictionReachesTheJoint) {
    // With 3 steps the decoder output holds -1, -1, token; the joint seeing 9 on its second call
    // shows that only the last step was taken.
    for (const int steps : {1, 3}) {
        ScriptedRnnt rnnt([](int, int fed, int) { return fed == 9 ? RnntDecoder::blankId : 9; }, steps);
        const auto result = rnnt.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(1));
        EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{9}));
        // The joint saw the token fed (the last step), never the -1 of earlier steps.
        ASSERT_EQ(rnnt.seen().size(), 2u);
        EXPECT_EQ(rnnt.seen()[0].second, RnntDecoder::blankId);
        EXPECT_EQ(rnnt.seen()[1].second, 9);
    }
}

TEST(RnntDecoder, MissingOutputsAndMalformedEncoderOutputFail) {
    // This decoder bundle lacks h_out, so decoding throws RnntDecoderError naming that output, and
    // lastToken stays blank.
    ScriptedRnnt noH([](int, int, int) { return 5; }, 1, false);
    try {
        (void)noH.decoder->decodeWithEOU(*ScriptedRnnt::encoderOutput(2));
        ADD_FAILURE();
    } catch (const RnntDecoderError& error) {
        EXPECT_STREQ(error.what(), "RNNT decoder missing expected output: h_out");
        EXPECT_EQ(error.outputName(), "h_out");
    }
    EXPECT_EQ(noH.decoder->lastToken(), RnntDecoder::blankId);

    ScriptedRnnt blank([](int, int, int) { return RnntDecoder::blankId; });
    // A rank-2 encoder output and an int32 one are both rejected as ASRError before any joint
    // call, which the empty seen log confirms.
    EXPECT_THROW((void)blank.decoder->decodeWithEOU(*MultiArray::make({4, 3}, MultiArrayDataType::float32)), ASRError);
    EXPECT_THROW((void)blank.decoder->decodeWithEOU(*MultiArray::make({1, 4, 3}, MultiArrayDataType::int32)), ASRError);
    EXPECT_TRUE(blank.seen().empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
