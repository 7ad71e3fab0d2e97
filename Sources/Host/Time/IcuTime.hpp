#pragma once

// Private to the Time layer: the only header that brings ICU in; public headers
// never include it.

#include "Host/Time/TimeZone.hpp"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <string_view>

namespace host::icutime {

std::unique_ptr<icu::TimeZone> makeZone(const TimeZone& zone);
// Equal keys mean makeZone answers the same zone (for the current zone: the same TZ).
std::string zoneKey(const TimeZone& zone);
icu::Locale makeLocale(std::string_view localeID);
std::string toUTF8(const icu::UnicodeString& text);
icu::UnicodeString fromUTF8(std::string_view text);
// Milliseconds for ICU's UDate; throws TimeError for a non-finite or absurd date.
double toUDate(double secondsSince1970);

}  // namespace host::icutime
