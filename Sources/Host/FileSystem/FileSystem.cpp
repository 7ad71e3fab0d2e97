#include "Host/FileSystem/FileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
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

void syncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw FileSystemError("open folder", directory, errno);
    // Some file systems cannot sync a folder; the rename is then as durable as they allow.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        throw FileSystemError("sync folder", directory, errno);
    }
}

std::string readAll(int fd, const std::filesystem::path& path) {
    std::string contents;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError("read", path, errno);
        }
        if (count == 0) break;
        contents.append(buffer.data(), static_cast<size_t>(count));
    }
    return contents;
}

void removeContents(int directoryFd, const std::filesystem::path& path);

void removeEntry(int parentFd, const char* name, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw FileSystemError("inspect", path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        FileDescriptor child(
            ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) throw FileSystemError("open folder", path, errno);
        removeContents(child.get(), path);
        child.reset();
        if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            throw FileSystemError("remove folder", path, errno);
        }
    } else if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT) {
        throw FileSystemError("remove", path, errno);
    }
}

void removeContents(int directoryFd, const std::filesystem::path& path) {
    // fdopendir takes ownership of its descriptor, so hand it a duplicate.
    const int listFd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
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
    for (const std::string& name : names) {
        removeEntry(directoryFd, name.c_str(), path / name);
    }
}

}  // namespace

FileSystemError::FileSystemError(std::string operation, std::filesystem::path path,
                                 int errorNumber)
    : operation_(std::move(operation)), path_(std::move(path)), errorNumber_(errorNumber),
      message_(describe(operation_, path_, std::strerror(errorNumber))) {}

FileSystemError::FileSystemError(std::string operation, std::filesystem::path path,
                                 std::string reason)
    : operation_(std::move(operation)), path_(std::move(path)),
      message_(describe(operation_, path_, reason)) {}

void writeFileAtomically(const std::filesystem::path& destination, std::string_view contents,
                         mode_t mode, WriteDurability durability) {
    const bool synced = durability == WriteDurability::synced;
    const std::filesystem::path folder =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw FileSystemError("write", destination, "the path does not name a file");
    }

    std::filesystem::path temporary;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        // Keep the temp name within NAME_MAX whatever the destination's name.
        std::string temporaryName = ".";
        temporaryName.append(name, 0, 200);
        temporaryName.append(".tmp-");
        temporaryName.append(randomSuffix());
        temporary = folder / temporaryName;
        fd = FileDescriptor(::open(temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0 && errno != EEXIST) {
            throw FileSystemError("create a temporary file for", destination, errno);
        }
    }
    if (fd.get() < 0) throw FileSystemError("create a temporary file for", destination, EEXIST);

    try {
        if (::fchmod(fd.get(), mode) != 0) throw FileSystemError("set the mode of", temporary, errno);
        writeAll(fd.get(), contents, temporary);
        if (synced && ::fsync(fd.get()) != 0) throw FileSystemError("sync", temporary, errno);
        const int descriptor = fd.release();
        if (::close(descriptor) != 0) throw FileSystemError("close", temporary, errno);
        if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            throw FileSystemError("replace", destination, errno);
        }
    } catch (...) {
        fd.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    if (synced) syncDirectory(folder);
}

std::string readFileContents(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw FileSystemError("open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileSystemError("inspect", path, errno);
    if (S_ISDIR(info.st_mode)) throw FileSystemError("read", path, EISDIR);
    return readAll(fd.get(), path);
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

}  // namespace

std::string readFileBeneath(const std::filesystem::path& root,
                            const std::filesystem::path& relativePath) {
    const std::vector<std::string> components = relativeComponents(relativePath);

    // O_NOFOLLOW|O_DIRECTORY on a symlink fails with ENOTDIR rather than ELOOP, so
    // tell a symlink from a missing folder by looking at the entry itself.
    const auto openFailure = [](int folderFd, const std::string& name,
                                const std::filesystem::path& path, int error) {
        struct stat info {};
        if (error == ELOOP || (error == ENOTDIR && ::fstatat(folderFd, name.c_str(), &info,
                                                             AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(info.st_mode))) {
            return FileSystemError("open", path, "it is a symbolic link");
        }
        return FileSystemError("open", path, error);
    };
    std::filesystem::path current = root;
    FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) throw FileSystemError("open folder", root, errno);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        current /= components[i];
        FileDescriptor next(::openat(folder.get(), components[i].c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) throw openFailure(folder.get(), components[i], current, errno);
        folder = std::move(next);
    }
    current /= components.back();
    // O_NONBLOCK keeps a FIFO from holding the open; regular files ignore it.
    FileDescriptor fd(::openat(folder.get(), components.back().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw openFailure(folder.get(), components.back(), current, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileSystemError("inspect", current, errno);
    if (!S_ISREG(info.st_mode)) throw FileSystemError("read", current, "it is not a regular file");
    return readAll(fd.get(), current);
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
    // redirect the chmod.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw FileSystemError("use folder", path, "it is not a real folder (a symlink or a file)");
        }
        throw FileSystemError("open folder", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileSystemError("inspect", path, errno);
    if (info.st_uid != ::geteuid()) {
        throw FileSystemError("use folder", path, "it is owned by another user");
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        throw FileSystemError("set the mode of", path, errno);
    }
}

std::optional<FileStatus> fileStatusNoFollow(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileSystemError("inspect", path, errno);
    }
    return FileStatus{fileTypeOf(info.st_mode), static_cast<mode_t>(info.st_mode & 07777),
                      info.st_uid, static_cast<std::uintmax_t>(info.st_size)};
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
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0) throw FileSystemError("remove", path, errno);
        return;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // Swapped for a symlink or file since the lstat: remove that entry itself.
        if (errno == ELOOP || errno == ENOTDIR) {
            if (::unlink(path.c_str()) != 0) throw FileSystemError("remove", path, errno);
            return;
        }
        throw FileSystemError("open folder", path, errno);
    }
    removeContents(fd.get(), path);
    fd.reset();
    if (::rmdir(path.c_str()) != 0) throw FileSystemError("remove folder", path, errno);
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

}  // namespace host
