/*
 * Prepares the "recent recording" card: it picks the newest recording and turns its title, status,
 * date, duration and artifacts into display strings. recentRecordingCard calls each formatter in
 * turn, and a failure while formatting the date or building the default title becomes an empty
 * string instead of an exception.
 */
#include "KestovyUI/Model/RecentRecordingViewState.hpp"

#include "Host/Time/LocalTime.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

namespace kestovy {

const Recording* latestRecording(const RecordingList& recordings) {
    const Recording* latest = nullptr;
    for (const auto& recording : recordings) {
        // The strict comparison keeps the earlier entry when two createdAt values are equal.
        if (latest == nullptr || recording.createdAt > latest->createdAt) latest = &recording;
    }
    return latest;
}

std::string menuDurationText(std::optional<double> durationSeconds) {
    // The record never holds a non-finite or huge value; should one arrive, it reads
    // as missing rather than as a number that overflowed.
    constexpr double limit = 9.0e15;  // well inside int64 and exact in a double
    if (!durationSeconds || !std::isfinite(*durationSeconds) || *durationSeconds >= limit) {
        return "時間未取得";
    }
    // std::round rounds halves away from zero. 59.5 becomes 60 and reads "1:00", 3725.4 reads
    // "62:05", and -3 reads "0:00".
    const double rounded = std::round(*durationSeconds);
    const long long total = rounded < 0 ? 0 : static_cast<long long>(rounded);
    char buffer[32];
    // Minutes are never split into hours, so long recordings show minute counts above 59.
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    return buffer;
}

std::string menuArtifactsText(const RecordingArtifacts& artifacts) {
    std::string text;
    if (artifacts.transcript) text = "文字起こし済み";
    if (artifacts.summary) {
        // The separator is added only when both records are present.
        if (!text.empty()) text += " / ";
        text += "要約済み";
    }
    return text;
}

StatusLabel recordingStatusLabel(RecordingStatus status) {
    switch (status) {
        case RecordingStatus::recording: return {"録音中", "record.circle.fill", ColorRole::red};
        case RecordingStatus::processing: return {"処理中", "clock", ColorRole::orange};
        case RecordingStatus::ready: return {"保存済み", "checkmark.circle", ColorRole::green};
        case RecordingStatus::transcribing: return {"文字起こし中", "text.bubble", ColorRole::orange};
        case RecordingStatus::transcribed: return {"文字起こし済み", "doc.text", ColorRole::green};
        case RecordingStatus::summarized: return {"要約済み", "text.badge.checkmark", ColorRole::green};
        case RecordingStatus::failed: return {"エラー", "exclamationmark.triangle", ColorRole::red};
    }
    // A status outside the enumerators is shown as an error.
    return {"エラー", "exclamationmark.triangle", ColorRole::red};
}

std::string menuDateText(host::Date date, std::string_view localeID, const host::TimeZone& zone) {
    // The "j" in the skeleton lets the locale choose a 12- or 24-hour clock. Any formatting
    // exception gives an empty date.
    try {
        return host::formatDateFromSkeleton(date, "yMMMdjmm", localeID, zone);
    } catch (const std::exception&) {
        return {};
    }
}

RecentRecordingCard recentRecordingCard(const Recording& recording, std::string_view localeID,
                                        const host::TimeZone& zone) {
    RecentRecordingCard card;
    // A stored title is preferred. The default title is used only when there is none, and if
    // building it throws, the title is left empty.
    if (auto title = recording.effectiveTitle()) {
        card.title = std::move(*title);
    } else {
        try {
            card.title = recording.defaultDisplayTitle();
        } catch (const std::exception&) {
            card.title = {};
        }
    }
    card.status = recordingStatusLabel(recording.status);
    card.dateText = menuDateText(recording.createdAt, localeID, zone);
    card.durationText = menuDurationText(recording.durationSeconds);
    card.artifactsText = menuArtifactsText(recording.artifacts);
    return card;
}

}  // namespace kestovy
