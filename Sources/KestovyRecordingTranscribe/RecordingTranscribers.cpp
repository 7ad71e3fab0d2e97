/*
 * Builds the transcriber that the services use by default, along with two substitutes: one that
 * always fails and one mock that returns fixed text. make() wires a speech-analyzer transcriber
 * from the system engine, a preprocessor rooted in a private temporary directory, the default
 * dictionary store and fixed policies. When there is no engine or no temporary directory, it
 * instead returns a transcriber that rethrows one stored error on every request.
 * transcriptChannelMetadata copies a channel's probe and level fields into a transcript entry, and
 * the mock uses it to fill each document's channel map.
 */
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "KestovyRecordingTranscribe/SpeechAnalyzerRecordingTranscriber.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kestovy {

TranscriptChannelMetadata transcriptChannelMetadata(const TranscriptionAudioChannel& channel,
                                                    const std::optional<std::string>& locale) {
    TranscriptChannelMetadata metadata;
    // Example: label "Speaker" with locale "ja-JP" becomes "Speaker (ja-JP)". With no locale the
    // label is left bare.
    metadata.label = locale ? channel.label + " (" + *locale + ")" : channel.label;
    metadata.audioPath = channel.relativePath;
    metadata.sampleRate = channel.sampleRate;
    metadata.channelCount = channel.channelCount;
    metadata.framesWritten = channel.framesWritten;
    metadata.durationSeconds = channel.durationSeconds;
    metadata.rms = channel.rms;
    metadata.peak = channel.peak;
    metadata.locale = locale;
    return metadata;
}

std::shared_ptr<RecordingTranscribing> DefaultRecordingTranscriberFactory::make() {
    return make(host::makeDefaultSpeechEngine());
}

std::shared_ptr<RecordingTranscribing> DefaultRecordingTranscriberFactory::make(
    std::shared_ptr<host::SpeechEngine> engine) {
    // A null engine produces no error here; the failure is deferred to each transcribe call as
    // speechBackendUnavailable.
    if (!engine) {
        return std::make_shared<UnavailableRecordingTranscriber>(
            RecordingTranscriptionError::speechBackendUnavailable());
    }
    std::filesystem::path temporary;
    try {
        // A throw here is turned into a transcriber that fails with transcriptionFailed, carrying
        // the original message.
        temporary = host::privateTemporaryDirectory();
    } catch (const std::exception& error) {
        // No private folder for the working copies: every request says why.
        return std::make_shared<UnavailableRecordingTranscriber>(
            RecordingTranscriptionError::transcriptionFailed(error.what()));
    }
    // The preprocessor is rooted in the private temporary directory, which is where its working
    // copies go.
    TranscriptionAudioPreprocessor preprocessor(TranscriptionAudioPreprocessingPolicy{}, temporary);
    // The dictionary store is opened at its default location. The context and coverage policies
    // are passed with the values shown.
    return std::make_shared<SpeechAnalyzerRecordingTranscriber>(
        std::move(engine), std::move(preprocessor),
        std::make_shared<TranscriptionDictionaryStore>(TranscriptionDictionaryStore::defaultDictionaryURL()),
        TranscriptionDictionaryContextBuilder{TranscriptionDictionaryContextPolicy{100, 64}},
        TranscriptionCoveragePolicy{});
}

TranscriptDocument MockRecordingTranscriber::transcribe(const Recording& recording,
                                                        const std::vector<TranscriptionAudioChannel>& channels,
                                                        const std::optional<TranscribeLocale>& requestedLocale,
                                                        std::optional<std::int64_t> transcriptionLimitSeconds,
                                                        host::Date now, const TranscribeEventHandler&,
                                                        std::stop_token stop) {
    // The delay is clamped to INT64_MAX so that the signed cast cannot wrap negative. A false
    // return from sleepFor is treated as a stop and becomes CancellationError.
    if (delayNanoseconds_ != 0 &&
        !host::sleepFor(std::chrono::nanoseconds(static_cast<std::int64_t>(
                            std::min<std::uint64_t>(delayNanoseconds_, INT64_MAX))),
                        stop)) {
        throw host::CancellationError();
    }
    // The empty-channel check runs only after the delay, so a stop during the delay wins over this
    // error.
    if (channels.empty()) throw RecordingTranscriptionError::audioUnavailable(recording.sessionID);
    // The recording's own duration is preferred; the audio block's duration is the fallback.
    const std::optional<double> duration =
        recording.durationSeconds ? recording.durationSeconds : recording.audio.durationSeconds;
    // Segment end times are clamped to the range 0.1 to 8 seconds: a covered duration of 30 gives
    // 8, 0.05 gives 0.1, and 3.2 stays 3.2. With no covered duration, the end time is 1.0.
    double endTime = 1.0;
    if (const auto covered = RecordingTranscriptionTimeline::clippedDuration(duration, transcriptionLimitSeconds)) {
        endTime = std::clamp(*covered, 0.1, 8.0);
    }
    // The copy is stable-sorted by id, so output order and numbering do not depend on input order.
    // For example, {"speaker","mic"} yields "mic-mock-1" and then "speaker-mock-2".
    std::vector<TranscriptionAudioChannel> sorted = channels;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    TranscriptDocument document;
    document.sessionID = recording.sessionID;
    document.createdAt = now;
    document.durationSeconds = duration;
    document.hasFullTimeline = RecordingTranscriptionTimeline::hasFullTimeline(duration, transcriptionLimitSeconds);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const TranscriptionAudioChannel& channel = sorted[i];
        TranscriptSegment segment;
        segment.id = channel.id + "-mock-" + std::to_string(i + 1);
        segment.channelID = channel.id;
        segment.startTime = 0;
        segment.endTime = endTime;
        segment.text = segmentText_ + " [" + channel.id + "]";
        segment.confidence = 1.0;
        document.segments.push_back(std::move(segment));

        // Metadata is keyed by channel id, so a repeated id overwrites the earlier entry while
        // both segments are kept.
        document.channels[channel.id] = transcriptChannelMetadata(
            channel, requestedLocale ? std::optional<std::string>(requestedLocale->rawValue) : std::nullopt);
    }
    document.diagnostics.warnings = {"Mock transcription output. SpeechAnalyzer is not connected yet."};
    return document;
}

}  // namespace kestovy
