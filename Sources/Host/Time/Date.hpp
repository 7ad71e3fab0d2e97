#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// An instant, as seconds since 1970-01-01T00:00:00Z.
struct Date {
    double secondsSince1970 = 0;

    static Date now();
    static Date fromSecondsSince1970(double s);
    Date addingSeconds(double s) const;
    double timeIntervalSince(Date other) const;

    friend auto operator<=>(const Date&, const Date&) = default;
};

// "2025-01-02T03:04:05Z": UTC, whole seconds; a fraction is dropped (floor toward -inf).
// Throws TimeError (dateNotRepresentable) for NaN, infinities and |s| > 9.2e18.
std::string iso8601String(Date date);

// Accepts exactly "YYYY-MM-DDTHH:MM:SSZ" (upper-case T and Z, no fraction, no offset,
// seconds 00-59, a real calendar day); anything else gives std::nullopt.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace host
