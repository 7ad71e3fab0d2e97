/*
 * Implements the locale helpers, error factories and timeline-limit arithmetic used by recording
 * transcription. A locale's language part is its first non-empty "-"-separated piece, and both the
 * language code and the display name are derived from it, falling back to the raw identifier. Each
 * error factory stores its arguments as the payload and builds a readable description for what().
 * The timeline helpers compare an optional duration with an optional limit in whole seconds.
 */
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include "Host/Text/Collation.hpp"
#include "KestovyCore/JSON.hpp"

#include <algorithm>
#include <utility>

namespace kestovy {

// Returns the first non-empty piece between "-" separators, so "en-US" gives "en" and "-ja-JP"
// gives "ja"; an empty or all-dash identifier gives an empty view.
std::string_view localeLanguagePart(std::string_view localeIdentifier) {
    std::size_t begin = 0;
    // The bound is "<=" so that a piece ending at the very end is still seen; after the last
    // piece, end is size() and begin becomes size()+1, ending the loop.
    while (begin <= localeIdentifier.size()) {
        // find returns npos when no dash is left, so min clamps it to the end of the string.
        const std::size_t end = std::min(localeIdentifier.find('-', begin), localeIdentifier.size());
        if (end > begin) return localeIdentifier.substr(begin, end - begin);
        begin = end + 1;
    }
    return {};
}

std::optional<std::string> TranscribeLocale::languageCode() const {
    const std::string_view part = localeLanguagePart(rawValue);
    // No usable language piece reads as no language code rather than an empty string.
    if (part.empty()) return std::nullopt;
    return std::string(part);
}

// A locale is coded in JSON as its bare raw identifier string, with no wrapping object.
TranscribeLocale JSONCoding<TranscribeLocale>::decode(JSONView value, const CodingPathNode& path) {
    return TranscribeLocale{JSONCoding<std::string>::decode(value, path)};
}

void JSONCoding<TranscribeLocale>::encode(const TranscribeLocale& value, JSON& out, const CodingPathNode& path) {
    JSONCoding<std::string>::encode(value.rawValue, out, path);
}

std::string TranscribeLocale::displayName() const {
    const std::optional<std::string> code = languageCode();
    // Without a language code there is nothing to look up, so the raw identifier is shown as is.
    if (!code) return rawValue;
    return host::Text::languageDisplayName(*code, rawValue).value_or(rawValue);
}

RecordingTranscriptionError::RecordingTranscriptionError(Kind kind, std::vector<std::string> payload,
                                                         std::string description,
                                                         std::optional<RecordingStatus> status)
    : kind_(kind), payload_(std::move(payload)), status_(status), description_(std::move(description)) {}

RecordingTranscriptionError RecordingTranscriptionError::alreadyTranscribing(std::string sessionID) {
    return {Kind::alreadyTranscribing, {sessionID}, "Recording is already being transcribed: " + sessionID};
}

RecordingTranscriptionError RecordingTranscriptionError::recordingNotTranscribable(std::string sessionID,
                                                                                   RecordingStatus status) {
    // The description is built before sessionID is moved into the payload; moving it first would
    // leave the description's copy empty.
    std::string description = "Recording cannot be transcribed while status is " +
                              std::string(enumRawValue(status)) + ": " + sessionID;
    return {Kind::recordingNotTranscribable, {std::move(sessionID)}, std::move(description), status};
}

RecordingTranscriptionError RecordingTranscriptionError::audioUnavailable(std::string sessionID) {
    return {Kind::audioUnavailable, {sessionID}, "Recording audio is unavailable for transcription: " + sessionID};
}

RecordingTranscriptionError RecordingTranscriptionError::audioFileUnreadable(std::string sessionID, std::string path,
                                                                             std::string reason) {
    // Built before the three arguments are moved into the payload, which keeps them in the order
    // session, path, reason.
    std::string description = "Recording audio could not be read for " + sessionID + " at " + path + ": " + reason;
    return {Kind::audioFileUnreadable, {std::move(sessionID), std::move(path), std::move(reason)},
            std::move(description)};
}

RecordingTranscriptionError RecordingTranscriptionError::unsupportedAudioFormat(std::string format) {
    return {Kind::unsupportedAudioFormat, {format}, "Unsupported audio format for transcription: " + format};
}

RecordingTranscriptionError RecordingTranscriptionError::unsupportedLocale(std::string localeID) {
    return {Kind::unsupportedLocale, {localeID}, "Speech transcription locale is not supported: " + localeID};
}

RecordingTranscriptionError RecordingTranscriptionError::speechAssetsUnavailable(std::string message) {
    // The caller's message serves as both the payload and the description, with no prefix added.
    return {Kind::speechAssetsUnavailable, {message}, message};
}

RecordingTranscriptionError RecordingTranscriptionError::noUsableText(std::string text) {
    return {Kind::noUsableText, {text}, "Speech transcription produced no usable text: " + text};
}

RecordingTranscriptionError RecordingTranscriptionError::transcriptionFailed(std::string message) {
    return {Kind::transcriptionFailed, {message}, message};
}

RecordingTranscriptionError RecordingTranscriptionError::transcriptWriteFailed(std::string sessionID,
                                                                               std::string reason) {
    std::string description = "Transcript could not be written for " + sessionID + ": " + reason;
    return {Kind::transcriptWriteFailed, {std::move(sessionID), std::move(reason)}, std::move(description)};
}

RecordingTranscriptionError RecordingTranscriptionError::speechBackendUnavailable() {
    return {Kind::speechBackendUnavailable, {}, "Speech recognition is not available on this system."};
}

RecordingTranscriptionError RecordingTranscriptionError::speechRecognitionDenied() {
    return {Kind::speechRecognitionDenied, {}, "Speech recognition permission was denied."};
}

RecordingTranscriptionError RecordingTranscriptionError::speechRecognitionRestricted() {
    return {Kind::speechRecognitionRestricted, {}, "Speech recognition is restricted on this computer."};
}

RecordingTranscriptionError RecordingTranscriptionError::speechTranscriberUnavailable() {
    return {Kind::speechTranscriberUnavailable, {}, "The speech recogniser is not available on this computer."};
}

// Applies an optional limit to an optional duration: with no limit the duration passes through,
// even when absent; with a limit but no known duration the limit itself is returned; otherwise the
// smaller wins, so 90 s under a 60 s limit gives 60 and 45 s gives 45.
std::optional<double> RecordingTranscriptionTimeline::clippedDuration(std::optional<double> durationSeconds,
                                                                      std::optional<std::int64_t> limitSeconds) {
    if (!limitSeconds) return durationSeconds;
    const double limit = static_cast<double>(*limitSeconds);
    if (!durationSeconds) return limit;
    return limit < *durationSeconds ? limit : *durationSeconds;
}

bool RecordingTranscriptionTimeline::hasFullTimeline(std::optional<double> durationSeconds,
                                                     std::optional<std::int64_t> limitSeconds) {
    // True when either value is unknown or the duration fits within the limit: 60 s under a 60 s
    // limit is full, while 60.5 s is not.
    return !durationSeconds || !limitSeconds || *durationSeconds <= static_cast<double>(*limitSeconds);
}

}  // namespace kestovy
