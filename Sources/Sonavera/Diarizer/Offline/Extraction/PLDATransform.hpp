#pragma once

// Projection of 256-value speaker embeddings to 128 PLDA ("rho") features with the
// PldaRho network, and the PLDA psi vector that VBx uses as phi.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace sonavera {

class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    // Copies share the model and the warm-up buffer pool.
    PLDATransform(std::shared_ptr<host::ml::Model> pldaRhoModel, std::vector<double> psi);

    const std::shared_ptr<host::ml::Model>& pldaRhoModel() const { return model_; }
    const std::vector<double>& psi() const { return psi_; }
    const std::vector<double>& phiParameters() const { return psi_; }

    // One 128-value row per embedding, in order, the network run on "embeddings" [n, 256]
    // for up to 32 rows at a time after a zero warm-up (whose failure is only logged).
    // Throws OfflineDiarizationError::invalidConfiguration for an embedding that is not 256
    // values (before any run), processingFailed when "rho" is missing or holds fewer than
    // n × 128 values, host::CancellationError when stopped (tested before each batch), and
    // the model's errors unchanged. Nothing for no embeddings, without running anything.
    std::vector<std::vector<double>> transform(std::span<const std::vector<float>> embeddings,
                                               std::stop_token stopToken = {}) const;
    // The same for one embedding ("Expected 256-dim embedding, got N").
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stopToken = {}) const;

    // Cosine similarity of two 128-value vectors; 0 for other lengths or a zero vector.
    static double score(std::span<const double> a, std::span<const double> b);

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch) const;

    std::shared_ptr<host::ml::Model> model_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_{"OfflinePLDA"};
};

}  // namespace sonavera
