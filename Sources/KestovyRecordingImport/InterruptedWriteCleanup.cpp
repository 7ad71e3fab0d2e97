/*
 * Removes temporary files that a killed write left in an export folder or in the library's session
 * folders. Only regular files last changed before the process started are unlinked. Names are
 * matched by pattern alone: a replacing write's hidden sibling ending in a dot, a UUID and ".tmp"
 * or ".tmp.m4a", optionally followed by an atomic write's ".tmp-" and 16 hex digits, or that
 * atomic suffix on its own. Folders are opened as descriptors, and their entries are inspected and
 * unlinked relative to them without following symlinks. A session folder without metadata.json is
 * then removed as well when it held nothing else.
 */
#include "KestovyRecordingImport/InterruptedWriteCleanup.hpp"

#include "Host/Log/Logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace kestovy {

namespace {

const host::Logger& cleanupLogger() {
    // Built once on first use and shared by every call.
    static const host::Logger logger("Kestovy", "LaunchCleanup");
    return logger;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 8-4-4-4-12 hex digits, either case.
bool isUUIDText(std::string_view text) {
    // For example "01234567-89ab-cdef-0123-456789abcdef", with dashes at 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

// Drops a trailing ".tmp-" + 16 hex digits; false when `name` has none.
bool removeAtomicSuffix(std::string_view& name) {
    constexpr std::string_view infix = ".tmp-";
    constexpr std::size_t digits = 16;
    // The shortest match is 21 characters, ".tmp-" plus 16 digits.
    if (name.size() < infix.size() + digits) return false;
    const std::string_view tail = name.substr(name.size() - digits);
    for (const char c : tail) {
        if (!isHexDigit(c)) return false;
    }
    // The ".tmp-" text must sit directly before the 16 digits.
    if (name.substr(name.size() - digits - infix.size(), infix.size()) != infix) return false;
    name.remove_suffix(infix.size() + digits);
    return true;
}

class Folder {
public:
    // Extra flags let callers add O_NOFOLLOW. On failure fd_ is negative, so callers must check
    // fd() before use.
    Folder(int parent, const char* name, int flags)
        : fd_(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags)) {}
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int fd() const { return fd_; }

    // The names in the folder, "." and ".." left out; empty when it cannot be read.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a
        // duplicate is used to keep fd_ open for later openat and unlinkat calls.
        const int copy = ::dup(fd_);
        if (copy < 0) return result;
        DIR* stream = ::fdopendir(copy);
        if (!stream) {
            ::close(copy);
            return result;
        }
        // A readdir error ends the loop the same as the end of the folder, leaving a partial list.
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") result.emplace_back(name);
        }
        ::closedir(stream);
        return result;
    }

private:
    int fd_;
};

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
    // Whole seconds plus nanoseconds, truncated to the system clock's resolution.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Removes `name` from the folder when it is a regular file changed before `startedAt`.
bool removeStaleFile(const Folder& folder, const std::filesystem::path& folderPath, const std::string& name,
                     std::chrono::system_clock::time_point startedAt) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a symlink report itself; it is not S_ISREG, so it is never
    // unlinked.
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
    // A file changed at or after the start may belong to a write that is running now.
    if (modificationTime(info) >= startedAt) return false;
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return false;
    cleanupLogger().info("Removed a temporary file an interrupted run left behind: %{public}s",
                         {(folderPath / name).string()});
    return true;
}

}  // namespace

bool isReplacingWriteLeftoverName(std::string_view name) {
    // Only hidden names of at least two characters qualify.
    if (name.size() < 2 || name.front() != '.') return false;
    // Optional: a missing atomic suffix still leaves the name to test.
    removeAtomicSuffix(name);  // the atomic write of a sibling's contents
    // ".tmp.m4a" is cut to ".tmp" and joins the plain case.
    if (name.ends_with(".tmp.m4a")) {
        name.remove_suffix(4);
    }
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // "." + a non-empty name + "." + UUID
    if (name.size() < 1 + 1 + 1 + 36) return false;
    // The shortest match after trimming is ".a." plus a UUID, 39 characters; the dot just before
    // the UUID is checked here.
    return isUUIDText(name.substr(name.size() - 36)) && name[name.size() - 37] == '.';
}

bool isAtomicWriteLeftoverName(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    // Something besides the leading dot must precede the suffix, so ".tmp-" followed by 16 digits
    // alone fails.
    return removeAtomicSuffix(name) && name.size() > 1;
}

std::size_t removeInterruptedExportLeftovers(const std::filesystem::path& folder,
                                             std::chrono::system_clock::time_point startedAt) {
    // The destination itself may be a link (Downloads kept on another disk); only its
    // entries are never followed.
    const Folder opened(AT_FDCWD, folder.c_str(), 0);
    if (opened.fd() < 0) return 0;
    std::size_t removed = 0;
    for (const std::string& name : opened.names()) {
        if (isReplacingWriteLeftoverName(name) && removeStaleFile(opened, folder, name, startedAt)) ++removed;
    }
    return removed;
}

std::size_t removeInterruptedImportLeftovers(const std::filesystem::path& libraryRoot,
                                             std::chrono::system_clock::time_point startedAt) {
    const Folder library(AT_FDCWD, libraryRoot.c_str(), 0);
    if (library.fd() < 0) return 0;
    std::size_t removed = 0;
    for (const std::string& sessionName : library.names()) {
        // With O_NOFOLLOW, openat fails on a symlinked session folder, so it is skipped.
        const Folder session(library.fd(), sessionName.c_str(), O_NOFOLLOW);
        if (session.fd() < 0) continue;  // a file, a symlink, or unreadable
        const std::filesystem::path sessionPath = libraryRoot / sessionName;
        bool hasRecord = false;
        bool onlyLeftovers = true;
        std::size_t removedHere = 0;
        for (const std::string& name : session.names()) {
            if (name == "metadata.json") hasRecord = true;
            // A matching name that could not be removed (too new, or not a regular file) counts as
            // real content and keeps the folder.
            if (isReplacingWriteLeftoverName(name) || isAtomicWriteLeftoverName(name)) {
                if (removeStaleFile(session, sessionPath, name, startedAt)) {
                    ++removedHere;
                    continue;
                }
            }
            onlyLeftovers = false;
        }
        removed += removedHere;
        // A folder an import made and never gave a record: nothing in it was the user's.
        // One changed since this process started may be an import going on now.
        struct stat info {};
        // Unlinking files changes the folder's own mtime, so a folder that just lost files skips
        // the time test. AT_REMOVEDIR fails on a folder that is not empty, which covers entries
        // that appeared meanwhile.
        if (!hasRecord && onlyLeftovers && ::fstat(session.fd(), &info) == 0 &&
            (removedHere > 0 || modificationTime(info) < startedAt) &&
            ::unlinkat(library.fd(), sessionName.c_str(), AT_REMOVEDIR) == 0) {
            cleanupLogger().info("Removed a session folder an interrupted import left without a record: %{public}s",
                                 {sessionPath.string()});
            ++removed;
        }
    }
    return removed;
}

}  // namespace kestovy
