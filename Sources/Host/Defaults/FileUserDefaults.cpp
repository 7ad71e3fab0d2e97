#include "Host/Defaults/FileUserDefaults.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Text/JSONNesting.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <limits>
#include <mutex>

namespace host {

namespace {

constexpr std::uintmax_t maximumFileSize = 4 * 1024 * 1024;
// As deep as the product's JSON reader allows; deeper text would cost the stack and
// minutes of copying on the next write.
constexpr std::size_t maximumNestingDepth = 512;

const Logger& defaultsLogger() {
    static const Logger logger("Kestovy", "Defaults");
    return logger;
}


bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Moves an unusable file out of the way as "<name>.corrupt-<UTC time>", never over an
// earlier one, so the user's settings can still be recovered by hand.
void keepAside(const std::filesystem::path& file, const std::string& reason) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file.filename().string() + ".corrupt-" + stamp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path target =
            file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            defaultsLogger().error(
                "The settings file could not be used (%{public}s); kept it as %{public}s and started with default "
                "settings.",
                {reason, target.filename().string()});
            return;
        }
        if (errno != EEXIST) break;
    }
    defaultsLogger().error("The settings file could not be used (%{public}s) nor kept aside; started with default "
                           "settings.",
                           {reason});
}

// The contents of `file` as the store reads its records: never through a symlink,
// never blocking on a FIFO, never more than 4 MiB or 512 levels. Missing: empty.
// Unusable contents are kept aside so that the first change does not destroy them.
nlohmann::json readObject(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readRegularFile(file, maximumFileSize);
    } catch (const FileSystemError& failure) {
        if (failure.errorNumber() == ENOENT || failure.errorNumber() == ENOTDIR) return nlohmann::json::object();
        if (failure.errorNumber() != 0) {
            // Unreadable now (permissions, I/O): nothing to judge; the next change replaces it.
            defaultsLogger().error("The settings file could not be read: %{public}s", {failure.reason()});
        } else {
            keepAside(file, failure.reason());
        }
        return nlohmann::json::object();
    }
    if (isBlank(text)) return nlohmann::json::object();
    if (!jsonNestingWithin(text, maximumNestingDepth)) {
        keepAside(file, "nested deeper than " + std::to_string(maximumNestingDepth) + " levels");
        return nlohmann::json::object();
    }
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        keepAside(file, "it is not valid JSON");
        return nlohmann::json::object();
    }
    if (!parsed.is_object()) {
        keepAside(file, "it does not hold a JSON object");
        return nlohmann::json::object();
    }
    return parsed;
}

// Where the settings live. A settings file that is a symbolic link (as dotfile
// managers make) stands for its target when that is a regular file of this user: the
// target is read and rewritten in place, so the link stays. A link to anything else
// is left alone and nothing is written: the settings start empty for this run.
struct Location {
    std::filesystem::path file;  // what is read and replaced
    bool writable = true;
};

Location locate(const std::filesystem::path& file) {
    std::optional<FileStatus> status;
    try {
        status = fileStatusNoFollow(file);
    } catch (const FileSystemError&) {
        return {file, true};  // the read reports it
    }
    if (!status || status->type != FileType::symlink) return {file, true};
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(file, error);
    std::optional<FileStatus> targetStatus;
    if (!error) {
        try {
            targetStatus = fileStatusNoFollow(target);
        } catch (const FileSystemError&) {
        }
    }
    if (targetStatus && targetStatus->type == FileType::regular && targetStatus->owner == ::geteuid()) {
        return {target, true};
    }
    defaultsLogger().error(
        "The settings file is a symbolic link to something other than a regular file of this user; it was left in "
        "place, and settings start empty and are not saved.",
        {});
    return {file, false};
}

std::optional<DefaultsValue> toValue(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::boolean: return DefaultsValue(json.get<bool>());
        case nlohmann::json::value_t::number_integer: return DefaultsValue(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = json.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return DefaultsValue(static_cast<std::int64_t>(number));
            }
            return DefaultsValue(static_cast<double>(number));
        }
        case nlohmann::json::value_t::number_float: return DefaultsValue(json.get<double>());
        case nlohmann::json::value_t::string: return DefaultsValue(json.get<std::string>());
        default: return std::nullopt;
    }
}

nlohmann::json toJSON(const DefaultsValue& value) {
    return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

}  // namespace

struct FileUserDefaults::State {
    explicit State(std::filesystem::path path)
        : file(std::move(path)),
          location(locate(file)),
          object(location.writable ? readObject(location.file) : nlohmann::json::object()) {}

    const std::filesystem::path file;
    const Location location;

    std::mutex mutex;  // guards object and generation
    nlohmann::json object;
    std::uint64_t generation = 0;

    std::mutex writeMutex;  // orders writes to the file; held only by writers
    std::uint64_t writtenGeneration = 0;

    // Writes the snapshot of `snapshotGeneration` unless a newer one is already on disk,
    // so concurrent changes never leave an older state in the file.
    void write(const std::string& text, std::uint64_t snapshotGeneration) {
        std::lock_guard lock(writeMutex);
        if (snapshotGeneration <= writtenGeneration || !location.writable) return;
        // A link's target stays where the user keeps it; only our own folder is made private.
        if (location.file == file && file.has_parent_path()) createPrivateDirectory(file.parent_path());
        writeFileAtomically(location.file, text, 0600);
        writtenGeneration = snapshotGeneration;
    }

    // `apply` edits the object and tells whether anything changed.
    template <typename Change>
    void change(Change&& apply) {
        std::string text;
        std::uint64_t snapshotGeneration = 0;
        {
            std::lock_guard lock(mutex);
            if (!apply(object)) return;
            snapshotGeneration = ++generation;
            text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
        write(text, snapshotGeneration);
    }
};

FileUserDefaults::FileUserDefaults() : FileUserDefaults(AppFolders().userDefaultsFile()) {}

FileUserDefaults::FileUserDefaults(std::filesystem::path file)
    : state_(std::make_unique<State>(std::move(file))) {}

FileUserDefaults::~FileUserDefaults() = default;

const std::filesystem::path& FileUserDefaults::file() const { return state_->file; }

std::optional<DefaultsValue> FileUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->object.find(key);
    if (found == state_->object.end()) return std::nullopt;
    return toValue(*found);
}

bool FileUserDefaults::exists(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_->object.find(key) != state_->object.end();
}

void FileUserDefaults::setValue(std::string_view key, DefaultsValue value) {
    checkStorable(value);
    nlohmann::json json = toJSON(value);
    state_->change([&](nlohmann::json& object) {
        object[std::string(key)] = std::move(json);
        return true;
    });
}

void FileUserDefaults::remove(std::string_view key) {
    state_->change([&](nlohmann::json& object) { return object.erase(std::string(key)) > 0; });
}

}  // namespace host
