#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FileSystemDetail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace host {

namespace {

std::string describe(const std::string& operation, const std::filesystem::path& path,
                     const std::string& reason) {
    return "Could not " + operation + " " + path.string() + ": " + reason;
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

FileType fileTypeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

std::string randomSuffix() {
    std::array<unsigned char, 8> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // O_EXCL still keeps a collision harmless; the pid and a counter just make one rare.
        static std::atomic<unsigned> counter{0};
        const unsigned value = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
        std::memcpy(bytes.data(), &value, sizeof value);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

void writeAll(int fd, std::string_view contents, const std::filesystem::path& path) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError("write", path, errno);
        }
        contents.remove_prefix(static_cast<size_t>(written));
    }
}

// Reads straight into the result; `expectedSize` (the size fstat gave a regular file)
// sizes it so a file that has not changed is read with one allocation, no copy and one
// read. `described` gives the path for a message, made only when one is thrown.
template <typename Described>
std::string readAllDescribed(int fd, const Described& described, std::size_t expectedSize) {
    std::string contents;
    // One byte more than expected, so reaching the end takes no second allocation; a
    // page when the size is unknown (files of /proc report none).
    contents.resize(expectedSize > 0 ? expectedSize + 1 : 4096);
    std::size_t filled = 0;
    for (;;) {
        if (filled == contents.size()) contents.resize(contents.size() * 2);
        const std::size_t asked = contents.size() - filled;
        const ssize_t count = ::read(fd, contents.data() + filled, asked);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError("read", described(), errno);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
        // A regular file reads short only at its end: one that came short exactly at
        // its stated size needs no read of nothing to prove it. Any other short read
        // (the file shrank or grew meanwhile) is followed to the end.
        if (expectedSize > 0 && filled == expectedSize && static_cast<std::size_t>(count) < asked) break;
    }
    contents.resize(filled);
    return contents;
}

std::string readAll(int fd, const std::filesystem::path& path, std::size_t expectedSize = 0) {
    return readAllDescribed(fd, [&path]() -> const std::filesystem::path& { return path; }, expectedSize);
}

// The names in a folder, "." and ".." excluded. Reads through a duplicate, since
// fdopendir takes ownership of its descriptor.
std::vector<std::string> entryNames(int directoryFd, const std::filesystem::path& path) {
    const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) throw FileSystemError("open folder", path, errno);
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listFd);
        throw FileSystemError("open folder", path, error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) throw FileSystemError("list folder", path, readError);
    return names;
}

