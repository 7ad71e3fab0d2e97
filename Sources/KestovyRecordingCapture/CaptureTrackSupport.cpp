/*
 * Provides the shared writing helpers: silence appended in chunks, ring-drop time turned into
 * silence at most once, head frames trimmed across buffers, a track's shortfall against elapsed
 * time, and a best-effort finalisation of a failed track.
 */
#include "KestovyRecordingCapture/CaptureTrackSupport.hpp"

#include "Host/Log/Logger.hpp"
#include "KestovyAudioIO/StreamingAudioWriting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

namespace kestovy {

// A chunk is at least one second or 4096 frames, and scratch only grows. For 48000 Hz stereo and
// 100000 frames, the writes are 48000, 48000 and 4000 frames. Zero or negative counts write
// nothing.
void appendSilence(StreamingAudioWriting& writer, std::int64_t frames, std::vector<float>& scratch) {
    const auto channels = static_cast<std::size_t>(std::max<std::int64_t>(writer.channelCount(), 1));
    const std::size_t chunkFrames = std::max<std::size_t>(static_cast<std::size_t>(writer.sampleRate()), 4096);
    if (scratch.size() < chunkFrames * channels) scratch.assign(chunkFrames * channels, 0.0f);
    const std::size_t available = scratch.size() / channels;
    while (frames > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(frames, static_cast<std::int64_t>(available)));
        writer.appendInterleavedFloat32(std::span<const float>(scratch.data(), count * channels));
        frames -= static_cast<std::int64_t>(count);
    }
}

std::int64_t DroppedSpanFiller::fill(std::uint64_t droppedNanoseconds, StreamingAudioWriting& writer,
                                     std::vector<float>& scratch) {
    // The drop total is cumulative and rounded to frames: 1.5e9 ns at 48000 Hz is 72000 frames.
    // With 48000 already written, 24000 are added.
    const auto due = static_cast<std::int64_t>(
        std::llround(static_cast<double>(droppedNanoseconds) * writer.sampleRate() / 1e9));
    const std::int64_t missing = due - writtenFrames_;
    if (missing <= 0) return 0;
    // Counted first: a failing writer is not asked for the same span again.
    writtenFrames_ = due;
    appendSilence(writer, missing, scratch);
    return missing;
}

std::span<const float> skipHead(std::span<const float> samples, std::int64_t& framesToSkip,
                                std::int64_t channelCount) noexcept {
    // framesToSkip is an in-out counter and drops by the frames removed.
    if (framesToSkip <= 0 || channelCount <= 0) return samples;
    const auto frames = static_cast<std::int64_t>(samples.size()) / channelCount;
    const std::int64_t skipped = std::min(frames, framesToSkip);
    framesToSkip -= skipped;
    return samples.subspan(static_cast<std::size_t>(skipped * channelCount));
}

std::int64_t trackShortfallFrames(host::Clock::MonotonicTime trackStart, host::Clock::MonotonicTime at,
                                  double sampleRate, std::int64_t framesSinceStart) noexcept {
    // A non-positive or NaN rate, or a time not after the start, gives 0. Elapsed frames truncate
    // and the result is never negative.
    if (!(sampleRate > 0) || at <= trackStart) return 0;
    const double elapsed = std::chrono::duration<double>(at - trackStart).count();
    return std::max<std::int64_t>(static_cast<std::int64_t>(elapsed * sampleRate) - framesSinceStart, 0);
}

void finalizePartialTrack(StreamingAudioWriting* writer, host::Logger& logger, const char* salvaged,
                          const char* failed) noexcept {
    if (!writer) return;
    // Every exception, including one from logging the failure, is swallowed to keep the function
    // noexcept.
    try {
        const WAVAudioInfo info = writer->finalize();
        logger.info(salvaged, {static_cast<long>(info.frameCount)});
    } catch (const std::exception& error) {
        try {
            logger.error(failed, {std::string(error.what())});
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace kestovy
