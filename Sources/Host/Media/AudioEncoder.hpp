#pragma once

#include "Host/Media/MediaError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace host {

enum class AudioCodec { alac, aac };

struct AudioEncoderSettings {
    AudioCodec codec = AudioCodec::alac;
    // What write() receives.
    double sampleRate = 48000;
    std::int64_t channelCount = 2;
    // ALAC: the depth stored; up to 16 gives 16-bit ALAC, anything larger 24-bit.
    std::int64_t bitsPerSample = 16;
    // AAC: bits per second; 0 lets the encoder choose (96 kb/s per channel). AAC output
    // keeps the input rate when the encoder supports it (else 48 kHz) and mono or stereo
    // (more channels are down-mixed to stereo).
    std::int64_t bitRate = 0;
};

// Float samples in, an encoded audio file out. ALAC stores each float x as an integer:
// not finite → 0, otherwise x × 2^(bits − 1) rounded half away from zero and clamped to
// the integer range, so a sample that was decoded from an integer file encodes back to
// the same integer. Non-finite samples reach the AAC encoder as 0.
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    // channels: settings.channelCount pointers, each to `frameCount` floats.
    virtual void write(std::span<const float* const> channels, std::int64_t frameCount) = 0;
    // samples: frameCount × channelCount floats, frame by frame.
    virtual void writeInterleaved(const float* samples, std::int64_t frameCount) = 0;
    // Flushes the encoder, writes the container's index and closes the file. Throws
    // MediaError(encodeFailed) when any of it fails: the file is then not valid.
    // A second call does nothing.
    virtual void finish() = 0;
};

// An M4A ("ipod" MPEG-4 audio) file at `path`, created or truncated. Nothing is written
// elsewhere. Throws MediaError (encodeFailed, unsupportedCodec, invalidArgument,
// libraryUnavailable).
// Destroying an unfinished encoder completes the file as finish() would, ignoring errors.
std::unique_ptr<AudioEncoder> makeM4AEncoder(const std::filesystem::path& path,
                                             const AudioEncoderSettings& settings);

// How the code above creates encoders; tests substitute one that fails on purpose.
using AudioEncoderFactory = std::function<std::unique_ptr<AudioEncoder>(
    const std::filesystem::path& path, const AudioEncoderSettings& settings)>;

}  // namespace host
