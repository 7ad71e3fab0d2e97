#include "Sonavera/Shared/FetchFolder.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folderPrefix = ".sonavera-recovery-";
constexpr std::string_view markName = ".sonavera-recovery.json";
constexpr std::string_view markOwner = "Sonavera model cache";

bool existsAt(const fs::path& path) { return host::fileStatusNoFollow(path).has_value(); }

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// rename(2) that never replaces what stands at `to`.
void renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) throw host::FileSystemError("move " + from.string() + " to", to, errno);
    // A file system without the flag: the test and the rename are not one step.
    if (existsAt(to)) throw host::FileSystemError("move " + from.string() + " to", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) throw host::FileSystemError("move " + from.string() + " to", to, errno);
}

// The path `name` beneath `root`, no symbolic link on the way to it (the name itself may
// be one: it is never followed).
fs::path atName(const fs::path& root, const std::string& name) {
    const fs::path relative(name);
    const fs::path parent = relative.parent_path();
    return (parent.empty() ? root : host::resolveBeneath(root, parent)) / relative.filename();
}

// atName with its parent folders made.
fs::path preparedBeneath(const fs::path& root, const std::string& name) {
    fs::create_directories(atName(root, name).parent_path());
    return atName(root, name);
}

// What stands at `path` (not followed): device, inode and change time, which a bundle
// put there anew or changed inside differs in; all zero when nothing stands there.
std::array<long long, 4> identityAt(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {0, 0, 0, 0};
    return {static_cast<long long>(status.st_dev), static_cast<long long>(status.st_ino), status.st_ctim.tv_sec,
            status.st_ctim.tv_nsec};
}

// Removes `path` when it holds nothing but empty folders; true when it is gone.
bool removeIfEmpty(const fs::path& path) {
    bool empty = true;
    for (const auto& entry : host::listDirectory(path)) {
        if (entry.type != host::FileType::directory || !removeIfEmpty(path / entry.name)) empty = false;
    }
    return empty && ::rmdir(path.c_str()) == 0;
}

struct Mark {
    std::string state;
    std::vector<std::string> names;
};

