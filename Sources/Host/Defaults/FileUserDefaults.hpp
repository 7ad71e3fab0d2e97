#pragma once

#include "Host/Defaults/UserDefaults.hpp"

#include <filesystem>
#include <memory>

namespace host {

// User defaults kept as one JSON object in a file, by default
// $XDG_CONFIG_HOME/Kestovy/defaults.json. The file is read once, at construction, as
// the store reads records: a FIFO or device cannot block the read, and more than 4 MiB
// or 512 levels of nesting are refused unread. A missing, empty or unreadable file
// reads as empty and is replaced by the first change. A file that cannot be used (not
// a regular file, too large, too deep, not a JSON object) is first renamed to
// "defaults.json.corrupt-<yyyyMMddTHHmmssZ>" (never over an earlier one) with one log
// line, so the settings it held can still be recovered. Every change rewrites the file
// atomically with mode 0600 in a private (0700) folder. Entries of other JSON kinds are
// kept as they are.
//
// A file that is a symbolic link (as dotfile managers make) is followed when it leads
// to a regular file owned by the effective user: that file is read, and rewritten
// atomically in its own folder, so the link stays. A link to anything else (nothing, a
// folder, another user's file, a loop) is left in place with one log line, never
// renamed; the settings then start empty and changes stay in memory.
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
