#pragma once

// One 256-value speaker embedding per frame mask of a chunk, from the embedding model.
// Short audio is looped to the model's 160,000 samples, and each mask with it.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <memory>
#include <span>
#include <vector>

namespace sonavera {

class EmbeddingExtractor {
public:
    static constexpr std::int64_t waveformLength = 160000;
    static constexpr std::size_t embeddingLength = 256;

    explicit EmbeddingExtractor(std::shared_ptr<host::ml::Model> embeddingModel);

    // One embedding per mask, in order; a mask whose values sum below the threshold gets
    // 256 zeros without a model call. Throws DiarizerError (memoryAllocationFailed;
    // processingFailed for masks of unequal length or an "embedding" output that is
    // missing, not float32 or shorter than 256 values, or whose 256 values hold NaN or
    // infinity, naming the bundle) or the model's MLError.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    const std::shared_ptr<host::ml::Model>& wespeakerModel() const { return wespeakerModel_; }

    AppLogger logger{"EmbeddingExtractor"};

private:
    std::shared_ptr<host::ml::Model> wespeakerModel_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavera
