/*
 * Tests for the TDT decoder's building blocks: configuration defaults, decoder state arrays,
 * duration-bin mapping, the encoder frame view, decoder projection normalization, joint top-K
 * validation and the per-language token rules. Each test builds its own arrays or scripted model,
 * so no state passes between tests. Most checks compare the exact text of a thrown ASRError
 * through messageOf, so changing any of these message strings means changing the matching
 * expectation here.
 */
#include "ScriptedTdtModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using sonavera::ASRConfig;
using sonavera::ASRError;
using sonavera::EncoderFrameView;
using sonavera::TdtConfig;
using sonavera::TdtDecoderState;
using sonavera::TdtDecoderV3;
using sonavera::TdtModelInference;

// Runs f and returns the message of any ASRError it throws, or "no error" if it returns normally;
// exceptions of other types are not caught and fail the test instead of passing as a message.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const ASRError& error) {
        return error.message();
    }
    return "no error";
}

TEST(ASRConfigTest, DefaultsAndConcurrencyFloor) {
    // The reference is to one shared default instance, so these checks pin the values every
    // default-built config starts from.
    const ASRConfig& d = ASRConfig::defaultConfig();
    EXPECT_EQ(d.sampleRate, 16000);
    EXPECT_EQ(d.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(d.encoderHiddenSize, 1024);
    EXPECT_EQ(d.parallelChunkConcurrency, 4);
    EXPECT_TRUE(d.streamingEnabled);
    EXPECT_EQ(d.streamingThreshold, 480000);
    EXPECT_TRUE(d.melChunkContext);
    EXPECT_FALSE(d.dualDecodeArbitration);
    EXPECT_EQ(TdtConfig::defaultConfig().durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // The fourth constructor argument is the requested concurrency. Values below one are raised to
    // one (0 gives 1, -3 gives 1) and larger values are kept (2 gives 2).
    for (auto [given, held] : {std::pair{0, 1}, {-3, 1}, {2, 2}}) {
        EXPECT_EQ(ASRConfig(16000, {}, 1024, given, true, 1, true, false).parallelChunkConcurrency, held);
    }
}

TEST(TdtDecoderStateTest, ZeroedSharedArraysResetAndUpdate) {
    // The argument becomes the leading dimension of the state arrays; the other two dimensions are
    // fixed at 1 and 640.
    TdtDecoderState state(2);
    EXPECT_EQ(state.hiddenState->shape(), (host::ml::Shape{2, 1, 640}));
    state.hiddenState->setNumber(5, 3);
    // Copying the state copies the array pointers, so both objects see the same storage.
    TdtDecoderState copy = state;
    EXPECT_EQ(copy.hiddenState->number(5), 3) << "copies share the arrays";
    state.lastToken = 4;
    state.timeJump = 2;
    state.predictorOutput = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    // reset zeroes the shared arrays in place rather than allocating new ones: the copy reads 0
    // where it had read 3.
    state.reset();
    EXPECT_EQ(copy.hiddenState->number(5), 0);
    // reset also clears the last token, the carried time jump and the cached predictor output.
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);

    // Only "h_out" present: the cell state is left alone.
    auto h = MultiArray::make({2, 1, 640}, MultiArrayDataType::float32);
    h->setNumber(0, 7);
    // update copies the new values into the existing hidden array instead of swapping the pointer,
    // which is why the copy sees 7. A missing "c_out" leaves the cell state untouched.
    state.update(host::ml::DictionaryFeatureProvider({{"h_out", host::ml::FeatureValue(h)}}));
    EXPECT_EQ(copy.hiddenState->number(0), 7);
    EXPECT_EQ(state.cellState->number(0), 0);

    // Another shape or type is refused, never adopted.
    for (auto bad : {MultiArray::make({1, 1, 640}, MultiArrayDataType::float32),
                     MultiArray::make({2, 1, 640}, MultiArrayDataType::float16)}) {
        // Only the presence of an error is checked here, not its text; a c_out array with the
        // wrong leading dimension or an element type of float16 must both be rejected.
        EXPECT_NE(messageOf([&] {
                      state.update(host::ml::DictionaryFeatureProvider(
                          {{"h_out", host::ml::FeatureValue(h)}, {"c_out", host::ml::FeatureValue(bad)}}));
                  }),
                  "no error");
    }
    EXPECT_EQ(TdtDecoderState::make(1).hiddenState->shape(), (host::ml::Shape{1, 1, 640}));
    // rfind with position 0 is a prefix check, because the rest of the message is not fixed.
    EXPECT_EQ(messageOf([] { TdtDecoderState::make(-1); }).rfind("Failed to allocate decoder state: ", 0), 0u);
}

TEST(TdtDecoderStateTest, DurationBinsAndBlankAdapter) {
    const std::vector<std::int64_t> bins{0, 1, 2, 3, 4};
    // The index selects an entry of the bins list, so with identity bins index 4 maps to 4. Index
    // 5 (one past the end) and -1 both throw, with the index in the message.
    EXPECT_EQ(sonavera::TdtDurationMapping::mapDurationBin(4, bins), 4);
    for (int index : {5, -1}) {
        EXPECT_EQ(messageOf([&] { sonavera::TdtDurationMapping::mapDurationBin(index, bins); }),
                  "Duration bin index out of range: " + std::to_string(index));
    }
    // The last argument turns dual-decode arbitration on; the V2 decoder is built from this
    // config.
    ASRConfig config(16000, {}, 512, 3, false, 9, false, true);
    const sonavera::TdtDecoderV2 v2(config);
    // The V2 decoder reports blank id 1024 although no TDT config was given, while the hidden
    // size, concurrency and arbitration flag passed in are kept as given.
    EXPECT_EQ(v2.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(v2.config.encoderHiddenSize, 512);
    EXPECT_EQ(v2.config.parallelChunkConcurrency, 3);
    EXPECT_TRUE(v2.config.dualDecodeArbitration);
}

TEST(EncoderFrameViewTest, LayoutsBoundsAndErrors) {
    // Ambiguous [1, 1024, 1024] reads as [1, hidden, frames].
    auto square = MultiArray::make({1, 1024, 1024}, MultiArrayDataType::float32);
    // Both the second and third axes equal the hidden size of 1024, and in that case the hidden
    // axis is taken to be axis 1.
    EncoderFrameView squareView(square, 1024, 1024);
    EXPECT_EQ(squareView.hiddenAxis, 1);

    // The hidden size is 4, so in shape [1, 200, 4] the frames lie on axis 1. Element (f, k) holds
    // f * 10 + k, which lets each read be checked by value.
    auto frames = MultiArray::make({1, 200, 4}, MultiArrayDataType::float32);
    for (int f = 0; f < 200; ++f) {
        for (int k = 0; k < 4; ++k) frames->data<float>()[f * 4 + k] = static_cast<float>(f * 10 + k);
    }
    // The valid count of 150 caps the readable frames below the 200 that are stored.
    EncoderFrameView view(frames, 150, 4);
    EXPECT_EQ(view.count, 150);
    float out[8] = {};
    // With an output stride of 2 the four hidden values go to out[0], out[2], out[4] and out[6],
    // so out[6] is frame 149, value 3, that is 1493.
    view.copyFrame(149, out, 2);
    EXPECT_EQ(out[0], 1490);
    EXPECT_EQ(out[6], 1493);
    // Frame 150 is rejected because it is outside the valid count, even though storage holds it.
    EXPECT_EQ(messageOf([&] { view.copyFrame(150, out, 1); }), "Encoder frame index out of range: 150");

    struct Case {
        host::ml::Shape shape;
        MultiArrayDataType type;
        std::int64_t valid;
        std::string message;
    } cases[] = {
        {{1, 4}, MultiArrayDataType::float32, 4, "Invalid encoder output shape: [1, 4]"},
        {{2, 4, 3}, MultiArrayDataType::float32, 4, "Unsupported batch dimension: 2"},
        {{1, 5, 3}, MultiArrayDataType::float32, 4, "Encoder hidden size mismatch: [1, 5, 3], expected 4"},
        {{1, 4, 3}, MultiArrayDataType::float32, 0, "Encoder output has no frames"},
        {{1, 4, 3}, MultiArrayDataType::float16, 3, "Unsupported encoder output type: float16"},
    };
    // In order: a rank below three, a batch other than 1, no axis that matches the hidden size of
    // 4 (shape 5 by 3), a valid count of zero, and a float16 element type. Each must throw its own
    // message.
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { EncoderFrameView(MultiArray::make(c.shape, c.type), c.valid, 4); }), c.message);
    }
}

