/*
 * Turns optional speaker-count requests into an exact count or a min/max range for a given number
 * of embeddings, logging the outcome.
 */
#include "Sonavera/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include "Sonavera/Shared/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace sonavera {

namespace {
const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}
}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // An exact count sets both requests; otherwise a missing minimum defaults to 1 and a missing
    // maximum to numEmbeddings.
    const std::int64_t lowerRequest = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
    const std::int64_t upperRequest = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
    const auto clamp = [numEmbeddings](std::int64_t request) {
        // Clamps into [1, numEmbeddings]; with zero embeddings every request becomes 1. For
        // example, 10 embeddings with min 12 and max 3 give lo 10 and hi 3, so lo is lowered to 3
        // and the count resolves to 3.
        return std::max<std::int64_t>(std::min(request, numEmbeddings), 1);
    };
    std::int64_t lo = clamp(lowerRequest);
    const std::int64_t hi = clamp(upperRequest);
    if (lo > hi) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(lo) + ") > maxSpeakers (" + std::to_string(hi) +
                                    "); clamping minSpeakers to " + std::to_string(hi));
        lo = hi;
    }
    // Equal bounds become an exact count even when none was asked for; when the bounds differ no
    // exact count is set.
    const std::optional<std::int64_t> resolved = lo == hi ? std::optional<std::int64_t>(lo) : numSpeakers;
    constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                              (resolved ? std::to_string(*resolved) : std::string("nil")) +
                              ", min=" + std::to_string(lo) + ", max=" + std::to_string(hi));
    return {resolved, lo, hi};
}

}  // namespace sonavera
