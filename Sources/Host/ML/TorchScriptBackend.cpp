// The TorchScript backend, built as a plugin (libkestovy-torchscript.so) that the model
// layer loads on first use: libtorch takes seconds to load, and most programs never run
// a network.

#include "Host/ML/MLError.hpp"
#include "Host/ML/ModelBackend.hpp"

#include <torch/script.h>

#include <sstream>

namespace host::ml {

namespace {

c10::ScalarType networkType(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16:  // runs as float32: CPU kernels lack half support
        case MultiArrayDataType::float32: return torch::kFloat32;
        case MultiArrayDataType::float64: return torch::kFloat64;
        case MultiArrayDataType::int32: return torch::kInt32;
    }
    return torch::kFloat32;
}

c10::ScalarType storageType(MultiArrayDataType type) {
    return type == MultiArrayDataType::float16 ? torch::kFloat16 : networkType(type);
}

// A tensor over the array's own storage (no copy), with its strides.
torch::Tensor viewOf(const MultiArray& array) {
    return torch::from_blob(array.dataPointer(), array.shape(), array.strides(),
                            torch::TensorOptions().dtype(storageType(array.dataType())));
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

class TorchScriptBackend final : public ModelBackend {
public:
    TorchScriptBackend(torch::jit::Module module, const ModelDescription& description)
        : module_(std::move(module)), description_(description) {
        bindArguments();
        probe();
    }

    void predict(BackendPrediction& p) const override {
        c10::InferenceMode inference;
        std::vector<torch::Tensor> inputViews;  // over the callers' storage
        std::vector<torch::jit::IValue> arguments(argumentSources_.size());
        inputViews.reserve(argumentSources_.size());
        std::vector<torch::Tensor> stateTensors(p.states.size());
        for (std::size_t a = 0; a < argumentSources_.size(); ++a) {
            const auto [isState, index] = argumentSources_[a];
            const MultiArray& array = isState ? *p.states[index] : *p.inputs[index];
            torch::Tensor view = viewOf(array);
            inputViews.push_back(view);
            torch::Tensor tensor = view.scalar_type() == torch::kFloat16 ? view.to(torch::kFloat32) : view;
            if (isState) stateTensors[index] = tensor;
            arguments[a] = tensor;
        }
        torch::jit::IValue result = module_.forward(arguments);

        std::vector<torch::Tensor> outputs(description_.outputNames.size());
        std::vector<torch::Tensor> nextStates(description_.stateNames.size());
        collect(result, outputs, nextStates);

        // Everything is computed; before writing, detach results that still share memory
        // with an input, since a backing may be that same memory.
        auto detach = [&](torch::Tensor& t) {
            if (!t.defined()) return;
            for (const torch::Tensor& v : inputViews) {
                if (t.is_alias_of(v)) {
                    t = t.clone();
                    return;
                }
            }
        };
        for (auto& t : outputs) detach(t);
        for (auto& t : nextStates) detach(t);

        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const torch::Tensor& t = outputs[i];
            const std::string& name = description_.outputNames[i];
            const MultiArrayConstraint& c = *description_.outputDescriptionsByName.at(name).multiArrayConstraint;
            Shape shape(t.sizes().begin(), t.sizes().end());
            MultiArrayPtr& target = p.outputs[i];
            if (target && target->shape() != shape) {
                throw MLError(MLError::Kind::featureShapeMismatch, "Output '" + name + "' has shape " +
                                                                       shapeText(shape) + " but its backing has " +
                                                                       shapeText(target->shape()));
            }
            if (!target) {
                if (!c.accepts(shape)) {
                    throw MLError(MLError::Kind::predictionFailed, "Network output '" + name + "' has shape " +
                                                                       shapeText(shape) + "; the description declares " +
                                                                       shapeText(c.shape));
                }
                target = MultiArray::make(std::move(shape), c.dataType);
            }
            viewOf(*target).copy_(t);
        }
        for (std::size_t i = 0; i < p.states.size(); ++i) {
            torch::Tensor next = nextStates[i].defined() ? nextStates[i] : stateTensors[i];
            torch::Tensor view = viewOf(*p.states[i]);
            if (next.sizes() != view.sizes()) {
                throw MLError(MLError::Kind::predictionFailed, "Network state '" + description_.stateNames[i] +
                                                                   "' changed its shape");
            }
            // A float32 state the network updated in place is already current.
            if (!next.is_same(view)) view.copy_(next);
        }
    }

private:
    void bindArguments() {
        const auto& schema = module_.get_method("forward").function().getSchema();
        const auto& args = schema.arguments();
        std::vector<std::string> names;
        for (std::size_t i = 1; i < args.size(); ++i) names.push_back(args[i].name());  // skip self
        auto find = [&](const std::vector<std::string>& list, const std::string& name) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i] == name) return i;
            }
            return std::nullopt;
        };
        for (const std::string& name : names) {
            if (auto i = find(description_.inputNames, name)) {
                argumentSources_.emplace_back(false, *i);
            } else if (auto s = find(description_.stateNames, name)) {
                argumentSources_.emplace_back(true, *s);
            } else {
                throw MLError(MLError::Kind::descriptionMismatch,
                              "Network argument '" + name + "' is not declared in the model description");
            }
        }
        for (const auto* list : {&description_.inputNames, &description_.stateNames}) {
            for (const std::string& name : *list) {
                if (!find(names, name)) {
                    throw MLError(MLError::Kind::descriptionMismatch,
                                  "Model description declares '" + name + "', which the network does not take");
                }
            }
        }
    }

    void collect(const torch::jit::IValue& result, std::vector<torch::Tensor>& outputs,
                 std::vector<torch::Tensor>& states) const {
        const auto& d = description_;
        if (result.isTensor()) {
            if (outputs.size() != 1) {
                throw MLError(MLError::Kind::predictionFailed, "The network returned one tensor for " +
                                                                   std::to_string(outputs.size()) + " outputs");
            }
            outputs[0] = result.toTensor();
            return;
        }
        if (result.isTuple()) {
            const auto& elements = result.toTupleRef().elements();
            if (elements.size() != outputs.size() && elements.size() != outputs.size() + states.size()) {
                throw MLError(MLError::Kind::predictionFailed,
                              "The network returned " + std::to_string(elements.size()) + " values for " +
                                  std::to_string(outputs.size()) + " outputs and " + std::to_string(states.size()) +
                                  " states");
            }
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (!elements[i].isTensor()) throw MLError(MLError::Kind::predictionFailed, "The network returned a non-tensor value");
                (i < outputs.size() ? outputs[i] : states[i - outputs.size()]) = elements[i].toTensor();
            }
            return;
        }
        if (result.isGenericDict()) {
            for (const auto& entry : result.toGenericDict()) {
                if (!entry.key().isString() || !entry.value().isTensor()) {
                    throw MLError(MLError::Kind::predictionFailed, "The network returned a dictionary that is not Dict[str, Tensor]");
                }
                const std::string key = entry.key().toStringRef();
                // Values the description does not name are ignored.
                for (std::size_t i = 0; i < d.outputNames.size(); ++i) {
                    if (d.outputNames[i] == key) outputs[i] = entry.value().toTensor();
                }
                for (std::size_t i = 0; i < d.stateNames.size(); ++i) {
                    if (d.stateNames[i] == key) states[i] = entry.value().toTensor();
                }
            }
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                if (!outputs[i].defined()) {
                    throw MLError(MLError::Kind::predictionFailed,
                                  "The network returned no value for output '" + d.outputNames[i] + "'");
                }
            }
            return;
        }
        throw MLError(MLError::Kind::predictionFailed, "The network returned neither tensors nor a dictionary");
    }

    // One run on zero inputs of the declared shapes: a network that cannot take them, or
    // whose outputs disagree with the description, is refused at load instead of failing
    // later in the middle of an engine's work.
    void probe() const {
        const auto& d = description_;
        std::vector<MultiArrayPtr> inputs, states;
        for (const auto& name : d.inputNames) {
            const auto& c = *d.inputDescriptionsByName.at(name).multiArrayConstraint;
            inputs.push_back(MultiArray::make(c.shape, c.dataType));
        }
        for (const auto& name : d.stateNames) {
            const auto& c = *d.stateDescriptionsByName.at(name).multiArrayConstraint;
            states.push_back(MultiArray::make(c.shape, c.dataType));
        }
        std::vector<MultiArrayPtr> outputs(d.outputNames.size());
        BackendPrediction p{inputs, outputs, states};
        try {
            predict(p);
        } catch (const std::exception& error) {
            std::string message = error.what();
            if (dynamic_cast<const c10::Error*>(&error) != nullptr) message = firstLine(message);
            throw MLError(MLError::Kind::descriptionMismatch,
                          "The network disagrees with its model description: " + message);
        }
    }

    // forward() is not const in libtorch's interface, though running it changes nothing.
    mutable torch::jit::Module module_;
    const ModelDescription& description_;
    std::vector<std::pair<bool, std::size_t>> argumentSources_;  // (is a state, index) per forward argument
};

std::unique_ptr<ModelBackend> makeBackend(const BackendLoadRequest& request) {
    if (request.network.empty()) {
        throw MLError(MLError::Kind::invalidDescription, "Invalid model description: no \"network\" file named");
    }
    torch::jit::Module module;
    try {
        module = torch::jit::load(request.network.string());
        module.eval();
    } catch (const std::exception& error) {
        throw MLError(MLError::Kind::networkLoadFailed,
                      "Cannot load the network " + request.network.string() + ": " + firstLine(error.what()));
    }
    if (!module.find_method("forward")) {
        throw MLError(MLError::Kind::networkLoadFailed, "The network " + request.network.string() + " has no forward method");
    }
    return std::make_unique<TorchScriptBackend>(std::move(module), request.description);
}

}  // namespace
}  // namespace host::ml

// The plugin's one entry point, found with dlsym.
extern "C" __attribute__((visibility("default"))) std::unique_ptr<host::ml::ModelBackend>
kestovyMakeTorchScriptBackend(const host::ml::BackendLoadRequest& request) {
    return host::ml::makeBackend(request);
}

