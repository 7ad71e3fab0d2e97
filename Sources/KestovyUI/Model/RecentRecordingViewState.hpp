#pragma once

#include "Host/Time/Date.hpp"
#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/RecordingList.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// The recording with the latest createdAt; among equal times the first in the list.
// Every status counts. nullptr for an empty list. The result points into `recordings`:
// a list made for the call (a vector converts to one) would be gone by the time it is
// read, so such a call does not compile.
const Recording* latestRecording(const RecordingList& recordings);
const Recording* latestRecording(RecordingList&&) = delete;

// "%d:%02d" of whole minutes and seconds, rounded half away from zero, negatives as
// 0:00; "時間未取得" when absent, not finite or beyond what minutes can count.
std::string menuDurationText(std::optional<double> durationSeconds);

// "文字起こし済み", "要約済み", both joined by " / ", or empty: by the presence of the
// transcript and summary records only.
std::string menuArtifactsText(const RecordingArtifacts& artifacts);

struct StatusLabel {
    std::string text;
    std::string symbol;
    ColorRole color = ColorRole::secondary;

    friend bool operator==(const StatusLabel&, const StatusLabel&) = default;
};

StatusLabel recordingStatusLabel(RecordingStatus status);

// createdAt in the locale's own order of year, abbreviated month, day, hour (with a
// day-period where the locale uses a 12-hour clock) and minute. An empty locale is
// the user's current one. A date with no calendar form reads empty.
std::string menuDateText(host::Date date, std::string_view localeID = {},
                         const host::TimeZone& zone = host::TimeZone::current());

// What the "直近の録音" card shows.
struct RecentRecordingCard {
    std::string title;
    StatusLabel status;
    std::string dateText;
    std::string durationText;
    std::string artifactsText;  // empty: no third row

    friend bool operator==(const RecentRecordingCard&, const RecentRecordingCard&) = default;
};

RecentRecordingCard recentRecordingCard(const Recording& recording, std::string_view localeID = {},
                                        const host::TimeZone& zone = host::TimeZone::current());

}  // namespace kestovy