// Removes the entry `name` of the folder parentFd, a whole tree included, never
// following a symlink. Only the folder being emptied is held open: the way back up
// goes through "..", checked against the device and inode seen on the way down, so
// the depth of the tree costs memory for names, never descriptors.
void removeEntry(int parentFd, const std::string& name, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw FileSystemError("inspect", path, errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw FileSystemError("remove", path, errno);
        }
        return;
    }

    struct Level {
        std::string name;  // in the level above
        dev_t device;
        ino_t inode;
        std::vector<std::string> pending;  // entries still to remove
    };
    std::vector<Level> levels;
    // Paths are only for messages: built when something fails, so a deep tree costs
    // no path arithmetic on the way.
    const auto pathOf = [&](std::size_t depth, const std::string& leaf = {}) {
        std::filesystem::path result = path;
        for (std::size_t i = 1; i < depth && i < levels.size(); ++i) result /= levels[i].name;
        if (!leaf.empty()) result /= leaf;
        return result;
    };
    FileDescriptor current;
    const auto enter = [&](int fromFd, const std::string& child) {
        FileDescriptor next(
            ::openat(fromFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // Swapped for something else since it was inspected: remove that entry itself.
            if (errno == ELOOP || errno == ENOTDIR) {
                if (::unlinkat(fromFd, child.c_str(), 0) != 0 && errno != ENOENT) {
                    throw FileSystemError("remove", pathOf(levels.size() + 1, child), errno);
                }
                return false;
            }
            if (errno == ENOENT) return false;
            throw FileSystemError("open folder", pathOf(levels.size() + 1, child), errno);
        }
        struct stat status {};
        if (::fstat(next.get(), &status) != 0) throw FileSystemError("inspect", pathOf(levels.size() + 1, child), errno);
        std::vector<std::string> names = entryNames(next.get(), path);
        std::reverse(names.begin(), names.end());  // taken from the back
        levels.push_back({child, status.st_dev, status.st_ino, std::move(names)});
        current = std::move(next);
        return true;
    };

    if (!enter(parentFd, name)) return;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!level.pending.empty()) {
            const std::string child = std::move(level.pending.back());
            level.pending.pop_back();
            struct stat childInfo {};
            if (::fstatat(current.get(), child.c_str(), &childInfo, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                throw FileSystemError("inspect", pathOf(levels.size(), child), errno);
            }
            if (S_ISDIR(childInfo.st_mode)) {
                enter(current.get(), child);
            } else if (::unlinkat(current.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
                throw FileSystemError("remove", pathOf(levels.size(), child), errno);
            }
            continue;
        }
        // This level is empty: go up and remove it.
        const std::string emptied = level.name;
        levels.pop_back();
        if (levels.empty()) {
            current.reset();
            if (::unlinkat(parentFd, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                throw FileSystemError("remove folder", path, errno);
            }
            break;
        }
        FileDescriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) throw FileSystemError("open folder", pathOf(levels.size()), errno);
        struct stat upInfo {};
        if (::fstat(up.get(), &upInfo) != 0) throw FileSystemError("inspect", pathOf(levels.size()), errno);
        if (upInfo.st_dev != levels.back().device || upInfo.st_ino != levels.back().inode) {
            throw FileSystemError("remove folder", pathOf(levels.size(), emptied),
                                  "it was moved while it was being removed");
        }
        current = std::move(up);
        if (::unlinkat(current.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            throw FileSystemError("remove folder", pathOf(levels.size(), emptied), errno);
        }
    }
}

// Sets the mode of the file behind a descriptor, an O_PATH one included (fchmod
// refuses those), by way of its /proc entry, which names that very file.
void setModeOfDescriptor(int fd, mode_t mode, const std::filesystem::path& path) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(procPath.c_str(), mode) == 0) return;
    const int error = errno;
    // Without /proc, a descriptor that can be read is enough for fchmod.
    FileDescriptor readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0 && ::fchmod(readable.get(), mode) == 0) return;
    throw FileSystemError("set the mode of", path, error);
}

// Checks that fd is a folder owned by the effective user and makes it 0700.
void hardenPrivateFolder(int fd, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw FileSystemError("inspect", path, errno);
    if (!S_ISDIR(info.st_mode)) {
        throw FileSystemError("use folder", path, "it is not a real folder (a symlink or a file)");
    }
    if (info.st_uid != ::geteuid()) {
        throw FileSystemError("use folder", path, "it is owned by another user");
    }
    if ((info.st_mode & 07777) != 0700) setModeOfDescriptor(fd, 0700, path);
}

}  // namespace

FileSystemError::FileSystemError(std::string operation, std::filesystem::path path,
                                 int errorNumber)
    : operation_(std::move(operation)), path_(std::move(path)), errorNumber_(errorNumber),
      reason_(std::strerror(errorNumber)), message_(describe(operation_, path_, reason_)) {}

FileSystemError::FileSystemError(std::string operation, std::filesystem::path path,
                                 std::string reason)
    : operation_(std::move(operation)), path_(std::move(path)), reason_(std::move(reason)),
      message_(describe(operation_, path_, reason_)) {}

namespace {

constexpr std::string_view temporaryInfix = ".tmp-";
constexpr std::size_t temporaryNameLimit = 200;
constexpr std::size_t randomSuffixLength = 16;

// "." + the destination's name (cut to keep within NAME_MAX) + ".tmp-"; a random
// suffix of 16 hex digits follows.
std::string temporaryPrefix(const std::string& name) {
    std::string prefix = ".";
    prefix.append(name, 0, temporaryNameLimit);
    prefix.append(temporaryInfix);
    return prefix;
}

std::string checkedFileName(const std::filesystem::path& destination) {
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw FileSystemError("write", destination, "the path does not name a file");
    }
    return name;
}

