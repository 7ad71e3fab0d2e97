#pragma once

#include <cstdint>
#include <vector>

namespace kestovy {

struct DiarizationChunk {
    std::int64_t startFrame = 0;
    std::int64_t frameCount = 0;
    double startTimeSeconds = 0;  // startFrame / sample rate

    friend bool operator==(const DiarizationChunk&, const DiarizationChunk&) = default;
};

namespace DiarizationChunkPlanner {

// Back-to-back chunks of floor(maxChunkSeconds * sampleRate) frames (at least 1)
// covering totalSamples, the last holding the remainder. None for totalSamples <= 0,
// sampleRate <= 0, or a limit that is not positive (NaN included); an infinite
// limit gives one chunk.
std::vector<DiarizationChunk> plan(std::int64_t totalSamples, std::int64_t sampleRate, double maxChunkSeconds);

}  // namespace DiarizationChunkPlanner
}  // namespace kestovy
