#pragma once

#include "Host/Time/Date.hpp"
#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/RecordingList.hpp"
#include "KestovyUI/Model/LibraryPresentation.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestovy {

// The text a query is looked for in: display title, session identifier, status label
// and audio descriptor joined by one space each.
std::string recordingSearchText(const Recording& recording);

// One day of the list: `id` is the day's start in seconds since 2001-01-01T00:00:00Z;
// `recordings` index the list the groups were made from, newest first.
struct RecordingDayGroup {
    double id = 0;
    std::string title;
    std::vector<std::size_t> recordings;

    friend bool operator==(const RecordingDayGroup&, const RecordingDayGroup&) = default;
};

// What the day headings are made against: now, the user's zone and locale (empty:
// the process's own).
struct LibraryCalendar {
    host::Date now{};
    host::TimeZone zone = host::TimeZone::current();
    std::string localeID;
};

inline constexpr double secondsFrom1970To2001 = 978307200;

// Indices of the recordings the filter passes and whose search text contains the
// query (trimmed of white space and line breaks; blank matches all), in list order.
// Letter case is ignored by the locale's rules.
std::vector<std::size_t> filteredRecordings(const RecordingList& recordings, std::string_view searchText,
                                            RecordingLibraryFilter filter, std::string_view localeID = {});

// The filtered indices cut into days of createdAt in the zone, newest day first,
// newest first inside a day (a stable sort: equal times keep the list's order).
// Headings: "今日", "昨日", else the locale's "yMMMd" of the day.
std::vector<RecordingDayGroup> groupedRecordings(const RecordingList& recordings,
                                                 const std::vector<std::size_t>& filtered,
                                                 const LibraryCalendar& calendar);

// The same two steps for a list redrawn at every keystroke: each record's search key
// and day are kept while the record (and the zone and locale) stay the same,
// so a new query folds only itself. Results equal the functions above.
class LibraryListIndex {
public:
    std::vector<std::size_t> filtered(const RecordingList& recordings, std::string_view searchText,
                                      RecordingLibraryFilter filter, std::string_view localeID = {});
    std::vector<RecordingDayGroup> grouped(const RecordingList& recordings,
                                           const std::vector<std::size_t>& filtered, const LibraryCalendar& calendar);

    // Search keys made since construction (tests see the cache work).
    std::size_t entriesBuilt() const { return entriesBuilt_; }

private:
    // The record the key and the day were made from: the same shared record, or one
    // that differs in none of what they are made from, keeps its entry. Holding the
    // record costs nothing while the list holds it too. One a session, so kept small:
    // the map's key views this record's own sessionID (no copy of the identifier).
    struct Entry {
        RecordingList::Shared record;
        std::string searchKey;  // made at the first query that needs it; empty until then
        double dayStart = std::numeric_limits<double>::quiet_NaN();  // in the zone below; NaN until made
        double dayEnd = std::numeric_limits<double>::quiet_NaN();    // the next day's start; NaN if unknown
    };
    Entry& entry(const RecordingList::Shared& recording);

    std::unordered_map<std::string_view, Entry> entries_;
    std::string localeID_;
    std::string zoneKey_;     // the process's zone the keys were made in
    std::string dayZoneKey_;  // the zone of the cached day starts
    std::size_t entriesBuilt_ = 0;
};

// The four counts of the whole library.
struct LibraryMetrics {
    int total = 0;
    int transcribed = 0;  // transcribed or summarized
    int summarized = 0;
    int failed = 0;

    static LibraryMetrics of(const RecordingList& recordings);
    friend bool operator==(const LibraryMetrics&, const LibraryMetrics&) = default;
};

struct MetricPillState {
    std::string title;
    std::string value;
    bool isAttention = false;
    friend bool operator==(const MetricPillState&, const MetricPillState&) = default;
};

// "合計", "文字起こし" and "要確認" (failed plus unreadable folders; attention above 0).
std::array<MetricPillState, 3> metricPills(const LibraryMetrics& metrics, std::size_t diagnosticsCount);

struct EmptyLibraryTexts {
    std::string symbol;
    std::string title;
    std::string message;
    friend bool operator==(const EmptyLibraryTexts&, const EmptyLibraryTexts&) = default;
};

// hasRecordings: the library holds recordings but none passes the search and filter.
EmptyLibraryTexts emptyLibraryTexts(bool hasRecordings);

}  // namespace kestovy
