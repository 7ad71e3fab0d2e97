#pragma once

// Model bundles for tests without a real network: a bundle whose description names a
// scripted backend runs a C++ function of the test in place of a network.

#include "Host/ML/ModelBackend.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestovy::test {

struct FeatureLayout {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string dataType = "float32";
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange = {};  // per dimension; empty: fixed shape
};

// Writes <bundle>/coremldata.bin describing the features for `backend` (the folder is
// created). With `network` set, names that file as the network.
void writeModelBundle(const std::filesystem::path& bundle, const std::string& backend,
                      const std::vector<FeatureLayout>& inputs, const std::vector<FeatureLayout>& outputs,
                      const std::vector<FeatureLayout>& states = {}, const std::string& network = "");

// Registers `name` as a backend running `script` for every model loaded through it while
// the object lives; counts loads and predictions.
class ScriptedModelBackend {
public:
    using Script = std::function<void(host::ml::BackendPrediction&)>;
    ScriptedModelBackend(std::string name, Script script);
    ~ScriptedModelBackend();
    ScriptedModelBackend(const ScriptedModelBackend&) = delete;
    ScriptedModelBackend& operator=(const ScriptedModelBackend&) = delete;

    int loads() const { return loads_->load(); }
    int predictions() const { return predictions_->load(); }

    // A script that copies input i to output i (fresh arrays or the backings).
    static void copyInputsToOutputs(host::ml::BackendPrediction& prediction);

private:
    std::string name_;
    std::shared_ptr<std::atomic<int>> loads_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> predictions_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kestovy::test