TEST(EncoderFrameViewTest, NegativeStridesReadFramesInLogicalOrder) {
    // Three frames of two values stored backwards: storage holds frame 2, 1, 0.
    auto storage = std::make_shared<std::vector<float>>(std::vector<float>{20, 21, 10, 11, 0, 1});
    // The pointer marks the start of the buffer, and a frame stride of -2 makes logical frame f
    // start at element 4 - 2f, so frame 0 reads elements 4 and 5 (values 0 and 1).
    auto view = EncoderFrameView::fromStridedStorage(storage, storage->data(), {1, 3, 2}, {6, -2, 1},
                                                     MultiArrayDataType::float32, 3, 2);
    float out[2];
    for (int f = 0; f < 3; ++f) {
        view.copyFrame(f, out, 1);
        EXPECT_EQ(out[0], f * 10);
        EXPECT_EQ(out[1], f * 10 + 1);
    }
    // Hidden values stored backwards too.
    auto reversed = std::make_shared<std::vector<float>>(std::vector<float>{1, 0, 11, 10, 21, 20});
    // A hidden stride of -1 reverses values within a frame: frame 1 reads element 3 (10) and then
    // element 2 (11).
    auto hiddenView = EncoderFrameView::fromStridedStorage(reversed, reversed->data(), {1, 3, 2}, {6, 2, -1},
                                                           MultiArrayDataType::float32, 3, 2);
    hiddenView.copyFrame(1, out, 1);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 11);
}

