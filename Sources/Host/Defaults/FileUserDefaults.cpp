#include "Host/Defaults/FileUserDefaults.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <mutex>

namespace host {

namespace {

nlohmann::json readObject(const std::filesystem::path& file) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(readFileContents(file));
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
        // Missing, unreadable or corrupt: start empty; the next change replaces it.
    }
    return nlohmann::json::object();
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
    explicit State(std::filesystem::path path) : file(std::move(path)), object(readObject(file)) {}

    const std::filesystem::path file;

    std::mutex mutex;  // guards object and generation
    nlohmann::json object;
    std::uint64_t generation = 0;

    std::mutex writeMutex;  // orders writes to the file; held only by writers
    std::uint64_t writtenGeneration = 0;

    // Writes the snapshot of `snapshotGeneration` unless a newer one is already on disk,
    // so concurrent changes never leave an older state in the file.
    void write(const std::string& text, std::uint64_t snapshotGeneration) {
        std::lock_guard lock(writeMutex);
        if (snapshotGeneration <= writtenGeneration) return;
        if (file.has_parent_path()) createPrivateDirectory(file.parent_path());
        writeFileAtomically(file, text, 0600);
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
