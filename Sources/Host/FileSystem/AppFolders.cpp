/*
 * Finds the user's home and XDG base folders from the environment and the password database, and
 * builds the product's paths on them. The lookups return nullopt when nothing is known;
 * requiredFolder turns that into a FileSystemError for the getters. Every getter recomputes from
 * the environment on each call, so nothing is cached between calls. privateTemporaryDirectory
 * makes and hardens its folder on each call, and removeStaleTemporaryItems sweeps that folder.
 */
#include "Host/FileSystem/AppFolders.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace host {

namespace {

// An absolute value of the variable, or nullopt (unset, empty or relative).
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty are treated alike; a relative value such as "foo" is refused below.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> xdgDirectory(const char* variable, const char* homeRelative) {
    // The variable wins; otherwise HOME=/home/u gives /home/u/.config for ".config".
    if (auto path = absoluteVariable(variable)) return path;
    if (auto home = homeDirectory()) return *home / homeRelative;
    return std::nullopt;
}

// A base folder the product's folders need; without one there is no sound place.
std::filesystem::path requiredFolder(const std::optional<std::filesystem::path>& folder, const char* variable) {
    if (folder) return *folder;
    // The message names the variable, e.g. "$XDG_CACHE_HOME", as the path.
    throw FileSystemError("find the folder named by", std::string("$") + variable,
                          std::string("neither $") + variable + " nor the home folder ($HOME or the "
                                  "password database) is known");
}

std::filesystem::path dataFolder() { return requiredFolder(dataHomeDirectory(), "XDG_DATA_HOME"); }

}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = absoluteVariable("HOME")) return home;
    // sysconf gives -1 when the system states no limit; 16384 bytes are then tried first.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // ERANGE means the entry did not fit: 16384 doubles six times to 1 MiB and then stops, leaving
    // result null and the home unknown.
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A relative or missing pw_dir is refused, just as a relative $HOME is.
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> dataHomeDirectory() {
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> configHomeDirectory() {
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> cacheHomeDirectory() {
    return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path privateTemporaryDirectory() {
    const std::filesystem::path folder =
        requiredFolder(cacheHomeDirectory(), "XDG_CACHE_HOME") / "kestovy" / "tmp";
    createPrivateDirectory(folder);
    return folder;
}

std::size_t removeStaleTemporaryItems(std::chrono::seconds maximumAge, std::chrono::system_clock::time_point now) {
    const std::filesystem::path folder = privateTemporaryDirectory();
    // Seconds since the epoch: with now at 100000 s and the 86400 s default, the limit is 13600,
    // and entries changed at 13600 or later stay.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() - maximumAge).count();
    std::size_t removed = 0;
    for (const DirectoryEntry& entry : listDirectory(folder)) {
        const std::filesystem::path path = folder / entry.name;
        struct stat info {};
        // lstat never follows a link; an entry that vanished meanwhile or cannot be inspected is
        // skipped.
        if (::lstat(path.c_str(), &info) != 0 || S_ISSOCK(info.st_mode)) continue;
        if (static_cast<long long>(info.st_mtim.tv_sec) >= limit) continue;
        try {
            // Removes a whole tree by name inside the folder, never following a symlink.
            removeItemBeneath(folder, entry.name);
            ++removed;
        } catch (const FileSystemError&) {
            // One odd entry must not stop the start; the next start tries again.
        }
    }
    return removed;
}

AppFolders::AppFolders(std::string productName) : productName_(std::move(productName)) {}

std::filesystem::path AppFolders::applicationSupport() const {
    return dataFolder() / productName_;
}

std::filesystem::path AppFolders::recordings() const { return applicationSupport() / "Recordings"; }
std::filesystem::path AppFolders::models() const { return applicationSupport() / "Models"; }
std::filesystem::path AppFolders::dictionaries() const {
    return applicationSupport() / "Dictionaries";
}
std::filesystem::path AppFolders::proofreading() const {
    return applicationSupport() / "Proofreading";
}
std::filesystem::path AppFolders::cli() const { return applicationSupport() / "CLI"; }

std::filesystem::path AppFolders::userDefaultsFile() const {
    // Kept under the config home, not the data home the other product folders use.
    return requiredFolder(configHomeDirectory(), "XDG_CONFIG_HOME") / productName_ / "defaults.json";
}

std::filesystem::path AppFolders::caches() const {
    return requiredFolder(cacheHomeDirectory(), "XDG_CACHE_HOME") / productName_;
}

// Shared by every product name, hence static.
std::filesystem::path AppFolders::sonaveraModels() { return dataFolder() / "Sonavera" / "Models"; }

std::filesystem::path AppFolders::sonaveraCache() {
    return requiredFolder(cacheHomeDirectory(), "XDG_CACHE_HOME") / "sonavera";
}

}  // namespace host
