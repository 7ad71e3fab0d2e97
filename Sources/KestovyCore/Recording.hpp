#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/BoxedOptional.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyCore/RecordingArtifacts.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// Where a session stands in its life. Stored as the case name; `allCases` is
// enumAllCases<RecordingStatus>(), the raw value enumRawValue(status), and
// enumFromRawValue<RecordingStatus>(text) is init(rawValue:).
enum class RecordingStatus { recording, processing, ready, transcribing, transcribed, summarized, failed };

template <>
struct EnumRawValues<RecordingStatus> {
    static constexpr std::string_view typeName = "RecordingStatus";
    static constexpr std::array<std::pair<RecordingStatus, std::string_view>, 7> table{{
        {RecordingStatus::recording, "recording"},
        {RecordingStatus::processing, "processing"},
        {RecordingStatus::ready, "ready"},
        {RecordingStatus::transcribing, "transcribing"},
        {RecordingStatus::transcribed, "transcribed"},
        {RecordingStatus::summarized, "summarized"},
        {RecordingStatus::failed, "failed"},
    }};
};

// The statuses a session cannot keep past the end of the process: a session still
// in one of them at the next start was cut off.
constexpr bool isInterruptedByProcessExit(RecordingStatus status) {
    return status == RecordingStatus::recording || status == RecordingStatus::processing
           || status == RecordingStatus::transcribing;
}

enum class RecordingStorageLocation { local };

template <>
struct EnumRawValues<RecordingStorageLocation> {
    static constexpr std::string_view typeName = "RecordingStorageLocation";
    static constexpr std::array<std::pair<RecordingStorageLocation, std::string_view>, 1> table{{
        {RecordingStorageLocation::local, "local"},
    }};
};

// Capture times and the messages for the user. `warnings` and `notes` are required
// on read and always written; the stages append to them directly.
struct RecordingCaptureDiagnostics {
    std::optional<host::Date> startedAt{};
    std::optional<host::Date> stoppedAt{};
    // Boxed, as below: set only for a session that failed or was recovered.
    BoxedOptional<std::string> failureMessage{};
    BoxedOptional<std::string> recoveryMessage{};
    std::vector<std::string> warnings{};
    std::vector<std::string> notes{};

    static RecordingCaptureDiagnostics decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingCaptureDiagnostics&, const RecordingCaptureDiagnostics&) = default;
};

// One session's record, stored as metadata.json in the session folder; the JSON
// keys are the field names. New records start without `customTitle` and
// `generatedTitle`.
struct Recording {
    std::string sessionID{};
    RecordingStatus status = RecordingStatus::recording;
    // Boxed (the size of a pointer while absent, most records have none): set by an
    // import and a rename only.
    BoxedOptional<std::string> title{};
    std::optional<std::string> customTitle{};     // the user's title
    std::optional<std::string> generatedTitle{};  // the summary's title
    host::Date createdAt{};
    host::Date updatedAt{};  // set by the store on every save
    std::optional<host::Date> startedAt{};
    std::optional<host::Date> stoppedAt{};
    std::optional<double> durationSeconds{};
    RecordingStorageLocation targetStorage = RecordingStorageLocation::local;
    RecordingStorageLocation currentStorage = RecordingStorageLocation::local;
    RecordingAudio audio{};
    RecordingArtifacts artifacts{};
    RecordingCaptureDiagnostics captureDiagnostics{};

    const std::string& id() const noexcept { return sessionID; }

    // The first of customTitle, generatedTitle and title that is not blank,
    // trimmed of Unicode white space (U+3000 included) at both ends.
    std::optional<std::string> effectiveTitle() const;

    // effectiveTitle, else defaultDisplayTitle.
    std::string displayTitle() const;

    // startedAt (createdAt when absent) as "M月d日 H:mmの録音" in ja_JP and the
    // zone current at the call, e.g. "3月4日 9:05の録音". Throws host::TimeError
    // for a date that has no calendar form (not finite).
    std::string defaultDisplayTitle() const;

    // customTitle is present and not blank.
    bool hasCustomTitle() const;

    // Trimmed of white space and newlines at both ends; blank or absent gives absent.
    static std::optional<std::string> normalizedTitle(const std::optional<std::string>& title);

    static Recording decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const Recording&, const Recording&) = default;
};

// One library folder that listing could not turn into a record.
struct RecordingListDiagnostic {
    std::optional<std::string> sessionID{};
    std::string directoryName{};
    std::string message{};

    static RecordingListDiagnostic decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingListDiagnostic&, const RecordingListDiagnostic&) = default;
};

struct RecordingListResult {
    std::vector<Recording> sessions{};
    std::vector<RecordingListDiagnostic> diagnostics{};

    static RecordingListResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingListResult&, const RecordingListResult&) = default;
};

}  // namespace kestovy
