/*
 * Runs one diarization pass over a stored session under the store's transcribing lock. It loads
 * the record and transcript.json, keeps channels whose audio resolves to a regular file,
 * optionally drops microphone channels, then diarizes the rest in channel-id order. Each channel's
 * segments are rebuilt and relabelled. A channel failure becomes a warning note and aborts the run
 * only when every channel fails. The notes are appended once all channels are done, and then the
 * document is written, followed by a completion note on the record. Any error after the lock is
 * taken releases the lock, sends `failed`, and is rethrown.
 */
#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovySpeakerDiarization/TranscriptSpeakerAssignment.hpp"

#include <algorithm>
#include <utility>

namespace kestovy {

namespace {

// Handed to assignWithLimitedShortTurnSplits only for channels with two or more reliable speakers.
constexpr double minimumOverlapRatio = 0.05;

// A function-local static, so one logger is built on first use; the language makes that
// initialisation thread-safe.
const host::Logger& logger() {
    static const host::Logger instance("Kestovy", "Diarization");
    return instance;
}

struct DiarizableChannel {
    std::string channelID;
    std::filesystem::path audioURL;
};

// Channels whose audio is a regular file inside the session folder, reached without
// a symlink; anything else is left out like a missing file.
std::vector<DiarizableChannel> resolveDiarizableChannels(const RecordingStore& store, const std::string& sessionID,
                                                         const TranscriptDocument& document) {
    std::vector<DiarizableChannel> channels;
    for (const auto& [channelID, metadata] : document.channels) {
        // Channels without an audio path, or with an empty one, are skipped.
        if (!metadata.audioPath || metadata.audioPath->empty()) continue;
        std::filesystem::path location;
        try {
            // Any exception from resolving the path or from the status check skips only this
            // channel, not the run.
            location = store.artifactURL(sessionID, *metadata.audioPath);
            const auto status = host::fileStatusNoFollow(location);
            if (!status || status->type != host::FileType::regular) continue;
        } catch (const std::exception&) {
            continue;
        }
        channels.push_back({channelID, std::move(location)});
    }
    return channels;
}

}  // namespace

const std::vector<std::string>& RecordingDiarizationService::microphoneChannelIDs() {
    // Matched exactly, so only these four spellings count as the microphone.
    static const std::vector<std::string> ids{"mic", "mic-clean", "mic_clean", "microphone"};
    return ids;
}

RecordingDiarizationService::RecordingDiarizationService(std::shared_ptr<RecordingStore> store,
                                                         std::filesystem::path modelsDirectory,
                                                         std::string modelVersion, DiarizerFactory diarizerFactory)
    : store_(std::move(store)), modelsDirectory_(std::move(modelsDirectory)), modelVersion_(std::move(modelVersion)),
      diarizerFactory_(std::move(diarizerFactory)) {}

TranscriptDocument RecordingDiarizationService::diarizeSession(const std::string& sessionID,
                                                               const DiarizationOptions& options,
                                                               const EventHandler& eventHandler) const {
    const host::HeapTrimOnExit trim;  // the diarizer's models and buffers
    // Events are silently dropped when no handler was given.
    auto send = [&](const DiarizationEvent& event) {
        if (eventHandler) eventHandler(event);
    };
    // Refusal ends the run here: no event, nothing to release.
    auto lock = store_->beginScopedSessionOperation(sessionID, RecordingStoreSessionOperation::transcribing);
    try {
        send(DiarizationEvent::preparing());
        const Recording record = store_->load(sessionID);
        // Fails before any file is read when the record lists no transcript.
        if (!record.artifacts.transcript) throw RecordingDiarizationError::transcriptMissing(sessionID);

        (void)store_->artifactURL(sessionID, "transcript.json");
        TranscriptDocument document;
        try {
            // Reading is bounded by the store's document size limit. Read errors and decode errors
            // both become transcriptUnreadable carrying the original message.
            const std::string text = host::readFileBeneath(store_->sessionDirectory(sessionID), "transcript.json",
                                                          RecordingStore::maximumDocumentByteCount);
            document = KestovyJSON::makeDecoder().decode<TranscriptDocument>(text);
        } catch (const std::exception& error) {
            throw RecordingDiarizationError::transcriptUnreadable(sessionID, error.what());
        }

        auto channels = resolveDiarizableChannels(*store_, sessionID, document);
        if (channels.empty()) throw RecordingDiarizationError::noDiarizableChannels(sessionID);

        std::vector<TranscriptDiagnostic> notes;
        if (options.micIsSelfOnly) {
            const auto& microphones = microphoneChannelIDs();
            // Removes each microphone channel. Before removal it clears that channel's diarized
            // labels from the in-memory document and adds an info note, e.g. "...self-only by
            // user); cleared 2 stale label(s)".
            std::erase_if(channels, [&](const DiarizableChannel& channel) {
                if (std::find(microphones.begin(), microphones.end(), channel.channelID) == microphones.end()) {
                    return false;
                }
                const auto cleared = clearDiarizedSpeakers(channel.channelID, document);
                // The note names the microphone, whichever of its stored names the channel has;
                // the note's channel field carries that name.
                std::string message = "Speaker diarization: mic skipped (microphone marked self-only by user)";
                if (cleared >= 1) message += "; cleared " + std::to_string(cleared) + " stale label(s)";
                notes.push_back({channel.channelID, TranscriptDiagnosticSeverity::info, std::move(message)});
                return true;
            });
            // If only microphone channels had audio the run fails here; the cleared labels existed
            // only in memory, so nothing is written.
            if (channels.empty()) throw RecordingDiarizationError::noDiarizableChannels(sessionID);
        }
        // Sorting by id fixes the order in which channels are diarized and their notes are
        // appended.
        std::sort(channels.begin(), channels.end(),
                  [](const auto& a, const auto& b) { return a.channelID < b.channelID; });

        // One diarizer is built per run and reused for every channel.
        const auto diarizer = diarizerFactory_(modelsDirectory_, modelVersion_);
        std::vector<std::string> failures;
        std::int64_t succeeded = 0;
        for (const auto& channel : channels) {
            SpeakerDiarizationResult result;
            try {
                result = diarizer->diarize(channel.audioURL, [&](double progress) {
                    send(DiarizationEvent::analyzing(channel.channelID, progress));
                });
            } catch (const std::exception& error) {
                const std::string description = error.what();
                logger().error("Diarization failed for %{public}s channel %{public}s: %{public}s",
                               {sessionID, channel.channelID, description});
                notes.push_back({channel.channelID, TranscriptDiagnosticSeverity::warning,
                                 "Speaker diarization failed on " + channel.channelID + ": " + description});
                failures.push_back(channel.channelID + ": " + description);
                continue;
            }

            std::vector<TranscriptSegment> own;
            std::vector<TranscriptSegment> rest;
            // Every segment is moved out into own or rest, and document.segments is reassigned
            // below, so moved-from entries are never read.
            for (auto& segment : document.segments) {
                (segment.channelID == channel.channelID ? own : rest).push_back(std::move(segment));
            }
            // Rebuilding first undoes splits and labels from an earlier run, so a rerun replaces
            // labels instead of stacking them.
            auto rebuilt = sourceSegmentsForDiarization(own);
            const auto reliable = reliableDiarizationSegments(result.segments);
            // Zero reliable speakers leaves the rebuilt segments unlabelled. One speaker labels
            // them without overlap matching, and two or more go through overlap assignment.
            if (reliable.speakerCount == 1) {
                rebuilt = assignSingleReliableSpeaker(std::move(rebuilt), channel.channelID);
            } else if (reliable.speakerCount >= 2) {
                rebuilt = TranscriptSpeakerAssignment::assignWithLimitedShortTurnSplits(
                    rebuilt, reliable.segments, channel.channelID, minimumOverlapRatio);
            }
            rest.insert(rest.end(), std::make_move_iterator(rebuilt.begin()), std::make_move_iterator(rebuilt.end()));
            // Re-sorting keeps the document in transcript order across all channels.
            sortInTranscriptOrder(rest);
            document.segments = std::move(rest);
            notes.push_back({channel.channelID, TranscriptDiagnosticSeverity::info,
                             channelSummaryMessage(channel.channelID, result, reliable.speakerCount,
                                                   reliable.suppressedSpeakerCount)});
            ++succeeded;
        }
        // A partial failure still writes the document with the successful channels.
        if (succeeded == 0) throw RecordingDiarizationError::allChannelsFailed(sessionID, std::move(failures));

        auto& entries = document.diagnostics.entries;
        entries.insert(entries.end(), notes.begin(), notes.end());

        send(DiarizationEvent::writingOutput());
        // Taken once, so the transcript's createdAt and the record update share the same time.
        const host::Date now = host::Date::now();
        const auto transcriptURL = store_->artifactURL(sessionID, "transcript.json");
        try {
            // Encoding is inside the try, so an encoding error also becomes transcriptWriteFailed.
            host::writeFileAtomically(transcriptURL, KestovyJSON::makeEncoder(true).encode(document), 0600);
        } catch (const std::exception& error) {
            throw RecordingDiarizationError::transcriptWriteFailed(sessionID, error.what());
        }

        // The text depends only on the channel count, and the check below adds it only when it is
        // absent. Example: two runs with 2 channels leave one note, while runs with 1 and then 2
        // channels leave two notes.
        const std::string completion =
            "Speaker diarization completed (" + std::to_string(succeeded) + " speaker channel(s)).";
        try {
            store_->update(sessionID, now, [&](Recording& recording) {
                // createdAt is refreshed only if the record still lists a transcript.
                if (recording.artifacts.transcript) recording.artifacts.transcript->createdAt = now;
                auto& recordNotes = recording.captureDiagnostics.notes;
                if (std::find(recordNotes.begin(), recordNotes.end(), completion) == recordNotes.end()) {
                    recordNotes.push_back(completion);
                }
            });
        } catch (const std::exception& error) {
            const std::string description = error.what();
            logger().error("Diarization metadata note did not persist for %{public}s: %{public}s",
                           {sessionID, description});
            // transcript.json already holds the new document when this is thrown.
            throw RecordingDiarizationError::transcriptWriteFailed(sessionID,
                                                                   "metadata note update failed: " + description);
        }

        send(DiarizationEvent::completed());
        // Released before returning; the catch also releases it before sending `failed`, so a
        // handler sees the session free.
        lock.end();
        return document;
    } catch (const std::exception& error) {
        lock.end();
        send(DiarizationEvent::failed(error.what()));
        // A bare throw rethrows the original exception object with its type.
        throw;
    }
}

}  // namespace kestovy
