#pragma once

// Variational-Bayes refinement of the agglomerative warm start over PLDA features,
// with a k-means re-clustering when the speaker count must be forced into bounds.

#include "Sonavera/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/Signposter.hpp"
#include "Sonavera/Diarizer/Offline/Utils/ScratchArray.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavera {

struct VBxClustering {
    OfflineDiarizerConfig config;
    std::vector<double> psi;  // the PLDA transform's per-dimension variances
    AppLogger logger{"OfflineVBx"};
    Signposter signposter = Signposter::diarization();

    struct RunResult {
        ScratchArray<double> gamma;  // frameCount x speakerCount, row-major, at the front
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    // Never fails: empty input gives an empty output, a failed run the warm start.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<std::int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

    // The iteration itself, from one-hot warm-start labels (none: uniform) over rows
    // zero-padded or cut to `dimension`; throws ASRError when a count leaves the
    // 32-bit range of the matrix routines.
    static RunResult runVBx(const std::vector<std::vector<double>>& rows, std::int64_t dimension,
                            const std::vector<double>& phi, const std::vector<std::int64_t>& initialClusters,
                            std::int64_t speakerCount, std::int64_t maxIterations, double epsilon, double Fa,
                            double Fb, double initSmoothing);
    // One-hot rows of `stride` values (at least speakerCount), the rest zero.
    static ScratchArray<double> initialGamma(std::size_t frameCount, std::int64_t speakerCount,
                                             const std::vector<std::int64_t>& initialClusters,
                                             std::size_t stride = 0);
};

}  // namespace sonavera
