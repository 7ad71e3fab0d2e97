#pragma once

// Voice-activity model bundles over scripted backends: the chunk's first sample is its
// speech probability, the hidden state counts chunks and the cell state echoes the
// context the model was given, so fitting and state hand-over are observable.

#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonavera::test {

struct VadBundleOptions {
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";  // empty: no cell output
    std::int64_t stateLength = 128;
    std::string dataType = "float32";
    std::string network;  // the bundle's network file, for real backends
};

void writeVadBundle(const std::filesystem::path& bundle, const std::string& backend,
                    const VadBundleOptions& options = {});

// Sees every audio input (4,160 values) when `observe` is set. A no-op backend writes
// nothing beyond making its outputs.
std::unique_ptr<kestovy::test::ScriptedModelBackend> makeVadBackend(
    const std::string& name, const VadBundleOptions& options = {},
    std::function<void(const std::vector<float>& audio)> observe = {}, bool noOp = false);

}  // namespace sonavera::test
