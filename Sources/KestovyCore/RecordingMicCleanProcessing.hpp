/*
 * Declares the microphone-processing enums, the raw text each case is stored as, and the three
 * records that describe a cleaning run. Each EnumRawValues specialisation pairs every case with
 * its text and gives the type name, for the generic enum reading and writing to use. The job
 * record nests an optional echo analysis, which holds the analysed windows. The matching source
 * file converts all three records to JSON.
 */
#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// The microphone-processing setting a session is recorded with; also the
// application's setting. Its `id` is its raw text (enumRawValue).
enum class RecordingMicProcessingMode { automatic, off, appleVoiceProcessing, webRTCAEC3 };

// The algorithm that produced a cleaned track. Note "webrtc_aec3" here against the
// mode's "web_rtc_aec3".
enum class MicCleanProcessingBackend { passThrough, referenceSubtraction, webRTCAEC3 };

// Declaration order matters: the validator treats every case from `skipped` on as
// a finished job that needs a reason.
enum class RecordingMicCleanProcessingStatus { pending, running, completed, skipped, failed, cancelled, interrupted };

// Used both for a job's reasonCode and for an echo analysis's decisionReason. cancelled and
// interrupted share their names with status cases but are separate values.
enum class RecordingMicCleanProcessingReasonCode {
    inputTooLarge,
    noEchoDetected,
    insufficientSpeakerActivity,
    helperUnavailable,
    helperFailed,
    outputValidationFailed,
    outputWriteFailed,
    cancelled,
    interrupted,
    metadataInvalid,
};

// These texts are what files store, so changing one leaves earlier files holding a text that no
// row matches. The array size has to be raised with each new row.
template <>
struct EnumRawValues<RecordingMicProcessingMode> {
    static constexpr std::string_view typeName = "RecordingMicProcessingMode";
    static constexpr std::array<std::pair<RecordingMicProcessingMode, std::string_view>, 4> table{{
        {RecordingMicProcessingMode::automatic, "automatic"},
        {RecordingMicProcessingMode::off, "off"},
        {RecordingMicProcessingMode::appleVoiceProcessing, "apple_voice_processing"},
        {RecordingMicProcessingMode::webRTCAEC3, "web_rtc_aec3"},
    }};
};

// Three rows, one per backend; the size must be kept in step with the enum.
template <>
struct EnumRawValues<MicCleanProcessingBackend> {
    static constexpr std::string_view typeName = "MicCleanProcessingBackend";
    static constexpr std::array<std::pair<MicCleanProcessingBackend, std::string_view>, 3> table{{
        {MicCleanProcessingBackend::passThrough, "pass_through"},
        {MicCleanProcessingBackend::referenceSubtraction, "reference_subtraction"},
        {MicCleanProcessingBackend::webRTCAEC3, "webrtc_aec3"},
    }};
};

// The rows follow declaration order, but the texts rather than the positions are stored, so
// reordering the enum does not change any file.
template <>
struct EnumRawValues<RecordingMicCleanProcessingStatus> {
    static constexpr std::string_view typeName = "RecordingMicCleanProcessingStatus";
    static constexpr std::array<std::pair<RecordingMicCleanProcessingStatus, std::string_view>, 7> table{{
        {RecordingMicCleanProcessingStatus::pending, "pending"},
        {RecordingMicCleanProcessingStatus::running, "running"},
        {RecordingMicCleanProcessingStatus::completed, "completed"},
        {RecordingMicCleanProcessingStatus::skipped, "skipped"},
        {RecordingMicCleanProcessingStatus::failed, "failed"},
        {RecordingMicCleanProcessingStatus::cancelled, "cancelled"},
        {RecordingMicCleanProcessingStatus::interrupted, "interrupted"},
    }};
};

