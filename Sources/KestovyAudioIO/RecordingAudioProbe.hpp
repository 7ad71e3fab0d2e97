#pragma once

#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <filesystem>

namespace kestovy {

struct RecordingAudioLevelSummary;

// Amplitudes are linear magnitudes relative to full scale (1.0). Each record codes as
// a JSON object keyed by its field names, all of them required when read.

struct RecordingAudioProbeResult {
    double durationSeconds = 0;

    static RecordingAudioProbeResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudioProbeResult&, const RecordingAudioProbeResult&) = default;
};

struct RecordingAudioProbeDescriptor {
    double durationSeconds = 0;
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::int64_t bitsPerSample = 0;

    static RecordingAudioProbeDescriptor decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudioProbeDescriptor&, const RecordingAudioProbeDescriptor&) = default;
};

struct RecordingAudioProbeMetrics {
    double durationSeconds = 0;
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::int64_t bitsPerSample = 0;
    double rms = 0;   // over every sample of every channel
    double peak = 0;  // largest sample magnitude, not limited to 1

    // Figures of a level summary, without reading any file.
    static RecordingAudioProbeMetrics fromLevelSummary(const RecordingAudioLevelSummary& levelSummary,
                                                       std::int64_t bitsPerSample);

    static RecordingAudioProbeMetrics decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudioProbeMetrics&, const RecordingAudioProbeMetrics&) = default;
};

// How long a finished audio file is, how it is stored and, when asked, how loud it
// is. Durations come from the file's reported length. Throws AudioIOError.
namespace RecordingAudioProbe {

inline constexpr std::uint32_t defaultBufferFrames = 4096;

double durationSeconds(const std::filesystem::path& url);
RecordingAudioProbeResult inspect(const std::filesystem::path& url);
RecordingAudioProbeDescriptor inspectDescriptor(const std::filesystem::path& url);
// Reads every sample, `bufferFrames` frames at a time (0 reads one frame at a time).
RecordingAudioProbeMetrics inspectMetrics(const std::filesystem::path& url,
                                          std::uint32_t bufferFrames = defaultBufferFrames);

}  // namespace RecordingAudioProbe

}  // namespace kestovy
