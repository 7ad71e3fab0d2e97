#include "Host/FileSystem/AppFolders.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace host {

namespace {

// An absolute value of the variable, or nullopt (unset, empty or relative).
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> xdgDirectory(const char* variable, const char* homeRelative) {
    if (auto path = absoluteVariable(variable)) return path;
    if (auto home = homeDirectory()) return *home / homeRelative;
    return std::nullopt;
}

std::filesystem::path dataOrTemporary() {
    if (auto data = dataHomeDirectory()) return *data;
    return privateTemporaryDirectory();
}

// $XDG_RUNTIME_DIR is only trusted when it is a real folder of ours closed to others.
std::optional<std::filesystem::path> usableRuntimeDirectory() {
    auto runtime = absoluteVariable("XDG_RUNTIME_DIR");
    if (!runtime) return std::nullopt;
    struct stat info {};
    if (::lstat(runtime->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return runtime;
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = absoluteVariable("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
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

std::filesystem::path createPrivateTemporaryDirectory() {
    if (auto runtime = usableRuntimeDirectory()) {
        const std::filesystem::path folder = *runtime / "kestovy";
        try {
            createPrivateDirectory(folder);
            return folder;
        } catch (const FileSystemError&) {
            // Someone else's or a symlink: fall back to a fresh folder of our own.
        }
    }
    std::filesystem::path base("/tmp");
    if (auto tmp = absoluteVariable("TMPDIR")) base = *tmp;
    std::string pattern = (base / "kestovy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw FileSystemError("create a private temporary folder in", base, errno);
    }
    // mkdtemp made it 0700 and ours; the check guards against an odd TMPDIR.
    createPrivateDirectory(pattern);
    return pattern;
}

std::filesystem::path privateTemporaryDirectory() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> folder;
    std::lock_guard lock(mutex);
    if (!folder) folder = createPrivateTemporaryDirectory();
    return *folder;
}

AppFolders::AppFolders(std::string productName) : productName_(std::move(productName)) {}

std::filesystem::path AppFolders::applicationSupport() const {
    return dataOrTemporary() / productName_;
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
    auto config = configHomeDirectory();
    return (config ? *config : privateTemporaryDirectory()) / productName_ / "defaults.json";
}

std::filesystem::path AppFolders::sonaveraModels() { return dataOrTemporary() / "Sonavera" / "Models"; }

std::filesystem::path AppFolders::sonaveraCache() {
    auto cache = cacheHomeDirectory();
    return (cache ? *cache : privateTemporaryDirectory()) / "sonavera";
}

}  // namespace host