// The atomic write inside the folder folderFd (any descriptor usable with *at calls).
void writeAtomicallyAt(int folderFd, const std::filesystem::path& folder, const std::string& name,
                       const std::filesystem::path& destination, std::string_view contents, mode_t mode,
                       WriteDurability durability = WriteDurability::synced) {
    const bool synced = durability == WriteDurability::synced;
    std::string temporaryName;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temporaryName = temporaryPrefix(name) + randomSuffix();
        fd = FileDescriptor(::openat(folderFd, temporaryName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0 && errno != EEXIST) {
            throw FileSystemError("create a temporary file for", destination, errno);
        }
    }
    if (fd.get() < 0) throw FileSystemError("create a temporary file for", destination, EEXIST);

    const std::filesystem::path temporary = folder / temporaryName;
    try {
        if (::fchmod(fd.get(), mode) != 0) throw FileSystemError("set the mode of", temporary, errno);
        writeAll(fd.get(), contents, temporary);
        if (synced && ::fsync(fd.get()) != 0) throw FileSystemError("sync", temporary, errno);
        const int descriptor = fd.release();
        if (::close(descriptor) != 0) throw FileSystemError("close", temporary, errno);
        if (::renameat(folderFd, temporaryName.c_str(), folderFd, name.c_str()) != 0) {
            throw FileSystemError("replace", destination, errno);
        }
    } catch (...) {
        fd.reset();
        ::unlinkat(folderFd, temporaryName.c_str(), 0);
        throw;
    }
    if (!synced) return;
    // Some file systems cannot sync a folder; the rename is then as durable as they allow.
    FileDescriptor sync(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.get() < 0) throw FileSystemError("open folder", folder, errno);
    if (::fsync(sync.get()) != 0 && errno != EINVAL && errno != EROFS) {
        throw FileSystemError("sync folder", folder, errno);
    }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isLeftoverOf(const std::string& entry, const std::string& prefix) {
    return entry.size() == prefix.size() + randomSuffixLength && entry.starts_with(prefix) &&
           std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(), isHexDigit);
}

