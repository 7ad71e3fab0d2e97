#pragma once

// Builds a TorchScript network from TorchScript source and saves it, for tools and tests
// that make model bundles without including libtorch themselves.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host::ml {

struct TorchScriptParameter {
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // row-major, product of shape
};

// `source` holds the module's methods (at least forward); parameters become float32
// attributes reachable as self.<name>. Throws MLError(networkLoadFailed) when the
// source does not compile or the file cannot be written.
void writeTorchScriptNetwork(const std::filesystem::path& file, const std::string& source,
                             const std::map<std::string, TorchScriptParameter>& parameters = {});

// Saves a small tensor the way Python's torch.save does (a pickle in a zip archive):
// what a network file holds when it was saved without TorchScript.
void writeTorchSaveArchive(const std::filesystem::path& file);

// Runs a saved network straight through libtorch, without the model layer: the reference
// the layer's overhead is measured against. Inputs are float32 tensors over the given
// storage, passed positionally.
class DirectTorchScriptRunner {
public:
    explicit DirectTorchScriptRunner(const std::filesystem::path& file);
    ~DirectTorchScriptRunner();
    DirectTorchScriptRunner(const DirectTorchScriptRunner&) = delete;
    DirectTorchScriptRunner& operator=(const DirectTorchScriptRunner&) = delete;
    // Copies the first (or only) result into `output` (its element count must match).
    void run(const std::vector<std::pair<float*, std::vector<std::int64_t>>>& inputs, float* output,
             std::size_t outputCount);

    struct Tensor {
        void* data;
        std::vector<std::int64_t> shape;
        MultiArrayDataType type;
    };
    // Makes argument `argument` a tensor the runner owns (zeros), passed to every forward
    // and replaced after it by result tensor `resultIndex` (the network's next value,
    // taken as it is); without a result index the network updates it in place.
    void carry(std::size_t argument, std::vector<std::int64_t> shape, MultiArrayDataType type,
               std::optional<std::size_t> resultIndex);
    // forward() on tensors over the given storage (plus the carried one), keeping the
    // result's tensors (tuples and lists flattened) until the next call.
    void forward(const std::vector<Tensor>& inputs);
    std::size_t resultCount() const;
    // Result i, or the carried tensor, as doubles in row-major order.
    std::vector<double> resultValues(std::size_t i) const;
    std::vector<double> carriedValues() const;
    // Copies float32 result i into `output` (its element count must match).
    void copyResult(std::size_t i, float* output, std::size_t outputCount) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host::ml
