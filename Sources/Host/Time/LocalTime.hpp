#pragma once

#include "Host/Time/Date.hpp"
#include "Host/Time/TimeZone.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace host {

// Locale identifiers are ICU/BCP-47 style ("ja_JP", "en_US_POSIX"); the empty
// identifier means the user's current locale (from LC_ALL/LC_TIME/LANG).
// Formatters are kept and shared between threads; a change of TZ (the current
// zone) shows at the next call all the same.

// Formats with an ICU date pattern ("yyyyMMdd-HHmmss", "M月d日 H:mmの録音") in the
// Gregorian calendar. Throws TimeError (invalidPattern, dateNotRepresentable).
std::string formatDate(Date date, std::string_view pattern, std::string_view localeID,
                       const TimeZone& zone);

// Formats with a skeleton of fields ("yMMMd", "jmm") that the locale orders and
// punctuates itself, in the locale's own calendar. Throws TimeError.
std::string formatDateFromSkeleton(Date date, std::string_view skeleton, std::string_view localeID,
                                   const TimeZone& zone);

// Reads text that matches the pattern exactly and completely (Gregorian calendar,
// no lenient guessing); std::nullopt otherwise. Throws TimeError for a bad pattern.
std::optional<Date> parseDate(std::string_view text, std::string_view pattern,
                              std::string_view localeID, const TimeZone& zone);

// The first instant of the local calendar day containing `date` (midnight, or the
// first valid time where a zone transition skips midnight). Throws TimeError.
Date startOfDay(Date date, const TimeZone& zone);

}  // namespace host
