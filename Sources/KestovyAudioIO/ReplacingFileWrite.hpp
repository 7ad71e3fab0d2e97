#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stop_token>

namespace kestovy {

// Writes a file the way a reader must never notice: the new contents go to a hidden
// sibling ("." + name + "." + UUID + ".tmp" in the destination's folder) that is then
// renamed into place with one rename(2), so the destination is always either the old
// file or the whole new one. The sibling is removed on every way out unless placed.
class ReplacingFileWrite {
public:
    explicit ReplacingFileWrite(std::filesystem::path destination);
    ~ReplacingFileWrite();
    ReplacingFileWrite(const ReplacingFileWrite&) = delete;
    ReplacingFileWrite& operator=(const ReplacingFileWrite&) = delete;

    const std::filesystem::path& destination() const noexcept { return destination_; }
    // Where the caller writes the new contents; nothing is there yet.
    const std::filesystem::path& temporaryPath() const noexcept { return temporary_; }

    // Moves the sibling into place. With `overwrite` an existing entry (a file or a
    // symlink, never followed) is replaced; without it the rename refuses to replace
    // anything and false is returned, the destination untouched. Throws
    // host::FileSystemError when the rename fails otherwise.
    bool place(bool overwrite);

private:
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    bool placed_ = false;
};

// Copies the bytes of the regular file `source` (a symlink there is followed: naming
// it is the caller's choice) into a new file `newFile` created with O_EXCL and
// O_NOFOLLOW and `mode` (less the umask), flushed to storage before returning. Throws
// host::FileSystemError; a partly written `newFile` is left for the caller's clean-up.
// Never blocks on a FIFO: anything but a regular file is refused before reading. A stop
// requested through `stop` ends the copy between two chunks with host::CancellationError.
void copyFileContents(const std::filesystem::path& source, const std::filesystem::path& newFile, mode_t mode,
                      const std::stop_token& stop = {});

// The same file on disk (same device and inode, symlinks followed); false when either
// path cannot be examined.
bool isSameFile(const std::filesystem::path& lhs, const std::filesystem::path& rhs) noexcept;

}  // namespace kestovy
