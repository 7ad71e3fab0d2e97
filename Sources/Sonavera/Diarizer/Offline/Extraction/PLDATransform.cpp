/*
 * Turns 256-value speaker embeddings into 128-value rho rows by running the PldaRho network on
 * slices of at most 32, and scores two rows by cosine similarity. The span overload checks every
 * embedding's length, runs a throwaway prediction on a pooled zero buffer, then walks the input in
 * slices and hands each one to transformBatch. transformBatch packs the slice into an aligned [n,
 * 256] float32 array, runs the model and splits the flat "rho" output back into one row per
 * embedding. The single-embedding overload wraps the span path, and copies of a transform share
 * the model and memory optimizer through shared pointers.
 */
#include "Sonavera/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Utils/ModelArrays.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace sonavera {

PLDATransform::PLDATransform(std::shared_ptr<host::ml::Model> pldaRhoModel, std::vector<double> psi)
    : model_(std::move(pldaRhoModel)), psi_(std::move(psi)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(std::span<const std::vector<float>> embeddings,
                                                          std::stop_token stopToken) const {
    // Returning here, before the length checks and the warm-up, means an empty call never touches
    // the model.
    if (embeddings.empty()) return {};
    // Every embedding is checked before any prediction, so a bad length late in the input throws
    // without running the earlier slices.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(embedding.size()));
    }
    // Only the warm-up is guarded; errors from the real batches below are not caught and reach the
    // caller.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    // Slices start every maxBatchSize rows; for example, 70 embeddings give slices at 0, 32 and 64
    // of sizes 32, 32 and 6.
    for (std::size_t first = 0; first < embeddings.size(); first += maxBatchSize) {
        // Cancellation is tested once per slice, so a stop request takes effect between
        // predictions, never during one.
        host::throwIfStopRequested(stopToken);
        const std::size_t n = std::min<std::size_t>(maxBatchSize, embeddings.size() - first);
        auto batch = transformBatch(embeddings.subspan(first, n));
        for (auto& row : batch) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stopToken) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    // The span path yields one row per embedding or throws, so front() is the row for this
    // embedding.
    auto rows = transform(std::span<const std::vector<float>>(&embedding, 1), std::move(stopToken));
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    // Lengths other than 128, or a mismatch between the two, give 0 instead of throwing.
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // If either vector is all zeros the norm product is 0 and the score is 0 rather than NaN; for
    // (1, 0, …) and (2, 0, …), dot is 2, d is 2 and the score is 1.
    const double d = std::sqrt(na) * std::sqrt(nb);
    return d > 0 ? dot / d : 0;
}

void PLDATransform::performWarmup() const {
    // The pool key depends only on the dimension, so every warm-up reuses the same [1, 256]
    // buffer.
    auto buffer = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                    {1, embeddingDimension}, MultiArrayDataType::float32);
    // The buffer is zeroed before each warm-up, so no leftover contents reach the model; the
    // prediction result is discarded.
    reset(*buffer, 0);
    prefetchToNeuralEngine(*buffer);
    (void)model_->prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", host::ml::FeatureValue(buffer)}}));
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch) const {
    const auto n = static_cast<std::int64_t>(batch.size());
    if (n == 0) return {};
    // transform never passes more than maxBatchSize rows, but this guard holds for any other
    // caller.
    if (n > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                        ", got " + std::to_string(n));
    auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, MultiArrayDataType::float32);
    // Rows are placed by the array's own row stride, since an aligned array may pad each row
    // beyond 256 floats.
    const std::int64_t rowStride = input->strides()[0];
    for (std::int64_t j = 0; j < n; ++j)
        std::memcpy(input->data<float>() + j * rowStride, batch[static_cast<std::size_t>(j)].data(),
                    static_cast<std::size_t>(embeddingDimension) * sizeof(float));
    prefetchToNeuralEngine(*input);
    const auto result = model_->prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", host::ml::FeatureValue(input)}}));
    const MultiArrayPtr& rho = result.multiArray("rho");
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The count is checked before reading, so readFloats below never asks for more than n × 128
    // values.
    if (rho->count() < n * rhoDimension)
        throw OfflineDiarizationError::processingFailed("PldaRho model produced " + std::to_string(rho->count()) +
                                                        " rho values for " + std::to_string(n) + " embeddings");
    std::vector<float> values = OfflineModelArrays::readFloats(*rho, n * rhoDimension);
    if (auto text = nonFiniteOutputText("PldaRho model", *model_, "rho", values))
        throw OfflineDiarizationError::processingFailed(*text);
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(n));
    // Row j takes flat values [j × 128, (j + 1) × 128), widened from float to double; row 1 is
    // values 128 to 255.
    for (std::int64_t j = 0; j < n; ++j)
        rows[static_cast<std::size_t>(j)].assign(values.begin() + j * rhoDimension, values.begin() + (j + 1) * rhoDimension);
    return rows;
}

}  // namespace sonavera