// The mark of the fetch folder at `path`, when it has one that names that very folder.
std::optional<Mark> markOf(const fs::path& path) {
    try {
        const auto document = nlohmann::json::parse(host::readRegularFile(path / markName, 1 << 20));
        if (document.value("owner", "") != markOwner || document.value("folder", "") != path.filename().string()) {
            return std::nullopt;
        }
        Mark mark{document.at("state").get<std::string>(), document.at("names").get<std::vector<std::string>>()};
        if (mark.names.empty()) return std::nullopt;
        return mark;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

FetchFolder::FetchFolder(fs::path folder, std::vector<std::string> names, const AppLogger& logger)
    : folder_(std::move(folder)), names_(std::move(names)), logger_(logger) {
    for (const auto& name : names_) standing_.push_back(identityAt(atName(folder_, name)));
    std::string pattern = (folder_ / (std::string(folderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw host::FileSystemError("create a folder in", folder_, errno);
    path_ = pattern;
    try {
        writeMark("fetching");
    } catch (...) {
        ::rmdir(path_.c_str());
        throw;
    }
}

FetchFolder::~FetchFolder() {
    if (keeps_) return;
    try {
        host::removeItemNoFollow(path_);
    } catch (const std::exception& error) {
        logger_.warning("Could not remove " + path_.string() + ", which holds only the hub's files: " + error.what());
    }
}

void FetchFolder::writeMark(const std::string& state) const {
    const nlohmann::json mark{{"owner", markOwner}, {"folder", path_.filename().string()}, {"names", names_},
                              {"state", state}};
    host::writeFileAtomically(path_ / markName, mark.dump(), 0644);
}

void FetchFolder::swapIn() {
    // From the first swap on the folder may keep what stood at a name: it is never
    // removed again, whatever ends this load.
    writeMark("kept");
    keeps_ = true;
    std::vector<std::string> kept;
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::string& name = names_[i];
        const fs::path fresh = host::resolveBeneath(path_, name);
        const fs::path target = preparedBeneath(folder_, name);
        if (identityAt(target) != standing_[i]) {
            changed.push_back(name);  // put there meanwhile: it is used as it is
            continue;
        }
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            kept.push_back(name);
            continue;
        }
        if (errno == ENOENT && !existsAt(target)) {
            renameNoReplace(fresh, target);  // nothing stood there
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) throw host::FileSystemError("swap " + fresh.string() + " with", target, errno);
        // A file system that cannot swap: the fresh copy steps aside inside the folder,
        // what stands at the name takes its place there, and the fresh copy goes in.
        const fs::path aside = preparedBeneath(path_ / ".fresh", name);
        renameNoReplace(fresh, aside);
        renameNoReplace(target, fresh);
        kept.push_back(name);
        renameNoReplace(aside, target);
        removeIfEmpty(path_ / ".fresh");
    }
    if (!changed.empty()) {
        logger_.warning(listed(changed) + " in " + folder_.string() +
                        " changed while a fresh copy was fetched: it is used as it stands, the hub's copy is not");
    }
    if (kept.empty()) {
        // Nothing stood at the names: the folder keeps nothing but its mark.
        keeps_ = false;
        return;
    }
    logger_.warning("Replaced " + listed(kept) + " in " + folder_.string() +
                    " with the hub's copy, which loaded; what stood there, which did not load, is kept in " +
                    path_.string());
}

void FetchFolder::moveInWhereAbsent(const std::vector<std::string>& entries) {
    std::vector<std::string> moved;
    std::vector<std::string> standing;
    for (const auto& entry : entries) {
        const fs::path fresh = host::resolveBeneath(path_, entry);
        if (!existsAt(fresh)) continue;
        const fs::path target = preparedBeneath(folder_, entry);
        try {
            renameNoReplace(fresh, target);
            moved.push_back(entry);
        } catch (const host::FileSystemError& error) {
            if (error.errorNumber() != EEXIST && error.errorNumber() != ENOTEMPTY) throw;
            standing.push_back(entry);
        }
    }
    if (!standing.empty()) {
        logger_.info("Kept " + listed(standing) + " in " + folder_.string() +
                     ", put there while the hub's copy was fetched; the hub's copy is not used");
    }
}

namespace {

// An older version's hold: ".recovery-" and six letters or digits (mkdtemp's).
bool isOlderHoldName(const std::string& name) {
    constexpr std::string_view prefix = ".recovery-";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// True when the hold at `path` is as that version made it (mkdtemp's mode 0700, this
// user's) and its load has ended (it kept an flock on the folder while it lived).
bool isEndedOlderHold(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    const bool ended = ::fstat(fd, &status) == 0 && (status.st_mode & 07777) == 0700 &&
                       status.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ended;
}

void tendOlderHold(const fs::path& folder, const fs::path& hold, const std::vector<std::string>& names,
                   const AppLogger& logger) {
    std::vector<std::string> restored;
    std::vector<std::string> both;
    for (const auto& name : names) {
        try {
            const fs::path held = host::resolveBeneath(hold, name);
            if (!existsAt(held)) continue;
            const fs::path target = atName(folder, name);
            if (existsAt(target)) {
                both.push_back(name);
                continue;
            }
            renameNoReplace(held, preparedBeneath(folder, name));
            restored.push_back(name);
        } catch (const std::exception& error) {
            logger.warning("Could not put back " + name + " from " + hold.string() + ": " + error.what());
        }
    }
    if (!restored.empty()) {
        logger.warning("Put back " + listed(restored) + ", which an interrupted load had left in " + hold.string());
        removeIfEmpty(hold);
    }
    if (!both.empty()) {
        logger.warning("Kept both copies of " + listed(both) + ": an interrupted load of an earlier version left one in " +
                       hold.string() + ", and another stands at the name in " + folder.string());
    }
}

}  // namespace

void tendLeftovers(const fs::path& folder, const std::vector<std::string>& names, bool removeEndedFetches,
                   const AppLogger& logger) noexcept {
    try {
        const auto status = host::fileStatusNoFollow(folder);
        if (!status || status->type != host::FileType::directory) return;
        for (const auto& entry : host::listDirectory(folder)) {
            if (entry.type != host::FileType::directory) continue;
            const fs::path path = folder / entry.name;
            try {
                if (isOlderHoldName(entry.name)) {
                    if (isEndedOlderHold(path)) tendOlderHold(folder, path, names, logger);
                    continue;
                }
                if (!removeEndedFetches || !entry.name.starts_with(folderPrefix)) continue;
                const auto mark = markOf(path);
                if (!mark) {
                    ::rmdir(path.c_str());  // made by a load ended before it marked it: empty
                    continue;
                }
                if (mark->state != "fetching") continue;  // it keeps what stood at a name
                host::removeItemNoFollow(path);
                logger.info("Removed " + path.string() + ", the hub's files of a fetch that ended before they loaded");
            } catch (const std::exception& error) {
                logger.warning("Could not tend " + path.string() + ", left by an earlier load: " + error.what());
            }
        }
    } catch (const std::exception& error) {
        logger.warning("Could not look for what an earlier load left in " + folder.string() + ": " + error.what());
    } catch (...) {
    }
}

}  // namespace sonavera
