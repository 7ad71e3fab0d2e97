#pragma once

// Runs the segmentation model on one chunk and expands its per-frame powerset class
// scores into 0/1 activities of three local speaker slots.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonavera {

// Activity of batch item 0: frames x 3 slots, each 0 or 1.
struct SpeakerActivity {
    static constexpr std::int64_t slots = 3;
    std::int64_t frames = 0;
    std::vector<float> values;  // frame-major

    float at(std::int64_t frame, std::int64_t slot) const {
        return values[static_cast<std::size_t>(frame * slots + slot)];
    }
};

struct SegmentationOutput {
    SpeakerActivity segments;
    host::ml::OutputFeatures outputs;
};

class SegmentationProcessor {
public:
    static constexpr std::int64_t classCount = 7;

    // Throws DiarizerError (memoryAllocationFailed; processingFailed for a missing or
    // malformed "segments" output: not float32, fewer than 3 dimensions, not 7 classes,
    // no frame; or scores holding NaN or infinity, naming the bundle) or the model's
    // MLError.
    SegmentationOutput getSegments(std::span<const float> audioChunk, const host::ml::Model& segmentationModel,
                                   std::int64_t chunkSize) const;

    // The powerset decision on frames x 7 scores: the first best class wins ties.
    static SpeakerActivity decodePowerset(std::span<const float> scores, std::int64_t frames);

    AppLogger logger{"Segmentation"};

private:
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavera
