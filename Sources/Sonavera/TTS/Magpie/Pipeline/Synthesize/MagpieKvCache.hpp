#pragma once

// The decoder's attention caches for one decoding stream: per layer a key and a value
// array and a position counter, named for "decoder_step", plus a spare set the model
// writes its next outputs into (output backings). A backed step swaps the two sets by
// reference; a plain step takes the returned arrays over; nothing is copied per step.

#include "Host/ML/Feature.hpp"
#include "Host/ML/Model.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// Clears a float16 array in one memory clear; any other type element by element.
void zeroFillFloat16(host::ml::MultiArray& array);

class MagpieKvCache {
public:
    static constexpr int maxLayers = 12;
    static constexpr std::array<std::string_view, maxLayers> cacheKOutputKeys = {
        "new_k_1",  "new_k_3",  "new_k_5",  "new_k_7",  "new_k_9",  "new_k_11",
        "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
    static constexpr std::array<std::string_view, maxLayers> cacheVOutputKeys = {
        "new_v_1",  "new_v_3",  "new_v_5",  "new_v_7",  "new_v_9",  "new_v_11",
        "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
    static constexpr std::array<std::string_view, maxLayers> positionOutputKeys = {
        "var_169",  "var_339",  "var_509",  "var_679",  "var_849",  "var_1019",
        "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
    static constexpr std::array<std::string_view, maxLayers> prefillCacheOutputKeys = {
        "var_208",  "var_374",  "var_540",  "var_706",  "var_872",  "var_1038",
        "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};
    static constexpr std::string_view decoderHiddenKey = "input";

    // The output names cover 12 layers: a count outside 1...12 throws inferenceFailed
    // (stage "decoder_step") before anything is allocated.
    static void checkLayerCount(int numLayers);

    // Zeroed float16 arrays [1, maxCacheLength, numHeads, headDim] and [1] per layer,
    // twice. Sizes below 1 throw inferenceFailed; array creation errors pass through.
    MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim);

    // cache_k<i>, cache_v<i>, position<i> for every layer (existing entries replaced).
    void addInputs(host::ml::FeatureMap& inputs) const;
    // The spare arrays under the step's output names ("input" is the caller's).
    void addOutputBackings(std::map<std::string, host::ml::MultiArrayPtr, std::less<>>& backings) const;
    // The arrays just written by a backed step become current, the current ones spare.
    void swapBackings();
    // Takes over the step's returned arrays without copying, layer by layer. A missing
    // output throws inferenceFailed (stage "decoder_step"); earlier layers stay updated.
    void absorbOutputs(const host::ml::FeatureProvider& outputs);
    // Copies the batched prefill's stacked keys and values into the current caches and
    // sets every position to `prefillLength`. Outputs missing, not float16 or not
    // [2, 1, maxCacheLength, numHeads, headDim] throw inferenceFailed (stage
    // "decoder_prefill"); earlier layers stay seeded.
    void seedFromPrefillOutputs(const host::ml::FeatureProvider& outputs, int prefillLength);

    // Element 0 of layer 0's counter, truncated; 0 without layers.
    int position() const;

    bool useOutputBackings() const { return useOutputBackings_; }
    // Once refused, backings stay off for this cache.
    void disableOutputBackings() { useOutputBackings_ = false; }

    int numLayers() const { return numLayers_; }
    const std::vector<host::ml::MultiArrayPtr>& cachesK() const { return cachesK_; }
    const std::vector<host::ml::MultiArrayPtr>& cachesV() const { return cachesV_; }
    const std::vector<host::ml::MultiArrayPtr>& positions() const { return positions_; }
    const std::vector<host::ml::MultiArrayPtr>& cachesKBack() const { return cachesKBack_; }
    const std::vector<host::ml::MultiArrayPtr>& cachesVBack() const { return cachesVBack_; }
    const std::vector<host::ml::MultiArrayPtr>& positionsBack() const { return positionsBack_; }

private:
    std::vector<host::ml::MultiArrayPtr> cachesK_;
    std::vector<host::ml::MultiArrayPtr> cachesV_;
    std::vector<host::ml::MultiArrayPtr> positions_;
    bool useOutputBackings_ = true;
    std::vector<host::ml::MultiArrayPtr> cachesKBack_;
    std::vector<host::ml::MultiArrayPtr> cachesVBack_;
    std::vector<host::ml::MultiArrayPtr> positionsBack_;
    int numLayers_;
    int maxCacheLength_;
    int numHeads_;
    int headDim_;
};

}  // namespace sonavera
