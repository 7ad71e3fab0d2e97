#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace host {

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

// The user's settings by key (e.g. "KestovyCLIEnabled", "settings.defaultRecordingSource").
// Implementations are thread-safe.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // nullopt when the key is missing or holds something other than the four kinds.
    virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
    virtual bool exists(std::string_view key) const = 0;
    // Non-finite doubles cannot be stored (std::invalid_argument). A file-backed store
    // throws host::FileSystemError when it cannot write; the value is set in memory
    // regardless and is written with the next change.
    virtual void setValue(std::string_view key, DefaultsValue value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Typed reads: nullopt when missing or of another type. An integer also reads as a
    // double; nothing else converts.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integerValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;

    void setBool(std::string_view key, bool value) { setValue(key, value); }
    void setInteger(std::string_view key, std::int64_t value) { setValue(key, value); }
    void setDouble(std::string_view key, double value) { setValue(key, value); }
    void setString(std::string_view key, std::string value) { setValue(key, std::move(value)); }

protected:
    // Throws std::invalid_argument for what JSON cannot hold (NaN, infinities).
    static void checkStorable(const DefaultsValue& value);
};

// For tests and previews: nothing reaches the disk.
class InMemoryUserDefaults : public UserDefaults {
public:
    std::optional<DefaultsValue> value(std::string_view key) const override;
    bool exists(std::string_view key) const override;
    void setValue(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue, std::less<>> values_;
};

}  // namespace host
