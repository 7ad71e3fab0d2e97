#include "KestovyRecordingCapture/CaptureTimeline.hpp"

#include "KestovyAudioIO/StreamingAudioWriting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

namespace kestovy {

void CaptureFirstFrameStamp::noteBuffer(const host::AudioBufferView& buffer,
                                        host::Clock::MonotonicTime arrival) noexcept {
    if (stamped_.load(std::memory_order_relaxed) || buffer.frameCount == 0) return;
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

std::int64_t CaptureTimeline::leadingSilenceFrames(host::Clock::MonotonicTime firstFrame, double sampleRate) {
    const std::lock_guard lock(mutex_);
    if (!origin_) {
        origin_ = firstFrame;
        return 0;
    }
    if (!(sampleRate > 0) || firstFrame <= *origin_) return 0;
    const double seconds = std::chrono::duration<double>(firstFrame - *origin_).count();
    return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
}

std::int64_t alignTrackStart(CaptureTimeline* timeline, const CaptureFirstFrameStamp& stamp,
                             StreamingAudioWriting& writer, std::vector<float>& scratch) {
    const auto firstFrame = stamp.firstFrame();
    if (!timeline || !firstFrame) return 0;
    std::int64_t frames = timeline->leadingSilenceFrames(*firstFrame, writer.sampleRate());
    const std::int64_t total = frames;
    const auto channels = static_cast<std::size_t>(std::max<std::int64_t>(writer.channelCount(), 1));
    const std::size_t chunkFrames = 4096;
    if (scratch.size() < chunkFrames * channels) scratch.assign(chunkFrames * channels, 0.0f);
    while (frames > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(frames, chunkFrames));
        writer.appendInterleavedFloat32(std::span<const float>(scratch.data(), count * channels));
        frames -= static_cast<std::int64_t>(count);
    }
    return total;
}

}  // namespace kestovy
