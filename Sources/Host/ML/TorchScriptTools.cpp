// Tools that build and run TorchScript networks directly, for tests and benchmarks.

#include "Host/ML/MLError.hpp"
#include "Host/ML/TorchScriptWriter.hpp"

#include <torch/script.h>
#include <torch/serialize.h>

#include <cstring>
#include <fstream>

namespace host::ml {

namespace {

// The first line that says something (compiler messages start with a blank one).
std::string firstLine(const std::string& text) {
    // Walks the text one line at a time and returns the first line holding anything besides
    // spaces, tabs or carriage returns. For "\n  error: x\nmore" that is "  error: x". When no
    // line qualifies, including empty text, the whole text comes back unchanged.
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return text;
}

}  // namespace
void writeTorchSaveArchive(const std::filesystem::path& file) {
    // Pickles a two-element float tensor of zeros. The stream is checked only after the write, so
    // a failure to open or to write both throw the same error, and an existing file is truncated
    // first.
    const std::vector<char> bytes = torch::pickle_save(torch::zeros({2}));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw MLError(MLError::Kind::networkLoadFailed, "Cannot write " + file.string());
}

void writeTorchScriptNetwork(const std::filesystem::path& file, const std::string& source,
                             const std::map<std::string, TorchScriptParameter>& parameters) {
    // Any std::exception in here is reported as networkLoadFailed, keeping only the first
    // non-blank line of its message. This covers a value count that does not match the product of
    // the shape (reshape throws) and source that does not compile.
    try {
        torch::jit::Module module("Network");
        // Parameters are registered before define() so that the compiled methods can resolve
        // self.<name>. The false argument registers each one as a parameter rather than a buffer.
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

// Holds what persists across calls: the loaded module, the argument position and result index of
// the carried tensor, the carried tensor itself, and the flattened tensors of the last forward().
struct DirectTorchScriptRunner::State {
    torch::jit::Module module;
    std::optional<std::size_t> carriedArgument;
    std::optional<std::size_t> carriedResult;
    torch::Tensor carried;
    std::vector<torch::Tensor> results;
};

namespace {

// Maps the model layer's element types to libtorch scalar types; a value outside the listed cases
// falls through to float32.
c10::ScalarType scalarType(MultiArrayDataType type) {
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

// Depth-first flattening that appends tensors in order, with dictionary values in the dictionary's
// iteration order. Other values, such as None or scalars, are dropped, so result indices count
// tensors only: (a, [b, c], 3) gives [a, b, c].
void flattenInto(const torch::jit::IValue& value, std::vector<torch::Tensor>& into) {
    if (value.isTensor()) {
        into.push_back(value.toTensor());
    } else if (value.isTuple()) {
        for (const auto& e : value.toTupleRef().elements()) flattenInto(e, into);
    } else if (value.isList()) {
        for (const auto& e : value.toListRef()) flattenInto(e, into);
    } else if (value.isGenericDict()) {
        for (const auto& e : value.toGenericDict()) flattenInto(e.value(), into);
    }
}

std::vector<double> valuesOf(const torch::Tensor& t) {
    // Converting to float64 and making the tensor contiguous lets the data pointer be walked
    // linearly in row-major order.
    torch::Tensor d = t.to(torch::kFloat64).contiguous();
    return std::vector<double>(d.data_ptr<double>(), d.data_ptr<double>() + d.numel());
}

}  // namespace

void DirectTorchScriptRunner::carry(std::size_t argument, std::vector<std::int64_t> shape, MultiArrayDataType type,
                                    std::optional<std::size_t> resultIndex) {
    state_->carriedArgument = argument;
    state_->carriedResult = resultIndex;
    // A later carry() replaces the earlier one. The tensor starts as zeros of the requested type
    // and shape.
    state_->carried = torch::zeros(shape, torch::TensorOptions().dtype(scalarType(type)));
}

void DirectTorchScriptRunner::forward(const std::vector<Tensor>& inputs) {
    c10::InferenceMode inference;
    std::vector<torch::jit::IValue> arguments;
    arguments.reserve(inputs.size() + 1);
    for (const Tensor& t : inputs) {
        // The carried tensor goes in when the arguments built so far reach its position. With
        // argument 1 and inputs [x, y], the call receives [x, carried, y].
        if (state_->carriedArgument && arguments.size() == *state_->carriedArgument) arguments.emplace_back(state_->carried);
        // from_blob wraps the caller's storage without copying it, so that storage must stay valid
        // until forward returns.
        arguments.emplace_back(torch::from_blob(t.data, t.shape, torch::TensorOptions().dtype(scalarType(t.type))));
    }
    // This covers a carried position equal to the input count, which puts it last. A larger
    // position never matches, so nothing is carried in that case.
    if (state_->carriedArgument && arguments.size() == *state_->carriedArgument) arguments.emplace_back(state_->carried);
    torch::jit::IValue result = state_->module.forward(std::move(arguments));
    // Results are cleared only after forward succeeds, so a throwing network leaves the previous
    // results in place.
    state_->results.clear();
    flattenInto(result, state_->results);
    // at() throws when the index exceeds the flattened tensor count; the new results have already
    // replaced the old ones by then.
    if (state_->carriedResult) state_->carried = state_->results.at(*state_->carriedResult);
}

std::size_t DirectTorchScriptRunner::resultCount() const { return state_->results.size(); }

std::vector<double> DirectTorchScriptRunner::resultValues(std::size_t i) const { return valuesOf(state_->results.at(i)); }

void DirectTorchScriptRunner::copyResult(std::size_t i, float* output, std::size_t outputCount) const {
    const torch::Tensor& result = state_->results.at(i);
    // Fast path: a contiguous float32 tensor with exactly outputCount elements is copied with
    // memcpy. Otherwise the flattened result is copied into a one-dimensional float32 view over
    // output, which converts the type and gathers strided data.
    if (result.is_contiguous() && result.scalar_type() == torch::kFloat32 &&
        static_cast<std::size_t>(result.numel()) == outputCount) {
        std::memcpy(output, result.data_ptr(), outputCount * sizeof(float));
        return;
    }
    torch::from_blob(output, {static_cast<std::int64_t>(outputCount)}, torch::kFloat32).copy_(result.reshape({-1}));
}

std::vector<double> DirectTorchScriptRunner::carriedValues() const { return valuesOf(state_->carried); }

DirectTorchScriptRunner::DirectTorchScriptRunner(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
    // eval() puts the module in inference mode (dropout and similar layers) before any call.
    state_->module = torch::jit::load(file.string());
    state_->module.eval();
}

DirectTorchScriptRunner::~DirectTorchScriptRunner() = default;

// The leanest call libtorch offers: tensors over the caller's storage, forward, one copy
// of the result.
void DirectTorchScriptRunner::run(const std::vector<std::pair<float*, std::vector<std::int64_t>>>& inputs,
                                  float* output, std::size_t outputCount) {
    // InferenceMode skips autograd bookkeeping for every tensor created during the call.
    c10::InferenceMode inference;
    std::vector<torch::jit::IValue> arguments;
    arguments.reserve(inputs.size());
    for (const auto& [data, shape] : inputs) arguments.emplace_back(torch::from_blob(data, shape, torch::kFloat32));
    const torch::jit::IValue result = state_->module.forward(std::move(arguments));
    // Takes the result itself when it is a tensor, otherwise element 0 of a tuple result.
    const torch::Tensor& first = result.isTensor() ? result.toTensor() : result.toTupleRef().elements()[0].toTensor();
    if (first.is_contiguous() && first.scalar_type() == torch::kFloat32 &&
        static_cast<std::size_t>(first.numel()) == outputCount) {
        std::memcpy(output, first.data_ptr(), outputCount * sizeof(float));
    } else {
        torch::from_blob(output, {static_cast<std::int64_t>(outputCount)}, torch::kFloat32).copy_(first.reshape({-1}));
    }
}

}  // namespace host::ml
