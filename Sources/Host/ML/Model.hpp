#pragma once

// Loaded models and prediction. A model bundle is a folder (normally "X.mlmodelc")
// holding "coremldata.bin", a JSON description:
//   { "backend": "torchscript", "network": "model.pt",
//     "inputs":  [ { "name": "x", "dataType": "float32", "shape": [1, 4],
//                    "shapeRange": [[1, 1], [1, -1]] } ],        (shapeRange optional)
//     "outputs": [ ... ], "states": [ ... ],                     (states optional)
//     "metadata": { "key": "value" } }                           (optional)
// and the network the named backend runs. "network" is a relative path inside the
// bundle; nothing outside the bundle is read. In place of "shapeRange" a feature may list
// the shapes it accepts, "enumeratedShapes": [[1, 80, 100], [1, 80, 200]] ("shape" then
// defaults to the first). dataType is float16, float32, float64, int32, int64 or int8.

#include "Host/ML/Feature.hpp"
#include "Host/ML/ModelDescription.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace host::ml {

class ModelBackend;

// The platform's four choices; the values are the platform's codes. Every backend here
// runs on the CPU; the choice is kept so callers can read back what they asked for, and
// cpuOnly (what engines choose for low-power work) maps to one inference thread below.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// Networks run on one process-wide pool: `inferenceThreadCount()` intra-op threads (the
// system BLAS gets the same count) and one inter-op thread, fixed when the first
// network loads. Unless set before, the count
// is the machine's physical cores, or 1 when that first load asks for cpuOnly.
// Returns false, changing nothing, once the count is fixed. `count` < 1 means 1.
bool setInferenceThreadCount(int count);
// The count in effect, or the one the next first load will use (physical cores when
// neither set nor fixed yet).
int inferenceThreadCount();
// Physical cores of this machine (hardware threads when the topology is unreadable).
int physicalCoreCount();

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

struct PredictionOptions {
    // Output name -> array the prediction writes that output into, in place. A backing
    // must have the output's element type and a shape the output accepts; it may share
    // storage with an input, since every input is read before any output is written. A
    // prediction that fails leaves every backing as it was.
    std::map<std::string, MultiArrayPtr, std::less<>> outputBackings;
};

// Tensors a stateful model carries from one prediction to the next, one array per
// declared state, zero at creation (of the declared shape). Belongs to the model that
// made it. A prediction may replace a state's array by the network's next value (no
// copy), so read it through stateArray() after each prediction rather than keeping it.
class State {
public:
    const MultiArrayPtr& stateArray(std::string_view name) const;  // throws MLError(missingFeature)
    std::span<const MultiArrayPtr> arrays() const { return arrays_; }
    std::span<MultiArrayPtr> arrays() { return arrays_; }

private:
    friend class Model;
    State(std::shared_ptr<const ModelDescription> description, std::vector<MultiArrayPtr> arrays, const void* owner)
        : description_(std::move(description)), arrays_(std::move(arrays)), owner_(owner) {}
    std::shared_ptr<const ModelDescription> description_;
    std::vector<MultiArrayPtr> arrays_;  // in stateNames order
    const void* owner_;
};

// The outputs of one prediction. May be reused across predictions (its storage is kept),
// so a loop of predictions with output backings allocates nothing in this layer.
class OutputFeatures : public FeatureProvider {
public:
    std::vector<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(std::string_view name) const override;
    const MultiArrayPtr& multiArray(std::string_view name) const;  // null when absent

private:
    friend class Model;
    std::shared_ptr<const ModelDescription> description_;
    std::vector<MultiArrayPtr> outputs_;  // in outputNames order
    std::vector<MultiArrayPtr> inputs_;   // scratch of the last prediction, in inputNames order
    std::vector<MultiArrayPtr> states_;   // scratch: the state's slots while the network runs
};

