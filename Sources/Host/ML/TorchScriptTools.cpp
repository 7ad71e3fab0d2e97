// Tools that build and run TorchScript networks directly, for tests and benchmarks.

#include "Host/ML/MLError.hpp"
#include "Host/ML/TorchScriptWriter.hpp"

#include <torch/script.h>

namespace host::ml {

namespace {

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace
void writeTorchScriptNetwork(const std::filesystem::path& file, const std::string& source,
                             const std::map<std::string, TorchScriptParameter>& parameters) {
    try {
        torch::jit::Module module("Network");
        for (const auto& [name, parameter] : parameters) {
            torch::Tensor values = torch::tensor(parameter.values, torch::kFloat32).reshape(parameter.shape);
            module.register_parameter(name, values, false);
        }
        module.define(source);
        module.save(file.string());
    } catch (const std::exception& error) {
        throw MLError(MLError::Kind::networkLoadFailed, "Cannot write the network " + file.string() + ": " +
                                                            firstLine(error.what()));
    }
}

struct DirectTorchScriptRunner::State {
    torch::jit::Module module;
};

DirectTorchScriptRunner::DirectTorchScriptRunner(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
    state_->module = torch::jit::load(file.string());
    state_->module.eval();
}

DirectTorchScriptRunner::~DirectTorchScriptRunner() = default;

void DirectTorchScriptRunner::run(const std::vector<std::pair<float*, std::vector<std::int64_t>>>& inputs,
                                  float* output, std::size_t outputCount) {
    c10::InferenceMode inference;
    std::vector<torch::jit::IValue> arguments;
    arguments.reserve(inputs.size());
    for (const auto& [data, shape] : inputs) arguments.emplace_back(torch::from_blob(data, shape, torch::kFloat32));
    torch::jit::IValue result = state_->module.forward(arguments);
    torch::Tensor first = result.isTensor() ? result.toTensor() : result.toTupleRef().elements()[0].toTensor();
    torch::from_blob(output, {static_cast<std::int64_t>(outputCount)}, torch::kFloat32).copy_(first.reshape({-1}));
}

}  // namespace host::ml
