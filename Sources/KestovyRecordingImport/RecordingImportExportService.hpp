#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyRecordingImport/RecordingImportExportError.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace kestovy {

class RecordingStore;

struct RecordingImportResult {
    Recording recording;  // as the store saved it at the end of the import
    RecordingArtifactChannel channel = RecordingArtifactChannel::mic;
    std::filesystem::path audioURL;     // the track inside the session folder
    std::filesystem::path waveformURL;  // the session's waveform.json
    RecordingAudioProbeMetrics metrics;  // of the source file

    friend bool operator==(const RecordingImportResult&, const RecordingImportResult&) = default;
};

struct RecordingExportResult {
    std::string sessionID;  // as the caller gave it
    RecordingArtifactChannel channel = RecordingArtifactChannel::mic;
    std::filesystem::path sourceURL;  // the stored artifact that was read
    std::filesystem::path outputURL;  // the file written
    std::int64_t bytesWritten = 0;    // its size

    friend bool operator==(const RecordingExportResult&, const RecordingExportResult&) = default;
};

// Turns an outside WAV file into a session and writes a session's artifacts to files
// outside the library. Holds only the store; every call is independent and may run on
// any thread at the same time as others. Blocking: call it from a worker.
//
// Every file written (the imported track, an exported file) appears whole or not at
// all: it is written to a hidden sibling "." + name + "." + UUID + ".tmp" and renamed
// into place; the sibling never outlives the call. An export asked to stop through its
// token (the application quitting) ends between two chunks of its write with
// host::CancellationError, its sibling removed and the destination as it was.
class RecordingImportExportService {
public:
    explicit RecordingImportExportService(RecordingStore& store) : store_(store) {}

    // Makes a new `ready` session from the WAV file at `sourceURL` (any letter case of
    // the extension), stored unchanged as "mic.wav", "speaker.wav" or "mic-clean.wav"
    // with a fresh waveform.json. `title` goes to title and customTitle as given;
    // without `sessionID` the store makes one from `now`.
    //
    // Throws RecordingImportExportError for bad input before anything is created:
    // invalidChannel (a channel other than mic, speaker, micClean), sourceNotFound,
    // sourceIsDirectory, unsupportedFormat (an extension other than wav — the detail is
    // the lower-cased extension or "missing extension" —, anything but a regular file,
    // audio the probe cannot read, with the probe's error text, or a file with no
    // samples, "the file holds no audio samples: " + the path). The store's errors
    // from creating the session pass unchanged. A later failure (copy — as writeFailed —,
    // waveform, record) removes the new session folder and is thrown; a failing
    // removal is logged, never thrown in its place.
    RecordingImportResult importAudio(const std::filesystem::path& sourceURL, RecordingArtifactChannel channel,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& sessionID, host::Date now);

    // Writes the stored artifact of `channel` to `destinationURL`: a file, or a folder
    // (existing, or named with a trailing "/" and then created) that receives
    // "<sessionID>-<raw channel>.<stored extension>". Audio whose destination extension
    // is another of caf, wav, m4a is converted into that container (m4a as ALAC);
    // everything else is copied byte for byte. Holds the session's `exporting`
    // operation throughout.
    //
    // Throws: the store's operationAlreadyActive (nothing done) and load errors;
    // missingArtifact when the record names no file or the file is gone;
    // destinationIsSource when the destination is the stored file (by path or by
    // device and inode); writeFailed "Destination already exists: <path>" when
    // `overwrite` is off and something is there (the existing file untouched), or
    // writeFailed with the reason of a failed copy, conversion or write;
    // host::FileSystemError when a destination folder cannot be made;
    // host::CancellationError after a stop request.
    RecordingExportResult exportArtifact(const std::string& sessionID, RecordingArtifactChannel channel,
                                         const std::filesystem::path& destinationURL, bool overwrite,
                                         const std::stop_token& stop = {});

    // As exportArtifact, for a person to read: audio as M4A ("<id>-<raw>.m4a" in a
    // folder), transcripts and summaries as UTF-8 text ("<id>-transcript.txt",
    // "<id>-transcript-speakers.txt" with speaker labels, "<id>-summary.txt"). A stored
    // transcript or summary that cannot be read or decoded throws that error.
    RecordingExportResult exportReadableArtifact(const std::string& sessionID, RecordingArtifactChannel channel,
                                                 const std::filesystem::path& destinationURL, bool overwrite,
                                                 const std::stop_token& stop = {});

private:
    RecordingExportResult exportArtifact(const std::string& sessionID, RecordingArtifactChannel channel,
                                         const std::filesystem::path& destinationURL, bool overwrite,
                                         bool readable, const std::stop_token& stop);

    RecordingStore& store_;
};

}  // namespace kestovy
