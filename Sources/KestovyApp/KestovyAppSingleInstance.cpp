/*
 * Takes a whole-file POSIX write record lock on a per-identifier lock file in a private folder. It
 * returns either the held descriptor or the process that holds the lock.
 */
#include "KestovyApp/KestovyAppSingleInstance.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestovy {

std::variant<KestovyAppSingleInstance::Acquired, KestovyAppSingleInstance::AlreadyRunning>
KestovyAppSingleInstance::acquire(const std::filesystem::path& folder, const std::string& bundleIdentifier) {
    // Rejects empty names, a leading dot and any character outside letters, digits, '.', '_' and
    // '-'. For example, "a.b-c" passes, while "../x" and "a/b" throw.
    if (bundleIdentifier.empty() || bundleIdentifier.front() == '.' ||
        bundleIdentifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string::npos) {
        throw std::invalid_argument("Bundle identifier is not a plain name: " + bundleIdentifier);
    }
    host::createPrivateDirectory(folder);
    const std::filesystem::path path = folder / (bundleIdentifier + ".lock");
    const int fileDescriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fileDescriptor < 0) throw host::FileSystemError("open", path, errno);

    // A record lock: the system names the process that holds it.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The zeroed flock, with l_len 0, covers the whole file. EINTR retries; EACCES or EAGAIN mean
    // another holder; any other error throws.
    while (::fcntl(fileDescriptor, F_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        const int errorNumber = errno;
        if (errorNumber != EACCES && errorNumber != EAGAIN) {
            ::close(fileDescriptor);
            throw host::FileSystemError("lock", path, errorNumber);
        }
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        // The holder may release the lock between the two calls; F_GETLK then reports F_UNLCK and
        // the result is 0.
        const pid_t processID = ::fcntl(fileDescriptor, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK
                                    ? holder.l_pid
                                    : 0;
        ::close(fileDescriptor);
        return AlreadyRunning{processID};
    }
    // The descriptor stays open, since closing it would drop the lock.
    return Acquired{fileDescriptor};
}

}  // namespace kestovy
