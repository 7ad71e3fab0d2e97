#include "Host/Time/LocalTime.hpp"

#include "Host/Time/IcuTime.hpp"
#include "Host/Time/TimeError.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>

#include <memory>

namespace host {

namespace {

std::unique_ptr<icu::Calendar> makeGregorian(const TimeZone& zone, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(icutime::makeZone(zone).release(), locale, status);
    if (U_FAILURE(status)) {
        throw TimeError(TimeError::Kind::backendFailure, u_errorName(status));
    }
    return calendar;
}

std::unique_ptr<icu::SimpleDateFormat> makePatternFormatter(std::string_view pattern, std::string_view localeID,
                                                            const TimeZone& zone) {
    const icu::Locale locale = icutime::makeLocale(localeID);
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(icutime::fromUTF8(pattern), locale, status);
    if (U_FAILURE(status)) {
        throw TimeError(TimeError::Kind::invalidPattern, std::string(pattern));
    }
    formatter->adoptCalendar(makeGregorian(zone, locale).release());
    return formatter;
}

std::string formatWith(const icu::DateFormat& formatter, Date date, std::string_view pattern) {
    const double udate = icutime::toUDate(date.secondsSince1970);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    formatter.format(udate, out, nullptr, status);
    if (U_FAILURE(status)) {
        throw TimeError(TimeError::Kind::invalidPattern, std::string(pattern));
    }
    return icutime::toUTF8(out);
}

}  // namespace

std::string formatDate(Date date, std::string_view pattern, std::string_view localeID, const TimeZone& zone) {
    const auto formatter = makePatternFormatter(pattern, localeID, zone);
    return formatWith(*formatter, date, pattern);
}

std::string formatDateFromSkeleton(Date date, std::string_view skeleton, std::string_view localeID,
                                   const TimeZone& zone) {
    const icu::Locale locale = icutime::makeLocale(localeID);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createInstanceForSkeleton(icutime::fromUTF8(skeleton), locale, status));
    if (U_FAILURE(status) || !formatter) {
        throw TimeError(TimeError::Kind::invalidPattern, std::string(skeleton));
    }
    formatter->adoptTimeZone(icutime::makeZone(zone).release());
    return formatWith(*formatter, date, skeleton);
}

std::optional<Date> parseDate(std::string_view text, std::string_view pattern, std::string_view localeID,
                              const TimeZone& zone) {
    const auto formatter = makePatternFormatter(pattern, localeID, zone);
    formatter->setLenient(false);
    const icu::UnicodeString input = icutime::fromUTF8(text);
    icu::ParsePosition position(0);
    const UDate parsed = formatter->parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) {
        return std::nullopt;
    }
    return Date{parsed / 1000.0};
}

Date startOfDay(Date date, const TimeZone& zone) {
    const double udate = icutime::toUDate(date.secondsSince1970);
    const auto calendar = makeGregorian(zone, icu::Locale::getRoot());
    // Where a transition skips midnight, the day starts at the first valid instant.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(udate, status);
    const int32_t era = calendar->get(UCAL_ERA, status);
    const int32_t year = calendar->get(UCAL_YEAR, status);
    const int32_t month = calendar->get(UCAL_MONTH, status);
    const int32_t day = calendar->get(UCAL_DATE, status);
    calendar->clear();
    calendar->set(UCAL_ERA, era);
    calendar->set(year, month, day, 0, 0, 0);
    const UDate start = calendar->getTime(status);
    if (U_FAILURE(status)) {
        throw TimeError(TimeError::Kind::backendFailure, u_errorName(status));
    }
    return Date{start / 1000.0};
}

}  // namespace host
