#pragma once

// The LS-EEND network: loaded from a bundle (or the hub's cache) with its configuration
// read from the bundle's metadata "config", run one chunk at a time. Each stream owns an
// LSEENDInput whose state tensors are both the network's inputs and the destinations of
// its new state, so a step copies no state.

#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDTypes.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/Shared/ModelNames.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonavera {

class LSEENDInput : public host::ml::FeatureProvider {
public:
    // Adopts the state or makes a zero one. Allocation errors pass through.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Re-binds the network's state outputs to the new tensors.
    void setState(LSEENDState state);
    void resetState() const { state_.reset(); }

    std::int64_t warmupFrames() const { return warmupFrames_; }
    // Clamped to [0, chunkSize]: the rows a prediction drops.
    void setWarmupFrames(std::int64_t frames);

    const host::ml::MultiArrayPtr& melFeatures() const { return melFeatures_; }
    const host::ml::MultiArrayPtr& decoderMask() const { return decoderMask_; }
    const host::ml::MultiArrayPtr& outputProbs() const { return outputProbs_; }
    const host::ml::PredictionOptions& predictionOptions() const { return options_; }

    // Copies the mask, then the features (invalidInputSize when a count differs: a bad
    // mask changes nothing, bad features leave the mask copied). Without a warm-up
    // count, the mask's zeros are counted.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

    // The eight input names.
    std::vector<std::string> featureNames() const override;
    std::optional<host::ml::FeatureValue> featureValue(std::string_view name) const override;

private:
    friend class LSEENDModel;
    void refreshOutputBackings();

    std::int64_t chunkSize_;
    LSEENDState state_;
    host::ml::MultiArrayPtr melFeatures_;
    host::ml::MultiArrayPtr decoderMask_;
    host::ml::MultiArrayPtr outputProbs_;
    host::ml::PredictionOptions options_;
    host::ml::OutputFeatures outputs_;  // reused by every prediction of this input
    std::int64_t warmupFrames_ = 0;
};

class LSEENDModel {
public:
    // Loads the bundle and its metadata "config". Throws the model layer's errors,
    // LSEENDError(initializationFailed) "No `config` found in model metadata" or for
    // refused metadata, or the JSON library's decoding error.
    LSEENDModel(const std::filesystem::path& bundle, host::ml::ComputeUnits computeUnits);
    explicit LSEENDModel(std::shared_ptr<host::ml::Model> model);

    // <cache>/ls-eend/<variant>/optimized/<variant>/<step>/ls_eend_<variant>_<step>.mlmodelc,
    // fetched (that folder alone) when missing. The cache defaults to the library's
    // models folder and is created. The progress handler is not consulted.
    static std::shared_ptr<LSEENDModel> loadFromHub(ModelNames::LSEEND::Variant variant,
                                                    ModelNames::LSEEND::StepSize step,
                                                    std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                                    host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::cpuOnly,
                                                    const DownloadUtils::ProgressHandler& progress = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const host::ml::Model& model() const { return *model_; }

    // One step: the network writes "probs" and the new state in place; returns the
    // rows after the warm-up, maxSpeakers values each. Predictions are serialised.
    // LSEENDError(inferenceFailed) naming the bundle when one of those rows holds NaN or
    // infinity (the state was written all the same).
    std::vector<float> predict(LSEENDInput& input) const;

private:
    std::shared_ptr<host::ml::Model> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace sonavera