TEST(DecoderProjectionTest, BothLayoutsFillTheSameStepAndErrorsAreNamed) {
    auto a = MultiArray::make({1, 1, 640}, MultiArrayDataType::float32);
    auto b = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
    for (int i = 0; i < 640; ++i) {
        a->data<float>()[i] = static_cast<float>(i);
        b->data<float>()[i] = static_cast<float>(i);
    }
    // The [1, 1, 640] layout is normalized into a new array. The [1, 640, 1] call is given a
    // preallocated destination to fill.
    auto fromA = TdtModelInference::normalizeDecoderProjection(*a);
    auto fromB = TdtModelInference::normalizeDecoderProjection(*b, MultiArray::make({1, 640, 1}, MultiArrayDataType::float32));
    // A stride of 71 samples about nine positions spread across the 640 values.
    for (int i = 0; i < 640; i += 71) EXPECT_EQ(fromA->number(i), fromB->number(i));
    EXPECT_EQ(fromA->number(639), 639);

    struct Case {
        host::ml::Shape shape;
        MultiArrayDataType type;
        std::string message;
    } cases[] = {
        {{1, 640}, MultiArrayDataType::float32, "Invalid decoder projection rank: [1, 640]"},
        {{2, 1, 640}, MultiArrayDataType::float32, "Unsupported decoder batch dimension: 2"},
        {{1, 1, 640}, MultiArrayDataType::float16, "Unsupported decoder projection type: float16"},
        {{1, 3, 641}, MultiArrayDataType::float32, "Decoder projection hidden size mismatch: [1, 3, 641]"},
        {{1, 2, 640}, MultiArrayDataType::float32, "Decoder projection time axis must be 1: [1, 2, 640]"},
    };
    // Every rejection names its cause: rank, batch, element type, hidden size (where neither axis
    // is 640) and a time axis other than 1.
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { TdtModelInference::normalizeDecoderProjection(*MultiArray::make(c.shape, c.type)); }),
                  c.message);
    }
    // A prepared destination must itself be 1x640x1; any other shape is reported with its
    // dimensions joined by x.
    EXPECT_EQ(messageOf([&] {
                  TdtModelInference::normalizeDecoderProjection(*a, MultiArray::make({1, 640, 2}, MultiArrayDataType::float32));
              }),
              "Prepared decoder step shape mismatch: 1x640x2");
}

