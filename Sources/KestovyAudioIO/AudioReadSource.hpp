#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace kestovy {

// One open audio file, decoding to one 32-bit float sequence per channel at the
// file's own rate and channel count. Uncompressed WAV and CAF files are read by our
// own parser (exact lengths, direct seeks); every other format goes to the platform
// decoder. Internal to the readers of this module; one thread at a time.
class AudioReadSource {
public:
    struct Format {
        double sampleRate = 0;
        std::int64_t channelCount = 0;
        std::int64_t frameCount = 0;
        std::int64_t bitsPerChannel = 0;  // as stored; 0 for compressed formats
    };

    // Throws AudioIOError::unreadable(url) when the path is not a regular file, no
    // reader can open it, or it claims a rate or channel count no reader supports;
    // AudioIOError::unsupportedFormat with the reason when the decoding library cannot
    // be loaded.
    static std::unique_ptr<AudioReadSource> open(const std::filesystem::path& url);

    virtual ~AudioReadSource() = default;

    const Format& format() const noexcept { return format_; }
    std::int64_t framePosition() const noexcept { return position_; }

    // Moves the read position; a position outside the file makes the next read deliver
    // nothing.
    virtual void setFramePosition(std::int64_t frame) = 0;

    // Fills up to `capacity` frames from the read position into channels[c][0 ..),
    // advances the position by the frames delivered and returns them (0 at the end).
    // Throws AudioIOError::unreadable(url) when the file cannot be read.
    virtual std::int64_t read(std::span<float* const> channels, std::int64_t capacity) = 0;

protected:
    Format format_;
    std::int64_t position_ = 0;
};

}  // namespace kestovy
