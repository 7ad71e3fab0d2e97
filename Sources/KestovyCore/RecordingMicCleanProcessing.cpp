/*
 * Converts the cleaning job record, its echo analysis and the analysis windows to and from JSON
 * objects keyed by field name. The job record decodes its optional echoAnalysis through the
 * analysis decoder, which decodes its window list through the window decoder; encoding nests the
 * same way. Enum fields are read and written by type, matched against the raw texts in the
 * EnumRawValues tables, and dates go through the reader's own date calls.
 */
#include "KestovyCore/RecordingMicCleanProcessing.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

RecordingMicCleanEchoAnalysisWindow RecordingMicCleanEchoAnalysisWindow::decode(const ObjectReader& reader) {
    // Every key is required and nothing is defaulted here; braced initialisation reads the keys in
    // field order, so the first missing key in that order is the one reported.
    return RecordingMicCleanEchoAnalysisWindow{
        .startTimeSeconds = reader.required<double>("startTimeSeconds"),
        .durationSeconds = reader.required<double>("durationSeconds"),
        .speakerActivityRMS = reader.required<double>("speakerActivityRMS"),
        .estimatedDelayMilliseconds = reader.required<double>("estimatedDelayMilliseconds"),
        .referenceGain = reader.required<double>("referenceGain"),
        .correlation = reader.required<double>("correlation"),
        .confidence = reader.required<double>("confidence"),
        .hasEcho = reader.required<bool>("hasEcho"),
        .usableForPassThrough = reader.required<bool>("usableForPassThrough"),
    };
}

// Keys are written in decode's order; a field added here needs a matching read in decode or it
// will not survive a round trip.
void RecordingMicCleanEchoAnalysisWindow::encode(ObjectWriter& writer) const {
    writer.required("startTimeSeconds", startTimeSeconds);
    writer.required("durationSeconds", durationSeconds);
    writer.required("speakerActivityRMS", speakerActivityRMS);
    writer.required("estimatedDelayMilliseconds", estimatedDelayMilliseconds);
    writer.required("referenceGain", referenceGain);
    writer.required("correlation", correlation);
    writer.required("confidence", confidence);
    writer.required("hasEcho", hasEcho);
    writer.required("usableForPassThrough", usableForPassThrough);
}

RecordingMicCleanEchoAnalysisMetadata RecordingMicCleanEchoAnalysisMetadata::decode(const ObjectReader& reader) {
    // selectedWindowIndex is taken as stored and is not checked against the number of windows, so
    // an index of 5 with three windows decodes unchanged. decisionReason uses the same reason-code
    // texts as a job's reasonCode.
    return RecordingMicCleanEchoAnalysisMetadata{
        .windows = reader.required<std::vector<RecordingMicCleanEchoAnalysisWindow>>("windows"),
        .hasEcho = reader.required<bool>("hasEcho"),
        .passThroughAllowed = reader.required<bool>("passThroughAllowed"),
        .selectedWindowIndex = reader.optional<std::int64_t>("selectedWindowIndex"),
        .decisionReason = reader.optional<RecordingMicCleanProcessingReasonCode>("decisionReason"),
    };
}

void RecordingMicCleanEchoAnalysisMetadata::encode(ObjectWriter& writer) const {
    // windows is always written, as an empty list when no window was analysed, so decode's
    // required read finds the key in anything encode produced.
    writer.required("windows", windows);
    writer.required("hasEcho", hasEcho);
    writer.required("passThroughAllowed", passThroughAllowed);
    writer.optional("selectedWindowIndex", selectedWindowIndex);
    writer.optional("decisionReason", decisionReason);
}

RecordingMicCleanProcessingMetadata RecordingMicCleanProcessingMetadata::decode(const ObjectReader& reader) {
    // startedAt and completedAt go through requiredDate and optionalDate rather than the typed
    // reads, so their stored form is set by those two calls.
    return RecordingMicCleanProcessingMetadata{
        .backend = reader.optional<MicCleanProcessingBackend>("backend"),
        .mode = reader.required<RecordingMicProcessingMode>("mode"),
        .sourceMicAudioPath = reader.optional<std::string>("sourceMicAudioPath"),
        .sourceSpeakerAudioPath = reader.optional<std::string>("sourceSpeakerAudioPath"),
        .outputAudioPath = reader.optional<std::string>("outputAudioPath"),
        .status = reader.required<RecordingMicCleanProcessingStatus>("status"),
        .jobID = reader.optional<std::string>("jobID"),
        .startedAt = reader.requiredDate("startedAt"),
        .completedAt = reader.optionalDate("completedAt"),
        .reasonCode = reader.optional<RecordingMicCleanProcessingReasonCode>("reasonCode"),
        .warningMessage = reader.optional<std::string>("warningMessage"),
        .processedDurationSeconds = reader.optional<double>("processedDurationSeconds"),
        .estimatedPeakMemoryByteCount = reader.optional<std::int64_t>("estimatedPeakMemoryByteCount"),
        .observedPeakResidentMemoryByteCount = reader.optional<std::int64_t>("observedPeakResidentMemoryByteCount"),
        .observedPeakResidentMemoryDeltaByteCount =
            reader.optional<std::int64_t>("observedPeakResidentMemoryDeltaByteCount"),
        .processingWallClockDurationSeconds = reader.optional<double>("processingWallClockDurationSeconds"),
        .echoAnalysis = reader.optional<RecordingMicCleanEchoAnalysisMetadata>("echoAnalysis"),
    };
}

void RecordingMicCleanProcessingMetadata::encode(ObjectWriter& writer) const {
    writer.optional("backend", backend);
    writer.required("mode", mode);
    writer.optional("sourceMicAudioPath", sourceMicAudioPath);
    writer.optional("sourceSpeakerAudioPath", sourceSpeakerAudioPath);
    writer.optional("outputAudioPath", outputAudioPath);
    writer.required("status", status);
    writer.optional("jobID", jobID);
    // startedAt is written even when it was never set, as a default-constructed host::Date.
    writer.required("startedAt", startedAt);
    writer.optional("completedAt", completedAt);
    writer.optional("reasonCode", reasonCode);
    writer.optional("warningMessage", warningMessage);
    writer.optional("processedDurationSeconds", processedDurationSeconds);
    writer.optional("estimatedPeakMemoryByteCount", estimatedPeakMemoryByteCount);
    writer.optional("observedPeakResidentMemoryByteCount", observedPeakResidentMemoryByteCount);
    writer.optional("observedPeakResidentMemoryDeltaByteCount", observedPeakResidentMemoryDeltaByteCount);
    writer.optional("processingWallClockDurationSeconds", processingWallClockDurationSeconds);
    // The echo analysis goes last and is written through the analysis encoder, with its windows
    // inside.
    writer.optional("echoAnalysis", echoAnalysis);
}

}  // namespace kestovy