TEST(JointOutputsTest, TopKPairsAreValidated) {
    using host::ml::FeatureValue;
    auto ints = [](int n) { return FeatureValue(MultiArray::make({n}, MultiArrayDataType::int32)); };
    auto floats = [](int n) { return FeatureValue(MultiArray::make({n}, MultiArrayDataType::float32)); };
    const host::ml::DictionaryFeatureProvider wrongType({{"top_k_ids", floats(3)}});
    // The message names the type the array actually has, as the number shown here.
    EXPECT_EQ(messageOf([&] { TdtModelInference::extractInt32Array(wrongType, "top_k_ids"); }),
              "Expected Int32 for top_k_ids, got 65568");
    // A key that is not present gives an empty result rather than an error.
    EXPECT_FALSE(TdtModelInference::extractFloat32Array(wrongType, "top_k_logits"));
    EXPECT_EQ(TdtModelInference::extractInt32Array(host::ml::DictionaryFeatureProvider({{"k", ints(3)}}), "k")->size(), 3u);

    // A joint that answers ids without logits, or lists of different lengths.
    kestovy::test::TempDirectory dir;
    // The scripted backend fills only the outputs the model has not already set. Ids have length
    // 8, and logits, when a fifth output is declared, have length 7.
    kestovy::test::ScriptedModelBackend backend("topk-joint", [](host::ml::BackendPrediction& p) {
        const auto set = [&](std::size_t i, host::ml::Shape shape, MultiArrayDataType type) {
            if (!p.outputs[i]) p.outputs[i] = MultiArray::make(std::move(shape), type);
        };
        set(0, {1, 1, 1}, MultiArrayDataType::int32);
        set(1, {1, 1, 1}, MultiArrayDataType::float32);
        set(2, {1, 1, 1}, MultiArrayDataType::int32);
        set(3, {8}, MultiArrayDataType::int32);
        if (p.outputs.size() > 4) set(4, {7}, MultiArrayDataType::float32);
    });
    for (auto [withLogits, message] :
         {std::pair{false, "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
          std::pair{true, "Joint decision top-K length mismatch: 8 vs 7"}}) {
        // The declared outputs must match what the scripted backend fills. The top-K ids always
        // have length 8, and the logits are added only in the second case.
        std::vector<kestovy::test::FeatureLayout> outputs{{"token_id", {1, 1, 1}, "int32"},
                                                          {"token_prob", {1, 1, 1}},
                                                          {"duration", {1, 1, 1}, "int32"},
                                                          {"top_k_ids", {8}, "int32"}};
        if (withLogits) outputs.push_back({"top_k_logits", {7}});
        const auto bundle = dir.path() / (withLogits ? "pair.mlmodelc" : "ids.mlmodelc");
        kestovy::test::writeModelBundle(bundle, "topk-joint", {{"encoder_step", {1, 2, 1}}, {"decoder_step", {1, 640, 1}}},
                                        outputs);
        auto model = host::ml::Model::load(bundle);
        auto encoderStep = MultiArray::make({1, 2, 1}, MultiArrayDataType::float32);
        auto decoderStep = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
        // The joint inputs reuse encoderStep and decoderStep, which are the arrays passed to
        // runJointPrepared.
        const sonavera::ReusableJointInputProvider inputs(encoderStep, decoderStep);
        const EncoderFrameView view(MultiArray::make({1, 2, 3}, MultiArrayDataType::float32), 3, 2);
        auto id = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
        auto prob = MultiArray::make({1, 1, 1}, MultiArrayDataType::float32);
        auto duration = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
        TdtModelInference inference;
        // The topK flag decides whether the top-K outputs are read and validated at all.
        const auto run = [&](bool topK) {
            return inference.runJointPrepared(view, 1, *decoderStep, *model, *encoderStep, encoderStep->data<float>(), 1,
                                              inputs, id, prob, duration, topK);
        };
        // Without a language the top-K outputs are not read at all.
        EXPECT_FALSE(run(false).topKIds);
        // With topK on, ids that come without logits, or lists of different lengths (8 and 7),
        // must throw these exact messages.
        EXPECT_EQ(messageOf([&] { run(true); }), message);
    }
}

TEST(LanguageRulesTest, ScriptFilterAndEnglishBlocklist) {
    const sonavera::TokenVocabulary vocabulary{{1, "\xE2\x96\x81" "hello"},
                                               {2, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"},  // ▁при
                                               {3, "42"},
                                               {4, "\xE2\x96\x81"},
                                               {506, "\xE2\x96\x81" "the"},
                                               {1502, "\xE2\x96\x81" "and"},
                                               {9, "\xE2\x96\x81" "et"},
                                               {10, "\xE2\x96\x81" "ou"}};
    // Wraps tokenLanguageFilter with a starting score of 0.5 and blank id 8192, and returns the
    // label and score it leaves.
    const auto filter = [&](std::int64_t label, std::vector<std::int64_t> ids, std::vector<float> logits,
                            sonavera::Language language) {
        float score = 0.5f;
        TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, language, &vocabulary, 8192);
        return std::pair{label, score};
    };
    // Russian: the Latin token gives way to the best Cyrillic (or neutral) candidate.
    EXPECT_EQ(filter(1, {1, 3, 2}, {3, 2, 1}, sonavera::Language::russian).first, 3);
    // When the only candidate is the label itself, neither the label nor the score changes.
    EXPECT_EQ(filter(1, {1}, {3}, sonavera::Language::russian), (std::pair<std::int64_t, float>{1, 0.5f}));
    // The bare mark, an unknown label and an empty list change nothing.
    EXPECT_EQ(filter(4, {2}, {1}, sonavera::Language::greek).first, 4);
    EXPECT_EQ(filter(77, {2}, {1}, sonavera::Language::russian).first, 77);
    EXPECT_EQ(filter(1, {}, {}, sonavera::Language::russian).first, 1);

    std::int64_t label = 506;
    float score = 0.9f;
    // Equal highest qualifying logits: the earlier entry wins.
    TdtDecoderV3::applyEnglishBlocklist(label, score, {506, 1502, 9, 10}, {9, 8, 2, 2}, vocabulary, 8192);
    EXPECT_EQ(label, 9);
    // The new score is the softmax of the chosen logit over all four: exp(2 - 9) divided by (1 +
    // exp(-1) + 2 * exp(-7)).
    EXPECT_NEAR(score, std::exp(2.0f - 9) / (1 + std::exp(-1.0f) + 2 * std::exp(-7.0f)), 1e-6);
    label = 1;
    // Label 1 is not on the blocklist, so the candidates are ignored and the label stays.
    TdtDecoderV3::applyEnglishBlocklist(label, score, {9}, {1}, vocabulary, 8192);
    EXPECT_EQ(label, 1) << "not on the list";
    EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
