#pragma once

// From a clustering result to speaker centroids, one speaker per embedding and the
// window-by-slot label grid that reconstruction reads. Pure computations; none throws.

#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace sonavera::SpeakerAssignment {

using Matrix = std::vector<std::vector<double>>;

struct Centroids {
    Matrix centroids;
    std::map<std::int64_t, std::int64_t> mapping;  // clustering label -> centroid index
};

// Indices of the embeddings whose values are all finite; every index when none is.
std::vector<std::int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
// k-means centroids after a forced count, else responsibility-weighted means of the
// components with weight above 1e-7, else per-label means.
Centroids computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<std::int64_t>& initialClusters);
// Per-label means, labels in increasing order; nothing when the counts differ.
Centroids computeCentroidsFromClusters(const Matrix& embeddings, const std::vector<std::int64_t>& clusters);
// The mean of all embeddings, or nothing for none.
Matrix computeFallbackCentroids(const Matrix& embeddings);
// Most cosine-similar centroid per embedding; the lower index wins ties.
std::vector<std::int64_t> assignEmbeddings(const Matrix& embeddingFeatures, const Matrix& centroids);
// numChunks x numSpeakers cells of cluster indices, -2 where no embedding lands.
std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount);
// One public record per embedding; empty, with a warning, when the counts differ.
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger);

}  // namespace sonavera::SpeakerAssignment
