#pragma once

#include "Host/Time/Clock.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace host {
class Logger;
}

namespace kestovy {

class StreamingAudioWriting;

// Appends `frames` frames of silence through `writer`, a chunk of `scratch` (zeros,
// grown to at least one chunk) at a time.
void appendSilence(StreamingAudioWriting& writer, std::int64_t frames, std::vector<float>& scratch);

// Writes back, as silence, the spans a track's ring had no room for, at the place they
// were lost, so the track keeps its length.
class DroppedSpanFiller {
public:
    // `droppedNanoseconds`: the queue's drop count up to the point being written (before
    // the current buffer, or everything at stop). Returns the frames of silence written.
    std::int64_t fill(std::uint64_t droppedNanoseconds, StreamingAudioWriting& writer, std::vector<float>& scratch);

private:
    std::int64_t writtenFrames_ = 0;
};

// `samples` without the first `framesToSkip` frames it holds; counts them off.
std::span<const float> skipHead(std::span<const float> samples, std::int64_t& framesToSkip,
                                std::int64_t channelCount) noexcept;

// The frames a track is short of at `at`: the time since its own first frame at
// `sampleRate`, less the frames it holds since then; 0 when it is not short.
std::int64_t trackShortfallFrames(host::Clock::MonotonicTime trackStart, host::Clock::MonotonicTime at,
                                  double sampleRate, std::int64_t framesSinceStart) noexcept;

// After a write failure: finalises what reached the file and logs it at info level with
// `salvaged` (its one argument: the frames kept), or at error level with `failed` (its
// one argument: the reason). Never throws; a null writer does nothing.
void finalizePartialTrack(StreamingAudioWriting* writer, host::Logger& logger, const char* salvaged,
                          const char* failed) noexcept;

}  // namespace kestovy