template <>
struct EnumRawValues<RecordingMicCleanProcessingReasonCode> {
    static constexpr std::string_view typeName = "RecordingMicCleanProcessingReasonCode";
    // Ten rows for ten reason codes; a code added to the enum without a row here has no text to be
    // written as.
    static constexpr std::array<std::pair<RecordingMicCleanProcessingReasonCode, std::string_view>, 10> table{{
        {RecordingMicCleanProcessingReasonCode::inputTooLarge, "input_too_large"},
        {RecordingMicCleanProcessingReasonCode::noEchoDetected, "no_echo_detected"},
        {RecordingMicCleanProcessingReasonCode::insufficientSpeakerActivity, "insufficient_speaker_activity"},
        {RecordingMicCleanProcessingReasonCode::helperUnavailable, "helper_unavailable"},
        {RecordingMicCleanProcessingReasonCode::helperFailed, "helper_failed"},
        {RecordingMicCleanProcessingReasonCode::outputValidationFailed, "output_validation_failed"},
        {RecordingMicCleanProcessingReasonCode::outputWriteFailed, "output_write_failed"},
        {RecordingMicCleanProcessingReasonCode::cancelled, "cancelled"},
        {RecordingMicCleanProcessingReasonCode::interrupted, "interrupted"},
        {RecordingMicCleanProcessingReasonCode::metadataInvalid, "metadata_invalid"},
    }};
};

// One analysed stretch of the two tracks; every key is required.
struct RecordingMicCleanEchoAnalysisWindow {
    double startTimeSeconds = 0;
    double durationSeconds = 0;
    double speakerActivityRMS = 0;
    // Delay, gain, correlation and confidence are taken as stored; no range is checked when they
    // are decoded.
    double estimatedDelayMilliseconds = 0;
    double referenceGain = 0;
    double correlation = 0;
    double confidence = 0;
    // These are per-window verdicts. The analysis-level hasEcho and passThroughAllowed are stored
    // on their own, and nothing here derives them from the windows.
    bool hasEcho = false;
    bool usableForPassThrough = false;

    static RecordingMicCleanEchoAnalysisWindow decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingMicCleanEchoAnalysisWindow&,
                           const RecordingMicCleanEchoAnalysisWindow&) = default;
};

// The echo decision that precedes a cleaning run.
struct RecordingMicCleanEchoAnalysisMetadata {
    std::vector<RecordingMicCleanEchoAnalysisWindow> windows{};
    bool hasEcho = false;
    bool passThroughAllowed = false;
    // This is signed 64-bit while windows.size() is unsigned, so a comparison between them has to
    // rule out negative values first.
    std::optional<std::int64_t> selectedWindowIndex{};  // position in `windows`
    std::optional<RecordingMicCleanProcessingReasonCode> decisionReason{};

    static RecordingMicCleanEchoAnalysisMetadata decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingMicCleanEchoAnalysisMetadata&,
                           const RecordingMicCleanEchoAnalysisMetadata&) = default;
};

// The job record of one cleaning run, kept in the artifacts under
// "micCleanProcessing". Only `mode`, `status` and `startedAt` are required; paths
// are relative to the session folder.
struct RecordingMicCleanProcessingMetadata {
    std::optional<MicCleanProcessingBackend> backend{};  // absent while running and when nothing was produced
    // Required on read; the automatic default applies only to records built in code.
    RecordingMicProcessingMode mode = RecordingMicProcessingMode::automatic;
    std::optional<std::string> sourceMicAudioPath{};
    std::optional<std::string> sourceSpeakerAudioPath{};
    // The validator compares this with the artifacts' micCleanAudioPath as plain text.
    std::optional<std::string> outputAudioPath{};
    // Starts as pending; the validator reads this field to decide which other fields must be
    // present.
    RecordingMicCleanProcessingStatus status = RecordingMicCleanProcessingStatus::pending;
    std::optional<std::string> jobID{};
    // Required on read and always written; a record built without setting it carries a
    // default-constructed date.
    host::Date startedAt{};
    std::optional<host::Date> completedAt{};
    // Expected once status is skipped, failed, cancelled or interrupted; validateNonCompletedState
    // reports reasonCodeMissing when it is absent.
    std::optional<RecordingMicCleanProcessingReasonCode> reasonCode{};
    std::optional<std::string> warningMessage{};
    // validateCompletedOutput reports this and completedAt when they are absent, but only if the
    // output path is present.
    std::optional<double> processedDurationSeconds{};
    std::optional<std::int64_t> estimatedPeakMemoryByteCount{};
    std::optional<std::int64_t> observedPeakResidentMemoryByteCount{};
    std::optional<std::int64_t> observedPeakResidentMemoryDeltaByteCount{};  // never below 0
    std::optional<double> processingWallClockDurationSeconds{};
    std::optional<RecordingMicCleanEchoAnalysisMetadata> echoAnalysis{};

    static RecordingMicCleanProcessingMetadata decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingMicCleanProcessingMetadata&,
                           const RecordingMicCleanProcessingMetadata&) = default;
};

}  // namespace kestovy
