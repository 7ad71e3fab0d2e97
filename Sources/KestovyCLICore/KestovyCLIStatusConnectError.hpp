#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace kestovy::cli {

// A failed client operation. Operations return it as a value; `message()` is the
// text the user is shown.
class KestovyCLIStatusConnectError : public std::exception {
public:
    enum class Kind { protocolError, resourceNotFound, operationFailed, notConnected, timeout };

    static KestovyCLIStatusConnectError protocolError(std::string detail) {
        return {Kind::protocolError, std::move(detail)};
    }
    static KestovyCLIStatusConnectError resourceNotFound(std::string detail) {
        return {Kind::resourceNotFound, std::move(detail)};
    }
    static KestovyCLIStatusConnectError operationFailed(std::string detail) {
        return {Kind::operationFailed, std::move(detail)};
    }
    static KestovyCLIStatusConnectError notConnected() { return {Kind::notConnected, {}}; }
    // The application's own words when it reports a time-out of its own (a summary
    // endpoint that never answered); none for a connection that timed out.
    static KestovyCLIStatusConnectError timeout(std::string detail = {}) { return {Kind::timeout, std::move(detail)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload of the first three cases and of an application's time-out; empty for
    // the others.
    const std::string& detail() const noexcept { return detail_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const KestovyCLIStatusConnectError& a, const KestovyCLIStatusConnectError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    KestovyCLIStatusConnectError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::string message_;
};

// Either an operation's result or the error that ended it.
template <class T>
class KestovyCLIClientOutcome {
public:
    KestovyCLIClientOutcome(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    KestovyCLIClientOutcome(KestovyCLIStatusConnectError error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return hasValue(); }

    const T& value() const& { return std::get<0>(storage_); }
    T& value() & { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    const KestovyCLIStatusConnectError& error() const { return std::get<1>(storage_); }

    friend bool operator==(const KestovyCLIClientOutcome& a, const KestovyCLIClientOutcome& b) {
        return a.storage_ == b.storage_;
    }

private:
    std::variant<T, KestovyCLIStatusConnectError> storage_;
};

}  // namespace kestovy::cli
