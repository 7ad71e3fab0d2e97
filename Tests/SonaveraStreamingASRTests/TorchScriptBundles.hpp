/*
 * Lays out a model bundle on disk for tests. feature builds one input or output description, and
 * writeTorchBundle compiles a network source into model.pt and writes a JSON description naming
 * the backend, the network file and the features into coremldata.bin.
 */
#pragma once

// Model bundles of real TorchScript networks for the streaming recognisers' tests.

#include "Host/ML/TorchScriptWriter.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonavera::test {

inline nlohmann::json feature(const std::string& name, std::vector<std::int64_t> shape,
                              const std::string& type = "float32", nlohmann::json ranges = nullptr) {
    nlohmann::json f{{"name", name}, {"shape", shape}, {"dataType", type}};
    // shapeRange is added only when ranges is given; the default null leaves the key out.
    if (!ranges.is_null()) f["shapeRange"] = std::move(ranges);
    return f;
}

// `source` compiled into <bundle>/model.pt, described by the features.
inline void writeTorchBundle(const std::filesystem::path& bundle, const std::string& source, nlohmann::json inputs,
                             nlohmann::json outputs) {
    std::filesystem::create_directories(bundle);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
    const nlohmann::json description{
        {"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", inputs}, {"outputs", outputs}};
    // The description is written as JSON indented by two spaces.
    std::ofstream(bundle / "coremldata.bin") << description.dump(2);
}

}  // namespace sonavera::test
