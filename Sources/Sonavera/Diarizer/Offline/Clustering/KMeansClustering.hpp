#pragma once

// Lloyd k-means on L2-normalised vectors, reproducible for a given seed.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavera {

struct KMeansClustering {
    // 64-bit linear congruential generator.
    struct SeededRNG {
        std::uint64_t state;
        explicit SeededRNG(std::uint64_t seed) : state(seed) {}
        std::uint64_t next() {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return state;
        }
        // Unbiased draw in [0, n), n >= 1 (multiply-high with rejection).
        std::uint64_t below(std::uint64_t n);
    };

    struct Result {
        std::vector<std::int64_t> clusters;
        std::vector<std::vector<double>> centroids;
    };

    // With no seed the generator starts from 8 bytes of the system random source.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                       std::int64_t maxIterations, std::optional<std::uint64_t> seed);
};

}  // namespace sonavera
