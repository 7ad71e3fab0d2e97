/*
 * Backs scripted model bundles for tests. writeModelBundle writes a JSON description naming a
 * backend and its features, and a ScriptedModelBackend registers that backend name with the host's
 * model registry until it is destroyed. Each load through the registered factory builds a Backend
 * that runs the test's script on every prediction. The load and prediction counters sit behind
 * shared pointers captured by the factory and by every Backend, so the object reads counts
 * gathered by models it never holds.
 */
#include "Support/ScriptedModelBackend.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace kestovy::test {

namespace {

// Each layout becomes {name, shape, dataType}, with "shapeRange" only when ranges are given; a
// range list of {{1, 4}} gives [[1, 4]].
nlohmann::json features(const std::vector<FeatureLayout>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& f : list) {
        nlohmann::json feature{{"name", f.name}, {"shape", f.shape}, {"dataType", f.dataType}};
        if (!f.shapeRange.empty()) {
            feature["shapeRange"] = nlohmann::json::array();
            for (const auto& [lo, hi] : f.shapeRange) feature["shapeRange"].push_back({lo, hi});
        }
        array.push_back(std::move(feature));
    }
    return array;
}

class Backend final : public host::ml::ModelBackend {
public:
    Backend(ScriptedModelBackend::Script script, std::shared_ptr<std::atomic<int>> predictions)
        : script_(std::move(script)), predictions_(std::move(predictions)) {}
    void predict(host::ml::BackendPrediction& prediction) const override {
        // Counted before the script runs, so a prediction whose script throws still counts.
        ++*predictions_;
        script_(prediction);
    }

private:
    ScriptedModelBackend::Script script_;
    std::shared_ptr<std::atomic<int>> predictions_;
};

}  // namespace

void writeModelBundle(const std::filesystem::path& bundle, const std::string& backend,
                      const std::vector<FeatureLayout>& inputs, const std::vector<FeatureLayout>& outputs,
                      const std::vector<FeatureLayout>& states, const std::string& network) {
    std::filesystem::create_directories(bundle);
    nlohmann::json description{{"backend", backend}, {"inputs", features(inputs)}, {"outputs", features(outputs)}};
    // Empty states and network leave their keys out, so such a bundle names only backend, inputs
    // and outputs.
    if (!states.empty()) description["states"] = features(states);
    if (!network.empty()) description["network"] = network;
    std::ofstream(bundle / "coremldata.bin") << description.dump(2);
}

ScriptedModelBackend::ScriptedModelBackend(std::string name, Script script) : name_(std::move(name)) {
    // The factory captures copies of the shared counters, not this, so loaded models keep counting
    // through pointers that do not depend on this object.
    auto loads = loads_;
    auto predictions = predictions_;
    host::ml::registerModelBackend(name_, [script, loads, predictions](const host::ml::BackendLoadRequest&) {
        ++*loads;
        return std::make_unique<Backend>(script, predictions);
    });
}

ScriptedModelBackend::~ScriptedModelBackend() { host::ml::unregisterModelBackend(name_); }

void ScriptedModelBackend::copyInputsToOutputs(host::ml::BackendPrediction& p) {
    // Pairs inputs and outputs by index up to the shorter list. A null output gets a fresh array
    // with the input's shape and type; a preset output must hold the same element count or the
    // call throws. Values are copied one element at a time.
    for (std::size_t i = 0; i < p.outputs.size() && i < p.inputs.size(); ++i) {
        const auto& in = *p.inputs[i];
        if (!p.outputs[i]) p.outputs[i] = host::ml::MultiArray::make(in.shape(), in.dataType());
        auto& out = *p.outputs[i];
        if (out.count() != in.count()) throw std::runtime_error("scripted copy: sizes differ");
        for (std::int64_t k = 0; k < in.count(); ++k) out.setNumber(k, in.number(k));
    }
}

}  // namespace kestovy::test
