#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace host {

// Either "the machine's current zone", resolved afresh at every use (TZ, then the
// system's /etc/localtime), or a fixed zone named by an IANA identifier.
class TimeZone {
public:
    static TimeZone current();
    static TimeZone utc();
    // An IANA identifier ("Asia/Tokyo") or a GMT offset ("GMT+09:00"); throws
    // TimeError (unknownTimeZone) for anything else.
    static TimeZone named(std::string_view identifier);

    bool isCurrent() const noexcept { return identifier_.empty(); }
    // For the current zone: the identifier it resolves to right now.
    std::string identifier() const;

    friend bool operator==(const TimeZone&, const TimeZone&) = default;

private:
    explicit TimeZone(std::string identifier) : identifier_(std::move(identifier)) {}

    std::string identifier_;  // empty: the current zone
};

}  // namespace host
