/*
 * Runs one step of the decoder model over a fixed set of named inputs that holds the KV cache's
 * arrays. The constructor stores the encoder inputs, lets the cache add its inputs and output
 * backings, and records pointers to each layer's input values and backing slots, so that each step
 * only rewrites those. run refreshes the slots and first asks the model to write straight into the
 * backings. If that is rejected, run switches for good to freshly allocated outputs that the cache
 * takes over. Either way the float16 hidden state ends in hiddenBacking_ and is returned converted
 * to float32.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieDecoderStep.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <cstring>

namespace sonavera {

using host::ml::FeatureValue;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// Lists every input name the model reads through this provider.
std::vector<std::string> MagpieDecoderStep::Inputs::featureNames() const {
    std::vector<std::string> names;
    names.reserve(map.size());
    for (const auto& entry : map) names.push_back(entry.first);
    return names;
}

// An unknown name yields no value.
std::optional<FeatureValue> MagpieDecoderStep::Inputs::featureValue(std::string_view name) const {
    const auto found = map.find(name);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

MagpieDecoderStep::MagpieDecoderStep(std::shared_ptr<host::ml::Model> model, MultiArrayPtr audioEmbed,
                                     MultiArrayPtr encoderOutput, MultiArrayPtr encoderMask, MagpieKvCache& cache,
                                     MultiArrayPtr hiddenBacking, int dModel)
    : model_(std::move(model)),
      cache_(cache),
      hiddenBacking_(std::move(hiddenBacking)),
      hidden_(static_cast<std::size_t>(dModel)) {
    // The backing must be non-null, float16, contiguous and hold at least dModel values, because
    // run converts its raw data directly.
    if (!hiddenBacking_ || hiddenBacking_->dataType() != MultiArrayDataType::float16 ||
        dModel < 1 || hiddenBacking_->count() < dModel || !hiddenBacking_->isContiguous()) {
        throw MagpieError::inferenceFailed("decoder_step", "hidden backing must hold dModel float16 values");
    }
    inputs_.map.insert_or_assign("audio_embed", FeatureValue(std::move(audioEmbed)));
    inputs_.map.insert_or_assign("encoder_output", FeatureValue(std::move(encoderOutput)));
    inputs_.map.insert_or_assign("encoder_mask", FeatureValue(std::move(encoderMask)));
    // The lookups below expect the cache to have added "cache_kN", "cache_vN" and "positionN" for
    // each layer, and its output keys to the backings.
    cache_.addInputs(inputs_.map);
    cache_.addOutputBackings(options_.outputBackings);
    // When backings are accepted, the model writes the hidden output straight into hiddenBacking_.
    options_.outputBackings.insert_or_assign(std::string(MagpieKvCache::decoderHiddenKey), hiddenBacking_);
    for (int i = 0; i < cache_.numLayers(); ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::string n = std::to_string(i);
        // Slots are pushed three per layer in the order K, V, position; refreshCacheSlots indexes
        // them in that order.
        for (const std::string& name : {"cache_k" + n, "cache_v" + n, "position" + n}) {
            inputSlots_.push_back(&inputs_.map.find(name)->second);
        }
        for (const auto name : {MagpieKvCache::cacheKOutputKeys[at], MagpieKvCache::cacheVOutputKeys[at],
                                MagpieKvCache::positionOutputKeys[at]}) {
            backingSlots_.push_back(&options_.outputBackings.find(name)->second);
        }
    }
}

void MagpieDecoderStep::refreshCacheSlots() {
    // Layer i uses slots 3i, 3i+1 and 3i+2; e.g. layer 2 uses slots 6, 7 and 8.
    for (std::size_t i = 0; i < static_cast<std::size_t>(cache_.numLayers()); ++i) {
        *inputSlots_[3 * i] = FeatureValue(cache_.cachesK()[i]);
        *inputSlots_[3 * i + 1] = FeatureValue(cache_.cachesV()[i]);
        *inputSlots_[3 * i + 2] = FeatureValue(cache_.positions()[i]);
        *backingSlots_[3 * i] = cache_.cachesKBack()[i];
        *backingSlots_[3 * i + 1] = cache_.cachesVBack()[i];
        *backingSlots_[3 * i + 2] = cache_.positionsBack()[i];
    }
}

std::span<const float> MagpieDecoderStep::run() {
    // The cache's arrays change every step (swapped or taken over): name them anew.
    refreshCacheSlots();
    bool written = false;
    // Once backings have been disabled, each later step goes straight to the fallback.
    if (cache_.useOutputBackings()) {
        try {
            model_->prediction(inputs_, options_, outputs_);
            // The backings are swapped only after a successful prediction, so the next step reads
            // the arrays just written.
            cache_.swapBackings();
            written = true;
        } catch (const std::exception& error) {
            // Disabling is kept by the cache, so this attempt happens at most once after a
            // rejection.
            cache_.disableOutputBackings();
            logger_.debug(std::string("decoder_step outputBackings rejected (") + error.what() +
                          "); switching to fresh-alloc fallback for the rest of the run");
        }
    }
    if (!written) {
        // Empty options let the model allocate its outputs; absorbOutputs takes over the new cache
        // arrays.
        model_->prediction(inputs_, {}, outputs_);
        cache_.absorbOutputs(outputs_);
        const MultiArrayPtr& hidden = outputs_.multiArray(MagpieKvCache::decoderHiddenKey);
        if (!hidden) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
        // The count is compared with the backing's count, not with dModel.
        if (hidden->dataType() != MultiArrayDataType::float16 || hidden->count() != hiddenBacking_->count()) {
            throw MagpieError::inferenceFailed(
                "decoder_step", "decoder hidden mismatch (dtype=" +
                                    std::to_string(static_cast<std::int32_t>(hidden->dataType())) +
                                    " count=" + std::to_string(hidden->count()) +
                                    " expected=" + std::to_string(hiddenBacking_->count()) + ")");
        }
        auto* target = hiddenBacking_->data<std::uint16_t>();
        if (hidden->isContiguous()) {
            // Two bytes per float16 value.
            std::memcpy(target, hidden->dataPointer(), static_cast<std::size_t>(hidden->count()) * 2);
        } else {
            const auto* source = hidden->data<std::uint16_t>();
            // A strided output is copied element by element through its storage offsets.
            for (std::int64_t i = 0; i < hidden->count(); ++i) target[i] = source[hidden->storageOffset(i)];
        }
    }
    // Only dModel values are converted; any extra capacity in the backing is ignored.
    host::dsp::convertFloat16ToFloat32(hiddenBacking_->data<std::uint16_t>(), hidden_.data(), hidden_.size());
    // The span points into hidden_ and is overwritten by the next run.
    return hidden_;
}

}  // namespace sonavera
