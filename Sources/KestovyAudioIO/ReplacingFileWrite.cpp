/*
 * Writes a new file beside its destination and moves it into place with one rename, alongside
 * helpers that copy a regular file's bytes into a fresh file and compare two paths by device and
 * inode. A caller writes to temporaryPath(), for example through copyFileContents, then calls
 * place(). If place() never succeeds, including when it throws, the destructor removes the
 * sibling.
 */
#include "KestovyAudioIO/ReplacingFileWrite.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace kestovy {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // release() hands the descriptor to an explicit close whose result can be checked, and the
    // destructor then does nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

ReplacingFileWrite::ReplacingFileWrite(std::filesystem::path destination)
    : destination_(std::move(destination)),
      temporary_(destination_.parent_path()
                 / ("." + destination_.filename().string() + "." + host::UUID::random().uuidString() + ".tmp")) {}

ReplacingFileWrite::~ReplacingFileWrite() {
    if (placed_) return;
    try {
        if (host::fileExistsNoFollow(temporary_)) host::removeItemNoFollow(temporary_);
    } catch (...) {
        // A sibling that will not go away is hidden and named as ours; nothing more to do.
    }
}

// Returns false only without overwrite, when the destination already exists. placed_ is set only
// after a successful rename, so a throw leaves the sibling to the destructor.
bool ReplacingFileWrite::place(bool overwrite) {
    if (overwrite) {
        if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
            throw host::FileSystemError("move into place", destination_, errno);
        }
    } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return false;
        // EINVAL or ENOSYS mean the file system or kernel does not offer RENAME_NOREPLACE; any
        // other error is reported.
        if (errno != EINVAL && errno != ENOSYS) throw host::FileSystemError("move into place", destination_, errno);
        // A file system without no-replace renames: the closest we can do is look first.
        if (host::fileExistsNoFollow(destination_)) return false;
        if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
            throw host::FileSystemError("move into place", destination_, errno);
        }
    }
    placed_ = true;
    return true;
}

void copyFileContents(const std::filesystem::path& source, const std::filesystem::path& newFile, mode_t mode,
                      const std::stop_token& stop) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the type is checked next.
    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (input.get() < 0) throw host::FileSystemError("open", source, errno);
    struct stat status {};
    if (::fstat(input.get(), &status) != 0) throw host::FileSystemError("examine", source, errno);
    if (!S_ISREG(status.st_mode)) throw host::FileSystemError("copy", source, std::string("it is not a regular file"));
    const int flags = ::fcntl(input.get(), F_GETFL);
    // Blocking reads are restored once the file is known to be regular. If F_GETFL fails,
    // O_NONBLOCK simply stays set.
    if (flags >= 0) ::fcntl(input.get(), F_SETFL, flags & ~O_NONBLOCK);

    // O_EXCL makes the open fail if anything already exists at newFile, including a symlink.
    FileDescriptor output(::open(newFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (output.get() < 0) throw host::FileSystemError("create", newFile, errno);

    // Reads one MiB per chunk, and a stop is checked before each chunk.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        host::throwIfStopRequested(stop);
        const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw host::FileSystemError("read", source, errno);
        }
        if (got == 0) break;
        ssize_t written = 0;
        // write may accept fewer bytes than asked, so the loop resumes from the offset until the
        // whole chunk is out.
        while (written < got) {
            const ssize_t n = ::write(output.get(), buffer.data() + written, static_cast<size_t>(got - written));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw host::FileSystemError("write", newFile, errno);
            }
            written += n;
        }
    }
    // The contents are on storage before this returns. Releasing from the guard lets close's own
    // error be reported instead of lost in the destructor.
    if (::fsync(output.get()) != 0) throw host::FileSystemError("flush", newFile, errno);
    if (::close(output.release()) != 0) throw host::FileSystemError("close", newFile, errno);
}

bool isSameFile(const std::filesystem::path& lhs, const std::filesystem::path& rhs) noexcept {
    struct stat a {};
    struct stat b {};
    // stat follows symlinks, so a link and its target compare equal.
    if (::stat(lhs.c_str(), &a) != 0 || ::stat(rhs.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kestovy
