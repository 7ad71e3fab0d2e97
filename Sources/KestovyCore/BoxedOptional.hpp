#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestovy {

// An optional value kept on the heap: the size of a pointer while absent, for a large
// member that most records leave out (every listed record carries its members inline,
// tens of thousands of them in a large library). Reads and writes like std::optional:
// copies are deep, comparisons compare the values, and it converts to std::optional<T>
// for callers that take one.
template <class T>
class BoxedOptional {
public:
    using value_type = T;

    BoxedOptional() noexcept = default;
    BoxedOptional(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): an optional's stand-in
    BoxedOptional(const T& value) : value_(std::make_unique<T>(value)) {}  // NOLINT(google-explicit-constructor)
    BoxedOptional(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
    explicit BoxedOptional(const std::optional<T>& value) { *this = value; }
    explicit BoxedOptional(std::optional<T>&& value) { *this = std::move(value); }

    BoxedOptional(const BoxedOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) *this = other.value_ ? std::optional<T>(*other.value_) : std::nullopt;
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
    ~BoxedOptional() = default;

    BoxedOptional& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    BoxedOptional& operator=(const T& value) {
        assign(value);
        return *this;
    }
    BoxedOptional& operator=(T&& value) {
        assign(std::move(value));
        return *this;
    }
    BoxedOptional& operator=(const std::optional<T>& value) {
        if (value) {
            assign(*value);
        } else {
            value_.reset();
        }
        return *this;
    }
    BoxedOptional& operator=(std::optional<T>&& value) {
        if (value) {
            assign(std::move(*value));
        } else {
            value_.reset();
        }
        return *this;
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& operator*() const& noexcept { return *value_; }
    T& operator*() & noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }
    T* operator->() noexcept { return value_.get(); }

    const T& value() const& {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    T& value() & {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }

    template <class... Arguments>
    T& emplace(Arguments&&... arguments) {
        value_ = std::make_unique<T>(std::forward<Arguments>(arguments)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    // A copy as std::optional, for callers that take one.
    operator std::optional<T>() const {  // NOLINT(google-explicit-constructor)
        return value_ ? std::optional<T>(*value_) : std::nullopt;
    }

    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
        if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
        return *a.value_ == *b.value_;
    }
    friend bool operator==(const BoxedOptional& a, std::nullopt_t) noexcept { return !a.value_; }
    friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
        if (!a.value_ || !b) return !a.value_ && !b;
        return *a.value_ == *b;
    }
    friend bool operator==(const BoxedOptional& a, const T& b) { return a.value_ && *a.value_ == b; }

private:
    // In place when there is a value already: no allocation for a change of a kept job.
    template <class U>
    void assign(U&& value) {
        if (value_) {
            *value_ = std::forward<U>(value);
        } else {
            value_ = std::make_unique<T>(std::forward<U>(value));
        }
    }

    std::unique_ptr<T> value_;
};

}  // namespace kestovy
