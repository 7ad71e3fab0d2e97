#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

class RecordingStore;
struct RecordingListSnapshot;

// What a repaired session's record says of its recovery. A session left "transcribing"
// lost a transcription, not its recording: its record says so, in the interface's
// language, with the texts it went back to or the state it is in now.
inline constexpr std::string_view recoveredRecordingMessage = "Interrupted recording audio was recovered.";
inline constexpr std::string_view recoveredTranscriptionMessage =
    "文字起こしが中断されたため、前回の文字起こしに戻しました。";
inline constexpr std::string_view recoveredUntranscribedMessage =
    "文字起こしが中断されたため、録音を「保存済み」に戻しました。";

// Which field of the record named a track.
enum class AudioArtifactChannel { speaker, mic, micClean, primary };

struct AudioArtifactCandidate {
    AudioArtifactChannel channel = AudioArtifactChannel::speaker;
    std::string relativePath;  // relative to the session folder

    friend bool operator==(const AudioArtifactCandidate&, const AudioArtifactCandidate&) = default;
};

// What one track file of an interrupted session turned out to be.
struct RecoveredAudioResult {
    WAVAudioInfo info;
    std::optional<RecordingAudioLevelSummary> levelSummary;  // absent when it could not be measured
    bool repaired = false;                                   // the file was rewritten
    std::vector<std::string> warnings;                       // for the session record, in order

    friend bool operator==(const RecoveredAudioResult&, const RecoveredAudioResult&) = default;
};

// A step of the pass that failed; the pass went on without it. `sessionID` is absent
// for a failure that concerns no one session (listing the library).
struct RecordingRecoveryFailure {
    std::optional<std::string> sessionID;
    std::string message;

    friend bool operator==(const RecordingRecoveryFailure&, const RecordingRecoveryFailure&) = default;
};

struct RecordingAudioRecoveryServiceResult {
    // Every interrupted session whose record was rewritten, as saved.
    std::vector<Recording> recovered;
    // Those whose audio was recovered (not failed); the caller converts them to ALAC.
    std::vector<Recording> repaired;
    // Interrupted by their records, but worked on by this process (protected or held by
    // a session operation), as the store listed them.
    std::vector<std::string> skippedProtectedSessionIDs;
    std::vector<RecordingListDiagnostic> diagnostics;  // the store's, unchanged
    // Sessions left as they were (tried again at the next launch) and failed clean-ups
    // of microphone-cleaning jobs, in the order met.
    std::vector<RecordingRecoveryFailure> failures;

    friend bool operator==(const RecordingAudioRecoveryServiceResult&,
                           const RecordingAudioRecoveryServiceResult&) = default;
};

// Repairs at launch what a crash left in the library. Every session whose record still
// says recording, processing or transcribing (and that no capture or import of this
// process protects, and no session operation holds) gets its track files checked and,
// where needed, repaired: CAF files are probed only, WAV files have their header and a
// partial last frame fixed in place, and an unreadable M4A file is rebuilt from its
// recovery segments. A session with a usable track becomes ready (primary audio,
// duration, level summaries, a fresh waveform.json, notes and warnings); one without
// becomes failed. A session cut off while it was transcribed again, whose tracks are
// all there as they were and whose transcript can be read, becomes transcribed instead
// (summarized when its summary can be read too), its texts kept. Then every running
// microphone-cleaning job of the library is marked interrupted and the cleaning's
// temporary entries (".mic-clean.tmp-*", ".mic-clean.*.partial*") are removed, with
// the temporary copies of the record that killed writes left, reading each session
// folder once. Records are read from the store's listing, not copied, as they are on disk
// (RecordingStore::interruptedSessions compares them with their files first), and every
// write re-checks the record as loaded: a session or job that finished meanwhile is left
// as it is.
//
// A session this process begins to work on after the listing (an export, a
// transcription from the command line) is left as it is, its files included, and
// listed in skippedProtectedSessionIDs: the pass checks that no one holds the session
// before it reads a track, and makes every change of a track file in place (a WAV
// header, a rebuilt M4A moved over the old one, a removed recovery folder) under the
// store's lock, only while no one holds it. What it found by then waits for
// recoverInterruptedSession, once the holder lets go (or for the next launch).
//
// Blocking, one session after the other; call it once per launch from a worker,
// before anything else works on the library. Takes no session operation.
class RecordingAudioRecoveryService {
public:
    explicit RecordingAudioRecoveryService(RecordingStore& store,
                                           AudioFileManager& fileManager = AudioFileManager::standard())
        : store_(store), fileManager_(fileManager) {}

