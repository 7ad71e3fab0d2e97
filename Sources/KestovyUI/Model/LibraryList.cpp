#include "KestovyUI/Model/LibraryList.hpp"

#include "Host/Text/CaselessSearch.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Time/LocalTime.hpp"
#include "KestovyUI/Model/RecentRecordingViewState.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kestovy {

namespace {

unsigned trackBits(const Recording& recording) {
    const RecordingArtifacts& a = recording.artifacts;
    return (a.speakerAudioPath ? 1U : 0U) | (a.micAudioPath ? 2U : 0U) | (a.micCleanAudioPath ? 4U : 0U)
           | (a.playbackMixAudioPath ? 8U : 0U) | (recording.audio.relativePath ? 16U : 0U);
}

std::string dayHeading(double dayStart, double today, double yesterday, const LibraryCalendar& calendar) {
    if (dayStart == today) return "今日";
    if (dayStart == yesterday) return "昨日";
    try {
        return host::formatDateFromSkeleton(host::Date{dayStart}, "yMMMd", calendar.localeID, calendar.zone);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<double> dayStartOf(host::Date date, const host::TimeZone& zone) {
    try {
        return host::startOfDay(date, zone).secondsSince1970;
    } catch (const std::exception&) {
        return std::nullopt;  // a date with no calendar form joins no day
    }
}

// The last day met, as [start, next day's start): a list sorted by time asks the
// calendar once per day instead of once per recording.
class DayCache {
public:
    explicit DayCache(const host::TimeZone& zone) : zone_(zone) {}
    // The last day met's start when `date` falls in it; no calendar is asked.
    std::optional<double> knownDayStart(host::Date date) const {
        const double t = date.secondsSince1970;
        if (t >= start_ && t < end_) return start_;
        return std::nullopt;
    }
    std::optional<double> dayStart(host::Date date) {
        if (const std::optional<double> known = knownDayStart(date)) return known;
        const std::optional<double> start = dayStartOf(date, zone_);
        if (!start) return std::nullopt;
        // A day lasts 23 to 25 hours: 36 hours on lands in the next one.
        const std::optional<double> end = dayStartOf(host::Date{*start + 36 * 3600}, zone_);
        if (end && *end > *start) {
            start_ = *start;
            end_ = *end;
        }
        return start;
    }
    // The next day's start for the day met last when it starts at `start`; NaN otherwise.
    double endOf(double start) const { return start == start_ ? end_ : std::numeric_limits<double>::quiet_NaN(); }
    // A day known from elsewhere becomes the day met last.
    void remember(double start, double end) {
        start_ = start;
        end_ = end;
    }

private:
    const host::TimeZone& zone_;
    double start_ = 1;
    double end_ = 0;
};

// Groups (index, day start) pairs; the caller's order is the order inside a day
// before the stable sort by createdAt.
template <class DayOf>
std::vector<RecordingDayGroup> group(const RecordingList& recordings, const std::vector<std::size_t>& filtered,
                                     const LibraryCalendar& calendar, DayOf dayOf) {
    std::map<double, std::vector<std::size_t>, std::greater<>> days;
    for (const std::size_t index : filtered) {
        if (const std::optional<double> day = dayOf(index)) days[*day].push_back(index);
    }
    std::vector<RecordingDayGroup> groups;
    if (days.empty()) return groups;
    const double today = dayStartOf(calendar.now, calendar.zone).value_or(0);
    const double yesterday = dayStartOf(host::Date{today - 1}, calendar.zone).value_or(0);
    groups.reserve(days.size());
    const auto newerFirst = [&](std::size_t a, std::size_t b) {
        return recordings[a].createdAt > recordings[b].createdAt;
    };
    for (auto& [day, members] : days) {
        // A list kept newest first is in order already; the stable sort would only
        // allocate its buffer.
        if (!std::is_sorted(members.begin(), members.end(), newerFirst)) {
            std::stable_sort(members.begin(), members.end(), newerFirst);
        }
        groups.push_back({day - secondsFrom1970To2001, dayHeading(day, today, yesterday, calendar), std::move(members)});
    }
    return groups;
}

std::string trimmedQuery(std::string_view searchText) { return host::Text::trimmingWhitespaceAndNewlines(searchText); }

}  // namespace

std::string recordingSearchText(const Recording& recording) {
    std::string displayTitle;
    try {
        displayTitle = recording.displayTitle();
    } catch (const std::exception&) {
        // A start time with no calendar form: the other three fields still match.
    }
    return displayTitle + " " + recording.sessionID + " " + recordingStatusLabel(recording.status).text + " "
           + audioDescriptor(recording);
}

std::vector<std::size_t> filteredRecordings(const RecordingList& recordings, std::string_view searchText,
                                            RecordingLibraryFilter filter, std::string_view localeID) {
    const std::string query = trimmedQuery(searchText);
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        if (!includes(filter, recordings[i])) continue;
        if (query.empty()
            || host::Text::localizedCaseInsensitiveContains(recordingSearchText(recordings[i]), query, localeID)) {
            result.push_back(i);
        }
    }
    return result;
}

std::vector<RecordingDayGroup> groupedRecordings(const RecordingList& recordings,
                                                 const std::vector<std::size_t>& filtered,
                                                 const LibraryCalendar& calendar) {
    DayCache days(calendar.zone);
    return group(recordings, filtered, calendar,
                 [&](std::size_t index) { return days.dayStart(recordings[index].createdAt); });
}

namespace {

// Whether a search key and a day start made from `a` hold for `b`.
bool sameKeyAndDay(const Recording& a, const Recording& b) {
    return a.status == b.status && a.title == b.title && a.customTitle == b.customTitle &&
           a.generatedTitle == b.generatedTitle && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
           a.startedAt == b.startedAt && trackBits(a) == trackBits(b);
}

}  // namespace

LibraryListIndex::Entry& LibraryListIndex::entry(const RecordingList::Shared& recording) {
    const auto found = entries_.find(recording->sessionID);
    if (found == entries_.end()) return entries_.try_emplace(recording->sessionID, Entry{recording, {}}).first->second;
    if (found->second.record == recording) return found->second;
    // Another record of the session: the key views the entry's record, so it moves to the
    // new one with it (the same node, no allocation).
    auto node = entries_.extract(found);
    Entry& entry = node.mapped();
    if (!sameKeyAndDay(*entry.record, *recording)) {
        entry.searchKey.clear();
        entry.dayStart = entry.dayEnd = std::numeric_limits<double>::quiet_NaN();
    }
    entry.record = recording;
    node.key() = recording->sessionID;
    return entries_.insert(std::move(node)).position->second;
}

std::vector<std::size_t> LibraryListIndex::filtered(const RecordingList& recordings,
                                                    std::string_view searchText, RecordingLibraryFilter filter,
                                                    std::string_view localeID) {
    // The default title is written in the process's zone: a change of either
    // invalidates every key.
    const std::string zone = host::TimeZone::current().identifier();
    if (localeID != localeID_ || zone != zoneKey_) {
        entries_.clear();
        localeID_ = std::string(localeID);
        zoneKey_ = zone;
    }
    if (entries_.size() > 2 * recordings.size() + 64) entries_.clear();  // forget deleted sessions now and then
    const std::string query = trimmedQuery(searchText);
    const std::string queryKey = query.empty() ? std::string() : host::Text::localizedCaseInsensitiveKey(query, localeID);
    std::vector<std::size_t> result;
    result.reserve(recordings.size());
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        const Recording& recording = recordings[i];
        if (!includes(filter, recording)) continue;
        if (query.empty()) {
            result.push_back(i);
        } else {
            Entry& cached = entry(recordings.shared()[i]);
            if (cached.searchKey.empty()) {
                cached.searchKey = host::Text::localizedCaseInsensitiveKey(recordingSearchText(recording), localeID_);
                ++entriesBuilt_;
            }
            if (host::Text::localizedCaseInsensitiveKeyContains(cached.searchKey, queryKey)) result.push_back(i);
        }
    }
    return result;
}

