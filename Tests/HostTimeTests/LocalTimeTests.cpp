/*
 * Checks locale-aware date formatting, skeleton formatting, pattern parsing, time-zone lookup and
 * start-of-day computation against fixed instants. Explicit zones come from TimeZone::named, while
 * TimeZone::current must follow the TZ environment value at each call. The fixture sets TZ through
 * a scoped helper that puts the process's value back. The same title cases feed an explicit-zone
 * test, a current-zone test and a threaded test, so each expected string is checked all three
 * ways.
 */
#include "Host/Time/LocalTime.hpp"
#include "Host/Time/TimeError.hpp"

#include "Support/ScopedTimeZone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

// Unpadded month, day and hour with two-digit minutes; the expected strings show the other
// characters pass through as text.
constexpr const char* kTitlePattern = "M月d日 H:mmの録音";
// Zero-padded fields and HH for a 24-hour clock; every use below pairs it with the en_US_POSIX
// locale.
constexpr const char* kSessionPattern = "yyyyMMdd-HHmmss";

// One instant, the zone to read it in, and the exact text expected there.
struct ZonedCase {
    double seconds;
    const char* zone;
    const char* expected;
};

// Each test that touches TZ puts the process's own value back afterwards.
class CurrentZoneTest : public ::testing::Test {
protected:
    void setZone(const char* zone) { zone_.set(zone); }

private:
    kestovy::test::ScopedTimeZone zone_;
};

// Each instant appears in two zones near local midnight, so the day in the title changes with the
// zone. For example, 1733929620 gives day 12 at 0:07 in Tokyo (UTC+9) but day 11 at 16:07 in
// Berlin (UTC+1).
const ZonedCase kTitleCases[] = {
    {1741046700, "Asia/Tokyo", "3月4日 9:05の録音"},      // 2025-03-04T00:05:00Z
    {1741046700, "Europe/Berlin", "3月4日 1:05の録音"},
    {1741075500, "Europe/Berlin", "3月4日 9:05の録音"},   // 2025-03-04T08:05:00Z
    {1733929620, "Asia/Tokyo", "12月12日 0:07の録音"},    // 2024-12-11T15:07:00Z
    {1733929620, "Europe/Berlin", "12月11日 16:07の録音"},
    {1733958420, "Europe/Berlin", "12月12日 0:07の録音"}, // 2024-12-11T23:07:00Z
};

TEST(FormatDateTest, DefaultTitleInAnExplicitZone) {
    for (const auto& c : kTitleCases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.expected);
        EXPECT_EQ(host::formatDate(host::Date{c.seconds}, kTitlePattern, "ja_JP", host::TimeZone::named(c.zone)),
                  c.expected);
    }
}

TEST_F(CurrentZoneTest, DefaultTitleFollowsTZAtEachCall) {
    for (const auto& c : kTitleCases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.expected);
        setZone(c.zone);
        EXPECT_EQ(host::formatDate(host::Date{c.seconds}, kTitlePattern, "ja_JP", host::TimeZone::current()),
                  c.expected);
        // The current zone reports the TZ value itself as its identifier.
        EXPECT_EQ(host::TimeZone::current().identifier(), c.zone);
    }
}