    // Throws only when the interrupted sessions cannot be listed (nothing changed then).
    // A session whose handling fails keeps its record, is logged and listed in
    // `failures`; the pass goes on, and so does the clean-up of cleaning jobs, whose
    // failures are listed the same way.
    RecordingAudioRecoveryServiceResult recoverInterruptedSessions(host::Date now);

    // The same pass in two halves, for a caller that shows the library in between: the
    // records (interrupted sessions, running cleaning jobs), then the working files
    // (cleaning temporaries, killed writes' record copies), which no record names and
    // whose sweep reads every session folder. The second returns its failures.
    RecordingAudioRecoveryServiceResult recoverInterruptedSessionRecords(host::Date now);
    std::vector<RecordingRecoveryFailure> removeWorkingLeftovers();

    // The records half for one session that the pass skipped, once whoever held it let
    // go: its record read afresh from disk, and handled as the pass handles a session
    // when it is still unfinished. A session held or protected again is left as it is
    // and listed in skippedProtectedSessionIDs; one that finished meanwhile is left
    // alone (nothing listed). A record that cannot be read is listed in `failures`.
    RecordingAudioRecoveryServiceResult recoverInterruptedSession(const std::string& sessionID, host::Date now);

    // Checks, and where its format allows repairs, one track file; `url` is where the
    // store resolved candidate.relativePath. Throws AudioIOError (unsupportedFormat for
    // an extension other than caf, wav, m4a; unreadable for a file that holds no usable
    // audio) or the file system's error.
    RecoveredAudioResult recoverAudioArtifact(const AudioArtifactCandidate& candidate,
                                              const std::filesystem::path& url);

    // The record's track paths in the order speaker, mic, mic-clean, primary audio;
    // empty and repeated paths left out.
    static std::vector<AudioArtifactCandidate> audioArtifactCandidates(const Recording& recording);

private:
    // Runs a change of the session's files in place unless someone holds the session
    // now; false (nothing run) when someone does.
    using FileChanges = std::function<bool(const std::function<void()>& change)>;
    // A write of a record that recovery makes only while the session is unfinished and
    // no one holds it.
    struct RecordWrite {
        std::optional<Recording> saved;  // absent when the session had finished or is held
        bool held = false;               // someone held the session: nothing was written
    };
    struct AudioRepair {
        bool usableAudio = false;
        RecordWrite write;
    };
    AudioRepair repairAudioArtifacts(const Recording& recording, host::Date now);
    RecordWrite writeUnlessHeld(const std::string& sessionID, host::Date now,
                                const std::function<bool(Recording&)>& change);
    RecordWrite markFailed(const std::string& sessionID, host::Date now);
    // nullopt when `changes` refused a change of the file: someone holds the session.
    std::optional<RecoveredAudioResult> recoverAudioArtifact(const AudioArtifactCandidate& candidate,
                                                             const std::filesystem::path& url,
                                                             const FileChanges& changes);
    RecordingAudioRecoveryServiceResult recoverRecords(host::Date now, std::optional<RecordingListSnapshot>& listed);
    void recoverSession(const Recording& recording, host::Date now, RecordingAudioRecoveryServiceResult& result);
    std::optional<RecordingListSnapshot> listing(std::vector<RecordingRecoveryFailure>& failures);
    void repairStaleMicCleanProcessing(const RecordingListSnapshot& listing, host::Date now,
                                       std::vector<RecordingRecoveryFailure>& failures);
    void removeWorkingLeftovers(const RecordingListSnapshot& listing, std::vector<RecordingRecoveryFailure>& failures);
    void cleanupMicCleanTemporaryArtifacts(const std::string& sessionID);

    std::optional<RecoveredAudioResult> recoverWAVArtifact(const std::string& relativePath,
                                                          const std::filesystem::path& url, const FileChanges& changes);
    std::optional<RecoveredAudioResult> recoverM4AArtifact(const std::string& relativePath,
                                                          const std::filesystem::path& url, const FileChanges& changes);
    RecoveredAudioResult probeOnly(const std::string& relativePath, const std::filesystem::path& url);

    RecordingStore& store_;
    AudioFileManager& fileManager_;
};

}  // namespace kestovy
