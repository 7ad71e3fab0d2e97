/*
 * Moves a repository folder's existing bundles into a locked hidden hold folder while a fresh copy
 * is fetched, then either moves them back (putBack) or, once the fresh copy has loaded, renames
 * the hold with the loaded suffix and removes it (drop). Each live hold is kept under an exclusive
 * flock on its directory descriptor and recorded in a process-wide set, so other processes see it
 * as live and this process's own scans skip it. putBackLeftovers and heldElsewhere walk the
 * folder's holds oldest first: a leftover whose lock can be taken is restored, or removed when
 * marked loaded, and heldElsewhere reports the first name another hold still has. putBack and drop
 * both end in close, which releases the lock and the set entry.
 */
#include "Sonavera/Shared/HeldBundles.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

// Holds are found by this prefix alone; a hold's name is the prefix plus the six characters
// mkdtemp fills in, optionally followed by the loaded suffix.
constexpr std::string_view holdPrefix = ".recovery-";
// A hold whose fresh copy loaded: what it still has is to be removed, never put back.
constexpr std::string_view loadedSuffix = ".loaded";

// This process's live holds: a load in this process never counts one of them as
// another load's.
std::mutex ownHoldsMutex;
std::set<fs::path>& ownHolds() {
    // Allocated once and never freed, so the set stays usable during static destruction, when a
    // late HeldBundles destructor may still erase from it.
    static auto* holds = new std::set<fs::path>;
    return *holds;
}
bool isOwnHold(const fs::path& path) {
    std::lock_guard lock(ownHoldsMutex);
    return ownHolds().contains(path);
}

// Uses a no-follow status, so a symbolic link at the path counts as present rather than as its
// target.
bool existsAt(const fs::path& path) { return host::fileStatusNoFollow(path).has_value(); }

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    // Joins names with ", ": {"a", "b"} gives "a, b", and an empty list gives an empty string.
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// fromRoot/name to toRoot/name, creating the folders on the way beneath toRoot. A
// symbolic link on either path is refused, never followed.
void moveBeneath(const fs::path& fromRoot, const fs::path& toRoot, const std::string& name) {
    const fs::path from = host::resolveBeneath(fromRoot, name);
    // The destination's parent folders are created first, and only then is the destination itself
    // resolved beneath toRoot.
    fs::create_directories(host::resolveBeneath(toRoot, name).parent_path());
    const fs::path to = host::resolveBeneath(toRoot, name);
    // Both roots lie inside the same repository folder, so this is a plain rename; any failure
    // throws FileSystemError carrying errno.
    if (::rename(from.c_str(), to.c_str()) != 0) throw host::FileSystemError("move", from, errno);
}

// Removes `path` when it holds nothing but empty folders; true when it is gone.
bool removeIfEmpty(const fs::path& path) {
    bool empty = true;
    for (const auto& entry : host::listDirectory(path)) {
        // The loop does not stop early: every empty subfolder is removed even once a file or a
        // non-removable subfolder has made this folder non-empty.
        if (entry.type != host::FileType::directory || !removeIfEmpty(path / entry.name)) empty = false;
    }
    // rmdir on the now-empty folder decides the result, so a folder that vanished or cannot be
    // removed also gives false.
    return empty && ::rmdir(path.c_str()) == 0;
}

