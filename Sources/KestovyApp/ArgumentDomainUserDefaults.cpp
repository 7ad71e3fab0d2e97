/*
 * Lays command-line "-Key value" pairs over stored user defaults. Reads check the override map
 * under the mutex first, then the stored defaults. Writes and removals drop any override of the
 * key and pass through to the stored defaults.
 */
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"

#include <utility>

namespace kestovy {

ArgumentDomainUserDefaults::ArgumentDomainUserDefaults(std::shared_ptr<host::UserDefaults> stored,
                                                       const std::vector<std::string>& arguments)
    : stored_(std::move(stored)) {
    // Each accepted pair consumes its value, so ["-A", "-B", "2"] sets A to "-B" and no B. "--x"
    // and a final key with no value are skipped, and a repeated key keeps the last value.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        const std::string& key = arguments[index];
        if (key.size() < 2 || key[0] != '-' || key[1] == '-') continue;
        arguments_[key.substr(1)] = arguments[index + 1];
        ++index;
    }
}

std::optional<host::DefaultsValue> ArgumentDomainUserDefaults::value(std::string_view key) const {
    {
        std::lock_guard guard(mutex_);
        if (const auto found = arguments_.find(key); found != arguments_.end()) return found->second;
    }
    return stored_->value(key);
}

bool ArgumentDomainUserDefaults::exists(std::string_view key) const {
    {
        std::lock_guard guard(mutex_);
        if (arguments_.find(key) != arguments_.end()) return true;
    }
    return stored_->exists(key);
}

void ArgumentDomainUserDefaults::setValue(std::string_view key, host::DefaultsValue value) {
    {
        std::lock_guard guard(mutex_);
        // Erasing the override lets the value just stored show in later reads instead of staying
        // hidden behind it.
        if (const auto found = arguments_.find(key); found != arguments_.end()) arguments_.erase(found);
    }
    stored_->setValue(key, std::move(value));
}

void ArgumentDomainUserDefaults::remove(std::string_view key) {
    {
        std::lock_guard guard(mutex_);
        if (const auto found = arguments_.find(key); found != arguments_.end()) arguments_.erase(found);
    }
    stored_->remove(key);
}

bool userDefaultsBoolReading(const host::DefaultsValue& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag;
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value)) return *number != 0;
    if (const double* number = std::get_if<double>(&value)) return *number != 0;
    const std::string& text = std::get<std::string>(value);
    // After leading blanks, a sign and leading zeros are skipped: "  -007" is true, while "+0" and
    // "0.5" are false.
    std::size_t index = text.find_first_not_of(" \t\r\n");
    if (index == std::string::npos) return false;
    const char first = text[index];
    if (first == 'Y' || first == 'y' || first == 'T' || first == 't') return true;
    if (first == '+' || first == '-') ++index;
    while (index < text.size() && text[index] == '0') ++index;
    return index < text.size() && text[index] >= '1' && text[index] <= '9';
}

}  // namespace kestovy
