/*
 * Tests the per-layer key/value cache that the Magpie decoder step reads and writes, plus the
 * silent unconditional prefill inputs. A cache holds a current set and a spare "back" set of K, V
 * and position arrays for each layer. addInputs publishes the current set under input names, and
 * addOutputBackings offers the back set as output buffers. swapBackings exchanges the two sets
 * after a backed step. absorbOutputs instead takes over the arrays returned by a plain step, layer
 * by layer, and seedFromPrefillOutputs copies stacked K/V halves from the prefill model and sets
 * the position.
 */
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"

#include "Host/DSP/Float16.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::DictionaryFeatureProvider;
using host::ml::FeatureMap;
using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// Every element holds the fp16 encoding of value, because the cache arrays are float16 and the
// outputs fed to them in these tests must match.
MultiArrayPtr halves(host::ml::Shape shape, float value) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float16);
    for (std::int64_t i = 0; i < array->count(); ++i) array->data<std::uint16_t>()[i] = host::dsp::floatToHalf(value);
    return array;
}

// Returns the message of a thrown MagpieError and also checks that its code is inferenceFailed. It
// returns "no error" when nothing throws, so a string comparison fails visibly; other exception
// types propagate out of the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.code(), MagpieError::Code::inferenceFailed);
        return error.what();
    }
    return "no error";
}

