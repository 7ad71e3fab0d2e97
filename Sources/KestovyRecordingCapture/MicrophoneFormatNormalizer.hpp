#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace host {
class AudioResampler;
}

namespace kestovy {

// Brings every microphone buffer to the format the track's writer was opened with
// (32-bit float, interleaved, the start's rate and channel count), whatever device
// delivers it now. One converter is kept for the last input format that needed one and
// keeps its resampling state between buffers. Not thread-safe: the capture session's
// writer queue calls it.
class MicrophoneFormatNormalizer {
public:
    // Throws CaptureControllerError::microphoneReconfigurationFailed ("Canonical format
    // was not representable: 48000.0Hz/0ch.") unless both values are above 0.
    MicrophoneFormatNormalizer(double sampleRate, std::int64_t channelCount);
    ~MicrophoneFormatNormalizer();
    MicrophoneFormatNormalizer(const MicrophoneFormatNormalizer&) = delete;
    MicrophoneFormatNormalizer& operator=(const MicrophoneFormatNormalizer&) = delete;

    const host::AudioStreamFormat& canonicalFormat() const noexcept { return canonical_; }

    // `buffer` itself, in its own layout, when it already has the canonical rate and
    // channel count; otherwise the converted audio, interleaved, in storage of the
    // normaliser that stays valid until the next call. Throws
    // microphoneReconfigurationFailed when no converter can be made or conversion fails.
    host::AudioBufferView normalize(const host::AudioBufferView& buffer);

    // Frames the conversion of `inputFrames` frames may produce:
    // ceil(outputRate ÷ inputRate × inputFrames) + 64.
    static std::int64_t outputCapacity(double inputRate, double outputRate, std::int64_t inputFrames) noexcept;

    // How many converters were built so far.
    std::size_t convertersCreated() const noexcept { return convertersCreated_; }

private:
    host::AudioStreamFormat canonical_;
    std::unique_ptr<host::AudioResampler> converter_;
    host::AudioStreamFormat converterInput_;
    std::size_t convertersCreated_ = 0;
    std::vector<float> planarInput_;
    std::vector<float> planarOutput_;
    std::vector<float> output_;
};

}  // namespace kestovy
