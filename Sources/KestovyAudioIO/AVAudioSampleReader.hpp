#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kestovy {

class AudioReadSource;

// Where every finished audio file is opened for reading. Samples come as one
// 32-bit float sequence per channel at the file's own rate and channel count; nothing
// is resampled, mixed or rescaled. Stateless: every call opens the file, uses it for
// that call only and closes it, so calls may run on any thread at the same time.
//
// Errors are AudioIOError: `unreadable` with the given path when the file cannot be
// opened (missing, damaged, or in a format no decoder reads) or a read fails part-way;
// `unsupportedFormat("Could not allocate an audio read buffer.")` when the read buffer
// cannot be made.
namespace AVAudioSampleReader {

struct Descriptor {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    // Bits per channel as stored; 16 for compressed formats, which store no width.
    std::int64_t bitsPerSample = 0;

    friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// One view per channel, each `frameCount` long, valid only during the call.
using ChannelViews = std::span<const std::span<const float>>;
// (channels, frameCount, startFrame); startFrame counts the frames handed over before.
using ChunkBody = std::function<void(ChannelViews channels, std::int64_t frameCount, std::int64_t startFrame)>;

struct Window {
    std::vector<std::vector<float>> channels;  // empty when nothing was read
    std::int64_t frameCount = 0;

    friend bool operator==(const Window&, const Window&) = default;
};

Descriptor descriptor(const std::filesystem::path& url);

// One open of a file for a pass that needs its descriptor and then its samples, so
// the file is opened (and a compressed one measured) once. The functions below open a
// File for their one call. One thread at a time.
class File {
public:
    explicit File(const std::filesystem::path& url);
    ~File();
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const Descriptor& descriptor() const noexcept { return descriptor_; }
    // The whole file from its first frame, as the free forEachChunk.
    void forEachChunk(std::int64_t framesPerChunk, const ChunkBody& body);
    // As the free readWindow; windows may come in any order.
    Window readWindow(std::int64_t startFrame, std::int64_t frameCount);

private:
    std::unique_ptr<AudioReadSource> source_;
    Descriptor descriptor_;
};

// Hands the whole file to `body` in file order, at most max(framesPerChunk, 1) frames
// at a time, through one reused buffer. An exception thrown by `body` ends the pass
// and reaches the caller unchanged.
void forEachChunk(const std::filesystem::path& url, std::int64_t framesPerChunk, const ChunkBody& body);

// Up to `frameCount` frames from `startFrame`, fewer where the file ends. A count of
// 0 or less returns nothing without opening the file. The window is not clamped to
// the file: a start outside it reads nothing.
Window readWindow(const std::filesystem::path& url, std::int64_t startFrame, std::int64_t frameCount);

}  // namespace AVAudioSampleReader

}  // namespace kestovy