TEST(MagpieKvCache, NamesTwelveLayersAndRefusesCountsTheNamesDoNotCover) {
    const MagpieKvCache cache(12, 512, 12, 64);
    FeatureMap inputs;
    cache.addInputs(inputs);
    // 36 inputs are 12 layers times three arrays (K, V and position).
    EXPECT_EQ(inputs.size(), 36U);
    EXPECT_EQ(inputs.count("cache_k0") + inputs.count("cache_v11") + inputs.count("position11"), 3U);
    // The input holds the cache's own array pointer, so the model reads the cache without a copy.
    EXPECT_EQ(inputs.at("cache_k3").multiArrayValue(), cache.cachesK()[3]);
    EXPECT_EQ(cache.cachesK()[0]->shape(), (host::ml::Shape{1, 512, 12, 64}));
    EXPECT_EQ(cache.cachesK()[0]->dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(cache.position(), 0);
    // A fresh cache reports that it uses output backings.
    EXPECT_TRUE(cache.useOutputBackings());

    std::map<std::string, MultiArrayPtr, std::less<>> backings;
    // Backing names do not follow the layer index: layer 11's K backing is "new_k" and its
    // position backing is "var_2039".
    cache.addOutputBackings(backings);
    EXPECT_EQ(backings.size(), 36U);
    EXPECT_EQ(backings.at("new_k"), cache.cachesKBack()[11]);
    EXPECT_EQ(backings.at("var_2039"), cache.positionsBack()[11]);

    // Only layer counts from 1 to 12 are accepted, since output names exist for twelve layers; 0,
    // negative values and 13 throw from the constructor.
    for (const int layers : {0, -1, 13}) {
        EXPECT_EQ(failure([&] { MagpieKvCache(layers, 8, 2, 4); }),
                  "Magpie decoder_step inference failed: unsupported decoder layer count " + std::to_string(layers) +
                      " (1...12)");
    }
}

TEST(MagpieKvCache, BackedStepsSwapWholeSetsAndPlainStepsTakeOutputsOver) {
    MagpieKvCache cache(2, 4, 1, 2);
    const auto current = cache.cachesK();
    const auto spare = cache.cachesKBack();
    const auto spareV = cache.cachesVBack();
    const auto sparePositions = cache.positionsBack();
    // Swapping exchanges whole sets of K, V and positions at once, so after a backed step the
    // arrays the model wrote become current without any copying.
    cache.swapBackings();
    EXPECT_EQ(cache.cachesK(), spare);  // the arrays written as backings are now the caches
    EXPECT_EQ(cache.cachesV(), spareV);
    EXPECT_EQ(cache.positions(), sparePositions);
    EXPECT_EQ(cache.cachesKBack(), current);  // and the former caches back the next step

    FeatureMap outputs;
    std::vector<MultiArrayPtr> given;
    for (std::size_t i = 0; i < 2; ++i) {
        given.push_back(halves({1, 4, 1, 2}, 1));
        outputs.insert_or_assign(std::string(MagpieKvCache::cacheKOutputKeys[i]), FeatureValue(given.back()));
        outputs.insert_or_assign(std::string(MagpieKvCache::cacheVOutputKeys[i]), FeatureValue(halves({1, 4, 1, 2}, 2)));
        outputs.insert_or_assign(std::string(MagpieKvCache::positionOutputKeys[i]), FeatureValue(halves({1}, 7)));
    }
    // The absorbed arrays replace the current ones by pointer, and the position is read from the
    // position output (7 here).
    cache.absorbOutputs(DictionaryFeatureProvider(outputs));
    EXPECT_EQ(cache.cachesK(), given);  // taken over, not copied
    EXPECT_EQ(cache.position(), 7);
}

TEST(MagpieKvCache, AMissingOutputStopsAfterTheLayersBeforeIt) {
    MagpieKvCache cache(12, 4, 1, 2);
    FeatureMap outputs;
    for (std::size_t i = 0; i < 12; ++i) {
        outputs.insert_or_assign(std::string(MagpieKvCache::cacheKOutputKeys[i]), FeatureValue(halves({1, 4, 1, 2}, 3)));
        outputs.insert_or_assign(std::string(MagpieKvCache::cacheVOutputKeys[i]), FeatureValue(halves({1, 4, 1, 2}, 3)));
        outputs.insert_or_assign(std::string(MagpieKvCache::positionOutputKeys[i]), FeatureValue(halves({1}, 3)));
    }
    // This name is layer 2's V output. Absorption walks the layers in order, so layers 0 and 1 are
    // already replaced when the lookup fails, while layer 2 and later layers keep their old
    // arrays.
    outputs.erase("new_v_5");
    const auto before = cache.cachesK();
    EXPECT_EQ(failure([&] { cache.absorbOutputs(DictionaryFeatureProvider(outputs)); }),
              "Magpie decoder_step inference failed: missing V cache output key new_v_5");
    EXPECT_NE(cache.cachesK()[0], before[0]);
    EXPECT_NE(cache.cachesK()[1], before[1]);
    EXPECT_EQ(cache.cachesK()[2], before[2]);  // layer 2's key was read but not kept
}

TEST(MagpieKvCache, SeedingCopiesStackedHalvesAndChecksEachLayer) {
    MagpieKvCache cache(2, 3, 1, 2);
    // e is the element count of one layer's K (or V) array: 3 × 1 × 2 = 6.
    const std::int64_t e = 3 * 1 * 2;
    FeatureMap outputs;
    for (std::size_t i = 0; i < 2; ++i) {
        // Each prefill output stacks K in the first half and V in the second, along the leading
        // dimension of 2. For layer 1 the values are 100...105 for K and 106...111 for V.
        auto stacked = MultiArray::make({2, 1, 3, 1, 2}, MultiArrayDataType::float16);
        for (std::int64_t j = 0; j < 2 * e; ++j) {
            stacked->data<std::uint16_t>()[j] = host::dsp::floatToHalf(static_cast<float>(100 * i + j));
        }
        outputs.insert_or_assign(std::string(MagpieKvCache::prefillCacheOutputKeys[i]), FeatureValue(stacked));
    }
    const auto positionsBack = cache.positionsBack();
    // Seeding writes the position into the current position arrays but leaves the back set's
    // pointers untouched.
    cache.seedFromPrefillOutputs(DictionaryFeatureProvider(outputs), 110);
    EXPECT_EQ(cache.position(), 110);
    EXPECT_EQ(cache.positions()[1]->number(0), 110);
    EXPECT_EQ(cache.positionsBack(), positionsBack);
    for (std::int64_t j = 0; j < e; ++j) {
        EXPECT_EQ(cache.cachesK()[1]->number(j), 100 + j);
        EXPECT_EQ(cache.cachesV()[1]->number(j), 100 + e + j);
    }

    // A full 12-layer cache is used so the error cases name var_208, the prefill output that is
    // looked up first.
    MagpieKvCache full(12, 512, 12, 64);
    const struct {
        MultiArrayPtr output;
        std::string text;
    } cases[] = {
        {MultiArray::make({2, 1, 512, 12, 64}, MultiArrayDataType::float32),
         "Magpie decoder_prefill inference failed: prefill output var_208 dtype is 65568, expected fp16"},
        {MultiArray::make({1, 2, 512, 12, 64}, MultiArrayDataType::float16),
         "Magpie decoder_prefill inference failed: prefill output var_208 has unexpected shape [1, 2, 512, 12, 64]"},
        {nullptr, "Magpie decoder_prefill inference failed: missing prefill output key var_208"},
    };
    for (const auto& c : cases) {
        FeatureMap bad;
        if (c.output) bad.emplace("var_208", FeatureValue(c.output));
        EXPECT_EQ(failure([&] { full.seedFromPrefillOutputs(DictionaryFeatureProvider(bad), 110); }), c.text);
    }
    // None of the failed seeds changed the position, which stays 0.
    EXPECT_EQ(full.position(), 0);
}

TEST(MagpiePrefill, UnconditionalInputsAreSilentWithOneMaskedToken) {
    // The returned output is all zeros with the requested shape. The mask is {1, 256}, with only
    // element 0 set to 1, so exactly one token is visible.
    const auto [output, mask] = MagpiePrefill::makeUnconditional({1, 256, 768}, 256);
    EXPECT_EQ(output->shape(), (host::ml::Shape{1, 256, 768}));
    EXPECT_EQ(output->dataType(), MultiArrayDataType::float32);
    // Stepping by 997 samples the large array sparsely rather than checking all 196608 values.
    for (std::int64_t i = 0; i < output->count(); i += 997) EXPECT_EQ(output->number(i), 0);
    EXPECT_EQ(mask->shape(), (host::ml::Shape{1, 256}));
    double sum = 0;
    for (std::int64_t i = 0; i < mask->count(); ++i) sum += mask->number(i);
    EXPECT_EQ(mask->number(0), 1.0);
    EXPECT_EQ(sum, 1.0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
