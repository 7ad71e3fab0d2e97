/*
 * Builds test model bundles: feature() makes the JSON description of one model input or output,
 * and writeBundle() creates the bundle directory and writes its coremldata.bin as JSON naming the
 * backend, with the input and output lists.
 */
#pragma once

// Model bundles with flexible shapes for scripted backends.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace other_asr_test {

inline nlohmann::json feature(const std::string& name, std::vector<std::int64_t> shape, const std::string& type,
                              std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {}) {
    nlohmann::json f = {{"name", name}, {"shape", std::move(shape)}, {"dataType", type}};
    // The shapeRange key is written only when ranges are given, one [low, high] pair per
    // dimension; with none, the feature has just its fixed shape.
    if (!ranges.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [low, high] : ranges) list.push_back(nlohmann::json::array({low, high}));
        f["shapeRange"] = list;
    }
    return f;
}

inline void writeBundle(const std::filesystem::path& bundle, const std::string& backend,
                        const std::vector<nlohmann::json>& inputs, const std::vector<nlohmann::json>& outputs) {
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin") << nlohmann::json{{"backend", backend}, {"inputs", inputs},
                                                               {"outputs", outputs}}.dump();
}

}  // namespace other_asr_test
