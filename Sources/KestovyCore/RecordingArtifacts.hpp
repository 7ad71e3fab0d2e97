#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/BoxedOptional.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestovy {

// Every path below is relative to the session folder; these records do not check
// paths (the store resolves them) and never open the files.

// The session's primary audio file; every field may be absent.
struct RecordingAudio {
    std::optional<std::string> relativePath{};
    std::optional<double> sampleRate{};
    std::optional<int> channelCount{};
    std::optional<std::int64_t> framesWritten{};
    std::optional<double> durationSeconds{};
    BoxedOptional<std::string> errorMessage{};  // boxed: set only when the audio failed

    static RecordingAudio decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingAudio&, const RecordingAudio&) = default;
};

// Entry for waveform.json; every key required.
struct RecordingWaveformArtifacts {
    std::string jsonPath{};
    host::Date createdAt{};
    int bucketCount = 0;
    double bucketDurationSeconds = 0;

    static RecordingWaveformArtifacts decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingWaveformArtifacts&, const RecordingWaveformArtifacts&) = default;
};

// Entry for transcript.json; every key required.
struct RecordingTranscriptArtifacts {
    std::string jsonPath{};
    host::Date createdAt{};

    static RecordingTranscriptArtifacts decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingTranscriptArtifacts&, const RecordingTranscriptArtifacts&) = default;
};

// Entry for summary.json; every key required.
struct RecordingSummaryArtifacts {
    std::string jsonPath{};
    host::Date createdAt{};

    static RecordingSummaryArtifacts decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingSummaryArtifacts&, const RecordingSummaryArtifacts&) = default;
};

// The session's files besides the primary audio. Every key is optional on read;
// "audioLevelSummaries" is written only when it holds a summary.
struct RecordingArtifacts {
    std::optional<std::string> speakerAudioPath{};
    std::optional<std::string> micAudioPath{};
    std::optional<std::string> micCleanAudioPath{};
    // Boxed: a job record is 400 bytes, and most records have none.
    BoxedOptional<RecordingMicCleanProcessingMetadata> micCleanProcessing{};
    std::optional<std::string> playbackMixAudioPath{};
    // Keyed by the relative path of the audio file each summary describes.
    std::map<std::string, RecordingAudioLevelSummary> audioLevelSummaries{};
    std::optional<RecordingWaveformArtifacts> waveform{};
    std::optional<RecordingTranscriptArtifacts> transcript{};
    std::optional<RecordingSummaryArtifacts> summary{};

    static RecordingArtifacts decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const RecordingArtifacts&, const RecordingArtifacts&) = default;
};

}  // namespace kestovy
