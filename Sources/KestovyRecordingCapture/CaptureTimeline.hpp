#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Time/Clock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kestovy {

class StreamingAudioWriting;

// When a stream's first frame was captured, on the monotonic clock: the arrival of its
// first buffer less that buffer's duration. Stamped on the audio thread (no lock, no
// allocation), read on the writer queue.
class CaptureFirstFrameStamp {
public:
    void noteBuffer(const host::AudioBufferView& buffer, host::Clock::MonotonicTime arrival) noexcept;
    std::optional<host::Clock::MonotonicTime> firstFrame() const noexcept;

private:
    std::atomic<std::int64_t> nanoseconds_{0};
    std::atomic<bool> stamped_{false};
};

// The common start of the tracks of one recording. Tracks start one after another, so
// the first track's first frame is the origin and a later track opens with silence for
// the time it missed: the files then line up frame for frame, which echo cleaning
// needs (an echo must never lie before its reference).
class CaptureTimeline {
public:
    // The frames of silence a track whose first frame is `firstFrame` opens with at
    // `sampleRate`; the first caller sets the origin and gets 0, as does a track that
    // began before the origin.
    std::int64_t leadingSilenceFrames(host::Clock::MonotonicTime firstFrame, double sampleRate);

private:
    std::mutex mutex_;
    std::optional<host::Clock::MonotonicTime> origin_;
};

// Before a track's first frame: writes the leading silence `timeline` (may be null)
// gives the stamped first frame, in chunks of `scratch` (zeros, grown as needed), and
// returns its frame count.
std::int64_t alignTrackStart(CaptureTimeline* timeline, const CaptureFirstFrameStamp& stamp,
                             StreamingAudioWriting& writer, std::vector<float>& scratch);

}  // namespace kestovy
