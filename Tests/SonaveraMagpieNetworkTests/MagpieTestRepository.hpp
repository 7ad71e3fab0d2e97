#pragma once

// A small Magpie repository folder with real TorchScript networks, run by the product
// backend through test backends that count predictions and may refuse output backings.
//
// The networks make every outcome observable:
//   - decoder_step adds 1 to every cache array and position it is given and checks that
//     all of them hold the current position and that "audio_embed" holds the previous
//     frame's code; its hidden state asks for code step + 1 + 10 x (mask sum), or for
//     the end-of-speech code from step `eosAt` on, and for 1500 when a check failed (a
//     cache that was not swapped in or taken over shows);
//   - decoder_prefill fills every layer's stacked keys and values with the context length;
//   - the local transformer (attention and feed-forward weights zero) makes each
//     codebook's most likely code the value the hidden state or the previous code's
//     embedding carries in its first element;
//   - the codec's audio for window column j holds token x 1000 + j.

#include "Host/ML/Model.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieModelStore.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace magpie_test {

struct RepositoryOptions {
    int eosAt = 100000;       // decoder step from which the network asks for end of speech
    bool prefillModel = true;  // write decoder_prefill.mlmodelc
    bool refuseBackings = false;
    int codecFrames = 64;     // the codec's "tokens" window
    int samplesPerFrame = 1024;
    std::string codecFile = "nanocodec_decoder_v3.mlmodelc";
    int codecFailAbove = 0;  // when set, the codec answers audio of a wrong shape for codes above it
};

constexpr int testDModel = 8;
constexpr int testCodebooks = 2;
constexpr int testContext = 3;
constexpr int testLayers = 12;
constexpr int testCacheLength = 8;
constexpr int testHeads = 2;
constexpr int testHeadDim = 4;
constexpr int testEncoderWidth = 4;

// Predictions made through the test backends, by bundle folder name.
int predictionCount(const std::string& bundleName);
void resetPredictionCounts();

// Writes the repository (constants, weights, English tokenizer files and the bundles).
void writeRepository(const std::filesystem::path& repo, const RepositoryOptions& options = {});
// The codec alone: "tokens" [1, numCodebooks, frames]; its audio covers the first
// `audioFrames` columns (all of them when negative).
void writeCodecBundle(const std::filesystem::path& bundle, int numCodebooks, int frames, int samplesPerFrame,
                      int audioFrames = -1, int failAbove = 0);

// The models and tables of a repository, loaded without the hub; the bundle may be
// replaced to test what the store would never hand out.
class LoadedModels final : public sonavera::MagpieModelSource {
public:
    explicit LoadedModels(const std::filesystem::path& repo);

    std::shared_ptr<const sonavera::MagpieConstantsBundle> constants() const override { return bundle; }
    std::shared_ptr<const sonavera::MagpieLocalTransformerWeights> localTransformer() const override { return weights; }
    std::shared_ptr<host::ml::Model> textEncoder() const override { return encoder; }
    std::shared_ptr<host::ml::Model> decoderStep() const override { return step; }
    std::shared_ptr<host::ml::Model> nanocodecDecoder() const override { return codec; }
    std::shared_ptr<host::ml::Model> decoderPrefill() const override { return prefill; }
    bool hasDecoderPrefill() const override { return prefill != nullptr; }

    std::shared_ptr<const sonavera::MagpieConstantsBundle> bundle;
    std::shared_ptr<const sonavera::MagpieLocalTransformerWeights> weights;
    std::shared_ptr<host::ml::Model> encoder, step, codec, prefill;
};

}  // namespace magpie_test

namespace magpie_test {

// A repository written once per process for these options.
const std::filesystem::path& sharedRepository(const RepositoryOptions& options);

}  // namespace magpie_test
