#pragma once

// Private to the hub's cache route: one load at a time may change a repository folder
// (complete it, fetch a fresh copy beside a bundle, swap one in), across processes. The
// lock is an flock on the file ".sonavera-cache.lock" in the repository folder; the file
// is created when missing and never written or removed.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

namespace sonavera {

class CacheLock {
public:
    // Takes the lock of `folder` (which must exist), waiting while another load holds it,
    // at most lockWait(). Throws CacheLockError when it gives up or cannot lock, and
    // host::CancellationError when stopped while waiting.
    CacheLock(const std::filesystem::path& folder, const std::stop_token& stopToken);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    // How long a load waits for another one's lock (ten minutes; tests shorten it).
    static std::chrono::milliseconds lockWait();
    static void setLockWait(std::chrono::milliseconds wait);

private:
    int fd_ = -1;
};

// Why a load could not take a repository folder's lock: "<folder> is being changed by
// another load (process <pid>, <program>); load again once it has ended" after the wait,
// or "<lock file> cannot be opened: <why>" when the folder takes no file.
class CacheLockError : public std::exception {
public:
    explicit CacheLockError(std::string text, bool busy) : text_(std::move(text)), busy_(busy) {}
    const char* what() const noexcept override { return text_.c_str(); }
    // True when another load held the lock for the whole wait.
    bool busy() const noexcept { return busy_; }

private:
    std::string text_;
    bool busy_;
};

}  // namespace sonavera