// The hold at `path`, opened and locked; -1 when the lock is taken (and `wait` is
// false) or `path` is no longer the folder that was opened (removed meanwhile).
int lockHold(const fs::path& path, bool wait) {
    // O_NOFOLLOW refuses a symbolic link at the hold's name, and O_DIRECTORY refuses anything but
    // a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int locked = 0;
    do {
        // Retried while a signal interrupts the call; with LOCK_NB a lock held elsewhere fails at
        // once instead of waiting.
        locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    struct stat opened {};
    struct stat named {};
    // After locking, the descriptor's device and inode must still match the name. If the hold was
    // removed or renamed (for instance to .loaded) while this call waited, the lock is on a stale
    // folder and is given up.
    if (locked != 0 || ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

HeldBundles::HeldBundles(fs::path folder, const std::vector<std::string>& names, const AppLogger& logger)
    : folder_(std::move(folder)), logger_(logger) {
    std::vector<std::string> present;
    for (const auto& name : names) {
        // Only names that stand now are held; a missing name needs nothing set aside and is not
        // counted as refused.
        if (existsAt(folder_ / name)) present.push_back(name);
    }
    // With nothing present no hold is made: holder_ and location_ stay empty, and the destructor
    // does nothing.
    if (present.empty()) return;
    const auto refuseAll = [&](const std::string& why) {
        for (const auto& name : present) refused_.emplace_back(name, why);
        logger_.warning("Could not set aside " + listed(present) + " to fetch a fresh copy: " + why);
    };
    std::string pattern = (folder_ / (std::string(holdPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, which
    // is why pattern is a mutable copy.
    if (::mkdtemp(pattern.data()) == nullptr) {
        refuseAll(host::FileSystemError("create a folder in", folder_, errno).what());
        return;
    }
    // The lock is taken before any file moves in. If another load locked or removed the empty new
    // folder first, the inode check in lockHold fails and every present name is refused.
    lock_ = lockHold(pattern, true);
    if (lock_ < 0) {
        ::rmdir(pattern.c_str());
        refuseAll(pattern + " could not be locked");
        return;
    }
    holder_ = pattern;
    location_ = holder_;
    {
        std::lock_guard lock(ownHoldsMutex);
        // Registered so that putBackLeftovers and heldElsewhere in this process skip the hold
        // instead of treating it as another load's.
        ownHolds().insert(holder_);
    }
    names_.reserve(present.size());  // a moved name is always recorded
    for (const auto& name : present) {
        try {
            // A failed move leaves that name in place and lists it as refused, and the remaining
            // names are still tried.
            moveBeneath(folder_, holder_, name);
            names_.push_back(name);
        } catch (const std::exception& error) {
            refused_.emplace_back(name, error.what());
            logger_.warning("Could not set aside " + name + " to fetch a fresh copy: " + error.what());
        }
    }
    if (names_.empty()) {
        // When nothing moved, the empty hold is removed and location_ is cleared, so callers see
        // that nothing is held.
        removeIfEmpty(holder_);
        close();
        location_.clear();
        return;
    }
    logger_.info("Set aside " + listed(names_) + " in " + holder_.string() + " while a fresh copy is fetched");
}

HeldBundles::~HeldBundles() {
    // names_ is empty after drop or after a putBack that restored everything, so in those cases
    // only close runs.
    if (!names_.empty()) putBack();
    close();
}

void HeldBundles::putBack() noexcept {
    // After close (from drop or an earlier putBack) holder_ is empty, so a second call does
    // nothing.
    if (holder_.empty()) return;
    try {
        std::vector<std::string> restored;
        std::vector<std::string> kept;
        for (const auto& name : names_) {
            try {
                const fs::path target = host::resolveBeneath(folder_, name);
                // The original was moved out, so whatever stands at the name now came from the
                // fetch; it is removed without following links before the original moves back.
                if (existsAt(target)) host::removeItemNoFollow(target);  // what the fetch left
                moveBeneath(holder_, folder_, name);
                restored.push_back(name);
            } catch (const std::exception& error) {
                kept.push_back(name);
                logger_.warning("Could not put back " + name + ", kept in " + (holder_ / name).string() + ": " +
                                error.what());
            }
        }
        // names_ keeps only the failures, so names() reports exactly what is still in the hold.
        names_ = std::move(kept);
        if (!restored.empty()) logger_.info("Put back " + listed(restored) + " in " + folder_.string());
        // The hold is removed only when every name went back; otherwise it stays, unlocked after
        // close, for a later putBackLeftovers.
        if (names_.empty()) removeIfEmpty(holder_);
    } catch (const std::exception& error) {
        logger_.warning("Could not put back the files held in " + holder_.string() + ": " + error.what());
    } catch (...) {
    }
    close();  // what is left stays for the next load to put back
}

void HeldBundles::drop() noexcept {
    if (holder_.empty()) return;
    try {
        // Marked first, so a load ended during the removal leaves nothing that would go
        // back over the fresh copy.
        const fs::path marked = holder_.string() + std::string(loadedSuffix);
        if (::rename(holder_.c_str(), marked.c_str()) != 0) throw host::FileSystemError("rename", holder_, errno);
        {
            std::lock_guard lock(ownHoldsMutex);
            ownHolds().erase(holder_);
            // The set follows the new name, so this process's scans keep skipping the hold while
            // it is being removed.
            ownHolds().insert(marked);
        }
        holder_ = marked;
        // If removal fails, the catch only logs, and the renamed .loaded folder stays for
        // putBackLeftovers to remove later.
        host::removeItemNoFollow(holder_);
        if (!names_.empty()) logger_.info("Successfully deleted corrupted cache at " + holder_.string());
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to delete cache: ") + error.what());
    } catch (...) {
    }
    // names_ and location_ are cleared whether or not removal succeeded, so the destructor never
    // puts anything back afterwards.
    names_.clear();
    location_.clear();
    close();
}

void HeldBundles::close() noexcept {
    // Can be called repeatedly: it erases holder_ from the set, closes the descriptor (which
    // releases the flock) and resets both, so later calls do nothing.
    if (!holder_.empty()) {
        std::lock_guard lock(ownHoldsMutex);
        ownHolds().erase(holder_);
    }
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    holder_.clear();
}

namespace {

// The holds in `folder` by name, oldest first (a hold's folder changes only while it is
// filled, right after it is made).
std::vector<std::string> holdsIn(const fs::path& folder) {
    std::vector<std::pair<struct timespec, std::string>> holds;
    for (const auto& entry : host::listDirectory(folder)) {
        // Both plain and .loaded holds match the prefix; an entry that vanishes before lstat is
        // skipped.
        if (entry.type != host::FileType::directory || !entry.name.starts_with(holdPrefix)) continue;
        struct stat status {};
        if (::lstat((folder / entry.name).c_str(), &status) != 0) continue;
        holds.emplace_back(status.st_mtim, entry.name);
    }
    // Ordered by modification time, then by name when the times are equal; for example, two holds
    // stamped at the same nanosecond sort as .recovery-AAAAAA before .recovery-BBBBBB.
    std::sort(holds.begin(), holds.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    std::vector<std::string> names;
    for (auto& hold : holds) names.push_back(std::move(hold.second));
    return names;
}

}  // namespace

void putBackLeftovers(const fs::path& folder, const std::vector<std::string>& names, const AppLogger& logger) noexcept {
    try {
        const auto status = host::fileStatusNoFollow(folder);
        // A missing folder, or a file or symbolic link at its path, means there is nothing to
        // scan.
        if (!status || status->type != host::FileType::directory) return;
        std::set<std::string> restoredNow;  // a later leftover never goes over an earlier one's
        for (const auto& holdName : holdsIn(folder)) {
            const fs::path holder = folder / holdName;
            // This process's live holds belong to its running loads and are never touched here.
            if (isOwnHold(holder)) continue;
            const int lock = lockHold(holder, false);
            if (lock < 0) continue;  // a live load's hold
            try {
                // A .loaded leftover is removed whole, and none of its names go back.
                if (holdName.ends_with(loadedSuffix)) {
                    host::removeItemNoFollow(holder);  // its fresh copy loaded
                    logger.info("Successfully deleted corrupted cache at " + holder.string());
                    ::close(lock);
                    continue;
                }
                std::vector<std::string> restored;
                std::vector<std::string> replaced;
                for (const auto& name : names) {
                    try {
                        // restoredNow stops a newer hold from moving a second copy over a name an
                        // older hold already restored in this pass; a name the hold lacks is
                        // skipped.
                        if (restoredNow.contains(name) || !existsAt(host::resolveBeneath(holder, name))) continue;
                        // What stands at the name came after the hold: the interrupted fetch's.
                        const fs::path target = host::resolveBeneath(folder, name);
                        // The hold still has the original, so what stands at the name is taken to
                        // be an interrupted fetch's output and is removed first.
                        if (existsAt(target)) {
                            host::removeItemNoFollow(target);
                            replaced.push_back(name);
                        }
                        moveBeneath(holder, folder, name);
                        restored.push_back(name);
                        restoredNow.insert(name);
                    } catch (const std::exception& error) {
                        logger.warning("Could not put back " + name + " from " + holder.string() + ": " + error.what());
                    }
                }
                if (!replaced.empty()) {
                    logger.warning("Removed what an interrupted fetch had stored at " + listed(replaced) + " in " +
                                   folder.string());
                }
                if (!restored.empty()) {
                    logger.warning("Put back " + listed(restored) + ", which an interrupted load had left in " +
                                   holder.string());
                }
                // A hold that still has something is left in place, and a later call tries it
                // again once its lock is free.
                if (!removeIfEmpty(holder)) {
                    std::vector<std::string> left;
                    for (const auto& item : host::listDirectory(holder)) left.push_back(item.name);
                    logger.warning("Left " + holder.string() + " in place: it still holds " + listed(left) +
                                   " of an interrupted load");
                }
            } catch (const std::exception& error) {
                logger.warning("Could not put back the files left in " + holder.string() + ": " + error.what());
            }
            ::close(lock);
        }
    } catch (const std::exception& error) {
        logger.warning("Could not look for files an interrupted load left in " + folder.string() + ": " +
                       error.what());
    } catch (...) {
    }
}

std::string HeldElsewhere::text() const {
    if (live) {
        return name + " is held in " + hold.string() +
               " by another load that is fetching a fresh copy from the model hub; load again once that load has ended";
    }
    return name + " is held in " + hold.string() +
           ", left by an interrupted load, and could not be put back; move it back by hand";
}

std::optional<HeldElsewhere> heldElsewhere(const fs::path& folder, const std::vector<std::string>& names) noexcept {
    try {
        const auto status = host::fileStatusNoFollow(folder);
        if (!status || status->type != host::FileType::directory) return std::nullopt;
        for (const auto& holdName : holdsIn(folder)) {
            // .loaded holds are skipped because their files only await removal.
            if (holdName.ends_with(loadedSuffix)) continue;
            const fs::path holder = folder / holdName;
            if (isOwnHold(holder)) continue;
            for (const auto& name : names) {
                try {
                    // A name that cannot be resolved beneath the hold counts as not held there.
                    if (!existsAt(host::resolveBeneath(holder, name))) continue;
                } catch (const std::exception&) {
                    continue;
                }
                // The lock is only probed and released at once. A taken lock means a live owner; a
                // hold that vanished meanwhile also fails to lock, but existsAt then reports it as
                // not live.
                const int lock = lockHold(holder, false);
                if (lock >= 0) ::close(lock);
                return HeldElsewhere{name, holder, lock < 0 && existsAt(holder)};
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace sonavera
