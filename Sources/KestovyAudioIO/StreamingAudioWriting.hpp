#pragma once

#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace kestovy {

// Every streaming writer (CAF, WAV, ALAC). A writer has one owner and no locking of
// its own: the owner calls it from one thread or serial queue at a time.
class StreamingAudioWriting {
public:
    virtual ~StreamingAudioWriting() = default;

    virtual const std::filesystem::path& url() const noexcept = 0;
    virtual double sampleRate() const noexcept = 0;
    virtual std::int64_t channelCount() const noexcept = 0;
    virtual std::int64_t framesWritten() const noexcept = 0;

    // Samples interleaved frame by frame.
    virtual void appendInterleavedFloat32(std::span<const float> samples) = 0;
    // One sequence per channel, all of the same length.
    virtual void appendNonInterleavedFloat32(std::span<const std::span<const float>> channels) = 0;
    // Completes the file; later calls return the same description.
    virtual WAVAudioInfo finalize() = 0;
    // The levels of what was written so far; never fails, also after finalize.
    virtual RecordingAudioLevelSummary levelSummary(std::optional<std::int64_t> audioFileByteCount) const = 0;
};

}  // namespace kestovy