class Model {
public:
    // Loads the bundle at `bundle`. Throws MLError: bundleNotFound, invalidBundle (not a
    // folder, no "coremldata.bin", unreadable), foreignFormat (a "coremldata.bin" that does
    // not begin like JSON, with "{" or "[": a compiled Core ML model, named so when the
    // folder holds its files; or a Core ML package), invalidDescription (its text ends
    // with " in <bundle>/coremldata.bin" unless it names the bundle already), unknownBackend,
    // networkLoadFailed, descriptionMismatch (the backend found the network disagreeing
    // with the description: an input it lacks, an output of another shape, ...).
    static std::shared_ptr<Model> load(const std::filesystem::path& bundle,
                                       const ModelConfiguration& configuration = {});

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelDescription& modelDescription() const { return *description_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& bundlePath() const { return bundle_; }

    // Runs the network on the provider's values for every declared input. Inputs of
    // another element type are converted (a copy); the rest are handed over as they are.
    // Shapes must be accepted by the input's constraint (refused before the network
    // runs, naming the feature and the allowed shapes). Throws MLError (missingFeature,
    // featureTypeMismatch, featureShapeMismatch, predictionFailed), whose text ends with
    // " (model bundle <bundle>)" unless it names the bundle already; a failure changes no
    // backing, no input and no state slot. Safe to call from several threads at once
    // (with distinct states).
    OutputFeatures prediction(const FeatureProvider& input, const PredictionOptions& options = {}) const;
    void prediction(const FeatureProvider& input, const PredictionOptions& options, OutputFeatures& into) const;

    // The same, reading and updating `state` (made by this model's makeState()).
    OutputFeatures prediction(const FeatureProvider& input, State& state,
                              const PredictionOptions& options = {}) const;
    void prediction(const FeatureProvider& input, State& state, const PredictionOptions& options,
                    OutputFeatures& into) const;

    // One result per input, in order. When every item's inputs have the same shapes and
    // the inputs also accept those shapes stacked along their leading dimension, the
    // network runs once for the whole batch; otherwise once per item. Each result has
    // arrays of its own: output backings are not used in a batch.
    std::vector<OutputFeatures> predictions(std::span<const FeatureProvider* const> batch,
                                            const PredictionOptions& options = {}) const;

    // A fresh state; MLError(noState) when the model declares none.
    std::unique_ptr<State> makeState() const;

private:
    Model(std::filesystem::path bundle, std::shared_ptr<const ModelDescription> description,
          ModelConfiguration configuration, std::unique_ptr<ModelBackend> backend);
    void run(const FeatureProvider& input, State* state, const PredictionOptions& options,
             OutputFeatures& into) const;
    void prepareInputs(const FeatureProvider& input, std::vector<MultiArrayPtr>& into) const;
    void checkOutputs(std::span<const MultiArrayPtr> outputs) const;

    std::filesystem::path bundle_;
    std::shared_ptr<const ModelDescription> description_;
    ModelConfiguration configuration_;
    std::unique_ptr<ModelBackend> backend_;
};

// Throws MLError(foreignFormat), naming the format, when `folder` is a Core ML model
// package (its manifest where a description of ours belongs); does nothing otherwise.
void refuseCoreMLPackage(const std::filesystem::path& folder);

// Model packages are published before compilation: a folder holding "model.json" (what
// "coremldata.bin" holds in a bundle) beside the network it names.
//
// Compiles `package` into a bundle at `destination`: its description and network are
// checked, its files copied into a new folder beside `destination` with the description
// as "coremldata.bin", and that folder renamed into place, replacing any folder there.
// The package is not changed. On failure the partial copy is removed and `destination`
// is as it was. Throws MLError: bundleNotFound (nothing there), invalidBundle (not a
// folder, no readable "model.json", a symbolic link inside, the network missing),
// foreignFormat (a Core ML package: "Manifest.json" and "Data/com.apple.CoreML" where
// "model.json" should be), invalidDescription; host::FileSystemError when the copy
// cannot be placed.
void compileModel(const std::filesystem::path& package, const std::filesystem::path& destination);

// The same into a new folder of its own beneath the private temporary folder, as
// "<name>.mlmodelc"; returns that bundle's path. Nothing is left there on failure.
std::filesystem::path compileModel(const std::filesystem::path& package);

}  // namespace host::ml