std::size_t removeLeftoversAt(int folderFd, const std::filesystem::path& folder, const std::string& name,
                              const std::vector<std::string>& entries) {
    const std::string prefix = temporaryPrefix(name);
    std::size_t removed = 0;
    for (const std::string& entry : entries) {
        if (!isLeftoverOf(entry, prefix)) continue;
        struct stat info {};
        if (::fstatat(folderFd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        if (::unlinkat(folderFd, entry.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            throw FileSystemError("remove", folder / entry, errno);
        }
    }
    return removed;
}

std::size_t removeLeftoversAt(int folderFd, const std::filesystem::path& folder, const std::string& name) {
    return removeLeftoversAt(folderFd, folder, name, entryNames(folderFd, folder));
}

// Opens and checks a regular file for reading; O_NONBLOCK keeps a FIFO from
// holding the open (regular files ignore it). `identity`, when given, receives the
// identity of the opened file as it was before the read.
template <typename Described>
std::string readOpenedRegularFileDescribed(int fd, const Described& described, std::uintmax_t maximumSize,
                                           FileIdentity* identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw FileSystemError("inspect", described(), errno);
    if (!S_ISREG(info.st_mode)) throw FileSystemError("read", described(), "it is not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > maximumSize) {
        throw FileSystemError("read", described(),
                              "it is larger than the limit of " + std::to_string(maximumSize) + " bytes");
    }
    std::string contents = readAllDescribed(fd, described, static_cast<std::size_t>(info.st_size));
    // Grown since the check: still refuse what is over the limit.
    if (contents.size() > maximumSize) {
        throw FileSystemError("read", described(),
                              "it is larger than the limit of " + std::to_string(maximumSize) + " bytes");
    }
    if (identity != nullptr) *identity = detail::identityOf(info);
    return contents;
}

std::string readOpenedRegularFile(int fd, const std::filesystem::path& path, std::uintmax_t maximumSize,
                                  FileIdentity* identity = nullptr) {
    return readOpenedRegularFileDescribed(
        fd, [&path]() -> const std::filesystem::path& { return path; }, maximumSize, identity);
}

// O_NOFOLLOW fails with ENOTDIR rather than ELOOP for a symlink opened with
// O_DIRECTORY, so tell a symlink from a missing folder by looking at the entry itself.
FileSystemError openFailure(int folderFd, const std::string& name, const std::filesystem::path& path,
                            int error) {
    struct stat info {};
    if (error == ELOOP || ((error == ENOTDIR || error == EMLINK) &&
                           ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(info.st_mode))) {
        return FileSystemError("open", path, "it is a symbolic link");
    }
    return FileSystemError("open", path, error);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents,
                         mode_t mode, WriteDurability durability) {
    const std::filesystem::path folder =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    const std::string name = checkedFileName(destination);
    FileDescriptor folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) throw FileSystemError("create a temporary file for", destination, errno);
    writeAtomicallyAt(folderFd.get(), folder, name, destination, contents, mode, durability);
}

std::string readFileContents(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw FileSystemError("open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileSystemError("inspect", path, errno);
    if (S_ISDIR(info.st_mode)) throw FileSystemError("read", path, EISDIR);
    return readAll(fd.get(), path, S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0);
}

std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t maximumSize) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (error == ELOOP || (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
            throw FileSystemError("open", path, "it is a symbolic link");
        }
        throw FileSystemError("open", path, error);
    }
    return readOpenedRegularFile(fd.get(), path, maximumSize);
}

namespace {

// The named components of a path meant to stay beneath a root: refuses an empty
// or absolute path, a NUL byte, any ".." and a path naming the root itself.
std::vector<std::string> relativeComponents(const std::filesystem::path& relativePath) {
    const std::string& text = relativePath.native();
    if (text.empty()) throw FileSystemError("resolve", relativePath, "the relative path is empty");
    if (text.find('\0') != std::string::npos) {
        throw FileSystemError("resolve", relativePath, "the relative path contains a NUL byte");
    }
    if (relativePath.is_absolute() || text.front() == '/') {
        throw FileSystemError("resolve", relativePath, "the path is absolute");
    }
    std::vector<std::string> components;
    for (const std::filesystem::path& component : relativePath) {
        const std::string& part = component.native();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            throw FileSystemError("resolve", relativePath, "the path contains a '..' component");
        }
        components.push_back(part);
    }
    if (components.empty()) {
        throw FileSystemError("resolve", relativePath, "the path names the root itself");
    }
    return components;
}

// The folder holding the last component of root/relativePath, opened with O_PATH
// (enough to look up names, no read permission needed) and never through a symlink,
// root included. `components` receives the checked components; `folderPath` the
// folder's path for messages.
FileDescriptor openParentBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath,
                                 std::vector<std::string>& components, std::filesystem::path& folderPath) {
    components = relativeComponents(relativePath);
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (error == ELOOP || (error == ENOTDIR && ::lstat(root.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
            throw FileSystemError("open folder", root, "it is a symbolic link");
        }
        throw FileSystemError("open folder", root, error);
    }
    folderPath = root;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folderPath /= components[i];
        FileDescriptor next(::openat(folder.get(), components[i].c_str(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) throw openFailure(folder.get(), components[i], folderPath, errno);
        folder = std::move(next);
    }
    return folder;
}

}  // namespace

namespace {

std::string readFileBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath,
                            std::uintmax_t maximumSize, FileIdentity* identity) {
    std::vector<std::string> components;
    std::filesystem::path folderPath;
    const FileDescriptor folder = openParentBeneath(root, relativePath, components, folderPath);
    const std::filesystem::path path = folderPath / components.back();
    FileDescriptor fd(::openat(folder.get(), components.back().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw openFailure(folder.get(), components.back(), path, errno);
    return readOpenedRegularFile(fd.get(), path, maximumSize, identity);
}

}  // namespace

std::string readFileBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath,
                            std::uintmax_t maximumSize) {
    return readFileBeneath(root, relativePath, maximumSize, nullptr);
}

FolderReader::FolderReader(std::filesystem::path root)
    : root_(std::move(root)), fd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

FolderReader::~FolderReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FolderReader::readFile(const std::filesystem::path& relativePath, std::uintmax_t maximumSize) const {
    return read(relativePath.native(), maximumSize, nullptr);
}

std::string FolderReader::readFile(const std::filesystem::path& relativePath, std::uintmax_t maximumSize,
                                   FileIdentity& identity) const {
    return read(relativePath.native(), maximumSize, &identity);
}

std::string FolderReader::readFileAt(std::string_view relativePath, std::uintmax_t maximumSize,
                                     FileIdentity& identity) const {
    return read(relativePath, maximumSize, &identity);
}

namespace {

using detail::plainPathCapacity;

// The relative path as the kernel takes it: a plain one copied into `buffer` as it
// stands, any other checked component by component and joined into `joined`.
const char* beneathPathText(std::string_view relativePath, std::array<char, plainPathCapacity>& buffer,
                            std::string& joined) {
    if (detail::isPlainRelativePath(relativePath)) {
        std::memcpy(buffer.data(), relativePath.data(), relativePath.size());
        buffer[relativePath.size()] = '\0';
        return buffer.data();
    }
    for (const std::string& component : relativeComponents(std::filesystem::path(relativePath))) {
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    return joined.c_str();
}

}  // namespace

std::string FolderReader::read(std::string_view relativePath, std::uintmax_t maximumSize,
                               FileIdentity* identity) const {
    // Without openat2 (an old kernel, or a sandbox filtering it) every read takes the slow path.
    static std::atomic<bool> openat2Missing{false};
    if (fd_ >= 0 && !openat2Missing.load(std::memory_order_relaxed)) {
        std::array<char, plainPathCapacity> buffer;
        std::string joined;
        const char* beneath = beneathPathText(relativePath, buffer, joined);
        // One open for the whole path: the kernel refuses every symlink on the way
        // and any step out of the folder.
        open_how how{};
        how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long opened = ::syscall(SYS_openat2, fd_, beneath, &how, sizeof how);
        if (opened >= 0) {
            FileDescriptor fd(static_cast<int>(opened));
            // The path for a message is made only when one is thrown.
            const auto described = [&]() { return root_ / std::string_view(beneath); };
            return readOpenedRegularFileDescribed(fd.get(), described, maximumSize, identity);
        }
        if (errno == ENOSYS || errno == EPERM) openat2Missing.store(true, std::memory_order_relaxed);
    }
    // Refused, missing, or no openat2: the step-by-step reader names the exact cause
    // (or reads the file, should it have appeared meanwhile).
    return readFileBeneath(root_, std::filesystem::path(relativePath), maximumSize, identity);
}

std::optional<FileIdentity> FolderReader::identity(const std::filesystem::path& relativePath) const noexcept {
    if (fd_ < 0) return std::nullopt;
    try {
        std::array<char, plainPathCapacity> buffer;
        std::string joined;
        const char* beneath = beneathPathText(relativePath.native(), buffer, joined);
        struct stat status {};
        if (::fstatat(fd_, beneath, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        return detail::identityOf(status);
    } catch (...) {
        return std::nullopt;
    }
}

void writeFileAtomicallyBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath,
                                std::string_view contents, mode_t mode) {
    std::vector<std::string> components;
    std::filesystem::path folderPath;
    const FileDescriptor folder = openParentBeneath(root, relativePath, components, folderPath);
    const std::filesystem::path destination = folderPath / components.back();
    writeAtomicallyAt(folder.get(), folderPath, components.back(), destination, contents, mode);
    // Safe only now: the new contents are in place whatever happens to the sweep.
    removeLeftoversAt(folder.get(), folderPath, components.back());
}

std::size_t removeAtomicWriteLeftoversBeneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relativePath) {
    std::vector<std::string> components;
    std::filesystem::path folderPath;
    const FileDescriptor folder = openParentBeneath(root, relativePath, components, folderPath);
    return removeLeftoversAt(folder.get(), folderPath, components.back());
}

std::size_t removeAtomicWriteLeftoversBeneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relativePath,
                                              const std::vector<std::string>& entryNames) {
    std::vector<std::string> components;
    std::filesystem::path folderPath;
    const FileDescriptor folder = openParentBeneath(root, relativePath, components, folderPath);
    return removeLeftoversAt(folder.get(), folderPath, components.back(), entryNames);
}

void createPrivateDirectoryBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath) {
    std::vector<std::string> components;
    std::filesystem::path folderPath;
    const FileDescriptor folder = openParentBeneath(root, relativePath, components, folderPath);
    const std::filesystem::path path = folderPath / components.back();
    if (::mkdirat(folder.get(), components.back().c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileSystemError("create folder", path, errno);
    }
    FileDescriptor fd(::openat(folder.get(), components.back().c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw FileSystemError("use folder", path, "it is not a real folder (a symlink or a file)");
        }
        throw FileSystemError("open folder", path, errno);
    }
    hardenPrivateFolder(fd.get(), path);
}

void removeItemBeneath(const std::filesystem::path& root, const std::filesystem::path& relativePath) {
    std::vector<std::string> components;
    std::filesystem::path folderPath;
    const FileDescriptor folder = openParentBeneath(root, relativePath, components, folderPath);
    const std::filesystem::path path = folderPath / components.back();
    struct stat info {};
    if (::fstatat(folder.get(), components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        throw FileSystemError("remove", path, errno);
    }
    removeEntry(folder.get(), components.back(), path);
}

void createPrivateDirectory(const std::filesystem::path& path) {
    if (path.empty()) throw FileSystemError("create folder", path, "the path is empty");
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        std::error_code exists;
        if (!std::filesystem::exists(parent, exists)) {
            // Parents are created through the same checks, so none is left open to others.
            createPrivateDirectory(parent);
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileSystemError("create folder", path, errno);
    }
    // Check and fix the leaf through one descriptor so a swapped-in symlink cannot
    // redirect the chmod. O_PATH needs no permission on the folder, so one whose mode
    // shut its owner out is set back too.
    FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw FileSystemError("use folder", path, "it is not a real folder (a symlink or a file)");
        }
        throw FileSystemError("open folder", path, errno);
    }
    hardenPrivateFolder(fd.get(), path);
}

