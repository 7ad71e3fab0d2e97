#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Tells which entries of some folders may have changed since it was last asked,
// through the kernel's file notifications, so a reader of many folders can keep what
// it read and look again only where something happened, without a walk or a stat.
//
// A watched folder reports an entry that was made, removed, renamed to or from it,
// written and closed, or whose attributes changed; and the folder itself when it is
// removed or moved. Writes to a file still open are not reported until it is closed.
// When the kernel's queue overflowed, changes were lost: `overflowed` is set and the
// caller must look at everything again.
//
// Not thread-safe: one owner, or a lock around it. Never throws.
class FolderChangeWatch {
public:
    FolderChangeWatch() noexcept;
    ~FolderChangeWatch();
    FolderChangeWatch(const FolderChangeWatch&) = delete;
    FolderChangeWatch& operator=(const FolderChangeWatch&) = delete;

    // False when the kernel gave no notification queue: nothing can be watched.
    bool isAvailable() const noexcept { return fd_ >= 0; }
    // Readable (poll) while changes wait to be taken; read only through takeChanges.
    int descriptor() const noexcept { return fd_; }

    // A handle for `folder`, or nullopt when it cannot be watched (the user's limit of
    // watches is reached, it is missing, a symlink or not a folder). Watching the same
    // folder again gives the same handle.
    std::optional<int> watch(const std::filesystem::path& folder) noexcept;
    // The same for the folder `name` in `parent`. Unlike the rest, this may be called
    // from several threads at once: a large listing watches its folders as it reads them.
    std::optional<int> watch(const std::filesystem::path& parent, std::string_view name) noexcept;
    // Stops watching; an unknown handle is ignored.
    void unwatch(int handle) noexcept;

    struct Change {
        int handle = -1;
        std::string name;     // the entry; empty when the folder itself changed
        bool folderGone = false;  // the watch ended: the folder was removed or moved
    };
    struct Changes {
        std::vector<Change> changes;
        bool overflowed = false;
    };
    // What happened since the last call, in order; returns at once.
    Changes takeChanges() noexcept;

private:
    int fd_ = -1;
};

}  // namespace host
