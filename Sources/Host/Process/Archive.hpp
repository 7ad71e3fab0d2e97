#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace host {

// An archive could not be unpacked. what() is an English sentence naming the entry and
// the reason, e.g. "Archive entry \"../evil\" leaves the destination folder."
class ArchiveError : public std::exception {
public:
    explicit ArchiveError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Unpacks a zip (or any archive format libarchive reads) into `destination`, an existing
// folder, in this process. Only regular files and folders are written, with modes 0644
// and 0755 (no setuid, setgid or sticky bit, no owner taken from the archive). The whole
// archive is refused, with ArchiveError, for an entry whose path is absolute, holds a ".."
// component or is empty, for a symbolic or hard link, a device, a FIFO or a socket, and
// for an entry that would be written through a symbolic link. Entries are checked before
// anything is written, so a refused archive leaves `destination` as it was; a read or
// write failure midway leaves what was written so far for the caller to remove.
void extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace host
