#pragma once

// Builds a TorchScript network from TorchScript source and saves it, for tools and tests
// that make model bundles without including libtorch themselves.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host::ml
