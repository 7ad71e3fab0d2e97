/*
 * Converts between Date, a double of seconds since 1970 UTC, and the text form
 * YYYY-MM-DDTHH:MM:SSZ using integer day arithmetic. Formatting floors the seconds, splits off the
 * second of the day and maps the day number to a civil date through civilFromDays; parsing checks
 * the layout and field ranges, then goes back through daysFromCivil. Both helpers take day 0 as
 * 1970-01-01.
 */
#include "Host/Time/Date.hpp"

#include "Host/Time/TimeError.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace host {

namespace {

// Proleptic Gregorian day arithmetic (H. Hinnant's civil-date algorithms); exact
// for every year an int64 of days can hold, so no calendar library is needed here.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts February and its leap day last; January and February move to
    // the previous year, so 2024-02-10 is read as year 2023.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: for January the month index is 10, so (153*10+2)/5 = 306, the
    // days from 1 March to 1 January.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The offset makes 1970-01-01 day 0: there y is 1969, era 4 and doe 135080, and 4*146097 +
    // 135080 = 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days counted so far before dividing by 365, so the last day of an era,
    // doe 146096, still gives year 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Indices 10 and 11 are January and February, which belong to the following civil year, hence
    // the year's +1 for months up to 2.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

bool isLeapYear(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Reads exactly `count` ASCII digits; no sign, no spaces.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    out = value;
    return true;
}

}  // namespace

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(since).count()};
}

Date Date::fromSecondsSince1970(double s) { return Date{s}; }

Date Date::addingSeconds(double s) const { return Date{secondsSince1970 + s}; }

double Date::timeIntervalSince(Date other) const { return secondsSince1970 - other.secondsSince1970; }

std::string iso8601String(Date date) {
    const double floored = std::floor(date.secondsSince1970);
    // The bounds keep the integer conversion exact and defined.
    if (!std::isfinite(floored) || floored < -9.2e18 || floored > 9.2e18) {
        throw TimeError(TimeError::Kind::dateNotRepresentable, "seconds since 1970 out of range");
    }
    const auto total = static_cast<std::int64_t>(floored);
    std::int64_t days = total / 86400;
    std::int64_t secondOfDay = total % 86400;
    // Division truncates toward zero, so -1 s gives day 0 and second -1; this turns it into day -1
    // at 86399, that is 1969-12-31T23:59:59Z.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    const Civil civil = civilFromDays(days);
    const auto hour = static_cast<int>(secondOfDay / 3600);
    const auto minute = static_cast<int>(secondOfDay / 60 % 60);
    const auto second = static_cast<int>(secondOfDay % 60);

    const long long year = civil.year;
    if (year >= 0 && year <= 9999) {
        // Every listed record carries dates: written digit by digit, with no format parsing.
        char text[20] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0', 'Z'};
        const auto put2 = [&text](int at, unsigned value) {
            text[at] = static_cast<char>('0' + value / 10);
            text[at + 1] = static_cast<char>('0' + value % 10);
        };
        // The year goes in as two pairs of digits: 2025 writes 20 and then 25.
        put2(0, static_cast<unsigned>(year / 100));
        put2(2, static_cast<unsigned>(year % 100));
        put2(5, civil.month);
        put2(8, civil.day);
        put2(11, static_cast<unsigned>(hour));
        put2(14, static_cast<unsigned>(minute));
        put2(17, static_cast<unsigned>(second));
        return std::string(text, sizeof text);
    }
    // Years outside 0...9999 cannot be read back by the strict parser; they keep
    // at least four digits and a leading '-' before year 0.
    char buffer[64];
    // %04lld zero-pads to four digits without cutting longer years, so year 12345 prints whole and
    // year -5 prints -0005.
    const int length = std::snprintf(buffer, sizeof buffer, "%s%04lld-%02u-%02uT%02d:%02d:%02dZ",
                                     year < 0 ? "-" : "", year < 0 ? -year : year, civil.month,
                                     civil.day, hour, minute, second);
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<Date> parseISO8601(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) || !readDigits(text, 8, 2, day)
        || !readDigits(text, 11, 2, hour) || !readDigits(text, 14, 2, minute)
        || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // daysInMonth takes the year, so 2024-02-29 passes and 2023-02-29 fails; a second of 60 is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23
        || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    // With at most four year digits the sum stays far inside int64 and converts to double exactly.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return Date{static_cast<double>(seconds)};
}

}  // namespace host
