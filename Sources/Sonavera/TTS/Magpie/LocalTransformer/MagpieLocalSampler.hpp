#pragma once

// Draws one audio frame, codebook by codebook, through the local transformer with
// guidance, forbidden codes, top-k and temperature.

#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieMT19937.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace host {
class ParallelTeam;
}

namespace sonavera {

class MagpieLocalSampler {
public:
    // The threads that share the transformer's products (0: a few, as the machine has
    // cores; 1: none). The codes never depend on the count.
    static constexpr std::size_t defaultThreads = 0;

    // Throws invalidConstants when the tables cannot serve every codebook.
    MagpieLocalSampler(MagpieLocalTransformer localTransformer, std::vector<std::vector<float>> audioEmbeddings,
                       std::size_t threads = defaultThreads);
    // Shares tables loaded once.
    MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                       std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings,
                       std::size_t threads = defaultThreads);
    ~MagpieLocalSampler();

    // One code per codebook. Hidden vectors of the wrong width throw inferenceFailed.
    std::vector<std::int32_t> sample(std::span<const float> decoderHidden,
                                     std::optional<std::span<const float>> uncondDecoderHidden, bool forbidEos,
                                     const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const;

    // Keeps the topK largest logits (ties to the lower index), scales by the temperature
    // (floor 1e-8) and draws; without a valid distribution, the first largest input
    // logit without consuming the generator.
    static int sampleTopK(std::span<const float> logits, int topK, float temperature, MagpieSamplerRng& rng);

private:
    // The input projection of a code's embedding, computed once per code and kept for
    // the frames after: it depends on nothing else.
    std::span<const float> projectedEmbedding(int codebook, int code) const;

    MagpieLocalTransformer lt_;
    std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings_;
    mutable std::mutex projectedMutex_;
    // Per codebook: codes x localDim values, allocated on first use, and which are filled.
    mutable std::vector<std::unique_ptr<float[]>> projected_;
    mutable std::vector<std::vector<bool>> projectedKnown_;
    std::unique_ptr<host::ParallelTeam> team_;
};

}  // namespace sonavera
