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
    // What a value may be made from, as std::optional takes it: anything T is made from
    // but an optional, a box or an empty marker.
    template <class U>
    static constexpr bool ValueArgument = std::is_constructible_v<T, U&&>
        && !std::is_same_v<std::remove_cvref_t<U>, BoxedOptional> && !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>
        && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;

public:
    using value_type = T;

    BoxedOptional() noexcept = default;
    BoxedOptional(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): an optional's stand-in
    template <class U = T>
        requires ValueArgument<U>
    BoxedOptional(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT(google-explicit-constructor)
    BoxedOptional(const std::optional<T>& value) { *this = value; }  // NOLINT(google-explicit-constructor)
    BoxedOptional(std::optional<T>&& value) { *this = std::move(value); }  // NOLINT(google-explicit-constructor)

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
    template <class U = T>
        requires ValueArgument<U>
    BoxedOptional& operator=(U&& value) {
        assign(std::forward<U>(value));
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
    // Beats std::optional's own template, which would call an empty optional unequal to an empty box.
    friend bool operator==(const std::optional<T>& a, const BoxedOptional& b) { return b == a; }
    template <class U>
        requires(!std::is_same_v<U, BoxedOptional> && !std::is_same_v<U, std::optional<T>>
                 && !std::is_same_v<U, std::nullopt_t> && requires(const T& t, const U& u) { t == u; })
    friend bool operator==(const BoxedOptional& a, const U& b) {
        return a.value_ && *a.value_ == b;
    }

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
