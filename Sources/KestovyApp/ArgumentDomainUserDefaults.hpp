#pragma once

#include "Host/Defaults/UserDefaults.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestovy {

// The user's defaults with the values given on the command line laid over them
// for this run only: "kestovy-app -KestovyCLIEnabled YES" reads KestovyCLIEnabled
// as "YES" until the process ends, and leaves the stored value alone. Values are
// texts; changes and removals go to the stored defaults (and remove an override of
// the same key).
class ArgumentDomainUserDefaults : public host::UserDefaults {
public:
    // `arguments` without the program's name; every "-Key value" pair counts, any
    // other argument is ignored.
    ArgumentDomainUserDefaults(std::shared_ptr<host::UserDefaults> stored, const std::vector<std::string>& arguments);

    std::optional<host::DefaultsValue> value(std::string_view key) const override;
    bool exists(std::string_view key) const override;
    void setValue(std::string_view key, host::DefaultsValue value) override;
    void remove(std::string_view key) override;

private:
    std::shared_ptr<host::UserDefaults> stored_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> arguments_;
};

// The boolean reading of a stored value, as settings are read: a flag as it is,
// a number when it is not zero, a text when it begins (after blanks) with "Y",
// "y", "T", "t" or a non-zero digit ("YES", "true", "1"); false for anything else.
bool userDefaultsBoolReading(const host::DefaultsValue& value);

}  // namespace kestovy
