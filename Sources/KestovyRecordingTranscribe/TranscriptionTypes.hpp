#pragma once

// The vocabulary shared by the transcription services, the transcribers and their
// callers: locales, progress events, errors, channels and run results.

#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// The first non-empty piece between "-" ("ja" of "ja-JP", "x" of "-x"); empty when
// there is none.
std::string_view localeLanguagePart(std::string_view localeIdentifier);

// A locale identifier with "-" between its parts ("ja-JP"); never validated here.
struct TranscribeLocale {
    std::string rawValue{};

    static TranscribeLocale japanese() { return {"ja-JP"}; }
    static TranscribeLocale english() { return {"en-US"}; }
    static std::vector<TranscribeLocale> selectableLocales() { return {japanese(), english()}; }

    const std::string& id() const noexcept { return rawValue; }
    // The first non-empty piece between "-" ("ja" of "ja-JP"); nullopt for "" and "-".
    std::optional<std::string> languageCode() const;
    // The language named in itself ("日本語" for "ja-JP"); the identifier when the
    // locale data knows no name for it.
    std::string displayName() const;

    friend bool operator==(const TranscribeLocale&, const TranscribeLocale&) = default;
};

template <class T>
struct JSONCoding;

// JSON form of a locale: the bare identifier string; any string decodes.
template <>
struct JSONCoding<TranscribeLocale> {
    static TranscribeLocale decode(JSONView value, const CodingPathNode& path);
    static void encode(const TranscribeLocale& value, JSON& out, const CodingPathNode& path);
};

// Progress of one run. Emitters call the handler from any thread.
struct TranscribeEvent {
    enum class Kind {
        preparing,
        selectingAudio,
        preparingSpeechRecognition,
        preprocessingAudio,
        transcribing,
        writingOutput,
        completed,
        failed,
    };

    Kind kind = Kind::preparing;
    std::optional<std::string> channelID{};  // preprocessingAudio only
    std::optional<double> progress{};        // preparingSpeechRecognition, preprocessingAudio, transcribing
    std::string message{};                   // failed only: the failure's description

    static TranscribeEvent preparing() { return {Kind::preparing}; }
    static TranscribeEvent selectingAudio() { return {Kind::selectingAudio}; }
    static TranscribeEvent preparingSpeechRecognition(std::optional<double> progress) {
        return {Kind::preparingSpeechRecognition, std::nullopt, progress};
    }
    static TranscribeEvent preprocessingAudio(std::optional<std::string> channelID, std::optional<double> progress) {
        return {Kind::preprocessingAudio, std::move(channelID), progress};
    }
    static TranscribeEvent transcribing(std::optional<double> progress) {
        return {Kind::transcribing, std::nullopt, progress};
    }
    static TranscribeEvent writingOutput() { return {Kind::writingOutput}; }
    static TranscribeEvent completed() { return {Kind::completed}; }
    static TranscribeEvent failed(std::string message) {
        return {Kind::failed, std::nullopt, std::nullopt, std::move(message)};
    }

    friend bool operator==(const TranscribeEvent&, const TranscribeEvent&) = default;
};

// Optional everywhere: an empty function means nobody listens. Must be safe to call
// from any thread; it is called synchronously and the run waits for it to return.
using TranscribeEventHandler = std::function<void(const TranscribeEvent&)>;

// Sends `event` when there is a handler.
inline void send(const TranscribeEventHandler& handler, const TranscribeEvent& event) {
    if (handler) handler(event);
}

class RecordingTranscriptionError : public std::exception {
public:
    enum class Kind {
        alreadyTranscribing,
        recordingNotTranscribable,
        audioUnavailable,
        audioFileUnreadable,
        unsupportedAudioFormat,
        unsupportedLocale,
        speechAssetsUnavailable,
        noUsableText,
        transcriptionFailed,
        transcriptWriteFailed,
        speechBackendUnavailable,
        speechRecognitionDenied,
        speechRecognitionRestricted,
        speechTranscriberUnavailable,
    };

