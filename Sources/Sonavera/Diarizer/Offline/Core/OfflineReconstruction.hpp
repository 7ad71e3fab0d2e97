#pragma once

// Chunk-level speaker activity back onto the recording's time line as speaker turns.

#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

struct OfflineReconstruction {
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // Speaker turns sorted by start. `hardClusters` holds per chunk the cluster of each
    // local speaker (anything outside [0, K) means none); K = max(centroids, 1).
    // With the audio's duration, frames starting at or after it are left out and no turn
    // ends after it (a duration that is not positive gives no segments). Never fails:
    // unusable timing gives no segments.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   std::optional<double> audioDurationSeconds = std::nullopt) const;
    // Speaker id -> mean embedding of its segments.
    std::map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments) const;

    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                   double gapThreshold) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    std::vector<TimedSpeakerSegment> buildSegmentsOnGrid(const SegmentationOutput& segmentation,
                                                         const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                         const std::vector<std::vector<double>>& centroids,
                                                         std::optional<double> audioDurationSeconds) const;
};

}  // namespace sonavera
