#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// A failed file-system operation: what was attempted, on which path, and why.
// what() reads e.g. "Could not rename /a/b: Permission denied".
class FileSystemError : public std::exception {
public:
    // From a failed system call; the reason is strerror(errorNumber).
    FileSystemError(std::string operation, std::filesystem::path path, int errorNumber);
    // From a check of ours (a symlink where a folder must be, a foreign owner, ...).
    FileSystemError(std::string operation, std::filesystem::path path, std::string reason);

    const std::string& operation() const noexcept { return operation_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    // errno of the failing call; 0 when a check of ours failed.
    int errorNumber() const noexcept { return errorNumber_; }
    // Why, without the operation and path: strerror's text or the check's reason.
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string operation_;
    std::filesystem::path path_;
    int errorNumber_ = 0;
    std::string reason_;
    std::string message_;
};

// Replaces `destination` so that readers see either the old or the new contents,
// never a half-written file: a temp file beside it (O_EXCL, O_NOFOLLOW, given `mode`
// whatever the umask), fsync, rename over the destination, fsync of the folder.
// On failure the temp file is gone and the old destination is untouched. A symlink at
// the destination is replaced, never written through.
// `unsynced` skips both fsyncs: readers still never see a half-written file, but after
// a power cut the file may be empty or old. Only for records that are rewritten often
// and may lag behind (progress files).
enum class WriteDurability { synced, unsynced };
void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents,
                         mode_t mode = 0600, WriteDurability durability = WriteDurability::synced);

// Reads a whole file (following symlinks).
std::string readFileContents(const std::filesystem::path& path);

// No limit for the readers below that take a maximum size.
inline constexpr std::uintmax_t unlimitedFileSize = ~std::uintmax_t{0};

// Reads the regular file at `path` without following a symlink at its last component
// (folders on the way are followed). A FIFO or device there cannot block the call, and
// a file larger than `maximumSize` is refused before it is read. Throws
// FileSystemError: ENOENT or ENOTDIR when it is missing, a reason of its own for a
// symlink, something that is not a regular file, or one that is too large.
std::string readRegularFile(const std::filesystem::path& path,
                            std::uintmax_t maximumSize = unlimitedFileSize);

// The *Beneath functions work on root/relativePath without following any symlink:
// root itself must be a real folder (a symlink there is refused, not followed), and
// each folder on the way and the last component are opened with O_NOFOLLOW from the
// folder before. relativePath obeys the rules of resolveBeneath. A symlink is
// reported with errorNumber() 0 and the reason "it is a symbolic link"; something
// missing on the way with ENOENT or ENOTDIR.

// Reads the regular file root/relativePath, as readRegularFile does.
std::string readFileBeneath(const std::filesystem::path& root,
                            const std::filesystem::path& relativePath,
                            std::uintmax_t maximumSize = unlimitedFileSize);

// What tells one version of a file from another: any write or replacement changes
// the change time or the inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uintmax_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Reads many files beneath one folder with the rules and errors of readFileBeneath,
// opening the folder once and, where the kernel has openat2, each file with one call.
// A folder that cannot be opened is reported by readFile, as readFileBeneath would.
class FolderReader {
public:
    explicit FolderReader(std::filesystem::path root);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    std::string readFile(const std::filesystem::path& relativePath,
                         std::uintmax_t maximumSize = unlimitedFileSize) const;
    // The same, and `identity` receives the identity of the file read, taken from the
    // opened file before its contents are read (set only when the read succeeds): a
    // write during or after the read leaves an identity that a later look no longer
    // matches. Saves the separate stat of identity() before a read.
    std::string readFile(const std::filesystem::path& relativePath, std::uintmax_t maximumSize,
                         FileIdentity& identity) const;
    // The same for a path given as text, e.g. joined on the stack: a plain one ("a/b")
    // makes no path object on the way (a listing reads thousands).
    std::string readFileAt(std::string_view relativePath, std::uintmax_t maximumSize, FileIdentity& identity) const;

