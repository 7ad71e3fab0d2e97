#include "Host/Time/LocalTime.hpp"

#include "Host/Time/IcuTime.hpp"
#include "Host/Time/TimeError.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

std::unique_ptr<icu::DateFormat> makeSkeletonFormatter(std::string_view skeleton, std::string_view localeID,
                                                       const TimeZone& zone) {
    const icu::Locale locale = icutime::makeLocale(localeID);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createInstanceForSkeleton(icutime::fromUTF8(skeleton), locale, status));
    if (U_FAILURE(status) || !formatter) {
        throw TimeError(TimeError::Kind::invalidPattern, std::string(skeleton));
    }
    formatter->adoptTimeZone(icutime::makeZone(zone).release());
    return formatter;
}

// Building a formatter and its calendar costs far more than formatting, and a
// listing formats one date per record: formatters are kept per kind, pattern, locale
// and zone. The zone's key changes with TZ, so a change of the current zone reaches
// the next call through a new formatter. ICU formatters are not safe for concurrent
// use, so each is used under its own lock.
class FormatterCache {
public:
    using Factory = std::function<std::unique_ptr<icu::DateFormat>()>;

    std::string format(char kind, Date date, std::string_view pattern, std::string_view localeID,
                       const TimeZone& zone, const Factory& make) {
        const double udate = icutime::toUDate(date.secondsSince1970);
        std::string key;
        key.reserve(pattern.size() + localeID.size() + 32);
        key.push_back(kind);
        key.append(pattern).push_back('\0');
        // The empty locale is the process's default, which ICU fixes at first use.
        key.append(localeID).push_back('\0');
        key += icutime::zoneKey(zone);

        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            if (auto found = entries_.find(key); found != entries_.end()) entry = found->second;
        }
        if (!entry) {
            auto made = std::make_shared<Entry>();
            made->formatter = make();  // throws for a bad pattern; nothing is kept
            std::lock_guard lock(mutex_);
            // Zones and patterns seen over a process's life are few; a bound keeps a
            // process that changes TZ often from growing without end.
            if (entries_.size() >= maximumEntries) entries_.clear();
            entry = entries_.try_emplace(std::move(key), std::move(made)).first->second;
        }
        std::lock_guard lock(entry->mutex);
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out;
        entry->formatter->format(udate, out, nullptr, status);
        if (U_FAILURE(status)) {
            throw TimeError(TimeError::Kind::invalidPattern, std::string(pattern));
        }
        return icutime::toUTF8(out);
    }

private:
    static constexpr std::size_t maximumEntries = 64;

    struct Entry {
        std::mutex mutex;
        std::unique_ptr<icu::DateFormat> formatter;
    };

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

FormatterCache& formatterCache() {
    static FormatterCache cache;
    return cache;
}

}  // namespace

std::string formatDate(Date date, std::string_view pattern, std::string_view localeID, const TimeZone& zone) {
    return formatterCache().format('p', date, pattern, localeID, zone, [&] {
        return std::unique_ptr<icu::DateFormat>(makePatternFormatter(pattern, localeID, zone));
    });
}

std::string formatDateFromSkeleton(Date date, std::string_view skeleton, std::string_view localeID,
                                   const TimeZone& zone) {
    return formatterCache().format('s', date, skeleton, localeID, zone,
                                   [&] { return makeSkeletonFormatter(skeleton, localeID, zone); });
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
    // A list cut into days asks once per day: the calendar, far dearer to make than to
    // use, is kept per thread (ICU's are not shared) until the zone's key changes.
    thread_local std::string calendarZone;
    thread_local std::unique_ptr<icu::Calendar> calendar;
    std::string key = icutime::zoneKey(zone);
    if (!calendar || key != calendarZone) {
        calendar.reset();
        auto made = makeGregorian(zone, icu::Locale::getRoot());
        // Where a transition skips midnight, the day starts at the first valid instant.
        made->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
        made->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        calendarZone = std::move(key);
        calendar = std::move(made);
    }
    calendar->clear();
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
