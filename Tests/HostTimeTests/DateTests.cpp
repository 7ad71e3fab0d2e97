/*
 * Checks the whole-second ISO 8601 text form of Date in both directions, the strict shape the
 * parser accepts, the error thrown for dates with no text form, and Date arithmetic and ordering.
 * Formatting drops any fraction by flooring, so a negative fractional instant is written as the
 * whole second before it. Parsing that text gives back exactly the floored value.
 */
#include "Host/Time/Date.hpp"
#include "Host/Time/TimeError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

// One instant and the text it must format to; that text must also parse back to the floor of the
// seconds.
struct RoundTripCase {
    double seconds;
    const char* text;
};

TEST(ISO8601Test, WritesWholeSecondsAndReadsThemBack) {
    const RoundTripCase cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1735787045.0, "2025-01-02T03:04:05Z"},
        {1735787045.999, "2025-01-02T03:04:05Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-86400.25, "1969-12-30T23:59:59Z"},
        {-2208988800.0, "1900-01-01T00:00:00Z"},
        {951782400.5, "2000-02-29T00:00:00Z"},
        {253402300799.9, "9999-12-31T23:59:59Z"},
        {-62167219200.0, "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(host::iso8601String(host::Date{c.seconds}), c.text);
        const auto parsed = host::parseISO8601(c.text);
        ASSERT_TRUE(parsed.has_value());
        // Parsing yields whole seconds only: -86400.25 is written as the second at -86401, and
        // std::floor(-86400.25) is -86401.
        EXPECT_EQ(parsed->secondsSince1970, std::floor(c.seconds));
    }
}

TEST(ISO8601Test, RejectsEverythingButTheExactForm) {
    const char* const malformed[] = {
        "",
        "2025-01-02T03:04:05",           // no Z
        "2025-01-02T03:04:05z",          // lower-case z
        "2025-01-02t03:04:05Z",          // lower-case t
        "2025-01-02 03:04:05Z",          // space for T
        "2025-13-02T03:04:05Z",          // month 13
        "2025-00-02T03:04:05Z",          // month 0
        "2025-02-29T03:04:05Z",          // not a leap year
        "1900-02-29T00:00:00Z",          // century, not a leap year
        "2025-04-31T00:00:00Z",          // April has 30 days
        "2025-01-00T00:00:00Z",          // day 0
        "2025-1-2T03:04:05Z",            // one-digit fields
        "2025-01-02T24:00:00Z",          // hour 24
        "2025-01-02T03:60:00Z",          // minute 60
        "2025-12-31T23:59:60Z",          // leap second
        "2025-01-02T03:04:05Zjunk",      // trailing garbage
        " 2025-01-02T03:04:05Z",         // leading space
        "2025-01-02T03:04:05.123Z",      // fraction
        "2025-01-02T03:04:05+09:00",     // offset
        "+025-01-02T03:04:05Z",          // sign in a digit field
        "2025/01/02T03:04:05Z",
        "20250102T030405Z",              // basic format
        "２０２５-01-02T03:04:05Z",      // full-width digits
    };
    // Every entry must give an empty optional rather than a clamped or partial date, whether the
    // failure is in shape, range, calendar validity or trailing text.
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(host::parseISO8601(text).has_value());
    }
}

TEST(ISO8601Test, RefusesDatesWithNoTextForm) {
    // NaN, both infinities and 1e300 seconds have no calendar text; the loop fails if formatting
    // returns at all, and otherwise requires the dateNotRepresentable kind.
    for (const double s : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300}) {
        try {
            (void)host::iso8601String(host::Date{s});
            ADD_FAILURE() << "no error for " << s;
        } catch (const host::TimeError& error) {
            EXPECT_EQ(error.kind(), host::TimeError::Kind::dateNotRepresentable);
        }
    }
}

TEST(DateTest, ArithmeticAndOrdering) {
    const auto a = host::Date::fromSecondsSince1970(100);
    // Adding -2.5 to 100 gives 97.5, and the interval from b to a is +2.5, so timeIntervalSince is
    // receiver minus argument.
    const auto b = a.addingSeconds(-2.5);
    EXPECT_DOUBLE_EQ(b.secondsSince1970, 97.5);
    EXPECT_DOUBLE_EQ(a.timeIntervalSince(b), 2.5);
    EXPECT_LT(b, a);
    EXPECT_EQ(a, host::Date{100});
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
