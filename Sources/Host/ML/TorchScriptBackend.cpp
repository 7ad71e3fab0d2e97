// The TorchScript backend, built as a plugin (libkestovy-torchscript.so) that the model
// layer loads on first use: libtorch takes seconds to load, and most programs never run
// a network. What it copies and what it adopts is stated in ModelBackend.hpp.

#include "Host/ML/MLError.hpp"
#include "Host/ML/ModelBackend.hpp"

#include <ATen/Parallel.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/script.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace host::ml {

namespace {

c10::ScalarType storageType(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return torch::kFloat16;
        case MultiArrayDataType::float32: return torch::kFloat32;
        case MultiArrayDataType::float64: return torch::kFloat64;
        case MultiArrayDataType::int32: return torch::kInt32;
        case MultiArrayDataType::int64: return torch::kInt64;
        case MultiArrayDataType::int8: return torch::kInt8;
    }
    return torch::kFloat32;
}

std::string typeName(c10::ScalarType type) {
    for (auto t : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64,
                   MultiArrayDataType::int32, MultiArrayDataType::int64, MultiArrayDataType::int8}) {
        if (storageType(t) == type) return std::string(dataTypeName(t));
    }
    return c10::toString(type);
}

// A tensor over the array's own storage (no copy), with its strides.
torch::Tensor viewOf(const MultiArray& array) {
    return torch::from_blob(array.dataPointer(), array.shape(), array.strides(),
                            torch::TensorOptions().dtype(storageType(array.dataType())));
}

// The tensor is exactly the array: same memory, shape, strides and element type.
bool isViewOf(const torch::Tensor& t, const MultiArray& array) {
    return t.data_ptr() == array.dataPointer() && t.scalar_type() == storageType(array.dataType()) &&
           t.sizes() == c10::IntArrayRef(array.shape()) && t.strides() == c10::IntArrayRef(array.strides());
}

// Writes a checked result into a backing of its shape and type: one memcpy when both are
// dense, else libtorch's strided copy.
void copyInto(const MultiArray& backing, const torch::Tensor& t) {
    if (backing.isContiguous() && t.is_contiguous() && t.scalar_type() == storageType(backing.dataType())) {
        const std::size_t bytes = static_cast<std::size_t>(backing.count()) * elementSize(backing.dataType());
        if (bytes > 0) std::memcpy(backing.dataPointer(), t.data_ptr(), bytes);
        return;
    }
    viewOf(backing).copy_(t);
}

struct Region {
    const char* begin;
    const char* end;
};

void addRegion(std::vector<Region>& regions, const MultiArrayPtr& array) {
    if (!array) return;
    const char* begin = static_cast<const char*>(array->dataPointer());
    regions.push_back({begin, begin + array->storageBytes()});
}

// Whether the tensor's storage reaches into memory the caller owns.
bool overlaps(const torch::Tensor& t, const std::vector<Region>& regions) {
    if (!t.defined() || !t.has_storage()) return false;
    const char* begin = static_cast<const char*>(t.storage().data());
    const char* end = begin + t.storage().nbytes();
    if (begin == nullptr) return false;
    for (const Region& r : regions) {
        if (begin < r.end && r.begin < end) return true;
    }
    return false;
}

// An array over a dense tensor's storage, keeping the tensor alive.
MultiArrayPtr wrapTensor(const torch::Tensor& dense, MultiArrayDataType type) {
    const std::size_t bytes = dense.has_storage() && dense.data_ptr() != nullptr
                                  ? dense.storage().nbytes() - static_cast<std::size_t>(dense.storage_offset()) *
                                                                   dense.element_size()
                                  : 0;
    return MultiArray::wrap(dense.data_ptr(), bytes, dense.sizes().vec(), type, dense.strides().vec(),
                            [keep = dense]() mutable { keep.reset(); });
}

