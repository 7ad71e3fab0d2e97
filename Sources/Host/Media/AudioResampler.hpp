#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace host {

// Converts non-interleaved float between rates and channel counts: mono is copied to
// every output channel, other counts are mixed by FFmpeg's standard layouts. Keeps the
// filter's delay between calls.
class AudioResampler {
public:
    AudioResampler(double inputSampleRate, std::int64_t inputChannelCount,
                   double outputSampleRate, std::int64_t outputChannelCount);
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // Most frames the next convert() of `inputFrames` frames can return.
    std::int64_t maxOutputFrames(std::int64_t inputFrames) const;
    // Converts `inputFrames` frames (input==empty with 0 frames flushes the delay at the
    // end of the stream). Output channels need room for maxOutputFrames(inputFrames).
    // Returns the frames written.
    std::int64_t convert(std::span<const float* const> input, std::int64_t inputFrames,
                         std::span<float* const> output);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host
