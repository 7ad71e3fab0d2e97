/*
 * Tests the PocketTTS generation steps one by one against a small scripted pack. The seeded
 * generator is checked word for word against ReferenceGenerator, which also predicts the exact
 * noise flowDecode draws. Other tests cover the frame budget, the NaN and BOS builders, KV cache
 * state built from voice snapshots and cloned, batched conditioning prefill, FlowLM steps, carried
 * Mimi state and float reading. The scripted models record each call's inputs, so the tests assert
 * on what each step handed over.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsGeneration.hpp"

#include "Host/DSP/Float16.hpp"
#include "PocketTtsSynthesisFixture.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::PocketTtsSynthesizer;
using namespace pockettts::test;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

// Runs the action and returns the PocketTTSError payload, or "no failure" if nothing was thrown.
// Exceptions of any other type propagate and fail the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.payload();
    }
    return "no failure";
}

// The generator written out from its published recipe, independently of the engine.
struct ReferenceGenerator {
    std::uint64_t s[4];
    explicit ReferenceGenerator(std::uint64_t seed) {
        for (int k = 1; k <= 4; ++k) {
            // Each state word k is the k-th SplitMix64 output. The seed is advanced by k
            // increments and then mixed twice.
            std::uint64_t z = seed + static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            s[k - 1] = z ^ (z >> 31);
        }
    }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        // The xoshiro output is scrambled from s[1], and t is taken from s[1] before the state
        // update changes it. The order of the xor steps is part of the recipe.
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    float unit() {
        // This is Lemire's bounded draw with bound 2^24 + 1. The high 32 bits of word × bound fall
        // in [0, 2^24], so dividing by 2^24 gives a float in [0, 1] with both ends reachable. A
        // high part of 16777216 yields exactly 1.0.
        const std::uint64_t bound = (1u << 24) + 1;
        std::uint64_t m = (next() & 0xFFFFFFFFu) * bound;
        // The threshold is 2^32 mod bound. Rejecting products whose low half falls below it
        // removes the bias toward small results.
        const std::uint64_t threshold = (0x100000000ULL - bound) % bound;
        while ((m & 0xFFFFFFFFu) < threshold) m = (next() & 0xFFFFFFFFu) * bound;
        return static_cast<float>(m >> 32) / 16777216.0f;
    }
    float gaussian(float temperature) {
        const float a = unit(), b = unit();
        // This is Box-Muller with the cosine branch. Adding the smallest positive float keeps log
        // finite when a is 0. Scaling by sqrt(temperature) makes temperature 0 return zero while
        // still consuming two draws.
        return std::sqrt(temperature) * (std::sqrt(-2.0f * std::log(a + 1.40129846e-45f)) * std::cos(b * 6.283185f));
    }
};

TEST(PocketTtsSeededRNG, FollowsSplitMixSeedingAndXoshiroWords) {
    // The first SplitMix64 output from seed 0 is a published constant.
    EXPECT_EQ(SeededRNG(0).state[0], 0xE220A8397B1DCDAFULL);
    for (const std::uint64_t seed : {std::uint64_t{42}, std::uint64_t{0xDEADBEEFCAFEF00DULL}}) {
        SeededRNG rng(seed);
        ReferenceGenerator reference(seed);
        for (int k = 0; k < 100; ++k) ASSERT_EQ(rng.next(), reference.next()) << "seed " << seed << " word " << k;
    }
}

TEST(PocketTtsSeededRNG, UnitFloatsCoverBothEndsExactly) {
    SeededRNG rng(7);
    for (int k = 0; k < 2000; ++k) {
        const float value = rng.nextUnitFloat();
        ASSERT_GE(value, 0.0f);
        ASSERT_LE(value, 1.0f);
        // Every value must be a multiple of 2^-24, matching the division in the reference unit().
        ASSERT_EQ(value * 16777216.0f, std::floor(value * 16777216.0f));
    }
    // Lemire's draw never reaches its bound.
    for (int k = 0; k < 2000; ++k) ASSERT_LT(rng.nextBelow(3), 3u);
}

class PocketTtsSteps : public testing::Test {
protected:
    ScriptedPack pack{2};
    SynthesisModels models = pack.models(true);
};

TEST_F(PocketTtsSteps, FlowDecodeNoiseFollowsTheRecipeAndTemperatureZeroStillDraws) {
    auto hidden = MultiArray::make({1, 1, 1024}, MultiArrayDataType::float32);
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{123456789}}) {
        SeededRNG rng(seed);
        ReferenceGenerator reference(seed);
        for (int frame = 0; frame < 3; ++frame) {
            // The reference is not reset between frames, so the three 32-value latents must
            // continue one unbroken noise stream.
            const auto latent = flowDecode(*hidden, 0.7f, *models.flowModel, rng);
            ASSERT_EQ(latent.size(), 32u);
            for (int j = 0; j < 32; ++j) ASSERT_EQ(latent[j], reference.gaussian(0.7f)) << seed << "/" << j;
        }
    }
    // Temperature 0 must still advance the generator exactly as 0.7 does, so the two generators
    // end in equal states.
    SeededRNG cold(5), warm(5);
    const auto zeros = flowDecode(*hidden, 0.0f, *models.flowModel, cold);
    flowDecode(*hidden, 0.7f, *models.flowModel, warm);
    EXPECT_EQ(zeros, std::vector<float>(32, 0.0f));
    EXPECT_EQ(cold, warm);
}

TEST(PocketTtsBuilders, FrameBudgetSequencesAndBosShapes) {
    const std::vector<std::pair<std::string, std::int64_t>> budgets = {
        {"", 25}, {"two words", 50}, {"two     words", 50}, {"two\nwords", 37}};
    for (const auto& [text, frames] : budgets) EXPECT_EQ(estimateMaxFrames(text), frames) << text;

    const auto nan = createNaNSequence();
    EXPECT_EQ(nan->shape(), (host::ml::Shape{1, 1, 32}));
    // 0x7FC00000 is the canonical single-precision quiet NaN, checked bitwise because NaN never
    // compares equal.
    for (int k = 0; k < 32; ++k) EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->data<float>()[k]), 0x7FC00000u);

    std::vector<float> values(40);
    for (int k = 0; k < 40; ++k) values[k] = static_cast<float>(k);
    // Only the first 32 of the 40 values are taken. Fewer than 32, as at the last check, throws.
    const auto bos = createBosEmbedding(values);
    EXPECT_EQ(bos->shape(), (host::ml::Shape{32}));
    EXPECT_EQ(bos->data<float>()[31], 31.0f);
    EXPECT_EQ(createSequenceFromLatent(values)->shape(), (host::ml::Shape{1, 1, 32}));
    EXPECT_NE(failure([] { createBosEmbedding(std::vector<float>(31)); }), "no failure");
}

// Each layer holds seqLen × 2048 floats, one seqLen × 1024 block per cache half. Value k is k %
// 100000, and layer i's offset is 10 + i.
PocketTtsVoiceCacheSnapshot snapshot(int layers, std::int64_t seqLen) {
    PocketTtsVoiceCacheSnapshot result;
    result.cacheSeqLen = seqLen;
    for (int i = 0; i < layers; ++i) {
        std::vector<float> cache(static_cast<std::size_t>(seqLen * 2048));
        for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(k % 100000);
        result.layers.push_back({std::move(cache), 10 + i});
    }
    return result;
}

TEST(PocketTtsCacheState, SnapshotFillsBothHalvesAndChecksItsSize) {
    auto state = kvCacheStateFromSnapshot(snapshot(2, 7), 2);
    ASSERT_EQ(state.caches.size(), 2u);
    // The model cache is [2, 1, 512, 16, 64], so half 1 starts at 512 × 1024 floats. With S = 7,
    // half 0 takes snapshot values 0 to 7167, index 7168 stays zero, and half 1 starts with
    // snapshot value 7168.
    const auto* values = state.caches[1]->data<float>();
    EXPECT_EQ(values[7 * 1024 - 1], static_cast<float>(7 * 1024 - 1));
    EXPECT_EQ(values[7 * 1024], 0.0f);                      // half 0 beyond S stays zero
    EXPECT_EQ(values[512 * 1024], static_cast<float>(7 * 1024));  // half 1 starts with value S x 1024
    EXPECT_EQ(state.positions[0]->number(0), 10.0);
    EXPECT_EQ(state.positions[1]->number(0), 11.0);

    // A seqLen of 512 exactly fills the model's capacity and is accepted, while 513 is refused.
    EXPECT_EQ(kvCacheStateFromSnapshot(snapshot(1, 512), 1).caches.size(), 1u);
    EXPECT_EQ(failure([] { kvCacheStateFromSnapshot(snapshot(1, 513), 1); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    EXPECT_EQ(failure([] { kvCacheStateFromSnapshot(snapshot(6, 1), 24); }),
              "voice snapshot layer count 6 != model layer count 24");
    // 3 × 2048 = 6144 floats are expected, so removing one from layer 1 reports 6143.
    auto shortLayer = snapshot(2, 3);
    shortLayer.layers[1].cache.pop_back();
    EXPECT_EQ(failure([&] { kvCacheStateFromSnapshot(shortLayer, 2); }),
              "voice snapshot layer 1 has 6143 floats, expected 6144");
}

TEST(PocketTtsCacheState, CloneSharesNoArrayAndKeepsHalfPrecision) {
    KVCacheState state;
    auto half = MultiArray::make({2, 1, 512, 16, 64}, MultiArrayDataType::float16);
    half->data<std::uint16_t>()[5] = host::dsp::floatToHalf(1.5f);
    state.caches.push_back(half);
    state.positions.push_back(MultiArray::make({1}, MultiArrayDataType::float32));
    const auto copy = cloneKVCacheState(state);
    // The copy must own distinct arrays, and writing to it leaves the source's value at 1.5.
    ASSERT_NE(copy.caches[0], state.caches[0]);
    ASSERT_NE(copy.positions[0], state.positions[0]);
    EXPECT_EQ(copy.caches[0]->dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(copy.caches[0]->number(5), 1.5);
    copy.caches[0]->setNumber(5, 2.0);
    EXPECT_EQ(state.caches[0]->number(5), 1.5);
    EXPECT_TRUE(emptyKVCacheState(0).caches.empty());
}

TEST_F(PocketTtsSteps, PrefillBatchesRowsAndZeroFillsMissingOnes) {
    struct Case {
        std::int64_t rows;
        std::vector<float> validLens;
    };
    // Batches hold 256 rows. 257 rows split into 256 + 1, 300 into 256 + 44, and 0 rows run no
    // prefill at all.
    for (const auto& [rows, validLens] : std::vector<Case>{{0, {}}, {256, {256}}, {257, {256, 1}}, {300, {256, 44}}}) {
        const auto before = pack.calls("prefill").size();
        std::vector<float> flat(static_cast<std::size_t>(rows * 1024));
        // Row r starts with r + 1, so a batch's firstConditioning reveals which row it began at.
        for (std::int64_t r = 0; r < rows; ++r) flat[static_cast<std::size_t>(r * 1024)] = static_cast<float>(r + 1);
        auto state = emptyKVCacheState(2);
        runCondPrefill(flat, rows, state, *models.condPrefillModel, *models.condPrefillLayerKeys);
        const auto calls = pack.calls("prefill");
        ASSERT_EQ(calls.size() - before, validLens.size()) << rows;
        for (std::size_t k = 0; k < validLens.size(); ++k) {
            const auto& call = calls[before + k];
            EXPECT_EQ(call.validLen, validLens[k]);
            EXPECT_EQ(call.firstConditioning, static_cast<float>(k * 256 + 1));  // the batch's first row
            EXPECT_EQ(call.stamps, std::vector<float>(2, static_cast<float>(k)));  // each batch sees the last one's cache
        }
        // The scripted prefill leaves layer 1's position equal to the number of batches run.
        EXPECT_EQ(state.positions[1]->number(0), static_cast<double>(validLens.size()));
    }
    // A list short of its row count: the second batch holds only zeros.
    auto state = emptyKVCacheState(2);
    // The flat list holds one row but claims 257, so the second batch reads past the list and must
    // be zero-filled.
    runCondPrefill(std::vector<float>(1024, 9.0f), 257, state, *models.condPrefillModel, *models.condPrefillLayerKeys);
    EXPECT_EQ(pack.calls("prefill").back().firstConditioning, 0.0f);
    EXPECT_EQ(pack.calls("prefill").back().validLen, 1.0f);
}

TEST_F(PocketTtsSteps, FlowLMStepsSwapEveryLayerAndRefuseKeysWithoutOutputs) {
    auto state = emptyKVCacheState(2);
    const auto first = state.caches[0];
    const auto bos = createBosEmbedding(std::vector<float>(32, 0.5f));
    for (int step = 0; step < 3; ++step) {
        const auto [hidden, logit] =
            runFlowLMStep(createNaNSequence(), bos, state, *models.stepModel, models.flowlmLayerKeys);
        EXPECT_EQ(logit, -10.0f);
        EXPECT_EQ(hidden->number(0), step);
    }
    for (const auto& call : pack.calls("flowlm")) EXPECT_EQ(call.positions, call.stamps);
    // runFlowLMStep swaps each layer's state for the model's outputs instead of writing into the
    // arrays it was given.
    EXPECT_EQ(first->data<float>()[ScriptedPack::cacheCount - 1], 0.0f);  // the handed-in array was never written

    auto keys = models.flowlmLayerKeys;
    // A missing eos key is refused before any model call, as the unchanged call count shows. A
    // missing cache output is only found after the call.
    keys.eosLogit.reset();
    const auto before = pack.calls().size();
    EXPECT_EQ(failure([&] { runFlowLMStep(createNaNSequence(), bos, state, *models.stepModel, keys); }),
              "flowlm_step layer keys missing transformer/eos outputs");
    EXPECT_EQ(pack.calls().size(), before);

    keys = models.flowlmLayerKeys;
    keys.cacheKeys[1] = "absent";
    EXPECT_EQ(failure([&] { runFlowLMStep(createNaNSequence(), bos, state, *models.stepModel, keys); }),
              "Missing flowlm_step cache output: absent");
}

TEST_F(PocketTtsSteps, MimiStateLoadsFilesAndCarriesFromFrameToFrame) {
    PocketTtsMimiKeys keys = models.mimiKeys;
    // counter.bin matches its shape {1} and is loaded. wrong.bin holds three floats for shape {2}
    // and leaves zeros. "empty" has no elements, and "absent" has no file and comes out
    // zero-filled.
    keys.stateShapes = {{"counter", {1}}, {"wrong", {2}}, {"empty", {0, 3}}, {"absent", {4}}};
    writeBytes(pack.root() / "constants_bin" / "mimi_init_state" / "counter.bin", floatBytes({40.0f}));
    writeBytes(pack.root() / "constants_bin" / "mimi_init_state" / "wrong.bin", floatBytes({1, 2, 3}));
    auto state = loadMimiInitialState(pack.root(), keys);
    EXPECT_EQ(state.tensors.at("counter")->number(0), 40.0);
    EXPECT_EQ(state.tensors.at("wrong")->number(1), 0.0);
    EXPECT_EQ(state.tensors.at("empty")->count(), 0);
    EXPECT_EQ(state.tensors.at("absent")->number(3), 0.0);

    std::vector<float> latent(32, 0.25f);
    // The first sample echoes the counter. The second run reads 41, so the decoder's state output
    // replaced the loaded state between frames.
    EXPECT_EQ(runMimiDecoder(latent, state, *models.mimiModel, keys)[0], 40.0f);
    const auto second = runMimiDecoder(latent, state, *models.mimiModel, keys);
    EXPECT_EQ(second.size(), 1920u);
    EXPECT_EQ(second[0], 41.0f);
    EXPECT_EQ(second[1], 0.25f);

    MimiState missing;
    EXPECT_EQ(failure([&] { runMimiDecoder(latent, missing, *models.mimiModel, keys); }),
              "Mimi state missing tensor 'counter'");
    // counter_next holds one value, short of the 1920 samples a frame needs, so it is not accepted
    // as audio.
    keys.audioOutput = "counter_next";  // one value where a frame needs 1920
    EXPECT_EQ(failure([&] { runMimiDecoder(latent, state, *models.mimiModel, keys); }), "Missing Mimi audio output");
}

TEST(PocketTtsReadFloats, HalfPrecisionReadsLikeSinglePrecision) {
    auto half = MultiArray::make({1, 1, 4}, MultiArrayDataType::float16);
    auto single = MultiArray::make({1, 1, 4}, MultiArrayDataType::float32);
    for (int k = 0; k < 4; ++k) {
        half->setNumber(k, k * 0.5);
        single->setNumber(k, k * 0.5);
    }
    EXPECT_EQ(readFloatArray(*half, 4), readFloatArray(*single, 4));
    // Asking for more floats than the array holds throws.
    EXPECT_NE(failure([&] { readFloatArray(*half, 5); }), "no failure");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
