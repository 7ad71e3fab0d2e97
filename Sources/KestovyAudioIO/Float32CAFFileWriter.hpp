#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kestovy {

// Writes a new CAF file of 32-bit little-endian float PCM, interleaved. The file is
// created exclusively (never over an existing file or through a symlink) with mode
// 0600, since it holds meeting audio. A writer destroyed before finish() removes its
// partial file, so a failed write leaves nothing behind.
class Float32CAFFileWriter {
public:
    // Throws AudioIOError for a bad rate or channel count, host::FileSystemError when the
    // file cannot be created.
    Float32CAFFileWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount);
    ~Float32CAFFileWriter();
    Float32CAFFileWriter(const Float32CAFFileWriter&) = delete;
    Float32CAFFileWriter& operator=(const Float32CAFFileWriter&) = delete;

    const std::filesystem::path& url() const noexcept { return url_; }
    std::int64_t framesWritten() const noexcept { return framesWritten_; }

    // `frameCount` frames from one sequence per channel. Throws host::FileSystemError.
    void append(std::span<const float* const> channels, std::int64_t frameCount);
    // Writes the data size and closes the file; the file then stays.
    void finish();

private:
    void writeAll(const void* bytes, std::size_t count);

    std::filesystem::path url_;
    std::int64_t channelCount_;
    int fd_ = -1;
    std::int64_t framesWritten_ = 0;
    bool finished_ = false;
    std::vector<float> interleaved_;
};

}  // namespace kestovy
