/*
 * Reads and writes the JSON of a session's audio record and of its artifact entries. Each decode
 * maps keys to fields, and nested entries (waveform, transcript, summary, mic-clean metadata,
 * level summaries) are read through their own decode. Each encode writes the same key names back.
 * A missing audioLevelSummaries key and an empty map read the same, and the map is written only
 * when it holds something, so a record survives encode then decode unchanged.
 */
#include "KestovyCore/RecordingArtifacts.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy {

// Every audio key is optional, so an empty object decodes to a record with all fields absent.
// errorMessage is read as std::optional and stored boxed.
RecordingAudio RecordingAudio::decode(const ObjectReader& reader) {
    return RecordingAudio{
        .relativePath = reader.optional<std::string>("relativePath"),
        .sampleRate = reader.optional<double>("sampleRate"),
        .channelCount = reader.optional<int>("channelCount"),
        .framesWritten = reader.optional<std::int64_t>("framesWritten"),
        .durationSeconds = reader.optional<double>("durationSeconds"),
        .errorMessage = reader.optional<std::string>("errorMessage"),
    };
}

void RecordingAudio::encode(ObjectWriter& writer) const {
    writer.optional("relativePath", relativePath);
    writer.optional("sampleRate", sampleRate);
    writer.optional("channelCount", channelCount);
    writer.optional("framesWritten", framesWritten);
    writer.optional("durationSeconds", durationSeconds);
    // The boxed errorMessage is unwrapped and written only when set; otherwise no key is written.
    if (errorMessage) writer.required("errorMessage", *errorMessage);
}

// All four keys are required, so a waveform entry missing any of them fails the decode of the
// whole enclosing record.
RecordingWaveformArtifacts RecordingWaveformArtifacts::decode(const ObjectReader& reader) {
    return RecordingWaveformArtifacts{
        .jsonPath = reader.required<std::string>("jsonPath"),
        .createdAt = reader.requiredDate("createdAt"),
        .bucketCount = reader.required<int>("bucketCount"),
        .bucketDurationSeconds = reader.required<double>("bucketDurationSeconds"),
    };
}

void RecordingWaveformArtifacts::encode(ObjectWriter& writer) const {
    writer.required("jsonPath", jsonPath);
    writer.required("createdAt", createdAt);
    writer.required("bucketCount", bucketCount);
    writer.required("bucketDurationSeconds", bucketDurationSeconds);
}

// Same two required keys as the summary entry below.
RecordingTranscriptArtifacts RecordingTranscriptArtifacts::decode(const ObjectReader& reader) {
    return RecordingTranscriptArtifacts{
        .jsonPath = reader.required<std::string>("jsonPath"),
        .createdAt = reader.requiredDate("createdAt"),
    };
}

void RecordingTranscriptArtifacts::encode(ObjectWriter& writer) const {
    writer.required("jsonPath", jsonPath);
    writer.required("createdAt", createdAt);
}

RecordingSummaryArtifacts RecordingSummaryArtifacts::decode(const ObjectReader& reader) {
    return RecordingSummaryArtifacts{
        .jsonPath = reader.required<std::string>("jsonPath"),
        .createdAt = reader.requiredDate("createdAt"),
    };
}

void RecordingSummaryArtifacts::encode(ObjectWriter& writer) const {
    writer.required("jsonPath", jsonPath);
    writer.required("createdAt", createdAt);
}

// micCleanProcessing is wrapped into its BoxedOptional explicitly. A missing audioLevelSummaries
// key gives an empty map through value_or.
RecordingArtifacts RecordingArtifacts::decode(const ObjectReader& reader) {
    using Summaries = std::map<std::string, RecordingAudioLevelSummary>;
    return RecordingArtifacts{
        .speakerAudioPath = reader.optional<std::string>("speakerAudioPath"),
        .micAudioPath = reader.optional<std::string>("micAudioPath"),
        .micCleanAudioPath = reader.optional<std::string>("micCleanAudioPath"),
        .micCleanProcessing = BoxedOptional<RecordingMicCleanProcessingMetadata>(
            reader.optional<RecordingMicCleanProcessingMetadata>("micCleanProcessing")),
        .playbackMixAudioPath = reader.optional<std::string>("playbackMixAudioPath"),
        .audioLevelSummaries = reader.optional<Summaries>("audioLevelSummaries").value_or(Summaries{}),
        .waveform = reader.optional<RecordingWaveformArtifacts>("waveform"),
        .transcript = reader.optional<RecordingTranscriptArtifacts>("transcript"),
        .summary = reader.optional<RecordingSummaryArtifacts>("summary"),
    };
}

void RecordingArtifacts::encode(ObjectWriter& writer) const {
    writer.optional("speakerAudioPath", speakerAudioPath);
    writer.optional("micAudioPath", micAudioPath);
    writer.optional("micCleanAudioPath", micCleanAudioPath);
    // The boxed metadata is written through its own encode only when present.
    if (micCleanProcessing) writer.required("micCleanProcessing", *micCleanProcessing);
    writer.optional("playbackMixAudioPath", playbackMixAudioPath);
    // Leaving out an empty map keeps encode and decode symmetric. For example, a record with no
    // summaries writes no key, and decoding it gives an empty map again, equal under operator==.
    if (!audioLevelSummaries.empty()) {
        writer.required("audioLevelSummaries", audioLevelSummaries);
    }
    // Each present entry is written as a nested object through its encode.
    writer.optional("waveform", waveform);
    writer.optional("transcript", transcript);
    writer.optional("summary", summary);
}

}  // namespace kestovy
