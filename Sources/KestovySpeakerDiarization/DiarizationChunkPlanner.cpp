/*
 * Splits a sample count into consecutive fixed-length chunks, each with its start time in seconds.
 */
#include "KestovySpeakerDiarization/DiarizationChunkPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestovy::DiarizationChunkPlanner {

std::vector<DiarizationChunk> plan(std::int64_t totalSamples, std::int64_t sampleRate, double maxChunkSeconds) {
    if (totalSamples <= 0 || sampleRate <= 0 || !(maxChunkSeconds > 0)) return {};
    // A length beyond the total gives a single chunk anyway, so clamp before the cast.
    const double product = std::floor(maxChunkSeconds * static_cast<double>(sampleRate));
    // Example: 30 s at 16000 Hz gives 480000. A total of 1000000 then yields chunks of 480000,
    // 480000 and 40000 starting at 0, 30 and 60 s. A product below 1, such as 0.16, is raised to
    // 1.
    const std::int64_t length =
        product >= static_cast<double>(totalSamples) ? totalSamples : std::max<std::int64_t>(1, static_cast<std::int64_t>(product));
    std::vector<DiarizationChunk> chunks;
    // Ceiling division gives the exact chunk count: 1000000 / 480000 rounds up to 3.
    chunks.reserve(static_cast<std::size_t>((totalSamples + length - 1) / length));
    for (std::int64_t start = 0; start < totalSamples; start += length) {
        chunks.push_back({start, std::min(length, totalSamples - start),
                          static_cast<double>(start) / static_cast<double>(sampleRate)});
    }
    return chunks;
}

}  // namespace kestovy::DiarizationChunkPlanner