std::optional<FileStatus> fileStatusNoFollow(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileSystemError("inspect", path, errno);
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return FileStatus{fileTypeOf(info.st_mode), static_cast<mode_t>(info.st_mode & 07777),
                      info.st_uid, static_cast<std::uintmax_t>(info.st_size), modified};
}

bool fileExistsNoFollow(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::uintmax_t fileSize(const std::filesystem::path& path) {
    const std::optional<FileStatus> status = fileStatusNoFollow(path);
    if (!status) throw FileSystemError("read the size of", path, ENOENT);
    if (status->type != FileType::regular) {
        throw FileSystemError("read the size of", path, "it is not a regular file");
    }
    return status->size;
}

void setMode(const std::filesystem::path& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        throw FileSystemError("set the mode of", path, errno);
    }
}

std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw FileSystemError("open folder", path, errno);
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) throw FileSystemError("open folder", path, errno);
    const int directoryFd = fd.release();  // owned by dir from here on
    std::vector<DirectoryEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            errno = 0;
            continue;
        }
        FileType type = FileType::other;
        switch (entry->d_type) {
            case DT_REG: type = FileType::regular; break;
            case DT_DIR: type = FileType::directory; break;
            case DT_LNK: type = FileType::symlink; break;
            case DT_UNKNOWN: {
                struct stat info {};
                if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = fileTypeOf(info.st_mode);
                }
                break;
            }
            default: break;
        }
        entries.push_back({std::string(name), type});
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) throw FileSystemError("list folder", path, readError);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