std::string shortened(std::string text, std::size_t limit = 240) {
    if (text.size() > limit) text = text.substr(0, limit) + "…";
    return text;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The interpreter's error as one line: the exception's own line and, where the traceback
// marks one, the source line of the operation that failed. The rest goes to `detail`.
std::string oneLine(const std::string& full) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= full.size()) {
        const auto end = full.find('\n', start);
        lines.push_back(full.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string operation;
    std::string error;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("<--- HERE") != std::string::npos) {
            for (std::size_t j = i; j-- > 0;) {
                if (!trimmed(lines[j]).empty()) {
                    operation = trimmed(lines[j]);
                    break;
                }
            }
        }
        // An exception line starts at the margin: "RuntimeError: ...", "builtins.ValueError: ...".
        const std::string& line = lines[i];
        const auto colon = line.find(": ");
        if (!line.empty() && line[0] != ' ' && colon != std::string::npos &&
            (line.rfind("Error", colon) != std::string::npos || line.rfind("Exception", colon) != std::string::npos) &&
            line.find(' ') > colon) {
            if (error.empty()) error = trimmed(line);
        }
    }
    if (error.empty()) {
        for (const auto& line : lines) {
            if (!trimmed(line).empty()) {
                error = trimmed(line);
                break;
            }
        }
    }
    std::string text = shortened(error);
    if (!operation.empty()) text += " (in: " + shortened(operation, 160) + ")";
    return text;
}

// `stack` holds the module first, then forward()'s arguments. With `direct`, the stack
// runs as it is: the arguments were checked when the network loaded to be tensors, so
// the schema's per-call check and the copy that puts the module in front are skipped.
torch::jit::IValue runForward(torch::jit::Module& module, torch::jit::Function* direct,
                              std::vector<torch::jit::IValue>& stack) {
    try {
        if (direct != nullptr) {
            direct->run(stack);
            return std::move(stack.front());
        }
        stack.erase(stack.begin());
        return module.forward(std::move(stack));
    } catch (const c10::Error& error) {
        const std::string full = error.what_without_backtrace();
        throw MLError(MLError::Kind::predictionFailed, "Prediction failed: " + oneLine(full), error.what());
    } catch (const std::exception& error) {
        throw MLError(MLError::Kind::predictionFailed, "Prediction failed: " + oneLine(error.what()), error.what());
    }
}

[[noreturn]] void resultError(const std::string& why) {
    throw MLError(MLError::Kind::predictionFailed, "The network's result " + why);
}

// Tensors of a tuple or list, depth first.
void flatten(const torch::jit::IValue& value, std::vector<torch::Tensor>& into, int depth = 0) {
    if (value.isTensor()) {
        into.push_back(value.toTensor());
    } else if (depth < 16 && value.isTuple()) {
        for (const auto& element : value.toTupleRef().elements()) flatten(element, into, depth + 1);
    } else if (depth < 16 && value.isList()) {
        for (const auto& element : value.toListRef()) flatten(element, into, depth + 1);
    } else {
        resultError("holds a " + value.tagKind() + " where tensors were expected");
    }
}

// One feature from one value: a tensor, or tensors stacked along a new leading dimension.
torch::Tensor featureOf(const torch::jit::IValue& value) {
    if (value.isTensor()) return value.toTensor();
    std::vector<torch::Tensor> tensors;
    flatten(value, tensors);
    if (tensors.empty()) resultError("holds an empty list");
    for (const auto& t : tensors) {
        if (t.sizes() != tensors[0].sizes() || t.scalar_type() != tensors[0].scalar_type()) {
            resultError("holds a list of tensors of different shapes or types");
        }
    }
    return torch::stack(tensors);
}

class TorchScriptBackend final : public ModelBackend {
public:
    TorchScriptBackend(torch::jit::Module module, const ModelDescription& description)
        : module_(std::move(module)), description_(description) {
        bindArguments();
    }