std::vector<RecordingDayGroup> LibraryListIndex::grouped(const RecordingList& recordings,
                                                         const std::vector<std::size_t>& filtered,
                                                         const LibraryCalendar& calendar) {
    const std::string zone = calendar.zone.identifier();
    if (zone != dayZoneKey_) {
        for (auto& [id, cached] : entries_) cached.dayStart = cached.dayEnd = std::numeric_limits<double>::quiet_NaN();
        dayZoneKey_ = zone;
    }
    DayCache days(calendar.zone);
    return group(recordings, filtered, calendar, [&](std::size_t index) {
        // A list sorted by time stays in the day met last: only the first record of
        // each day is looked up, and its day (start and end) is kept with it.
        const host::Date created = recordings[index].createdAt;
        if (const std::optional<double> known = days.knownDayStart(created)) return known;
        Entry& cached = entry(recordings.shared()[index]);
        if (std::isnan(cached.dayStart)) {
            // A date with no calendar form joins no day (and is asked again next time).
            const std::optional<double> day = days.dayStart(created);
            if (!day) return day;
            cached.dayStart = *day;
            cached.dayEnd = days.endOf(*day);
        } else if (!std::isnan(cached.dayEnd)) {
            days.remember(cached.dayStart, cached.dayEnd);
        }
        return std::optional<double>(cached.dayStart);
    });
}

LibraryMetrics LibraryMetrics::of(const RecordingList& recordings) {
    LibraryMetrics metrics;
    metrics.total = static_cast<int>(recordings.size());
    for (const Recording& recording : recordings) {
        if (recording.status == RecordingStatus::transcribed || recording.status == RecordingStatus::summarized) {
            ++metrics.transcribed;
        }
        if (recording.status == RecordingStatus::summarized) ++metrics.summarized;
        if (recording.status == RecordingStatus::failed) ++metrics.failed;
    }
    return metrics;
}

std::array<MetricPillState, 3> metricPills(const LibraryMetrics& metrics, std::size_t diagnosticsCount) {
    const std::size_t attention = static_cast<std::size_t>(metrics.failed) + diagnosticsCount;
    return {{
        {"合計", std::to_string(metrics.total), false},
        {"文字起こし", std::to_string(metrics.transcribed), false},
        {"要確認", std::to_string(attention), attention > 0},
    }};
}

EmptyLibraryTexts emptyLibraryTexts(bool hasRecordings) {
    if (hasRecordings) {
        return {"magnifyingglass", "一致する録音がありません", "検索語や表示条件を変えてください。"};
    }
    return {"waveform", "録音はまだありません", "録音を開始するとここに表示されます。"};
}

}  // namespace kestovy
