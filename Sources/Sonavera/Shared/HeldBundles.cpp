#include "Sonavera/Shared/HeldBundles.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view holdPrefix = ".recovery-";

bool existsAt(const fs::path& path) { return host::fileStatusNoFollow(path).has_value(); }

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// fromRoot/name to toRoot/name, creating the folders on the way beneath toRoot. A
// symbolic link on either path is refused, never followed.
void moveBeneath(const fs::path& fromRoot, const fs::path& toRoot, const std::string& name) {
    const fs::path from = host::resolveBeneath(fromRoot, name);
    fs::create_directories(host::resolveBeneath(toRoot, name).parent_path());
    const fs::path to = host::resolveBeneath(toRoot, name);
    if (::rename(from.c_str(), to.c_str()) != 0) throw host::FileSystemError("move", from, errno);
}

// Removes `path` when it holds nothing but empty folders; true when it is gone.
bool removeIfEmpty(const fs::path& path) {
    bool empty = true;
    for (const auto& entry : host::listDirectory(path)) {
        if (entry.type != host::FileType::directory || !removeIfEmpty(path / entry.name)) empty = false;
    }
    return empty && ::rmdir(path.c_str()) == 0;
}

// The hold at `path`, opened and locked; -1 when the lock is taken (and `wait` is
// false) or `path` is no longer the folder that was opened (removed meanwhile).
int lockHold(const fs::path& path, bool wait) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    struct stat opened {};
    struct stat named {};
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
        if (existsAt(folder_ / name)) present.push_back(name);
    }
    if (present.empty()) return;
    std::string pattern = (folder_ / (std::string(holdPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        logger_.warning(std::string("Failed to delete cache: ") +
                        host::FileSystemError("create a folder in", folder_, errno).what());
        logger_.info("Will attempt to overwrite during re-download");
        return;
    }
    lock_ = lockHold(pattern, true);
    if (lock_ < 0) {
        ::rmdir(pattern.c_str());
        logger_.warning("Failed to delete cache: " + pattern + " could not be locked");
        logger_.info("Will attempt to overwrite during re-download");
        return;
    }
    holder_ = pattern;
    names_.reserve(present.size());  // a moved name is always recorded
    for (const auto& name : present) {
        try {
            moveBeneath(folder_, holder_, name);
            names_.push_back(name);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to delete cache: ") + error.what());
            logger_.info("Will attempt to overwrite during re-download");
        }
    }
    if (names_.empty()) {
        drop();
        return;
    }
    logger_.info("Set aside " + listed(names_) + " in " + holder_.string() + " while a fresh copy is fetched");
}

HeldBundles::~HeldBundles() {
    if (!names_.empty()) putBack();
    close();
}

void HeldBundles::putBack() noexcept {
    if (holder_.empty()) return;
    try {
        std::vector<std::string> restored;
        std::vector<std::string> kept;
        for (const auto& name : names_) {
            try {
                const fs::path target = host::resolveBeneath(folder_, name);
                if (existsAt(target)) host::removeItemNoFollow(target);  // what the fetch left
                moveBeneath(holder_, folder_, name);
                restored.push_back(name);
            } catch (const std::exception& error) {
                kept.push_back(name);
                logger_.warning("Could not put back " + name + ", kept in " + (holder_ / name).string() + ": " +
                                error.what());
            }
        }
        names_ = std::move(kept);
        if (!restored.empty()) logger_.info("Put back " + listed(restored) + " in " + folder_.string());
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
        host::removeItemNoFollow(holder_);
        if (!names_.empty()) logger_.info("Successfully deleted corrupted cache at " + holder_.string());
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to delete cache: ") + error.what());
    } catch (...) {
    }
    names_.clear();
    close();
}

void HeldBundles::close() noexcept {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    holder_.clear();
}

void putBackLeftovers(const fs::path& folder, const std::vector<std::string>& names, const AppLogger& logger) noexcept {
    try {
        const auto status = host::fileStatusNoFollow(folder);
        if (!status || status->type != host::FileType::directory) return;
        for (const auto& entry : host::listDirectory(folder)) {
            if (entry.type != host::FileType::directory || !entry.name.starts_with(holdPrefix)) continue;
            const fs::path holder = folder / entry.name;
            const int lock = lockHold(holder, false);
            if (lock < 0) continue;  // a live load's hold
            std::vector<std::string> restored;
            try {
                for (const auto& name : names) {
                    try {
                        if (!existsAt(host::resolveBeneath(holder, name)) ||
                            existsAt(host::resolveBeneath(folder, name))) {
                            continue;
                        }
                        moveBeneath(holder, folder, name);
                        restored.push_back(name);
                    } catch (const std::exception& error) {
                        logger.warning("Could not put back " + name + " from " + holder.string() + ": " + error.what());
                    }
                }
                if (!restored.empty()) {
                    logger.warning("Put back " + listed(restored) + ", which an interrupted load had left in " +
                                   holder.string());
                }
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

}  // namespace sonavera
