// Playback sources and the two-track playback mix.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyRecordingImport/RecordingImportExportError.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace kestovy {

namespace {

// Written into the session's artifacts and recorded as the recording's playbackMixAudioPath.
constexpr const char* playbackMixFileName = "playback-mix.m4a";
// Added to the capture diagnostics at most once; the search below keeps a regenerated mix from
// repeating it.
constexpr const char* playbackMixNote = "Playback mix generated for listening.";

// Never returns, so callers can go on to dereference the paths it checked.
[[noreturn]] void missing(const Recording& recording, std::string channel) {
    throw RecordingImportExportError::missingArtifact(recording.sessionID, std::move(channel));
}

// Prefers the echo-cleaned microphone track over the raw one. It returns a reference into the
// recording, so the recording must outlive its use.
const std::optional<std::string>& microphonePath(const Recording& recording) {
    return recording.artifacts.micCleanAudioPath ? recording.artifacts.micCleanAudioPath : recording.artifacts.micAudioPath;
}

// A recorded mix stands only while it is newer than both tracks: a repair or transcode
// of a track after the mix was written makes it stale.
bool mixIsCurrent(const std::filesystem::path& mix, const std::filesystem::path& speaker,
                  const std::filesystem::path& microphone) {
    std::error_code error;
    const auto mixTime = std::filesystem::last_write_time(mix, error);
    // A mix whose time or type cannot be read counts as stale, so it is written again.
    if (error || !std::filesystem::is_regular_file(mix, error)) {
        return false;
    }
    for (const auto& track : {speaker, microphone}) {
        const auto trackTime = std::filesystem::last_write_time(track, error);
        // A track whose time cannot be read is skipped rather than counted as newer. An equal time
        // counts as stale: a track written in the same tick as the mix is taken to be newer.
        if (!error && trackTime >= mixTime) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool AppModel::canPlayAudio(const Recording& recording) const {
    // No playback while any capture runs, nor of the session being recorded. Otherwise any one
    // stored audio path is enough.
    if (isCaptureActive() || activeSessionID_ == recording.sessionID) {
        return false;
    }
    const RecordingArtifacts& a = recording.artifacts;
    return a.speakerAudioPath || a.micAudioPath || a.micCleanAudioPath || a.playbackMixAudioPath ||
           recording.audio.relativePath;
}

AppModel::PlaybackMixSources AppModel::playbackMixSources(const Recording& recording) const {
    const auto& microphone = microphonePath(recording);
    // Both tracks are needed. Without them this throws the missing-artifact error rather than
    // returning partial sources.
    if (!recording.artifacts.speakerAudioPath || !microphone) {
        missing(recording, "playback-mix");
    }
    PlaybackMixSources sources;
    sources.speakerURL = store_->artifactURL(recording.sessionID, *recording.artifacts.speakerAudioPath);
    sources.microphoneURL = store_->artifactURL(recording.sessionID, *microphone);
    return sources;
}

void AppModel::audioURL(const Recording& recording, RecordingArtifactChannel channel, URLCompletion completion) {
    const RecordingArtifacts& a = recording.artifacts;
    Outcome<std::filesystem::path> outcome;
    try {
        std::optional<std::string> path;
        switch (channel) {
            // The raw microphone falls back to the recording's older single audio path.
            case RecordingArtifactChannel::mic: path = a.micAudioPath ? a.micAudioPath : recording.audio.relativePath; break;
            case RecordingArtifactChannel::speaker: path = a.speakerAudioPath; break;
            case RecordingArtifactChannel::micClean: path = a.micCleanAudioPath; break;
            case RecordingArtifactChannel::playbackMix: {
                // An existing mix, or a pair of tracks to build one from, goes to playbackMixURL.
                // Otherwise the first track found, in the order speaker, cleaned microphone,
                // microphone, single audio path, stands in for the mix.
                if (a.playbackMixAudioPath || (a.speakerAudioPath && microphonePath(recording))) {
                    playbackMixURL(recording, std::move(completion));
                    // The completion has moved into playbackMixURL, which answers it; returning
                    // skips the post below.
                    return;
                }
                for (const auto* single : {&a.speakerAudioPath, &a.micCleanAudioPath, &a.micAudioPath,
                                           &recording.audio.relativePath}) {
                    if (*single) {
                        path = *single;
                        break;
                    }
                }
                break;
            }
            // Any other channel leaves the path empty and fails as missing, under the channel's
            // raw value.
            default: break;
        }
        if (!path) {
            missing(recording, std::string(enumRawValue(channel)));
        }
        outcome.value = store_->artifactURL(recording.sessionID, *path);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    // Answered in a turn of its own, as the mixing path is.
    post([completion = std::move(completion), outcome = std::move(outcome)](AppModel& self) mutable {
        completion(self, std::move(outcome));
    });
}

void AppModel::playbackMixURL(const Recording& recording, URLCompletion completion) {
    struct Progress {
        // Shared by the task and its completion. It turns true only once mixing starts, so a
        // failure before that removes no status row it never set.
        std::atomic<bool> mixing{false};
    };
    const auto progress = std::make_shared<Progress>();
    runTask<std::pair<std::filesystem::path, std::optional<Recording>>>(
        [store = store_, write = writePlaybackMix_, clock = &clock_, deliver = delivery(), recording,
         progress](std::stop_token stop) -> std::pair<std::filesystem::path, std::optional<Recording>> {
            const std::string& id = recording.sessionID;
            // The guard lives for the whole task and ends with it, on return or throw.
            const auto guard = store->beginScopedSessionOperation(id, RecordingStoreSessionOperation::preparingPlaybackMix);
            const RecordingArtifacts& a = recording.artifacts;
            const auto& microphone = microphonePath(recording);
            if (a.playbackMixAudioPath) {
                const auto mix = store->artifactURL(id, *a.playbackMixAudioPath);
                const bool tracks = a.speakerAudioPath && microphone;
                // With no pair of tracks to compare, an existing mix file is used as is. With both
                // tracks, the mix must be newer than each.
                if (!tracks ? std::filesystem::is_regular_file(mix)
                            : mixIsCurrent(mix, store->artifactURL(id, *a.speakerAudioPath),
                                           store->artifactURL(id, *microphone))) {
                    // No updated recording, so the completion leaves the list, the status message
                    // and the operation rows alone.
                    return {mix, std::nullopt};
                }
            }
            if (!a.speakerAudioPath || !microphone) {
                missing(recording, "playback-mix");
            }
            progress->mixing = true;
            // The time is read on the task's side and passed in for the status row.
            deliver([id, now = clock->now()](AppModel& self) {
                self.setStatusMessage("全体音声を準備中");
                self.operations_.setStatus(id, RecordingOperationKind::preparingPlaybackMix, "PC音声とマイクを合成しています",
                                           std::nullopt, std::nullopt, now);
                self.setStatusMessage("PC音声とマイクを合成しています");
            });
            const auto speakerURL = store->artifactURL(id, *a.speakerAudioPath);
            const auto microphoneURL = store->artifactURL(id, *microphone);
            const auto output = store->artifactURL(id, playbackMixFileName);
            write(speakerURL, microphoneURL, output, stop);
            // The store records the new mix path and the note. The updated recording is returned
            // so the completion can replace it in the model.
            Recording updated = store->update(id, clock->now(), [](Recording& record) {
                record.artifacts.playbackMixAudioPath = playbackMixFileName;
                auto& notes = record.captureDiagnostics.notes;
                if (std::find(notes.begin(), notes.end(), playbackMixNote) == notes.end()) {
                    notes.emplace_back(playbackMixNote);
                }
            });
            return {output, std::move(updated)};
        },
        [completion = std::move(completion), progress, id = recording.sessionID](
            AppModel& self, Outcome<std::pair<std::filesystem::path, std::optional<Recording>>> outcome) {
            Outcome<std::filesystem::path> result;
            if (outcome.value) {
                if (outcome.value->second) {
                    // Only a freshly written mix changes the recording list and clears the
                    // preparing row.
                    self.replaceRecording(*outcome.value->second);
                    self.setStatusMessage("全体音声を準備しました");
                    self.operations_.removeStatus(id);
                }
                result.value = std::move(outcome.value->first);
            } else {
                // A failure clears the row only when mixing had begun and set it.
                if (progress->mixing) {
                    self.operations_.removeStatus(id);
                }
                result.error = outcome.error;
            }
            completion(self, std::move(result));
        });
}

}  // namespace kestovy
