#pragma once

// Sortformer bundles for tests: a TorchScript network honouring the model contract, and
// scripted backends running the same rule in C++ (or nothing at all).
//
// Per model frame the chunk embedding is the mean log-mel of its 8 mel frames (128
// values, then zeros to 512). Probabilities follow from any embedding by one rule, so
// cache and FIFO rows carry signal: speech where the loudest band group's mean log-mel
// exceeds a level; the slot is 0 where the low group (below ~1.6 kHz) is loud too,
// else 1 or 2 for the louder of the middle and top groups. Silence gives 0.02 per slot.

#include "Sonavera/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace sonavera::test {

struct SortformerBundleOptions {
    std::string backend = "torchscript";
    bool shortOutputNames = false;     // "speaker_preds", ... instead of the "_out" names
    bool float16Embeddings = false;
    bool withoutPredictions = false;   // no speaker-prediction output at all
    bool int64Lengths = false;
};

// Writes <bundle>/coremldata.bin (and, for the TorchScript backend, the network).
void writeSortformerBundle(const std::filesystem::path& bundle, const SortformerConfig& config,
                           const SortformerBundleOptions& options = {});

// The rule in C++: probabilities (4) of one 512-value embedding.
void signalProbabilities(const float* embedding, float* probabilities);

// Called with each run's chunk, cache and FIFO lengths before it runs; may throw to
// fail the run.
using SortformerRunObserver = std::function<void(int chunkLength, int spkcacheLength, int fifoLength)>;

// Registers `name` running the rule (or, with noOp, only shaping the outputs).
std::unique_ptr<kestovy::test::ScriptedModelBackend> makeSortformerBackend(const std::string& name,
                                                                           const SortformerConfig& config,
                                                                           bool noOp = false,
                                                                           SortformerRunObserver observe = {});

}  // namespace sonavera::test