    void predict(BackendPrediction& p) const override {
        c10::InferenceMode inference;
        const auto& d = description_;
        std::vector<torch::jit::IValue> stack;
        stack.reserve(argumentSources_.size() + 1);
        stack.emplace_back(module_._ivalue());
        for (const auto& [isState, index] : argumentSources_) {
            stack.emplace_back(viewOf(isState ? *p.states[index] : *p.inputs[index]));
        }
        const torch::jit::IValue result = runForward(module_, forward_, stack);

        std::vector<torch::Tensor> outputs(d.outputNames.size());
        std::vector<torch::Tensor> nextStates(d.stateNames.size());
        collect(result, outputs, nextStates);

        // Check everything before anything is written.
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const MultiArrayConstraint& c = *d.outputDescriptionsByName.at(d.outputNames[i]).multiArrayConstraint;
            outputs[i] = checked(outputs[i], "output", d.outputNames[i], c, p.outputs[i].get());
        }
        for (std::size_t i = 0; i < nextStates.size(); ++i) {
            if (!nextStates[i].defined()) continue;
            const MultiArrayConstraint& c = *d.stateDescriptionsByName.at(d.stateNames[i]).multiArrayConstraint;
            nextStates[i] = checked(nextStates[i], "state", d.stateNames[i], c, nullptr);
        }

        // A result over the caller's memory is copied out before any backing is written
        // (a backing may be that memory), unless it is that very backing or state.
        std::vector<Region> callers;
        for (const auto& a : p.inputs) addRegion(callers, a);
        for (const auto& a : p.states) addRegion(callers, a);
        for (const auto& a : p.outputs) addRegion(callers, a);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            torch::Tensor& t = outputs[i];
            const MultiArrayPtr& backing = p.outputs[i];
            if (backing && isViewOf(t, *backing)) {
                t = torch::Tensor();  // the network wrote the backing itself
            } else if (overlaps(t, callers) || (!backing && !t.is_contiguous())) {
                t = t.clone(at::MemoryFormat::Contiguous);
            }
        }
        for (std::size_t i = 0; i < nextStates.size(); ++i) {
            torch::Tensor& t = nextStates[i];
            if (!t.defined()) continue;
            if (isViewOf(t, *p.states[i])) {
                t = torch::Tensor();  // updated in place
            } else if (overlaps(t, callers) || !t.is_contiguous()) {
                t = t.clone(at::MemoryFormat::Contiguous);
            }
        }
        // New arrays first (the only step left that may fail), then the writes.
        std::vector<MultiArrayPtr> wrappedOutputs(outputs.size());
        std::vector<MultiArrayPtr> wrappedStates(nextStates.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].defined() && !p.outputs[i]) {
                const auto type = d.outputDescriptionsByName.at(d.outputNames[i]).multiArrayConstraint->dataType;
                wrappedOutputs[i] = wrapTensor(outputs[i], type);
            }
        }
        for (std::size_t i = 0; i < nextStates.size(); ++i) {
            if (nextStates[i].defined()) wrappedStates[i] = wrapTensor(nextStates[i], p.states[i]->dataType());
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (!outputs[i].defined()) continue;
            if (wrappedOutputs[i]) {
                p.outputs[i] = std::move(wrappedOutputs[i]);
            } else {
                copyInto(*p.outputs[i], outputs[i]);
            }
        }
        for (std::size_t i = 0; i < nextStates.size(); ++i) {
            if (wrappedStates[i]) p.states[i] = std::move(wrappedStates[i]);
        }
    }

    bool predictBatch(BackendBatchPrediction& b) const override {
        c10::InferenceMode inference;
        const auto& d = description_;
        const auto n = static_cast<std::int64_t>(b.items.size());
        if (n == 0 || !d.stateNames.empty()) return false;
        std::vector<torch::jit::IValue> stack;
        stack.reserve(argumentSources_.size() + 1);
        stack.emplace_back(module_._ivalue());
        std::vector<torch::Tensor> parts(b.items.size());
        for (const auto& [isState, index] : argumentSources_) {
            for (std::size_t k = 0; k < b.items.size(); ++k) parts[k] = viewOf(*b.items[k][index]);
            stack.emplace_back(torch::cat(parts));
        }
        const torch::jit::IValue result = runForward(module_, forward_, stack);
        std::vector<torch::Tensor> outputs(d.outputNames.size());
        std::vector<torch::Tensor> unused;
        collect(result, outputs, unused);
        // A result that does not split into the items' own is left to the one-by-one
        // path, which reports what is wrong with it.
        std::vector<std::vector<MultiArrayPtr>> split(b.items.size(), std::vector<MultiArrayPtr>(outputs.size()));
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const MultiArrayConstraint& c = *d.outputDescriptionsByName.at(d.outputNames[i]).multiArrayConstraint;
            torch::Tensor t = outputs[i];
            if (t.dim() == 0 || t.size(0) % n != 0) return false;
            if (t.scalar_type() != storageType(c.dataType)) {
                if (!t.is_floating_point() || !isFloatingPoint(c.dataType)) return false;
                t = t.to(storageType(c.dataType));
            }
            t = t.contiguous();
            const std::int64_t each = t.size(0) / n;
            for (std::int64_t k = 0; k < n; ++k) {
                torch::Tensor piece = t.narrow(0, k * each, each);
                if (!c.accepts(piece.sizes().vec())) return false;
                split[static_cast<std::size_t>(k)][i] = wrapTensor(piece, c.dataType);
            }
        }
        for (std::size_t k = 0; k < split.size(); ++k) b.results[k] = std::move(split[k]);
        return true;
    }

