#pragma once

// The small CPU transformer that turns a decoder hidden vector and the codes already
// chosen for a frame into the logits of the next codebook. Its float operations follow
// a fixed order (Host/DSP's matrix-vector products, whatever the BLAS threads) so that
// seeded runs reproduce exactly on a machine; the GELU's tangents come from the C
// library's vector form where the processor has AVX2, which may differ from the scalar
// one in a last bit. A team of threads may share a product's rows: each row's dot
// product is still computed whole by one thread, so the results are the same, bit for
// bit, whatever the team.

#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace host {
class ParallelTeam;
}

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

    // One sequence run a position at a time: each appended row attends to the rows
    // before it through the keys and values kept from them, so a frame of C codebooks
    // takes each row through the layers once instead of recomputing the prefix C times.
    // Row i's output depends only on rows 0..i, so it is the same, bit for bit, as row i
    // of forward() over any longer sequence.
    class Pass {
    public:
        // The team, when given, shares each product's rows among its threads.
        explicit Pass(const MagpieLocalTransformer& transformer, host::ParallelTeam* team = nullptr);
        // The output row of the next position (localDim values in, localDim out), valid
        // until the next append. More than maxPositions rows or a row of the wrong width
        // throw MagpieError::inferenceFailed (stage "local transformer").
        std::span<const float> append(std::span<const float> row);
        int length() const { return length_; }

    private:
        std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
        host::ParallelTeam* team_;
        int length_ = 0;
        std::vector<float> keys_;    // maxPositions x localDim
        std::vector<float> values_;  // maxPositions x localDim
        std::vector<float> x_, h_, qkv_, scores_, attended_, o_, hidden_, out_;
    };

    // `length` rows of localDim in, `length` rows out. Sizes outside the model's throw
    // MagpieError::inferenceFailed (stage "local transformer").
    std::vector<float> forward(std::span<const float> sequence, int length) const;
    // inProjBias + inProjWeight x hidden (dModel values in, localDim out).
    std::vector<float> projectInput(std::span<const float> hidden, host::ParallelTeam* team = nullptr) const;
    // outProjBiases[codebook] + outProjWeights[codebook] x row.
    std::vector<float> codebookLogits(std::span<const float> lastHidden, int codebook,
                                      host::ParallelTeam* team = nullptr) const;

private:
    std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
};

}  // namespace sonavera
