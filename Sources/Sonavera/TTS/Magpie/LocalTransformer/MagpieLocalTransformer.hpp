#pragma once

// The small CPU transformer that turns a decoder hidden vector and the codes already
// chosen for a frame into the logits of the next codebook. Its float operations follow
// a fixed order so that seeded runs reproduce exactly.

#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace sonavera {

struct MagpieModelConfig;

struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;    // [localDim, dModel]
    std::vector<float> inProjBias;      // [localDim]
    std::vector<float> posEmbedding;    // [maxPositions, localDim]
    std::vector<float> norm1Weight;     // [localDim]
    std::vector<float> norm2Weight;     // [localDim]
    std::vector<float> saQkvWeight;     // [3 localDim, localDim]: query, key, value rows
    std::vector<float> saOWeight;       // [localDim, localDim]
    std::vector<float> ffnConv1Weight;  // [ffnDim, localDim]
    std::vector<float> ffnConv2Weight;  // [localDim, ffnDim]
    std::vector<std::vector<float>> outProjWeights;  // per codebook [numCodesPerCodebook, localDim]
    std::vector<std::vector<float>> outProjBiases;   // per codebook [numCodesPerCodebook]
    int localDim = MagpieConstants::localTransformerDim;
    int dModel = MagpieConstants::dModel;
    int ffnDim = MagpieConstants::localTransformerFfnDim;
    int maxPositions = MagpieConstants::localTransformerMaxPositions;
    int numCodebooks = MagpieConstants::numCodebooks;
    int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
};

struct MagpieLocalTransformerLoader {
    // Reads `folder`/local_transformer. Missing files throw modelFileNotFound, wrong
    // shapes invalidNpyFile; read errors pass through.
    static MagpieLocalTransformerWeights load(const std::filesystem::path& folder, const MagpieModelConfig& config);
};

class MagpieLocalTransformer {
public:
    // Throws invalidConstants when the weight sizes disagree with the dimensions.
    explicit MagpieLocalTransformer(MagpieLocalTransformerWeights weights);
    // Shares weights loaded once (they run to tens of megabytes).
    explicit MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights);

    const MagpieLocalTransformerWeights& weights() const { return *weights_; }

    // `length` rows of localDim in, `length` rows out. Sizes outside the model's throw
    // MagpieError::inferenceFailed (stage "local transformer").
    std::vector<float> forward(std::span<const float> sequence, int length) const;
    // inProjBias + inProjWeight x hidden (dModel values in, localDim out).
    std::vector<float> projectInput(std::span<const float> hidden) const;
    // outProjBiases[codebook] + outProjWeights[codebook] x row.
    std::vector<float> codebookLogits(std::span<const float> lastHidden, int codebook) const;

private:
    std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
};

}  // namespace sonavera