private:
    // The result in the declared element type, after its checks: float results of another
    // width are converted; other differences and shapes outside the constraint (or, with
    // a backing, other than the backing's) are errors naming the feature.
    static torch::Tensor checked(torch::Tensor t, const char* kind, const std::string& name,
                                 const MultiArrayConstraint& c, const MultiArray* backing) {
        const auto what = [&] { return std::string("Network ") + kind + " '" + shortened(name, 80) + "'"; };
        if (!t.defined()) throw MLError(MLError::Kind::predictionFailed, what() + " has no value");
        const c10::ScalarType declared = storageType(c.dataType);
        if (t.scalar_type() != declared) {
            if (!t.is_floating_point() || !isFloatingPoint(c.dataType)) {
                throw MLError(MLError::Kind::predictionFailed, what() + " is " + typeName(t.scalar_type()) +
                                                                   "; the description declares " +
                                                                   std::string(dataTypeName(c.dataType)));
            }
            t = t.to(declared);
        }
        const c10::IntArrayRef shape = t.sizes();
        if (backing != nullptr ? shape != c10::IntArrayRef(backing->shape()) : !c.accepts(shape)) {
            throw MLError(MLError::Kind::predictionFailed,
                          what() + " has shape " + shapeText(shape) +
                              (backing != nullptr ? "; the caller's array for it has " + shapeText(backing->shape())
                                                  : "; the description declares " + c.allowedShapesText()));
        }
        return t;
    }

    void bindArguments() {
        torch::jit::Function& function = module_.get_method("forward").function();
        const auto& schema = function.getSchema();
        const auto& args = schema.arguments();
        std::vector<std::string> names;
        bool allTensors = !schema.is_vararg();
        for (std::size_t i = 1; i < args.size(); ++i) {  // skip self
            names.push_back(args[i].name());
            allTensors = allTensors && args[i].type()->kind() == c10::TypeKind::TensorType;
        }
        forward_ = allTensors ? &function : nullptr;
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
                              "Network argument '" + shortened(name, 80) + "' is not declared in the model description");
            }
        }
        for (const auto* list : {&description_.inputNames, &description_.stateNames}) {
            for (const std::string& name : *list) {
                if (!find(names, name)) {
                    throw MLError(MLError::Kind::descriptionMismatch, "Model description declares '" +
                                                                          shortened(name, 80) +
                                                                          "', which the network does not take");
                }
            }
        }
    }

    // Maps the result to outputs and next states by the rule in ModelBackend.hpp.
    void collect(const torch::jit::IValue& result, std::vector<torch::Tensor>& outputs,
                 std::vector<torch::Tensor>& states) const {
        const auto& d = description_;
        if (result.isTensor() && outputs.size() == 1) {
            outputs[0] = result.toTensor();
            return;
        }
        if (result.isGenericDict()) {
            for (const auto& entry : result.toGenericDict()) {
                if (!entry.key().isString()) resultError("is a dictionary whose keys are not texts");
                const std::string& key = entry.key().toStringRef();
                for (std::size_t i = 0; i < d.outputNames.size(); ++i) {
                    if (d.outputNames[i] == key) outputs[i] = featureOf(entry.value());
                }
                for (std::size_t i = 0; i < states.size(); ++i) {
                    if (d.stateNames[i] == key) states[i] = featureOf(entry.value());
                }
            }
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                if (!outputs[i].defined()) {
                    throw MLError(MLError::Kind::predictionFailed,
                                  "The network returned no value for output '" + shortened(d.outputNames[i], 80) + "'");
                }
            }
            return;
        }
        std::vector<torch::jit::IValue> top;
        if (result.isTuple()) {
            const auto& elements = result.toTupleRef().elements();
            top.assign(elements.begin(), elements.end());
        } else if (result.isList()) {
            const auto list = result.toListRef();
            top.assign(list.begin(), list.end());
        } else {
            top.push_back(result);
        }
        std::vector<torch::Tensor> leaves;
        for (const auto& value : top) flatten(value, leaves);
        const std::size_t o = outputs.size(), s = states.size();
        auto assign = [&](std::size_t j, torch::Tensor t) { (j < o ? outputs[j] : states[j - o]) = std::move(t); };
        if (leaves.size() == o || (s > 0 && leaves.size() == o + s)) {
            for (std::size_t j = 0; j < leaves.size(); ++j) assign(j, std::move(leaves[j]));
        } else if (top.size() == o || (s > 0 && top.size() == o + s)) {
            for (std::size_t j = 0; j < top.size(); ++j) assign(j, featureOf(top[j]));
        } else {
            resultError("holds " + std::to_string(leaves.size()) + " tensors in " + std::to_string(top.size()) +
                        " values for " + std::to_string(o) + " outputs and " + std::to_string(s) + " states");
        }
    }

    // forward() is not const in libtorch's interface, though running it changes nothing.
    mutable torch::jit::Module module_;
    const ModelDescription& description_;
    std::vector<std::pair<bool, std::size_t>> argumentSources_;  // (is a state, index) per forward argument
    torch::jit::Function* forward_ = nullptr;  // forward() itself, when it takes only tensors
};

