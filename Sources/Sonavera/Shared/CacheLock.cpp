/*
 * Serializes changes to a repository folder across processes by taking an exclusive, non-blocking
 * flock on a lock file inside it and retrying every 50 ms until a process-wide deadline passes.
 * The constructor opens the file, falling back to read-only where the folder cannot be written,
 * and then polls. When it gives up, it looks up the holder in /proc/locks to put in the error
 * text. The destructor closes the descriptor, which releases the lock. The wait lives in one
 * atomic, so setLockWait changes it for every lock taken afterwards.
 */
#include "Sonavera/Shared/CacheLock.hpp"

#include "Host/Concurrency/Cancellation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

constexpr const char* lockFileName = ".sonavera-cache.lock";
// Milliseconds, 600000 by default, shared by all threads. It is read once per constructor, so a
// change does not alter a wait already running.
std::atomic<long long> lockWaitMs{10 * 60 * 1000};

// "process <pid>, <program>" of the holder of the flock on `fd`, from /proc/locks; empty
// when it cannot be told (another pid namespace).
std::string holderOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    char key[64];
    // /proc/locks names a file by two-digit hex device numbers and a decimal inode, so the key is
    // built in that form to compare with the device field.
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(status.st_dev), ::minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        fields >> number >> kind;
        if (kind == "->") fields >> kind;  // a waiter
        fields >> mode >> access >> pid >> device;
        // Skips other lock kinds, other files, this process's own lock, and entries whose pid is
        // missing or negative. The first entry left is taken as the holder.
        if (kind != "FLOCK" || device != key || pid == std::to_string(::getpid()) || pid.empty() || pid[0] == '-') {
            continue;
        }
        std::string program;
        // comm holds the program name; if it cannot be read, only the pid goes into the text.
        std::ifstream(fs::path("/proc") / pid / "comm") >> program;
        return "process " + pid + (program.empty() ? std::string() : ", " + program);
    }
    return {};
}

}  // namespace

std::chrono::milliseconds CacheLock::lockWait() { return std::chrono::milliseconds(lockWaitMs.load()); }

void CacheLock::setLockWait(std::chrono::milliseconds wait) { lockWaitMs.store(wait.count()); }

CacheLock::CacheLock(const fs::path& folder, const std::stop_token& stopToken) {
    const fs::path file = folder / lockFileName;
    // O_NOFOLLOW refuses a symlink in the lock file's place. O_CLOEXEC keeps programs this process
    // execs from sharing the descriptor and so the lock.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        // A folder this user cannot write may still have the file to lock.
        const int error = errno;
        // flock works on a read-only descriptor too. Any other error, or a failing retry, reports
        // the first open's errno.
        if (error == EACCES || error == EROFS) fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // busy is false: waiting longer would not help.
        if (fd_ < 0) throw CacheLockError(file.string() + " cannot be opened: " + std::strerror(error), false);
    }
    // The deadline is fixed before the first try; with the default ten minutes, that is at most
    // about 12000 pauses of 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + lockWait();
    for (;;) {
        // Non-blocking, so the loop can check the deadline and the stop token between tries. On
        // success the descriptor stays in fd_ for the destructor.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        // EWOULDBLOCK means another holder, and EINTR is retried the same way. errno is copied
        // before close can change it.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            throw CacheLockError(file.string() + " cannot be locked: " + std::strerror(error), false);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asked before closing, while fd_ still names the locked file.
            const std::string holder = holderOf(fd_);
            ::close(fd_);
            throw CacheLockError(folder.string() + " is being changed by another load" +
                                     (holder.empty() ? std::string() : " (" + holder + ")") +
                                     "; load again once it has ended",
                                 true);
        }
        // sleepFor returns false when the stop token fires during the pause. The descriptor is
        // closed here because a constructor that throws gets no destructor call.
        if (!host::sleepFor(std::chrono::milliseconds(50), stopToken)) {
            ::close(fd_);
            throw host::CancellationError();
        }
    }
}

CacheLock::~CacheLock() {
    // Closing the descriptor drops the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sonavera