    // The identity of the regular file at relativePath, by one stat that never follows
    // a symlink at the file itself (the folders on the way are resolved as the kernel
    // finds them, so compare it only with an identity taken before a readFile of the
    // same path); nullopt for a missing file, a symlink or anything not a regular
    // file. Never reads the file; never throws.
    std::optional<FileIdentity> identity(const std::filesystem::path& relativePath) const noexcept;

private:
    std::string read(std::string_view relativePath, std::uintmax_t maximumSize, FileIdentity* identity) const;

    std::filesystem::path root_;
    int fd_;
};

// writeFileAtomically for root/relativePath, whose folder must exist. Temporary files
// that earlier writes of the same destination left behind (a process killed mid-write)
// are removed once the new contents are in place.
void writeFileAtomicallyBeneath(const std::filesystem::path& root,
                                const std::filesystem::path& relativePath,
                                std::string_view contents, mode_t mode = 0600);

// Removes the temporary files that interrupted writeFileAtomically calls for
// root/relativePath left beside it; only regular files are removed. Returns how many.
std::size_t removeAtomicWriteLeftoversBeneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relativePath);
// The same without reading the folder: only those of `entryNames` (names read from it
// earlier) that are such temporary files are removed; names gone meanwhile are skipped.
std::size_t removeAtomicWriteLeftoversBeneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relativePath,
                                              const std::vector<std::string>& entryNames);

// createPrivateDirectory for the last component of root/relativePath; the folders
// before it must exist.
void createPrivateDirectoryBeneath(const std::filesystem::path& root,
                                   const std::filesystem::path& relativePath);

// removeItemNoFollow for root/relativePath.
void removeItemBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath);

// Makes `path` a folder only the current user can enter: missing parents are created
// with mode 0700, the leaf is created 0700 or, when it exists, must be a real folder
// (not a symlink) owned by the effective user and is set to 0700, also when its mode
// had shut the owner out (0000).
void createPrivateDirectory(const std::filesystem::path& path);

enum class FileType { regular, directory, symlink, other };

struct FileStatus {
    FileType type = FileType::other;
    mode_t permissions = 0;  // the 07777 bits
    uid_t owner = 0;
    std::uintmax_t size = 0;
    std::chrono::system_clock::time_point modified{};  // of the entry itself
};

// lstat: nullopt when nothing is there (ENOENT, ENOTDIR); other failures throw.
std::optional<FileStatus> fileStatusNoFollow(const std::filesystem::path& path);
bool fileExistsNoFollow(const std::filesystem::path& path);
// Size of a regular file; a symlink, folder or missing file throws.
std::uintmax_t fileSize(const std::filesystem::path& path);
// chmod without following a symlink at `path`.
void setMode(const std::filesystem::path& path, mode_t mode);

struct DirectoryEntry {
    std::string name;
    FileType type = FileType::other;  // of the entry itself, symlinks not followed

    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The entries of a folder, hidden ones included, "." and ".." excluded, sorted by name.
std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path);

// Removes a file, symlink or whole folder tree without ever following a symlink: a
// symlink is removed itself, never what it points to. A missing path throws (ENOENT).
// Holds a few descriptors whatever the depth of the tree (the names of a level wait in
// memory), so any tree the file system can hold is removed.
void removeItemNoFollow(const std::filesystem::path& path);

// root / relativePath for a path that comes from outside (records, the wire, archives).
// Throws when relativePath is empty, absolute, contains NUL or a ".." component,
// names the root itself, or when any component that exists beneath root is a symlink.
// A missing tail is allowed so callers can create files there.
std::filesystem::path resolveBeneath(const std::filesystem::path& root,
                                     const std::filesystem::path& relativePath);

// The folder holding the running executable, from /proc/self/exe.
std::filesystem::path executableDirectory();

}  // namespace host
