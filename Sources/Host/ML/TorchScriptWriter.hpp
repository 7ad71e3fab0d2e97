#pragma once

// Builds a TorchScript network from TorchScript source and saves it, for tools and tests
// that make model bundles without including libtorch themselves.

#include <cstdint>
#include <filesystem>
#include <map>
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

}  // namespace host::ml
