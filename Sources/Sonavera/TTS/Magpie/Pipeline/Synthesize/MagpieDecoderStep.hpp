#pragma once

// One "decoder_step" stream of a frame loop: its inputs, backings and outputs are built
// once and reused, so a step with accepted backings allocates nothing here; the model
// writes caches and hidden state into the spare arrays and the cache swaps them in.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"

#include <memory>
#include <span>
#include <vector>

namespace sonavera {

class MagpieDecoderStep {
public:
    // `audioEmbed` is read at every run (the caller refills it); `hiddenBacking` is a
    // float16 array of dModel or more values.
    MagpieDecoderStep(std::shared_ptr<host::ml::Model> model, host::ml::MultiArrayPtr audioEmbed,
                      host::ml::MultiArrayPtr encoderOutput, host::ml::MultiArrayPtr encoderMask,
                      MagpieKvCache& cache, host::ml::MultiArrayPtr hiddenBacking, int dModel);

    // The step's hidden state, dModel floats, valid until the next run. A prediction with
    // backings that fails turns backings off for this cache (logged once at debug
    // level) and the step runs plainly; plain prediction errors pass through unchanged.
    // A missing or mismatched hidden output throws inferenceFailed (stage "decoder_step").
    std::span<const float> run();

private:
    class Inputs final : public host::ml::FeatureProvider {
    public:
        std::vector<std::string> featureNames() const override;
        std::optional<host::ml::FeatureValue> featureValue(std::string_view name) const override;
        host::ml::FeatureMap map;
    };

    AppLogger logger_{"MagpieSynthesizer"};
    std::shared_ptr<host::ml::Model> model_;
    MagpieKvCache& cache_;
    host::ml::MultiArrayPtr hiddenBacking_;
    void refreshCacheSlots();

    Inputs inputs_;
    host::ml::PredictionOptions options_;
    // The map entries naming the cache's arrays, refreshed in place every step (the
    // entries of a std::map stay where they are).
    std::vector<host::ml::FeatureValue*> inputSlots_;
    std::vector<host::ml::MultiArrayPtr*> backingSlots_;
    host::ml::OutputFeatures outputs_;
    std::vector<float> hidden_;
};

}  // namespace sonavera
