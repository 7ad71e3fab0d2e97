#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace kestovy {

class AudioReadSource;

// One audio file kept open for reading with a movable read position, delivering
// 32-bit float samples per channel at the file's own rate and channel count (its
// processing format). One thread at a time; the position is shared by every reader
// of this object.
class AudioFileForReading {
public:
    // Throws AudioIOError::unreadable when the file cannot be opened as audio.
    static std::shared_ptr<AudioFileForReading> open(const std::filesystem::path& url);
    ~AudioFileForReading();
    AudioFileForReading(const AudioFileForReading&) = delete;
    AudioFileForReading& operator=(const AudioFileForReading&) = delete;

    const std::filesystem::path& url() const noexcept { return url_; }
    double sampleRate() const noexcept;
    std::int64_t channelCount() const noexcept;
    std::int64_t length() const noexcept;  // frames
    std::int64_t framePosition() const noexcept;
    void setFramePosition(std::int64_t frame);
    // Up to `capacity` frames into channels[c][0 ..); returns the frames delivered, 0 at
    // the end. Throws AudioIOError::unreadable when a read fails.
    std::int64_t read(std::span<float* const> channels, std::int64_t capacity);

private:
    AudioFileForReading(std::filesystem::path url, std::unique_ptr<AudioReadSource> source);

    std::filesystem::path url_;
    std::unique_ptr<AudioReadSource> source_;
};

}  // namespace kestovy
