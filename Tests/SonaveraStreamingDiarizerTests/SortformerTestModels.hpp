#pragma once

// Sortformer bundles for tests: scripted backends running a signal rule in C++ (or
// nothing at all), and (SonaveraSortformerNetworkTests) a TorchScript network running
// the same rule.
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
    // TorchScript statements run on `preds`, `lengths` and `embs` before the network
    // returns them (to break its outputs); the TorchScript network only.
    std::string outputEdit = {};
};

// The rule's band groups (mel bins [0, lowEnd), [lowEnd, middleEnd), [middleEnd, 128))
// and levels (mean log-mel).
inline constexpr int lowEnd = 64, middleEnd = 104;
inline constexpr float speechLevel = -9.0f, lowLevel = -9.0f;

int maxChunkFrames(const SortformerConfig& config);  // model frames of a whole chunk
int predictionRows(const SortformerConfig& config);  // cache + FIFO + chunk frames

// Writes <bundle>/coremldata.bin naming the backend (with the TorchScript backend, the
// network file "model.pt", which writeSortformerNetwork writes).
void writeSortformerBundle(const std::filesystem::path& bundle, const SortformerConfig& config,
                           const SortformerBundleOptions& options = {});

// The bundle with the TorchScript network running the rule (defined in
// SonaveraSortformerNetworkTests, the only place that links libtorch's tools).
void writeSortformerNetwork(const std::filesystem::path& bundle, const SortformerConfig& config,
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
