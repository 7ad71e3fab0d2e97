/*
 * Aligns the tracks of one capture on a shared monotonic timeline. Each track stamps its first
 * frame, the earliest noteStart (or else the first track to align) sets the origin, and
 * alignTrackStart pads later tracks with silence by their offset in frames. noteStop fixes the
 * earliest stop instant, and keepBeforeStop trims server-timed buffers to the samples captured
 * before it. The timeline's mutex guards the origin and the stop, while the stamp uses atomics so
 * the audio callback takes no lock.
 */
#include "KestovyRecordingCapture/CaptureTimeline.hpp"

#include "KestovyAudioIO/StreamingAudioWriting.hpp"
#include "KestovyRecordingCapture/CaptureTrackSupport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

namespace kestovy {

void CaptureFirstFrameStamp::noteBuffer(const host::AudioBufferView& buffer,
                                        host::Clock::MonotonicTime arrival) noexcept {
    // Only the first buffer with frames is stamped; later calls return at once.
    if (stamped_.load(std::memory_order_relaxed) || buffer.frameCount == 0) return;
    if (buffer.hasCaptureTime) {
        nanoseconds_.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(buffer.captureTime.time_since_epoch()).count(),
            std::memory_order_relaxed);
        serverTimed_.store(true, std::memory_order_relaxed);
        // The release store publishes nanoseconds_ and serverTimed_ to the acquire load in
        // firstFrame.
        stamped_.store(true, std::memory_order_release);
        return;
    }
    // Without the server's timing: the buffer was handed over as soon as it was full.
    std::int64_t duration = 0;
    if (buffer.format.sampleRate > 0) {
        duration = static_cast<std::int64_t>(static_cast<double>(buffer.frameCount) * 1e9 / buffer.format.sampleRate);
    }
    nanoseconds_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count() -
                           duration,
                       std::memory_order_relaxed);
    stamped_.store(true, std::memory_order_release);
}

std::optional<host::Clock::MonotonicTime> CaptureFirstFrameStamp::firstFrame() const noexcept {
    if (!stamped_.load(std::memory_order_acquire)) return std::nullopt;
    return host::Clock::MonotonicTime(
        std::chrono::duration_cast<host::Clock::MonotonicTime::duration>(
            std::chrono::nanoseconds(nanoseconds_.load(std::memory_order_relaxed))));
}

void CaptureTimeline::noteStart(host::Clock::MonotonicTime instant) {
    const std::lock_guard lock(mutex_);
    // The earliest start wins, whatever order the starts are noted in.
    if (!origin_ || instant < *origin_) origin_ = instant;
}

std::int64_t CaptureTimeline::trackOffsetFrames(host::Clock::MonotonicTime firstFrame, double sampleRate) {
    const std::lock_guard lock(mutex_);
    // With no origin yet, this track's first frame becomes the origin and gets offset 0.
    if (!origin_) {
        origin_ = firstFrame;
        return 0;
    }
    if (!(sampleRate > 0)) return 0;
    const double seconds = std::chrono::duration<double>(firstFrame - *origin_).count();
    // A first frame 25 ms after the origin at 48 000 Hz gives 1200 frames; a first frame before
    // the origin gives a negative offset.
    return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
}

host::Clock::MonotonicTime CaptureTimeline::noteStop(host::Clock::MonotonicTime instant) {
    const std::lock_guard lock(mutex_);
    if (!stop_ || instant < *stop_) stop_ = instant;
    return *stop_;
}

std::optional<host::Clock::MonotonicTime> CaptureTimeline::stopInstant() const {
    const std::lock_guard lock(mutex_);
    return stop_;
}

std::span<const float> keepBeforeStop(const CaptureTimeline& timeline, const host::AudioBufferView& buffer,
                                      std::span<const float> samples, double sampleRate, std::int64_t channelCount) {
    // Buffers without a capture time, and any buffer before a stop is noted, are kept whole.
    if (!buffer.hasCaptureTime || channelCount <= 0 || !(sampleRate > 0)) return samples;
    const auto stop = timeline.stopInstant();
    if (!stop) return samples;
    const auto frames = static_cast<std::int64_t>(samples.size()) / channelCount;
    const double before = std::chrono::duration<double>(*stop - buffer.captureTime).count();
    const std::int64_t kept =
        before <= 0 ? 0 : std::min(frames, static_cast<std::int64_t>(std::llround(before * sampleRate)));
    return samples.first(static_cast<std::size_t>(kept * channelCount));
}

std::int64_t alignTrackStart(CaptureTimeline* timeline, const CaptureFirstFrameStamp& stamp,
                             StreamingAudioWriting& writer, std::vector<float>& scratch) {
    const auto firstFrame = stamp.firstFrame();
    if (!timeline || !firstFrame) return 0;
    std::int64_t offset = timeline->trackOffsetFrames(*firstFrame, writer.sampleRate());
    // A negative offset is kept only with the server's timing, and it is returned without padding.
    // An estimate based on arrival time is clamped to 0 instead.
    if (offset < 0 && !stamp.isServerTimed()) offset = 0;
    if (offset > 0) appendSilence(writer, offset, scratch);
    return offset;
}

}  // namespace kestovy
