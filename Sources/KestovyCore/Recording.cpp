/*
 * Implements the title rules of Recording and the JSON reading and writing of the session records
 * declared in Recording.hpp. Each decode builds its record from an ObjectReader key by key, and
 * nested records such as audio or captureDiagnostics go through reader.required<T>, which reaches
 * their own decode. Each encode writes the same key names back through an ObjectWriter.
 * effectiveTitle picks the first non-blank title, and displayTitle falls back to a title built
 * from the session's start date.
 */
#include "KestovyCore/Recording.hpp"

#include "Host/Text/Text.hpp"
#include "Host/Time/LocalTime.hpp"
#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/JSON.hpp"

namespace kestovy {

// Absent and blank both give absent: "  Meeting \n" gives "Meeting", while "   " gives nullopt.
std::optional<std::string> Recording::normalizedTitle(const std::optional<std::string>& title) {
    if (!title) {
        return std::nullopt;
    }
    std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(*title);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> Recording::effectiveTitle() const {
    // The list order is the priority: the user's title wins over the summary's. For example,
    // customTitle "  " with generatedTitle "Plan" gives "Plan".
    for (const std::optional<std::string>* candidate : {&customTitle, &generatedTitle}) {
        if (std::optional<std::string> normalized = normalizedTitle(*candidate)) {
            return normalized;
        }
    }
    // title, a BoxedOptional, is checked on its own after the two above, so it counts only when
    // both of them are blank or absent.
    if (!title) return std::nullopt;
    return normalizedTitle(*title);
}

std::string Recording::displayTitle() const {
    if (std::optional<std::string> effective = effectiveTitle()) {
        return std::move(*effective);
    }
    return defaultDisplayTitle();
}

std::string Recording::defaultDisplayTitle() const {
    // The current zone is looked up at each call, so a change of the machine's zone shows at once.
    return host::formatDate(startedAt.value_or(createdAt), "M月d日 H:mmの録音", "ja_JP", host::TimeZone::current());
}

// A title of only white space counts as none here, as in effectiveTitle; the stored text itself is
// not trimmed.
bool Recording::hasCustomTitle() const {
    return customTitle && !host::Text::isBlank(*customTitle);
}

// The two messages are read as std::optional and go into the BoxedOptional fields. warnings and
// notes are required, so a record without either key fails to decode.
RecordingCaptureDiagnostics RecordingCaptureDiagnostics::decode(const ObjectReader& reader) {
    return RecordingCaptureDiagnostics{
        .startedAt = reader.optionalDate("startedAt"),
        .stoppedAt = reader.optionalDate("stoppedAt"),
        .failureMessage = reader.optional<std::string>("failureMessage"),
        .recoveryMessage = reader.optional<std::string>("recoveryMessage"),
        .warnings = reader.required<std::vector<std::string>>("warnings"),
        .notes = reader.required<std::vector<std::string>>("notes"),
    };
}

void RecordingCaptureDiagnostics::encode(ObjectWriter& writer) const {
    writer.optional("startedAt", startedAt);
    writer.optional("stoppedAt", stoppedAt);
    // The boxed messages are written through required on their value only when set, so an absent
    // one writes no key.
    if (failureMessage) writer.required("failureMessage", *failureMessage);
    if (recoveryMessage) writer.required("recoveryMessage", *recoveryMessage);
    writer.required("warnings", warnings);
    writer.required("notes", notes);
}

// status and both storage locations are read by the case names in their EnumRawValues tables,
// compared byte for byte.
Recording Recording::decode(const ObjectReader& reader) {
    return Recording{
        .sessionID = reader.required<std::string>("sessionID"),
        .status = reader.required<RecordingStatus>("status"),
        .title = reader.optional<std::string>("title"),
        .customTitle = reader.optional<std::string>("customTitle"),
        .generatedTitle = reader.optional<std::string>("generatedTitle"),
        .createdAt = reader.requiredDate("createdAt"),
        .updatedAt = reader.requiredDate("updatedAt"),
        .startedAt = reader.optionalDate("startedAt"),
        .stoppedAt = reader.optionalDate("stoppedAt"),
        .durationSeconds = reader.optional<double>("durationSeconds"),
        .targetStorage = reader.required<RecordingStorageLocation>("targetStorage"),
        .currentStorage = reader.required<RecordingStorageLocation>("currentStorage"),
        .audio = reader.required<RecordingAudio>("audio"),
        .artifacts = reader.required<RecordingArtifacts>("artifacts"),
        .captureDiagnostics = reader.required<RecordingCaptureDiagnostics>("captureDiagnostics"),
    };
}

void Recording::encode(ObjectWriter& writer) const {
    writer.required("sessionID", sessionID);
    writer.required("status", status);
    // An absent title writes no key, and decode reads a missing key back as absent.
    if (title) writer.required("title", *title);
    writer.optional("customTitle", customTitle);
    writer.optional("generatedTitle", generatedTitle);
    writer.required("createdAt", createdAt);
    writer.required("updatedAt", updatedAt);
    writer.optional("startedAt", startedAt);
    writer.optional("stoppedAt", stoppedAt);
    writer.optional("durationSeconds", durationSeconds);
    writer.required("targetStorage", targetStorage);
    writer.required("currentStorage", currentStorage);
    writer.required("audio", audio);
    writer.required("artifacts", artifacts);
    writer.required("captureDiagnostics", captureDiagnostics);
}

RecordingListDiagnostic RecordingListDiagnostic::decode(const ObjectReader& reader) {
    return RecordingListDiagnostic{
        .sessionID = reader.optional<std::string>("sessionID"),
        .directoryName = reader.required<std::string>("directoryName"),
        .message = reader.required<std::string>("message"),
    };
}

void RecordingListDiagnostic::encode(ObjectWriter& writer) const {
    writer.optional("sessionID", sessionID);
    writer.required("directoryName", directoryName);
    writer.required("message", message);
}

// Each session goes through Recording::decode; one session that breaks a rule fails the whole
// list.
RecordingListResult RecordingListResult::decode(const ObjectReader& reader) {
    return RecordingListResult{
        .sessions = reader.required<std::vector<Recording>>("sessions"),
        .diagnostics = reader.required<std::vector<RecordingListDiagnostic>>("diagnostics"),
    };
}

// Both arrays are written even when empty, as decode requires both keys.
void RecordingListResult::encode(ObjectWriter& writer) const {
    writer.required("sessions", sessions);
    writer.required("diagnostics", diagnostics);
}

}  // namespace kestovy