// libtorch's pools are per process: sized once, before the first network loads.
void configureThreads(int intraOp) {
    static std::once_flag once;
    std::call_once(once, [intraOp] {
        try {
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // Already started by another user of libtorch in this process; keep its pool.
        }
        at::set_num_threads(std::max(1, intraOp));
        // libtorch hands matrix products to OpenBLAS, whose pool the model layer sized
        // to the same count before this library loaded.
    });
}

// Why a network file libtorch cannot load is no TorchScript archive at all, or nothing
// when it is one (its load failed for another reason). torch.save's output is the usual
// mistake: a pickle (in a zip archive since PyTorch 1.6) that needs Python to run.
std::string notTorchScript(const std::filesystem::path& network) {
    bool pickled = false;
    try {
        caffe2::serialize::PyTorchStreamReader reader(network.string());
        if (reader.hasRecord("constants.pkl")) return {};
        pickled = reader.hasRecord("data.pkl");
    } catch (const std::exception&) {
        std::ifstream file(network, std::ios::binary);
        pickled = file.get() == 0x80;  // a pickle's protocol mark
    }
    return "The network " + network.string() + " is not a TorchScript archive" +
           (pickled ? " but what torch.save writes (a pickle of tensors or of a Python object), which cannot run "
                      "without Python"
                    : "") +
           ". Save the module as TorchScript: torch.jit.script(module).save(path), or torch.jit.trace(module, "
           "example_inputs).save(path)";
}

std::unique_ptr<ModelBackend> makeBackend(const BackendLoadRequest& request) {
    if (request.network.empty()) {
        throw MLError(MLError::Kind::invalidDescription, "Invalid model description: no \"network\" file named");
    }
    configureThreads(request.intraOpThreads);
    torch::jit::Module module;
    try {
        module = torch::jit::load(request.network.string());
        module.eval();
    } catch (const std::exception& error) {
        std::string text = notTorchScript(request.network);
        if (text.empty()) text = "Cannot load the network " + request.network.string() + ": " + oneLine(error.what());
        throw MLError(MLError::Kind::networkLoadFailed, text, error.what());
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
