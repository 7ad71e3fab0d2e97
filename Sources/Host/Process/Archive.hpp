#pragma once

#include <cstdint>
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

// Bounds on what one archive may unpack to, so a small archive cannot fill the disk
// (a zip bomb) or the folder (millions of entries).
struct ArchiveLimits {
    // Total bytes of all files: the expected size when the caller knows it.
    std::uint64_t maximumByteCount = std::uint64_t{8} << 30;
    std::uint64_t maximumEntryCount = 100'000;
    // Unpacked bytes per byte of the archive file; archives below 1 MiB may unpack to 1
    // MiB x this ratio whatever their size, so tiny archives of text are not refused.
    std::uint64_t maximumExpansionRatio = 200;
};

// Unpacks a zip (or any archive format libarchive reads) into `destination`, an existing
// folder, in this process. Only regular files and folders are written, with modes 0644
// and 0755 (no setuid, setgid or sticky bit, no owner taken from the archive). The whole
// archive is refused, with ArchiveError, for an entry whose path is absolute, holds a ".."
// component or is empty, for a symbolic or hard link, a device, a FIFO or a socket, and
// for an entry that would be written through a symbolic link, and for more entries or
// bytes than `limits` allow. A folder entry naming the destination itself ("./", as
// `tar -C dir -cf x.tar .` writes) is skipped, and "./" before a name is dropped.
// Entries and their announced sizes are checked before anything is written, so a
// refused archive leaves `destination` as it was; sizes that lie are caught while
// writing, at the limit. A read or write failure or a limit reached midway leaves what
// was written so far for the caller to remove.
void extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const ArchiveLimits& limits = {});

}  // namespace host
