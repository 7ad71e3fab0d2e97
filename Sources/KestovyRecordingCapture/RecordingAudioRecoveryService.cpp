/*
 * Repairs what an interrupted run left in the recording library. recoverRecords takes the store's
 * interrupted sessions and hands each one to recoverSession, which runs repairAudioArtifacts and,
 * when no usable track came back, markFailed. Every record write goes through writeUnlessHeld,
 * which reports whether the store's updateIfUnreserved ran the change, so a held session lands in
 * skippedProtectedSessionIDs instead of being rewritten. After the sessions, a fresh listing feeds
 * repairStaleMicCleanProcessing and, in the full pass, removeWorkingLeftovers, which sweeps each
 * session folder for temporary entries. A step that fails is logged and collected in the result,
 * and the pass goes on.
 */
#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <string_view>

namespace kestovy {

namespace {

// Built once on first use as a function-local static, and shared by every log line of the pass.
const host::Logger& logger() {
    static const host::Logger instance("Kestovy", "Recovery");
    return instance;
}

// Bucket length in seconds, handed to WaveformArtifactWriter::write for the waveform made from the
// primary track.
constexpr double waveformBucketDurationSeconds = 0.05;

// Pairs a kept track with what recoverAudioArtifact found, so the record write knows both which
// field named the path and which audio info to store.
struct RecoveredAudioArtifact {
    AudioArtifactCandidate candidate;
    RecoveredAudioResult result;
};

// Matches the cleaning's temporary names: anything starting ".mic-clean.tmp-", or starting
// ".mic-clean." with ".partial" at the end or followed by a dot; ".mic-clean.a.partial" and
// ".mic-clean.a.partial.1" match, ".mic-clean.wav" does not.
bool isMicCleanTemporaryEntry(std::string_view name) {
    if (name.starts_with(".mic-clean.tmp-")) return true;
    return name.starts_with(".mic-clean.")
        && (name.ends_with(".partial") || name.find(".partial.") != std::string_view::npos);
}

// Every write of the pass re-checks, on the record as loaded under the store's lock,
// that the session is still unfinished: one that finished meanwhile is left alone (and
// the store leaves alone one that an operation of this process works on now).
bool stillInterrupted(const Recording& stored) { return isInterruptedByProcessExit(stored.status); }

template <typename Document>
bool readable(RecordingStore& store, const std::string& sessionID, const std::string& relativePath) {
    // Decodes the whole artifact as Document and discards the result; any std::exception from the
    // read or the decode counts as unreadable, so the caller never sees the error.
    try {
        (void)KestovyJSON::makeDecoder().decode<Document>(store.readArtifact(sessionID, relativePath));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A transcription keeps the session's transcript and summary until its run succeeds, so
// a session cut off while it was transcribed again had finished audio and may still
// hold an earlier run's texts. When every track it names is there as it was and its
// texts can be read, it goes back to the status they give it; otherwise to ready.
struct TextsFound {
    std::optional<RecordingTranscriptArtifacts> transcript;
    std::optional<RecordingSummaryArtifacts> summary;
    // Stays ready unless textsFound proves the transcript decodes.
    RecordingStatus status = RecordingStatus::ready;
};

// Starts from the record's own transcript, summary and ready, and returns at the first failed
// condition: the session was transcribing, its audio is untouched, a transcript is named and it
// decodes. A transcribing session with a readable transcript and no summary thus becomes
// transcribed; one whose summary also decodes becomes summarized.
TextsFound textsFound(RecordingStore& store, const Recording& recording, bool audioAsItWas) {
    TextsFound found{recording.artifacts.transcript, recording.artifacts.summary, RecordingStatus::ready};
    if (recording.status != RecordingStatus::transcribing || !audioAsItWas || !found.transcript) return found;
    if (!readable<TranscriptDocument>(store, recording.sessionID, found.transcript->jsonPath)) return found;
    found.status = found.summary && readable<RecordingSummaryDocument>(store, recording.sessionID, found.summary->jsonPath)
        ? RecordingStatus::summarized
        : RecordingStatus::transcribed;
    return found;
}

// The status the stored record gets: what was found, while the record still names the
// texts that were read.
RecordingStatus recoveredStatus(const TextsFound& found, const Recording& stored) {
    // Evaluated inside the write, on the record as loaded: if its status changed, or the
    // transcript or summary it names differs from the one read earlier, that read no longer
    // vouches for them and ready is chosen.
    const bool same = stored.status == RecordingStatus::transcribing && stored.artifacts.transcript == found.transcript
        && stored.artifacts.summary == found.summary;
    return same ? found.status : RecordingStatus::ready;
}

double durationOf(const WAVAudioInfo& info) {
    // Seconds of audio, 0 when the sample rate is zero or negative: 96000 frames at 48000 Hz give
    // 2.0.
    return info.sampleRate > 0 ? static_cast<double>(info.frameCount) / info.sampleRate : 0;
}

}  // namespace

std::vector<AudioArtifactCandidate> RecordingAudioRecoveryService::audioArtifactCandidates(const Recording& recording) {
    const RecordingArtifacts& artifacts = recording.artifacts;
    // The order of this table is the order of the candidates, so a recovered speaker track wins
    // over mic, mic-clean and the record's primary path when repairAudioArtifacts picks
    // recovered.front().
    const std::pair<AudioArtifactChannel, const std::optional<std::string>*> fields[] = {
        {AudioArtifactChannel::speaker, &artifacts.speakerAudioPath},
        {AudioArtifactChannel::mic, &artifacts.micAudioPath},
        {AudioArtifactChannel::micClean, &artifacts.micCleanAudioPath},
        {AudioArtifactChannel::primary, &recording.audio.relativePath},
    };
    std::vector<AudioArtifactCandidate> candidates;
    for (const auto& [channel, path] : fields) {
        if (!*path || (*path)->empty()) continue;
        bool seen = false;
        // A path already taken under an earlier field is dropped: when the primary audio names the
        // speaker file, it is checked once and keeps the speaker channel.
        for (const AudioArtifactCandidate& taken : candidates) seen = seen || taken.relativePath == **path;
        if (!seen) candidates.push_back({channel, **path});
    }
    return candidates;
}

// Records first, then the working-file sweep over the listing the records half took; if that
// listing failed, its failure is already in result.failures and the sweep is skipped.
RecordingAudioRecoveryServiceResult RecordingAudioRecoveryService::recoverInterruptedSessions(host::Date now) {
    std::optional<RecordingListSnapshot> listed;
    RecordingAudioRecoveryServiceResult result = recoverRecords(now, listed);
    if (listed) removeWorkingLeftovers(*listed, result.failures);
    return result;
}

// Records half only: the listing serves the mic-clean repair and is then dropped, so
// removeWorkingLeftovers() lists again.
RecordingAudioRecoveryServiceResult RecordingAudioRecoveryService::recoverInterruptedSessionRecords(host::Date now) {
    std::optional<RecordingListSnapshot> listed;
    return recoverRecords(now, listed);
}

RecordingAudioRecoveryServiceResult RecordingAudioRecoveryService::recoverRecords(
    host::Date now, std::optional<RecordingListSnapshot>& listed) {
    // An exception from interruptedSessions() leaves this method before any session is touched;
    // skipped IDs and diagnostics are passed on unchanged.
    RecordingInterruptedSessionsResult interrupted = store_.interruptedSessions();
    RecordingAudioRecoveryServiceResult result;
    result.skippedProtectedSessionIDs = std::move(interrupted.skippedProtectedSessionIDs);
    result.diagnostics = std::move(interrupted.diagnostics);

    // recoverSession catches its own errors, so one bad session does not stop the others.
    for (const Recording& recording : interrupted.sessions) recoverSession(recording, now, result);
    // interruptedSessions() has just compared every record with its file, and each repair
    // re-checks its record inside its write: the listing as it now stands serves.
    listed = listing(result.failures);
    if (listed) repairStaleMicCleanProcessing(*listed, now, result.failures);
    return result;
}

RecordingAudioRecoveryServiceResult RecordingAudioRecoveryService::recoverInterruptedSession(const std::string& sessionID,
                                                                                             host::Date now) {
    RecordingAudioRecoveryServiceResult result;
    std::optional<Recording> recording;
    try {
        recording = store_.load(sessionID);  // as it is on disk now, not as listed
    } catch (const std::exception& error) {
        logger().error("Recovery failed for session %{public}s: %{public}s. The session stays interrupted and "
                       "will be retried on the next launch.",
                       {sessionID, error.what()});
        result.failures.push_back({sessionID, error.what()});
        return result;
    }
    // A session that finished since it was listed is left alone with nothing reported; a held one
    // is reported as skipped through recoverSession.
    if (stillInterrupted(*recording)) recoverSession(*recording, now, result);
    return result;
}

void RecordingAudioRecoveryService::recoverSession(const Recording& recording, host::Date now,
                                                   RecordingAudioRecoveryServiceResult& result) {
    try {
        // Checks the tracks and, with usable audio, writes the record; the returned write tells
        // whether the store ran the change.
        AudioRepair repair = repairAudioArtifacts(recording, now);
        RecordWrite& write = repair.write;
        // With no usable track and the session not held, it is marked failed instead; a held
        // session is never marked failed here.
        if (!repair.usableAudio && !write.held) write = markFailed(recording.sessionID, now);
        if (write.held) {
            logger().info("Session %{public}s is worked on now; its recovery waits until that work ends.",
                          {recording.sessionID});
            result.skippedProtectedSessionIDs.push_back(recording.sessionID);
        } else if (write.saved) {
            // repaired gets a copy before the move, so both lists hold the same saved record when
            // audio came back; a failed session goes to recovered only.
            if (repair.usableAudio) result.repaired.push_back(*write.saved);
            result.recovered.push_back(std::move(*write.saved));
        }
    } catch (const std::exception& error) {
        logger().error("Recovery failed for session %{public}s: %{public}s. The session stays interrupted and "
                       "will be retried on the next launch.",
                       {recording.sessionID, error.what()});
        result.failures.push_back({recording.sessionID, error.what()});
    }
}

// The working-file half as a call of its own: it lists afresh and returns only failures.
std::vector<RecordingRecoveryFailure> RecordingAudioRecoveryService::removeWorkingLeftovers() {
    std::vector<RecordingRecoveryFailure> failures;
    if (const std::optional<RecordingListSnapshot> listed = listing(failures)) {
        removeWorkingLeftovers(*listed, failures);
    }
    return failures;
}

std::optional<RecordingListSnapshot> RecordingAudioRecoveryService::listing(
    std::vector<RecordingRecoveryFailure>& failures) {
    try {
        return store_.listSnapshot();
    } catch (const std::exception& error) {
        // No session ID: this failure concerns the whole library.
        failures.push_back({std::nullopt, error.what()});
        return std::nullopt;
    }
}

RecordingAudioRecoveryService::RecordWrite RecordingAudioRecoveryService::writeUnlessHeld(
    const std::string& sessionID, host::Date now, const std::function<bool(Recording&)>& change) {
    bool looked = false;  // the store ran the change: no one held the session
    // updateIfUnreserved calls the change only when no one holds the session, so an unset flag
    // means held. A change that returns false still sets it, which tells a finished session (not
    // held, nothing saved) from a held one.
    std::optional<Recording> saved = store_.updateIfUnreserved(sessionID, now, [&](Recording& stored) {
        looked = true;
        return change(stored);
    });
    return {std::move(saved), !looked};
}

RecordingAudioRecoveryService::RecordWrite RecordingAudioRecoveryService::markFailed(const std::string& sessionID,
                                                                                     host::Date now) {
    return writeUnlessHeld(sessionID, now, [&](Recording& recording) {
        // Checked on the stored record, so a session that finished after the listing is not
        // overwritten with failed.
        if (!stillInterrupted(recording)) return false;
        recording.status = RecordingStatus::failed;
        // An existing stop time is kept; now is only the fallback.
        if (!recording.stoppedAt) recording.stoppedAt = now;
        RecordingCaptureDiagnostics& diagnostics = recording.captureDiagnostics;
        diagnostics.recoveryMessage = "Session was interrupted before a clean stop.";
        // A stored failure message is kept; only a missing or empty one gets the generic text.
        if (!diagnostics.failureMessage || diagnostics.failureMessage->empty()) {
            diagnostics.failureMessage = "Recording did not finish cleanly.";
        }
        return true;
    });
}

RecordingAudioRecoveryService::AudioRepair RecordingAudioRecoveryService::repairAudioArtifacts(
    const Recording& recording, host::Date now) {
    const std::string& sessionID = recording.sessionID;
    std::vector<std::string> warnings;
    std::vector<RecoveredAudioArtifact> recovered;

    // An operation begun since the listing (an export reading the tracks) keeps the
    // session: checked before any file is read, and again, under the store's lock, with
    // every change of a file.
    AudioRepair held;
    // The answer returned whenever a check finds the session taken: its held flag makes
    // recoverSession report it as skipped.
    held.write.held = true;
    // Runs an empty body under the store's check, only to learn whether the session is free right
    // now.
    const auto nobodyHolds = [&] { return store_.ifUnreserved(sessionID, [] {}); };
    // Handed to the per-format repairs so each in-place file change runs inside ifUnreserved and
    // is refused once someone holds the session.
    const FileChanges changes = [&](const std::function<void()>& change) {
        return store_.ifUnreserved(sessionID, change);
    };
    if (!nobodyHolds()) return held;

    const std::vector<AudioArtifactCandidate> candidates = audioArtifactCandidates(recording);
    for (const AudioArtifactCandidate& candidate : candidates) {
        RecoveredAudioResult result;
        try {
            const std::filesystem::path url = store_.artifactURL(sessionID, candidate.relativePath);
            // A missing file is skipped without a warning; if no candidate exists and no warning
            // arose, the session ends up failed.
            if (!host::fileExistsNoFollow(url)) continue;
            std::optional<RecoveredAudioResult> found = recoverAudioArtifact(candidate, url, changes);
            // A refused file change ends the whole repair: what was found so far is dropped and
            // the session is reported as held.
            if (!found) return held;
            result = std::move(*found);
        } catch (const std::exception& error) {
            warnings.push_back("Audio recovery failed for " + candidate.relativePath + ": " + error.what());
            continue;
        }
        // A file that opens but holds no frames is not usable audio.
        if (result.info.frameCount < 1) {
            warnings.push_back("Recovered audio has no frames: " + candidate.relativePath + ".");
            continue;
        }
        warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
        recovered.push_back({candidate, std::move(result)});
    }

    if (recovered.empty()) {
        AudioRepair none;
        if (!warnings.empty()) {
            // A held session makes this write report held, so recoverSession skips it rather than
            // marking it failed; otherwise the warnings are saved first and the failure follows.
            none.write = writeUnlessHeld(sessionID, now, [&](Recording& stored) {
                if (!stillInterrupted(stored)) return false;
                auto& target = stored.captureDiagnostics.warnings;
                target.insert(target.end(), warnings.begin(), warnings.end());
                return true;
            });
            none.write.saved.reset();  // a session without audio is marked failed next
        }
        return none;
    }

    double duration = 0;
    // The audio counts as unchanged only when every candidate was found, nothing warned and
    // nothing was rewritten; a missing mic file or a fixed WAV header sends a re-transcribed
    // session back to ready.
    bool audioAsItWas = warnings.empty() && recovered.size() == candidates.size();
    for (const RecoveredAudioArtifact& artifact : recovered) {
        // The longest track sets the duration: 10 s of speaker and 12 s of mic give 12.
        duration = std::max(duration, durationOf(artifact.result.info));
        audioAsItWas = audioAsItWas && !artifact.result.repaired;
    }
    // The transcript files are read here, outside the record write; recoveredStatus later checks
    // that the record still names the same ones.
    const TextsFound texts = textsFound(store_, recording, audioAsItWas);

    // The first recovered candidate, in audioArtifactCandidates order, becomes the primary audio
    // and the waveform's source.
    const RecoveredAudioArtifact& primary = recovered.front();
    if (!nobodyHolds()) return held;  // the waveform reads the whole track
    std::optional<RecordingWaveformArtifacts> waveform;
    try {
        const std::filesystem::path audioURL = store_.artifactURL(sessionID, primary.candidate.relativePath);
        const std::filesystem::path outputURL = store_.artifactURL(sessionID, WaveformBucketsDocument::fileName);
        const WaveformArtifactWriterResult written = WaveformArtifactWriter::write(
            audioURL, outputURL, WaveformBucketsDocument::fileName, waveformBucketDurationSeconds);
        waveform = RecordingWaveformArtifacts{
            .jsonPath = written.relativePath,
            .createdAt = now,
            .bucketCount = static_cast<int>(written.document.buckets.size()),
            .bucketDurationSeconds = written.document.bucketDurationSeconds,
        };
    } catch (const std::exception& error) {
        // A waveform failure is only a warning: the record keeps its old waveform entry and
        // recovery goes on.
        warnings.push_back(std::string("Waveform generation failed during recovery: ") + error.what());
    }

    AudioRepair repair;
    repair.usableAudio = true;
    repair.write = writeUnlessHeld(sessionID, now, [&](Recording& stored) {
        // A session that finished meanwhile is left as it is; usableAudio stays true but nothing
        // is saved, so recoverSession reports nothing.
        if (!stillInterrupted(stored)) return false;
        // Read before the status is overwritten, to choose the recovery message below.
        const bool transcriptionInterrupted = stored.status == RecordingStatus::transcribing;
        stored.status = recoveredStatus(texts, stored);
        if (!stored.stoppedAt) stored.stoppedAt = now;
        stored.durationSeconds = duration;
        const WAVAudioInfo& info = primary.result.info;
        stored.audio = RecordingAudio{
            .relativePath = primary.candidate.relativePath,
            .sampleRate = info.sampleRate,
            .channelCount = static_cast<int>(info.channelCount),
            .framesWritten = info.frameCount,
            .durationSeconds = durationOf(info),
            .errorMessage = std::nullopt,
        };
        RecordingCaptureDiagnostics& diagnostics = stored.captureDiagnostics;
        if (!diagnostics.stoppedAt) diagnostics.stoppedAt = now;
        // Any earlier failure message is cleared now that the audio is usable.
        diagnostics.failureMessage.reset();
        // A session that was not transcribing gives the recording message; a transcription that
        // fell back to ready gives the untranscribed one; one restored to transcribed or
        // summarized gives the transcription one.
        diagnostics.recoveryMessage = std::string(!transcriptionInterrupted ? recoveredRecordingMessage
                                                  : stored.status == RecordingStatus::ready
                                                      ? recoveredUntranscribedMessage
                                                      : recoveredTranscriptionMessage);
        diagnostics.warnings.insert(diagnostics.warnings.end(), warnings.begin(), warnings.end());
        if (waveform) stored.artifacts.waveform = waveform;

        RecordingArtifacts& artifacts = stored.artifacts;
        for (const RecoveredAudioArtifact& artifact : recovered) {
            const std::string& path = artifact.candidate.relativePath;
            // Track fields are set again only for recovered files; a field whose file was missing
            // or failed keeps its old path.
            switch (artifact.candidate.channel) {
                case AudioArtifactChannel::speaker: artifacts.speakerAudioPath = path; break;
                case AudioArtifactChannel::mic: artifacts.micAudioPath = path; break;
                case AudioArtifactChannel::micClean: artifacts.micCleanAudioPath = path; break;
                // The primary path is already stored in stored.audio.
                case AudioArtifactChannel::primary: break;
            }
            // Level summaries are keyed by relative path; an unmeasured track keeps any summary
            // already stored.
            if (artifact.result.levelSummary) artifacts.audioLevelSummaries[path] = *artifact.result.levelSummary;
            diagnostics.notes.push_back(std::string(artifact.result.repaired ? "Recovered interrupted audio file"
                                                                             : "Verified interrupted audio file")
                                        + ": " + path + ".");
        }
        return true;
    });
    return repair;
}

void RecordingAudioRecoveryService::repairStaleMicCleanProcessing(const RecordingListSnapshot& listing,
                                                                  host::Date now,
                                                                  std::vector<RecordingRecoveryFailure>& failures) {
    // A job is stale only when its status is running; an absent job or any other status is left as
    // it is.
    const auto isRunning = [](const Recording& recording) {
        const auto& job = recording.artifacts.micCleanProcessing;
        return job && job->status == RecordingMicCleanProcessingStatus::running;
    };
    for (const std::shared_ptr<const Recording>& shared : listing.sessions) {
        const Recording& listed = *shared;
        // Filtered on the listing first, so only sessions with a running job are written; the same
        // test is repeated on the stored record.
        if (!isRunning(listed)) continue;
        try {
            // A held session is passed over silently here, unlike in recoverSession: it is neither
            // reported nor picked up by recoverInterruptedSession.
            store_.updateIfUnreserved(listed.sessionID, now, [&](Recording& stored) {
                if (!isRunning(stored)) return false;  // ended since it was listed
                RecordingArtifacts& artifacts = stored.artifacts;
                // The cleaned track's path and its level summary are dropped, so no field names
                // the cleaning's output any more.
                if (artifacts.micCleanAudioPath) {
                    artifacts.audioLevelSummaries.erase(*artifacts.micCleanAudioPath);
                    artifacts.micCleanAudioPath.reset();
                }
                // isRunning(stored) has just confirmed that the job exists.
                RecordingMicCleanProcessingMetadata& job = *artifacts.micCleanProcessing;
                job.backend.reset();
                job.outputAudioPath.reset();
                job.status = RecordingMicCleanProcessingStatus::interrupted;
                job.completedAt = now;
                job.reasonCode = RecordingMicCleanProcessingReasonCode::interrupted;
                job.warningMessage = "Mic-clean processing was interrupted before completion.";
                stored.captureDiagnostics.warnings.emplace_back(
                    "エコー補正マイク処理が中断されたため、通常マイク音声を使用します。");
                return true;
            });
        } catch (const std::exception& error) {
            logger().error("Mic-clean clean-up failed for session %{public}s: %{public}s.",
                           {listed.sessionID, error.what()});
            failures.push_back({listed.sessionID, error.what()});
        }
    }
}

void RecordingAudioRecoveryService::removeWorkingLeftovers(const RecordingListSnapshot& listing,
                                                           std::vector<RecordingRecoveryFailure>& failures) {
    // Every listed session is swept, not only interrupted ones; an error in one folder is recorded
    // and the next is tried.
    for (const std::shared_ptr<const Recording>& listed : listing.sessions) {
        try {
            cleanupMicCleanTemporaryArtifacts(listed->sessionID);
        } catch (const std::exception& error) {
            logger().error("Mic-clean clean-up failed for session %{public}s: %{public}s.",
                           {listed->sessionID, error.what()});
            failures.push_back({listed->sessionID, error.what()});
        }
    }
}

void RecordingAudioRecoveryService::cleanupMicCleanTemporaryArtifacts(const std::string& sessionID) {
    const std::filesystem::path folder = store_.sessionDirectory(sessionID);
    const std::optional<host::FileStatus> status = host::fileStatusNoFollow(folder);
    // The folder is examined without following links; anything but a real directory, a missing one
    // included, ends the clean-up quietly.
    if (!status || status->type != host::FileType::directory) return;
    // The folder is read once for every kind of leftover: the record's copies that
    // killed writes left go too (through the store, which keeps its writes apart).
    std::vector<std::string> names;
    std::vector<std::string> micCleanEntries;
    for (host::DirectoryEntry& entry : host::listDirectory(folder)) {
        if (isMicCleanTemporaryEntry(entry.name)) {
            micCleanEntries.push_back(std::move(entry.name));
        } else if (entry.name.starts_with('.')) {
            names.push_back(std::move(entry.name));
        }
    }
    if (!micCleanEntries.empty()) {
        // A cleaning of this process (a capture's stop, a repair) may be writing them: they
        // go only while no one holds the session, checked under the store's lock and held
        // through the removal. Each job's entries carry a name of their own, so a job begun
        // after the listing has none among them.
        store_.ifUnreserved(sessionID, [&] {
            for (const std::string& name : micCleanEntries) {
                try {
                    host::removeItemNoFollow(folder / name);  // never follows a symlink
                } catch (...) {
                    // Left for the next launch.
                }
            }
        });
    }
    // Runs whether or not the mic-clean removal took place; the store keeps its own writes apart.
    if (!names.empty()) store_.removeStaleTemporaryFiles(sessionID, names);
}

}  // namespace kestovy