void removeItemNoFollow(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw FileSystemError("remove", path, errno);
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        // "a/b/" or "a/.": the folder itself, reached through its own path.
        if (!S_ISDIR(info.st_mode)) throw FileSystemError("remove", path, ENOTDIR);
        removeItemNoFollow(path.parent_path().lexically_normal());
        return;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    FileDescriptor parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) throw FileSystemError("open folder", folder, errno);
    removeEntry(parent.get(), name.string(), path);
}

std::filesystem::path resolveBeneath(const std::filesystem::path& root,
                                     const std::filesystem::path& relativePath) {
    std::filesystem::path result = std::filesystem::absolute(root).lexically_normal();
    bool checking = true;
    for (const std::string& component : relativeComponents(relativePath)) {
        result /= component;
        if (!checking) continue;
        struct stat info {};
        if (::lstat(result.c_str(), &info) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) throw FileSystemError("inspect", result, errno);
            checking = false;  // the rest does not exist yet
        } else if (S_ISLNK(info.st_mode)) {
            throw FileSystemError("resolve", relativePath,
                                  "the path goes through the symlink " + result.string());
        }
    }
    return result;
}

std::filesystem::path executableDirectory() {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) throw FileSystemError("read the executable path from", "/proc/self/exe", errno);
    return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(length)))
        .parent_path();
}

namespace detail {

FileIdentity identityOf(const struct stat& status) noexcept {
    constexpr std::int64_t billion = 1'000'000'000;
    return FileIdentity{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::uintmax_t>(status.st_size),
        .modifiedNanoseconds = std::int64_t{status.st_mtim.tv_sec} * billion + status.st_mtim.tv_nsec,
        .changedNanoseconds = std::int64_t{status.st_ctim.tv_sec} * billion + status.st_ctim.tv_nsec,
    };
}

// A relative path the kernel can take as it stands: named components joined by single
// slashes, none of them "." or "..", no NUL. Anything else (still possibly fine, like
// "a//b" or "./a") goes the way that checks and names each component.
bool isPlainRelativePath(std::string_view text) noexcept {
    if (text.empty() || text.size() >= plainPathCapacity) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace detail

}  // namespace host
