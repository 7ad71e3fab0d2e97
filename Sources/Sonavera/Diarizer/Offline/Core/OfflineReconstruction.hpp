#pragma once

// Chunk-level speaker activity back onto the recording's time line as speaker turns.

#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonavera {

struct OfflineReconstruction {
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // Speaker turns sorted by start. `hardClusters` holds per chunk the cluster of each
    // local speaker (anything outside [0, K) means none); K = max(centroids, 1).
    // Never fails: unusable timing gives no segments.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids) const;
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
                                                         const std::vector<std::vector<double>>& centroids) const;
};

}  // namespace sonavera
