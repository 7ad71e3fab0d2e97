#pragma once

#include "Host/Defaults/UserDefaults.hpp"

#include <filesystem>
#include <memory>

namespace host {

// User defaults kept as one JSON object in a file, by default
// $XDG_CONFIG_HOME/Kestovy/defaults.json. The file is read once, at construction; a
// missing, unreadable or corrupt file reads as empty and is replaced by the first change.
// Every change rewrites the file atomically with mode 0600 in a private (0700) folder.
// Entries of other JSON kinds are kept as they are.
class FileUserDefaults : public UserDefaults {
public:
    FileUserDefaults();
    explicit FileUserDefaults(std::filesystem::path file);
    ~FileUserDefaults() override;

    const std::filesystem::path& file() const;

    std::optional<DefaultsValue> value(std::string_view key) const override;
    bool exists(std::string_view key) const override;
    void setValue(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host
