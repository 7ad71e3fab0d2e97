#pragma once

// Agglomerative warm start: centroid linkage over L2-normalised embeddings, cut at the
// Euclidean distance of a cosine-similarity threshold.

#include "Sonavera/Diarizer/Offline/Core/Signposter.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace sonavera {

struct AHCClustering {
    AppLogger logger{"OfflineAHC"};
    Signposter signposter = Signposter::diarization();

    // One label per embedding, numbered 0... by first appearance. Never fails: when the
    // linkage fails, or the rows differ in length, every embedding is its own cluster.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    // The Euclidean distance between unit vectors of cosine similarity `threshold`.
    double convertThresholdToDistance(double threshold) const;
    // Top-down cut of an n-leaf dendrogram (4 values per row): a root within
    // `distanceThreshold` takes its subtree whole.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                               std::int64_t n, double distanceThreshold);
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);
};

}  // namespace sonavera
