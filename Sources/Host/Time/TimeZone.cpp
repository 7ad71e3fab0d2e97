#include "Host/Time/TimeZone.hpp"

#include "Host/Time/IcuTime.hpp"
#include "Host/Time/TimeError.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace host {

namespace icutime {

namespace {

std::unique_ptr<icu::TimeZone> detectCurrentZone() {
    // An empty or unreadable TZ means UTC to the C library too.
    std::unique_ptr<icu::TimeZone> detected(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    if (detected && detected->getID(id) != icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID, -1, US_INV)) {
        return detected;
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::getGMT()->clone());
}

std::string currentZoneKey() {
    // ICU reads the system's /etc/localtime once per process and TZ at every
    // detection, so TZ alone decides whether a detection would answer differently.
    const char* tz = std::getenv("TZ");
    return tz ? std::string("TZ=") + tz : std::string("-");
}

}  // namespace

std::string zoneKey(const TimeZone& zone) {
    return zone.isCurrent() ? currentZoneKey() : "=" + zone.identifier();
}

std::unique_ptr<icu::TimeZone> makeZone(const TimeZone& zone) {
    if (zone.isCurrent()) {
        // ICU caches its default zone for the life of the process; detecting the
        // host zone again whenever TZ changes is what lets the change show at the
        // next call. Detection is slow, so its answer is kept per TZ value.
        static std::mutex mutex;
        static std::string detectedKey;
        static std::unique_ptr<icu::TimeZone> detected;
        std::string key = currentZoneKey();
        std::lock_guard lock(mutex);
        if (!detected || key != detectedKey) {
            detected = detectCurrentZone();
            detectedKey = std::move(key);
        }
        return std::unique_ptr<icu::TimeZone>(detected->clone());
    }
    std::unique_ptr<icu::TimeZone> named(icu::TimeZone::createTimeZone(fromUTF8(zone.identifier())));
    icu::UnicodeString id;
    if (!named || named->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID, -1, US_INV)) {
        throw TimeError(TimeError::Kind::unknownTimeZone, zone.identifier());
    }
    return named;
}

icu::Locale makeLocale(std::string_view localeID) {
    if (localeID.empty()) {
        return icu::Locale::getDefault();
    }
    return icu::Locale(std::string(localeID).c_str());
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

double toUDate(double secondsSince1970) {
    // ICU's calendars stop near ±1.8e17 ms; well inside that, keep to ±1e14 s
    // (about three million years).
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 1e14) {
        throw TimeError(TimeError::Kind::dateNotRepresentable, "seconds since 1970 out of range");
    }
    return secondsSince1970 * 1000.0;
}

}  // namespace icutime

TimeZone TimeZone::current() { return TimeZone(std::string()); }

TimeZone TimeZone::utc() { return TimeZone("UTC"); }

TimeZone TimeZone::named(std::string_view identifier) {
    if (identifier.empty()) {
        throw TimeError(TimeError::Kind::unknownTimeZone, "empty identifier");
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool isSystemID = false;
    icu::TimeZone::getCanonicalID(icutime::fromUTF8(identifier), canonical, isSystemID, status);
    if (U_FAILURE(status) || canonical.isBogus() || canonical.isEmpty()) {
        throw TimeError(TimeError::Kind::unknownTimeZone, std::string(identifier));
    }
    return TimeZone(std::string(identifier));
}

std::string TimeZone::identifier() const {
    if (!isCurrent()) {
        return identifier_;
    }
    icu::UnicodeString id;
    icutime::makeZone(*this)->getID(id);
    return icutime::toUTF8(id);
}

}  // namespace host
