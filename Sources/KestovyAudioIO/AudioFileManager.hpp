#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace kestovy {

// A file a streaming writer creates and fills. Failures throw host::FileSystemError.
class AudioOutputFile {
public:
    virtual ~AudioOutputFile() = default;

    // Writes every byte at the end of the file.
    virtual void append(std::span<const std::uint8_t> bytes) = 0;
    // Overwrites bytes at `offset` without moving the end.
    virtual void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Cuts the file to `size` bytes; the end moves there.
    virtual void truncate(std::uint64_t size) = 0;
    // Flushes the file to storage and closes it; it is closed even when this throws.
    // Destroying an open file closes it without flushing and without reporting.
    virtual void close() = 0;
};

// The file-system service through which the writers create their folders and files.
class AudioFileManager {
public:
    virtual ~AudioFileManager() = default;

    // Creates `folder` and any missing parents.
    virtual void createDirectories(const std::filesystem::path& folder);
    // An empty file at `path`, open for writing; whatever was there (a file or a
    // symlink) is replaced, never written through.
    virtual std::unique_ptr<AudioOutputFile> createFile(const std::filesystem::path& path);

    // The POSIX file system; shared, stateless.
    static AudioFileManager& standard();
};

}  // namespace kestovy
