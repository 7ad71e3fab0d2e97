#pragma once

#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"
#include "KestovyAudioIO/StreamingAudioWriting.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace kestovy {

namespace audioio_detail {
class InterleavedFrames;
}

// What the streaming writers (CAF, WAV, ALAC) keep alike: the track's format, its frame
// count and levels, and the two append entry points, whose checks (finalised, failed,
// sample and channel counts) run here in the order every writer reports them before the
// accepted frames go to the writer's own appendFrames.
class CheckedStreamingWriter : public StreamingAudioWriting {
public:
    const std::filesystem::path& url() const noexcept final { return url_; }
    double sampleRate() const noexcept final { return sampleRate_; }
    std::int64_t channelCount() const noexcept final { return channelCount_; }
    std::int64_t framesWritten() const noexcept final { return framesWritten_; }

    void appendInterleavedFloat32(std::span<const float> samples) final;
    void appendNonInterleavedFloat32(std::span<const std::span<const float>> channels) final;
    RecordingAudioLevelSummary levelSummary(std::optional<std::int64_t> audioFileByteCount) const final;

protected:
    // Checks nothing: each writer validates its own arguments.
    CheckedStreamingWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount);

    // Frames that passed the checks; counts and measures what it writes.
    virtual void appendFrames(const audioio_detail::InterleavedFrames& input) = 0;

    // Runs `work`; when it throws, the writer is marked failed and the error goes on.
    template <class Work>
    void markingFailure(Work&& work) {
        try {
            work();
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

    // The description of what was written, as finalize reports it.
    WAVAudioInfo writtenInfo(std::int64_t bitsPerSample, bool isTruncated = false,
                             std::int64_t droppedFrameCount = 0) const noexcept;

    std::filesystem::path url_;
    double sampleRate_;
    std::int64_t channelCount_;
    std::int64_t framesWritten_ = 0;
    bool finalized_ = false;
    bool failed_ = false;
    RecordingAudioLevelAccumulator levelAccumulator_;
};

}  // namespace kestovy
