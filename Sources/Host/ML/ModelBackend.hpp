#pragma once

// The networks inside bundles are run by backends chosen by name from a registry. The
// product registers "torchscript"; tests register scripted backends of their own.

#include "Host/ML/Model.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace host::ml {

struct BackendLoadRequest {
    std::filesystem::path bundle;
    // The description's "network" resolved beneath the bundle; empty when none is named.
    std::filesystem::path network;
    const ModelDescription& description;
    const ModelConfiguration& configuration;
};

// One prediction as the model layer hands it over. Inputs are checked against the
// description and already of the declared element types. outputs[i] (outputNames order)
// is the caller's backing or null; the backend writes a backing in place (its shape was
// checked) or sets a new array. It must read every input and state before writing any
// output or state. states are the State's arrays, in stateNames order, or empty.
struct BackendPrediction {
    std::span<const MultiArrayPtr> inputs;
    std::span<MultiArrayPtr> outputs;
    std::span<const MultiArrayPtr> states;
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // Throws anything; the model layer reports it as MLError(predictionFailed).
    virtual void predict(BackendPrediction& prediction) const = 0;
};

// Throws MLError (networkLoadFailed, descriptionMismatch) when the network cannot serve
// the description.
using ModelBackendFactory = std::function<std::unique_ptr<ModelBackend>(const BackendLoadRequest&)>;

// Adds or replaces a backend; thread-safe.
void registerModelBackend(const std::string& name, ModelBackendFactory factory);
void unregisterModelBackend(const std::string& name);

// The TorchScript backend ("torchscript"): forward()'s arguments are matched to inputs and
// states by name; it returns a tensor (one output), a tuple (outputs, then optionally the
// next states, in declared order) or a Dict[str, Tensor] by name. float16 features run
// as float32 inside the network. Registered by default.
std::unique_ptr<ModelBackend> makeTorchScriptBackend(const BackendLoadRequest& request);

}  // namespace host::ml
