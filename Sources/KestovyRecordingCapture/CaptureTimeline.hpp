#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Time/Clock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kestovy {

class StreamingAudioWriting;

// When a stream's first frame was captured, on the monotonic clock: the capture time the
// sound server's timing gave its first buffer or, without one, the arrival of that
// buffer less its duration. Stamped on the audio thread (no lock, no allocation), read
// on the writer queue.
class CaptureFirstFrameStamp {
public:
    void noteBuffer(const host::AudioBufferView& buffer, host::Clock::MonotonicTime arrival) noexcept;
    std::optional<host::Clock::MonotonicTime> firstFrame() const noexcept;
    // Whether the stamp is the server's capture time rather than an arrival estimate.
    bool isServerTimed() const noexcept { return serverTimed_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> nanoseconds_{0};
    std::atomic<bool> serverTimed_{false};
    std::atomic<bool> stamped_{false};
};

// The common start of the tracks of one recording: the instant the first of them was
// started. Each track is placed on it by its first frame's capture time: one that began
// later opens with silence for the time it missed, one whose first frames were captured
// before it leaves them out. The files then line up frame for frame, which echo
// cleaning needs (an echo must never lie before its reference), and a track covers the
// time from the start, even when its stream delivered its first audio late.
class CaptureTimeline {
public:
    // A track is about to start: the earliest such instant is the origin.
    void noteStart(host::Clock::MonotonicTime instant);
    // Where a track whose first frame is `firstFrame` begins, in frames at `sampleRate`
    // after the origin: positive, the silence it opens with; negative, the frames it
    // leaves out. Without an origin yet, the first frame becomes it (0).
    std::int64_t trackOffsetFrames(host::Clock::MonotonicTime firstFrame, double sampleRate);

    // A track is being stopped at `instant`: the recording ends at the first such
    // instant, so tracks stopped one after another end together, and a stop that waits
    // behind other work (a stream starting after a device change) still ends the tracks
    // where it was asked for. Returns that instant.
    host::Clock::MonotonicTime noteStop(host::Clock::MonotonicTime instant);
    std::optional<host::Clock::MonotonicTime> stopInstant() const;

private:
    mutable std::mutex mutex_;
    std::optional<host::Clock::MonotonicTime> origin_;
    std::optional<host::Clock::MonotonicTime> stop_;
};

// `samples` (interleaved, `channelCount` channels at `sampleRate`, normalised from
// `buffer`) less the frames captured at or after the recording's stop on `timeline`;
// unchanged before the stop or for a buffer without the server's capture time.
std::span<const float> keepBeforeStop(const CaptureTimeline& timeline, const host::AudioBufferView& buffer,
                                      std::span<const float> samples, double sampleRate, std::int64_t channelCount);

// Before a track's first frame: places it on `timeline` (may be null) by the stamped
// first frame, writing the leading silence in chunks of `scratch` (zeros, grown as
// needed). Returns the offset: frames of silence written or, negative, frames the
// caller leaves out of the track's head (only for a server-timed stamp: an arrival
// estimate is too rough to cut audio by).
std::int64_t alignTrackStart(CaptureTimeline* timeline, const CaptureFirstFrameStamp& stamp,
                             StreamingAudioWriting& writer, std::vector<float>& scratch);

}  // namespace kestovy
