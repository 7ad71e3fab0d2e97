/*
 * Implements the typed reads that every UserDefaults shares, and the map-backed in-memory store.
 * Each typed getter calls the virtual value() once and returns the stored alternative only when
 * its type matches, so a subclass gets them by overriding value() alone. InMemoryUserDefaults
 * takes its one mutex in every method, so each call sees or changes the map as a whole.
 */
#include "Host/Defaults/UserDefaults.hpp"

#include <cmath>
#include <stdexcept>

namespace host {

void UserDefaults::checkStorable(const DefaultsValue& value) {
    // Only NaN and the infinities are refused; finite doubles and every bool, integer and string
    // pass.
    if (const double* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
        throw std::invalid_argument("user defaults cannot store a non-finite number");
    }
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
    const auto stored = value(key);
    if (stored && std::holds_alternative<bool>(*stored)) return std::get<bool>(*stored);
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
    const auto stored = value(key);
    if (stored && std::holds_alternative<std::int64_t>(*stored)) return std::get<std::int64_t>(*stored);
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (std::holds_alternative<double>(*stored)) return std::get<double>(*stored);
    // The one widening: 3 reads as 3.0, while an integer past 2^53, such as 2^53+1, comes back
    // rounded to 2^53.
    if (std::holds_alternative<std::int64_t>(*stored)) {
        return static_cast<double>(std::get<std::int64_t>(*stored));
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
    const auto stored = value(key);
    if (stored && std::holds_alternative<std::string>(*stored)) return std::get<std::string>(*stored);
    return std::nullopt;
}

std::optional<DefaultsValue> InMemoryUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    // The map's transparent comparator lets a string_view key be looked up without building a
    // std::string.
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

bool InMemoryUserDefaults::exists(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

void InMemoryUserDefaults::setValue(std::string_view key, DefaultsValue value) {
    // Checked before the lock, so a refused value throws with the map untouched and no lock held.
    checkStorable(value);
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemoryUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Removing a missing key does nothing.
    if (const auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

}  // namespace host
