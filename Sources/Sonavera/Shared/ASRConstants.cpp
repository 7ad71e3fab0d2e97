/*
 * Derives encoder frame counts and minimum sample counts from the shared recognition constants.
 */
#include "Sonavera/Shared/ASRConstants.hpp"

#include <cmath>

namespace sonavera::ASRConstants {

std::int64_t calculateEncoderFrames(std::int64_t samples) {
    // Dividing in double lets ceil count a partial frame as a whole one, so 1281 samples give 2
    // frames.
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t minimumRequiredSamples(double rate) {
    return static_cast<std::int64_t>(rate * minimumAudioDurationSeconds);
}

}  // namespace sonavera::ASRConstants
