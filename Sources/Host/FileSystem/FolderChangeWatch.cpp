#include "Host/FileSystem/FolderChangeWatch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host {

namespace {

// Writes to a file are reported when it is closed, not per write: a track being
// recorded in a watched folder does not flood the queue.
constexpr std::uint32_t entryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t folderEvents = IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<int> addWatch(int fd, const char* folder) noexcept {
    if (fd < 0) return std::nullopt;
    const int handle = ::inotify_add_watch(fd, folder, entryEvents | folderEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (handle < 0) return std::nullopt;
    return handle;
}

}  // namespace

FolderChangeWatch::FolderChangeWatch() noexcept : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderChangeWatch::~FolderChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> FolderChangeWatch::watch(const std::filesystem::path& folder) noexcept {
    return addWatch(fd_, folder.c_str());
}

std::optional<int> FolderChangeWatch::watch(const std::filesystem::path& parent, std::string_view name) noexcept {
    try {
        // Joined as text: a path object would parse the whole of it again.
        std::string folder;
        folder.reserve(parent.native().size() + 1 + name.size());
        folder += parent.native();
        folder += '/';
        folder += name;
        return addWatch(fd_, folder.c_str());
    } catch (...) {
        return std::nullopt;  // no memory for the name: unwatched, so looked at by every listing
    }
}

void FolderChangeWatch::unwatch(int handle) noexcept {
    if (fd_ >= 0) ::inotify_rm_watch(fd_, handle);
}

FolderChangeWatch::Changes FolderChangeWatch::takeChanges() noexcept {
    Changes result;
    if (fd_ < 0) return result;
    alignas(inotify_event) char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // EAGAIN: nothing more
        try {
            for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(count);) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* name = buffer + offset + sizeof(inotify_event);
                offset += sizeof(inotify_event) + event.len;
                if (event.mask & IN_Q_OVERFLOW) {
                    result.overflowed = true;
                    continue;
                }
                Change change;
                change.handle = event.wd;
                if (event.len > 0) change.name.assign(name, ::strnlen(name, event.len));
                change.folderGone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
                result.changes.push_back(std::move(change));
            }
        } catch (...) {
            // Out of memory for the list: what was lost must be looked at again.
            result.overflowed = true;
        }
    }
    return result;
}

}  // namespace host
