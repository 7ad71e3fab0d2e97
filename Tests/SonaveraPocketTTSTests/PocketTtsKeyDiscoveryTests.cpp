/*
 * Tests how layer and Mimi keys are found from model descriptions built in code, with outputs
 * under scrambled names and shuffled order. Cache outputs are recognised by the [2, 1, 512, 16,
 * 64] shape and position outputs by shape [1]. Keys come back in layer order, and the error
 * messages are fixed. Mimi discovery pairs decoder state inputs with outputs, first by equal name,
 * then by shape in trailing-number order.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::ModelDescription;
using Strings = std::vector<std::string>;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<std::int64_t>;

struct Feature {
    std::string name;
    Shape shape;  // empty: not a multi-array
};

// A feature with an empty shape gets no multi-array constraint, so discovery must not treat it as
// a tensor.
void add(host::ml::FeatureDescriptions& byName, std::vector<std::string>& names, const Feature& feature) {
    host::ml::FeatureDescription description{feature.name, std::nullopt};
    if (!feature.shape.empty()) {
        host::ml::MultiArrayConstraint constraint;
        constraint.shape = feature.shape;
        description.multiArrayConstraint = constraint;
    }
    byName[feature.name] = description;
    names.push_back(feature.name);
}

ModelDescription describe(const std::vector<Feature>& outputs, const std::vector<Feature>& inputs = {}) {
    ModelDescription description;
    for (const Feature& f : outputs) add(description.outputDescriptionsByName, description.outputNames, f);
    for (const Feature& f : inputs) add(description.inputDescriptionsByName, description.inputNames, f);
    return description;
}

const Shape cache = {2, 1, 512, 16, 64};

// A FlowLM step's outputs for `layers` layers under scrambled names, in shuffled order.
std::vector<Feature> flowlmOutputs(int layers, unsigned seed) {
    // The decoys cover each test: "other" and "notes" have no cache or position shape, and
    // cache_32's last dimension is 32 rather than 64.
    std::vector<Feature> outputs = {{"var_hidden_77", {1, 1, 1024}}, {"logit_x", {1, 1, 1}}, {"other", {1, 1}},
                                    {"notes", {}}, {"cache_32", {2, 1, 512, 16, 32}}};
    for (int i = 0; i < layers; ++i) {
        // Layer i's leading number 2i + 1 rises while its trailing number 97 - i falls. The
        // expected order therefore follows the number after new_cache_, not the last one.
        outputs.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_zz" + std::to_string(97 - i), cache});
        outputs.push_back({"pos_q" + std::to_string(i), {1}});
    }
    std::shuffle(outputs.begin(), outputs.end(), std::mt19937(seed));
    return outputs;
}

TEST(PocketTtsLayerKeys, OrdersCachesAndPositionsWhateverTheOutputOrder) {
    for (const int layers : {6, 24}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            const auto keys = PocketTtsLayerKeys::discover(describe(flowlmOutputs(layers, seed)), Kind::flowlm, layers,
                                                           "flowlm_step");
            ASSERT_EQ(keys.cacheKeys.size(), static_cast<std::size_t>(layers));
            for (int i = 0; i < layers; ++i) {
                EXPECT_EQ(keys.cacheKeys[static_cast<std::size_t>(i)],
                          "new_cache_" + std::to_string(2 * i + 1) + "_zz" + std::to_string(97 - i));
                EXPECT_EQ(keys.positionKeys[static_cast<std::size_t>(i)], "pos_q" + std::to_string(i));
            }
            EXPECT_EQ(keys.transformerOut, "var_hidden_77");
            EXPECT_EQ(keys.eosLogit, "logit_x");
        }
    }
    // The conditioning kind never returns the FlowLM outputs.
    const auto cond = PocketTtsLayerKeys::discover(describe(flowlmOutputs(6, 4)), Kind::conditioning, 6, "cond_prefill");
    // Discovery for the conditioning kind leaves the transformer and eos keys unset even when such
    // outputs exist.
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
}

TEST(PocketTtsLayerKeys, TiesGoByNameAndNamesWithoutNumbersGoLast) {
    const auto keys = PocketTtsLayerKeys::discover(
        describe({{"new_cache_2_b", cache}, {"zeta", cache}, {"new_cache_1_c", cache}, {"new_cache_7", cache},
                  {"alpha", cache}, {"new_cache_x_1", cache},
                  {"p10", {1}}, {"none", {1}}, {"p9", {1}}, {"p\u0665", {1}}, {"a9", {1}}, {"p-3", {1}}}),
        Kind::conditioning, 6, "cond_prefill");
    // Names that yield a layer index come first in index order. The rest, including new_cache_7
    // and new_cache_x_1, follow in name order.
    EXPECT_EQ(keys.cacheKeys, (Strings{"new_cache_1_c", "new_cache_2_b", "alpha", "new_cache_7", "new_cache_x_1", "zeta"}));
    // An Arabic-Indic digit ends a name with a number that does not read as one.
    EXPECT_EQ(keys.positionKeys, (Strings{"p-3", "a9", "p9", "p10", "none", "p\u0665"}));
    EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex("new_cache_0_a"), 0);
    // Traced values: 0 gives layer 0, 11 gives layer 5, and a leading plus sign is accepted, so +3
    // gives layer 1.
    EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex("new_cache_11_a"), 5);
    EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex("new_cache_+3_a"), 1);
}

TEST(PocketTtsLayerKeys, ReportsMissingOrSurplusOutputsInOrder) {
    auto outputs = flowlmOutputs(6, 5);
    const auto failure = [](const std::vector<Feature>& features, Kind kind) {
        try {
            PocketTtsLayerKeys::discover(describe(features), kind, 6, "flowlm_step");
        } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    auto noEos = outputs;
    std::erase_if(noEos, [](const Feature& f) { return f.name == "logit_x"; });
    EXPECT_EQ(failure(noEos, Kind::flowlm), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    // The conditioning kind does not require the transformer or eos outputs, so the same
    // description passes.
    EXPECT_EQ(failure(noEos, Kind::conditioning), "no failure");

    auto extraPosition = noEos;
    extraPosition.push_back({"pos_q6", {1}});
    // noEos still lacks its eos output, yet the count mismatch is what gets reported, so counts
    // are checked before the flowlm outputs.
    EXPECT_EQ(failure(extraPosition, Kind::flowlm),
              "PocketTTS layer-key discovery on flowlm_step: 6 cache outputs but 7 position outputs");

    auto fiveCaches = extraPosition;
    std::erase_if(fiveCaches, [](const Feature& f) { return f.name.starts_with("new_cache_1_"); });
    // With five caches and seven positions, the cache count error wins.
    EXPECT_EQ(failure(fiveCaches, Kind::flowlm),
              "PocketTTS layer-key discovery on flowlm_step: expected 6 cache outputs, found 5");
}

const Shape conv = {1, 512, 3};

TEST(PocketTtsMimiKeys, PairsStateInputsByNameThenByShapeInTrailingNumberOrder) {
    const auto keys = PocketTtsMimiKeys::discover(describe(
        {{"var_30", conv}, {"attn0_cache", {2, 1, 8, 250, 64}}, {"out_1920", {1, 1, 1920}}, {"var_12", conv},
         {"cache_copy", {2, 1, 8, 250, 64}}, {"var_7", conv}, {"unused_9", {4}}, {"flat", {1, 1920}}},
        {{"latent", {1, 32}}, {"res2_conv0_prev", conv}, {"attn0_cache", {2, 1, 8, 250, 64}},
         {"res0_conv0_prev", conv}, {"extra_input", {5}}, {"res1_conv0_prev", conv}}));
    // "flat" [1, 1920] does not count as audio, only [1, 1, 1920] does.
    EXPECT_EQ(keys.audioOutput, "out_1920");
    // attn0_cache pairs with the output of the same name even though cache_copy has the same
    // shape. The conv inputs res0 to res2 take var_7, var_12 and var_30, each side sorted by
    // trailing number.
    EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_cache", "attn0_cache"},
                                                                           {"res0_conv0_prev", "var_7"},
                                                                           {"res1_conv0_prev", "var_12"},
                                                                           {"res2_conv0_prev", "var_30"}}));
    // Every input except "latent" gets a state shape, extra_input included, though it has no pair
    // in stateMapping.
    EXPECT_EQ(keys.stateShapes.size(), 5u);
    EXPECT_FALSE(keys.stateShapes.contains("latent"));
    EXPECT_EQ(keys.stateShapes.at("extra_input"), (Shape{5}));
}

TEST(PocketTtsMimiKeys, FailsWithoutAudioOrAFreeOutputOfTheShape) {
    const auto failure = [](const ModelDescription& description) {
        try {
            PocketTtsMimiKeys::discover(description);
        } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    // Neither [1, 1920] nor [1, 1, 1, 1920] is accepted as the audio shape.
    EXPECT_EQ(failure(describe({{"a", {1, 1920}}, {"b", {1, 1, 1, 1920}}, {"c", {}}}, {{"conv0_prev", conv}})),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    // Two conv-shaped inputs compete for one conv-shaped output, and the error names conv0_first
    // as the input left without one.
    EXPECT_EQ(failure(describe({{"audio", {1, 1, 1920}}, {"x_1", conv}}, {{"conv0_first", conv}, {"conv0_prev", conv}})),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 3] for state input 'conv0_first'");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
