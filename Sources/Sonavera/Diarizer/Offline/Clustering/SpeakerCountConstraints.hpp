#pragma once

#include <cstdint>
#include <optional>

namespace sonavera {

// Resolved speaker-count bounds: 1 <= minSpeakers <= maxSpeakers.
struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // Clamps the requests to [1, numEmbeddings] (an exact count wins over the bounds);
    // a minimum above the maximum is lowered to it with a warning.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);
};

}  // namespace sonavera