TEST_F(CurrentZoneTest, SessionStampsUseTheCurrentZoneAndA24HourClock) {
    const ZonedCase cases[] = {
        {1735787045, "Asia/Tokyo", "20250102-120405"},     // 2025-01-02T03:04:05Z
        {1735787045, "Europe/Berlin", "20250102-040405"},
        {1741953605, "Asia/Tokyo", "20250314-210005"},     // 2025-03-14T12:00:05Z
        {1735787045.75, "UTC", "20250102-030405"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        setZone(c.zone);
        // The .75 fraction in the UTC case is dropped, not rounded, so the seconds field reads 05.
        EXPECT_EQ(host::formatDate(host::Date{c.seconds}, kSessionPattern, "en_US_POSIX", host::TimeZone::current()),
                  c.expected);
    }
}

// Formatters are shared between threads: each thread must still get its own date.
TEST(FormatDateTest, ThreadsFormattingAtOnceEachGetTheirOwnDates) {
    // Four threads each run 200 rounds over all six cases, each thread from a different offset, so
    // different zones are formatted at the same moment. Mismatch counts are kept per thread, so no
    // counter is shared.
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int round = 0; round < 200; ++round) {
                for (std::size_t i = 0; i < std::size(kTitleCases); ++i) {
                    // (i + t) % 6 rotates the start, so thread 2 begins with kTitleCases[2].
                    const auto& c = kTitleCases[(i + t) % std::size(kTitleCases)];
                    const std::string text = host::formatDate(host::Date{c.seconds}, kTitlePattern, "ja_JP",
                                                              host::TimeZone::named(c.zone));
                    if (text != c.expected) ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : mismatches) EXPECT_EQ(count, 0);
}

TEST(FormatDateTest, GregorianEvenWhenTheLocaleAsksForAnotherCalendar) {
    // Only the year field is asked for, so an era-based year from the locale's calendar keyword
    // would show as a different number.
    EXPECT_EQ(host::formatDate(host::Date{1735787045}, "yyyy", "ja_JP@calendar=japanese",
                               host::TimeZone::named("Asia/Tokyo")),
              "2025");
}

TEST(FormatDateTest, SkeletonsLetTheLocaleOrderTheFields) {
    const auto tokyo = host::TimeZone::named("Asia/Tokyo");
    const host::Date date{1741046700};  // 2025-03-04 09:05 in Tokyo
    // A skeleton names fields without order or punctuation, and the locale supplies both: year
    // first with kanji in Japanese, month first in English. The j letter takes the locale's
    // preferred hour form: Japanese shows no day period, while English adds AM after a narrow
    // no-break space (U+202F).
    EXPECT_EQ(host::formatDateFromSkeleton(date, "yMMMd", "ja_JP", tokyo), "2025年3月4日");
    EXPECT_EQ(host::formatDateFromSkeleton(date, "yMMMd", "en_US", tokyo), "Mar 4, 2025");
    EXPECT_EQ(host::formatDateFromSkeleton(date, "jmm", "ja_JP", tokyo), "9:05");
    EXPECT_EQ(host::formatDateFromSkeleton(date, "jmm", "en_US", tokyo), "9:05\u202FAM");
}

TEST(FormatDateTest, UnusablePatternsAndDatesAreErrors) {
    const auto utc = host::TimeZone::utc();
    for (int attempt = 0; attempt < 2; ++attempt) {  // a refused pattern is not remembered as usable
        try {
            (void)host::formatDate(host::Date{0}, "yyyy-MM-dd jjj", "en_US_POSIX", utc);
            ADD_FAILURE() << "no error for an unquoted unknown letter";
        } catch (const host::TimeError& error) {
            EXPECT_EQ(error.kind(), host::TimeError::Kind::invalidPattern);
        }
    }
    // NaN fails as a date with its own error kind, even though the pattern here is valid.
    try {
        (void)host::formatDate(host::Date{std::nan("")}, kSessionPattern, "en_US_POSIX", utc);
        ADD_FAILURE() << "no error for NaN";
    } catch (const host::TimeError& error) {
        EXPECT_EQ(error.kind(), host::TimeError::Kind::dateNotRepresentable);
    }
}

TEST(TimeZoneTest, AcceptsIANAIdentifiersAndOffsetsOnly) {
    EXPECT_EQ(host::TimeZone::named("Asia/Tokyo").identifier(), "Asia/Tokyo");
    // isCurrent tells a zone made by current() apart from a named one, even one named UTC.
    EXPECT_FALSE(host::TimeZone::named("UTC").isCurrent());
    EXPECT_NO_THROW((void)host::TimeZone::named("GMT+09:00"));
    EXPECT_TRUE(host::TimeZone::current().isCurrent());
    // Empty text, an unknown region, a trailing space and a path-like string are all refused with
    // unknownTimeZone, so names are not trimmed before lookup.
    for (const char* bad : {"", "Mars/Olympus_Mons", "Asia/Tokyo ", "../etc/passwd"}) {
        SCOPED_TRACE(bad);
        try {
            (void)host::TimeZone::named(bad);
            ADD_FAILURE() << "accepted";
        } catch (const host::TimeError& error) {
            EXPECT_EQ(error.kind(), host::TimeError::Kind::unknownTimeZone);
        }
    }
}

TEST(ParseDateTest, ReadsHTTPDatesExactly) {
    // The quoted comma and colons are literals; EEE and MMM need English abbreviations, hence the
    // POSIX locale.
    const char* const pattern = "EEE',' dd MMM yyyy HH':'mm':'ss zzz";
    const auto gmt = host::TimeZone::utc();
    const auto parsed = host::parseDate("Wed, 21 Oct 2015 07:28:00 GMT", pattern, "en_US_POSIX", gmt);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->secondsSince1970, 1445412480);
    // Empty text, trailing words, day 32, hour 25 and bare digits must all fail. Parsing must
    // consume the whole string and keep each field in range rather than rolling it over.
    for (const char* bad : {"", "Wed, 21 Oct 2015 07:28:00 GMT trailing", "Wed, 32 Oct 2015 07:28:00 GMT",
                            "Wed, 21 Oct 2015 25:28:00 GMT", "120"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(host::parseDate(bad, pattern, "en_US_POSIX", gmt).has_value());
    }
}

TEST(StartOfDayTest, FirstInstantOfTheLocalDay) {
    const ZonedCase cases[] = {
        // 12:00 CEST on the day clocks went forward: the day began at 00:00 CET.
        {1743328800, "Europe/Berlin", "2025-03-29T23:00:00Z"},
        // Brazil's 2018 change skipped midnight: the day began at 01:00 -02.
        {1541332800, "America/Sao_Paulo", "2018-11-04T03:00:00Z"},
        // Before 1970.
        {-14182940, "Asia/Tokyo", "1969-07-20T15:00:00Z"},
        {1743289200, "Europe/Berlin", "2025-03-29T23:00:00Z"},  // midnight itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const auto start = host::startOfDay(host::Date{c.seconds}, host::TimeZone::named(c.zone));
        EXPECT_EQ(host::iso8601String(start), c.expected);
        // The start of the day must carry no fractional seconds.
        EXPECT_EQ(start.secondsSince1970, std::floor(start.secondsSince1970));
    }
}

TEST_F(CurrentZoneTest, StartOfDayFollowsTZ) {
    // Both zones are on the same local day at this instant, so the two starts differ only by the
    // offsets: local midnight is 15:00 UTC at +9 and 23:00 UTC at +1. TZ is read again on each
    // call.
    const host::Date date{1741046700};  // 2025-03-04T00:05:00Z
    setZone("Asia/Tokyo");
    EXPECT_EQ(host::iso8601String(host::startOfDay(date, host::TimeZone::current())), "2025-03-03T15:00:00Z");
    setZone("Europe/Berlin");
    EXPECT_EQ(host::iso8601String(host::startOfDay(date, host::TimeZone::current())), "2025-03-03T23:00:00Z");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
