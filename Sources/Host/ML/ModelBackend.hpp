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
    // The process-wide intra-op thread count (inferenceThreadCount()), fixed by now.
    int intraOpThreads = 1;
};

// One prediction as the model layer hands it over. Inputs are checked against the
// description and already of the declared element types; they are the caller's arrays
// (or converted copies), never to be written. outputs[i] (outputNames order) is the
// caller's backing or null: the backend writes a backing in place or sets a new array.
// states are the State's arrays in stateNames order (empty for a stateless model): the
// network may update one in place, or the backend may put a new array holding the next
// value in its slot (adoption). A backend changes no backing and no state slot unless the
// whole prediction succeeds: it computes and checks every result first, then writes.
struct BackendPrediction {
    std::span<const MultiArrayPtr> inputs;
    std::span<MultiArrayPtr> outputs;
    std::span<MultiArrayPtr> states;
};

// Several predictions of a stateless model in one run of the network: items[k] holds
// the k-th prediction's inputs (inputNames order, every item of the same shapes) and
// results[k] receives its outputs, arrays of that item's own.
struct BackendBatchPrediction {
    std::span<const std::vector<MultiArrayPtr>> items;
    std::span<std::vector<MultiArrayPtr>> results;
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // Throws anything; the model layer reports it as MLError(predictionFailed).
    virtual void predict(BackendPrediction& prediction) const = 0;
    // One run for the whole batch. Returns false, having changed nothing, when the
    // network cannot take the items stacked (the model layer then predicts one by one).
    virtual bool predictBatch(BackendBatchPrediction&) const { return false; }
};

// Throws MLError (networkLoadFailed, descriptionMismatch) when the network cannot serve
// the description.
using ModelBackendFactory = std::function<std::unique_ptr<ModelBackend>(const BackendLoadRequest&)>;

// Adds or replaces a backend; thread-safe.
void registerModelBackend(const std::string& name, ModelBackendFactory factory);
void unregisterModelBackend(const std::string& name);

// The TorchScript backend ("torchscript"). forward()'s arguments are matched to inputs and
// states by name, and each gets a tensor over the array's own storage, of the array's
// element type (float16 stays float16, int64 stays int64; no copy). Loading checks the
// method and its arguments only; nothing runs until the first prediction.
//
// Results map to the declared outputs, then optionally to the states, by one rule:
//   - a Dict: by name (values the description does not name are ignored);
//   - otherwise the result, or each element of a returned tuple or list, is a top-level
//     value. Flattened depth-first (tuples and lists, nested to any depth), when the
//     tensors number exactly the declared outputs, or outputs plus states, they map one
//     to one in that order: per-layer caches as numbered features. Otherwise, when the
//     top-level values number the outputs (or outputs plus states), value j is feature j,
//     a list or tuple of equal-shaped tensors stacked along a new leading dimension: the
//     caches as one list feature. Anything else is an error naming both counts.
// A dict value may be a tensor or a list of tensors (stacked).
//
// Each result must have the declared element type (float results of another float width
// are converted; any other difference is an error naming the output) and a shape the
// output accepts (or exactly its backing's shape). Writing follows the checks:
//   - a backing receives one copy of the result, none when the network wrote into the
//     backing itself;
//   - an output without a backing wraps the result's own storage (kept alive by the
//     array), unless that storage belongs to an input, state or backing: then a copy;
//   - a state the network updated in place, or returned as itself, is left as it is; a
//     next value the network returned is adopted into the state's slot without a copy
//     (read states through State::stateArray() after each prediction).
// A network that writes into its inputs or states in place and then fails leaves those
// writes: they are the network's own. Registered by default.
std::unique_ptr<ModelBackend> makeTorchScriptBackend(const BackendLoadRequest& request);

}  // namespace host::ml