    static RecordingTranscriptionError alreadyTranscribing(std::string sessionID);
    static RecordingTranscriptionError recordingNotTranscribable(std::string sessionID, RecordingStatus status);
    static RecordingTranscriptionError audioUnavailable(std::string sessionID);
    static RecordingTranscriptionError audioFileUnreadable(std::string sessionID, std::string path, std::string reason);
    static RecordingTranscriptionError unsupportedAudioFormat(std::string format);
    static RecordingTranscriptionError unsupportedLocale(std::string localeID);
    static RecordingTranscriptionError speechAssetsUnavailable(std::string message);
    static RecordingTranscriptionError noUsableText(std::string text);
    static RecordingTranscriptionError transcriptionFailed(std::string message);
    static RecordingTranscriptionError transcriptWriteFailed(std::string sessionID, std::string reason);
    // This system's speech recognition backend is not built in or cannot start.
    static RecordingTranscriptionError speechBackendUnavailable();
    static RecordingTranscriptionError speechRecognitionDenied();
    static RecordingTranscriptionError speechRecognitionRestricted();
    static RecordingTranscriptionError speechTranscriberUnavailable();

    Kind kind() const noexcept { return kind_; }
    // The payload texts in the order the case lists them (session, path, reason...).
    const std::vector<std::string>& payload() const noexcept { return payload_; }
    std::optional<RecordingStatus> status() const noexcept { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RecordingTranscriptionError& a, const RecordingTranscriptionError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.status_ == b.status_;
    }

private:
    RecordingTranscriptionError(Kind kind, std::vector<std::string> payload, std::string description,
                                std::optional<RecordingStatus> status = std::nullopt);

    Kind kind_;
    std::vector<std::string> payload_;
    std::optional<RecordingStatus> status_;
    std::string description_;
};

// One audio track handed to a transcriber.
struct TranscriptionAudioChannel {
    std::string id{};
    std::string label{};
    std::string relativePath{};
    std::filesystem::path audioURL{};
    std::optional<double> sampleRate{};
    std::optional<int> channelCount{};
    std::optional<std::int64_t> framesWritten{};
    std::optional<double> durationSeconds{};
    std::optional<double> rms{};
    std::optional<double> peak{};
    std::optional<RecordingAudioLevelSummary> levelSummary{};

    friend bool operator==(const TranscriptionAudioChannel&, const TranscriptionAudioChannel&) = default;
};

struct TranscribeRunResult {
    TranscriptDocument document{};
    std::filesystem::path jsonURL{};
    RecordingStatus status = RecordingStatus::transcribed;
    RecordingTranscriptArtifacts transcriptArtifacts{};

    const std::string& sessionID() const noexcept { return document.sessionID; }
};

struct RecordingTranscriptionTimeline {
    RecordingTranscriptionTimeline() = delete;
    // The length a run limited to `limitSeconds` covers.
    static std::optional<double> clippedDuration(std::optional<double> durationSeconds,
                                                 std::optional<std::int64_t> limitSeconds);
    static bool hasFullTimeline(std::optional<double> durationSeconds, std::optional<std::int64_t> limitSeconds);
};

// Turns channels of one session into a transcript. Blocking; may be called from any
// thread. Throws RecordingTranscriptionError, another component's error, or
// host::OperationCancelled-style errors when `stop` is requested.
class RecordingTranscribing {
public:
    virtual ~RecordingTranscribing() = default;
    virtual TranscriptDocument transcribe(const Recording& recording,
                                          const std::vector<TranscriptionAudioChannel>& channels,
                                          const std::optional<TranscribeLocale>& requestedLocale,
                                          std::optional<std::int64_t> transcriptionLimitSeconds, host::Date now,
                                          const TranscribeEventHandler& eventHandler, std::stop_token stop) = 0;
};

// Transcribes one stored session and records the transcript.
class RecordingTranscriptionServicing {
public:
    virtual ~RecordingTranscriptionServicing() = default;
    virtual TranscribeRunResult transcribeSession(const std::string& sessionID,
                                                  const std::optional<TranscribeLocale>& requestedLocale,
                                                  std::optional<std::int64_t> transcriptionLimitSeconds,
                                                  const TranscribeEventHandler& eventHandler,
                                                  std::stop_token stop) = 0;
};

// Transcribes one loose audio file without storing anything.
class EphemeralRecordingTranscriptionServicing {
public:
    virtual ~EphemeralRecordingTranscriptionServicing() = default;
    virtual TranscriptDocument transcribeEphemeral(const std::filesystem::path& sourceURL,
                                                   const std::optional<TranscribeLocale>& requestedLocale,
                                                   std::optional<std::int64_t> transcriptionLimitSeconds,
                                                   const TranscribeEventHandler& eventHandler,
                                                   std::stop_token stop) = 0;
};

}  // namespace kestovy
