/*
 * Imports an outside WAV file into a new session, and exports a session's stored artifacts to
 * files outside the library. An import checks the source before asking the store for a protected
 * session. It then copies the file into the session folder, builds waveform buckets from that
 * copy, and records everything in one store update; any failure after the session exists deletes
 * it again. An export holds the store's exporting operation, resolves the stored file and the
 * destination, then copies the file, converts the audio, or renders transcript or summary text.
 * Every write fills a ReplacingFileWrite's temporary path, sets its mode, and only then places it
 * at the destination.
 */
#include "KestovyRecordingImport/RecordingImportExportService.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/ReplacingFileWrite.hpp"
#include "KestovyAudioIO/SourceAudioTranscoder.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingImport/RecordingTextExport.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

namespace kestovy {

namespace {

// Built once, on first use; function-local statics are initialised thread-safely, so concurrent
// calls share one logger.
const host::Logger& logger() {
    static const host::Logger instance("Kestovy", "ImportExport");
    return instance;
}

// Seconds of audio per waveform bucket, passed to WaveformArtifactWriter on each import.
constexpr double waveformBucketDurationSeconds = 0.05;
// Frames per read that the probe uses while inspecting an import source.
constexpr std::uint32_t probeBufferFrames = 4096;
// Session files are the user's alone.
constexpr mode_t sessionFileMode = 0600;

// What a desktop program gives a file it saves for the user, whichever way the file was
// made: 0644 less the umask. The umask is read from /proc, since umask(2) cannot read
// it without changing it for every thread.
mode_t exportedFileMode() {
    // Used when /proc cannot be read or has no parsable Umask line, which gives mode 0644.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Only the line that starts with "Umask:" matters; rfind at position 0 is a prefix test.
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            // The value is octal after a tab, e.g. "Umask:\t0077": substr(6) is "\t0077", stoul
            // skips the whitespace and reads 077, and the mode is 0644 & ~077 = 0600. A malformed
            // value keeps the 022 fallback.
            mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
        }
        // Stops at the first Umask line, whether or not it parsed.
        break;
    }
    return 0644 & ~mask;
}

// Removes "." and ".." by text and a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
    std::filesystem::path result = path.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename: "/a/b/../c/" becomes
    // "/a/c/", and parent_path turns that into "/a/c". The root "/" has no relative path, so it is
    // kept rather than emptied.
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

std::string lowercasedExtension(const std::filesystem::path& path) {
    // extension() includes the dot, e.g. ".WAV". Dropping the dot and lowering only ASCII A–Z
    // gives "wav" whatever the locale. A name with no dot gives "".
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension;
}

std::optional<std::string> importTrackFileName(RecordingArtifactChannel channel) {
    // Only these three channels can be imported. Any other gives nullopt, which importAudio turns
    // into invalidChannel before it touches the file system.
    switch (channel) {
        case RecordingArtifactChannel::mic: return "mic.wav";
        case RecordingArtifactChannel::speaker: return "speaker.wav";
        case RecordingArtifactChannel::micClean: return "mic-clean.wav";
        default: return std::nullopt;
    }
}

void createDirectories(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, meaning the current directory, so there is
    // nothing to create.
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Throws instead of returning, so callers stop before writing into a folder that does not
    // exist.
    if (error) throw host::FileSystemError("create folder", folder, error.value());
}

// Runs `step`; any failure other than our own error becomes writeFailed with its text.
template <class Step>
void asWriteFailure(Step&& step) {
    // Our own errors and cancellation are rethrown unchanged, so callers can still tell
    // "destination exists" and a stop request apart from a generic failure. Any other
    // std::exception becomes writeFailed with its what() text.
    try {
        step();
    } catch (const RecordingImportExportError&) {
        throw;
    } catch (const host::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw RecordingImportExportError::writeFailed(error.what());
    }
}

RecordingImportExportError destinationExists(const std::filesystem::path& destination) {
    return RecordingImportExportError::writeFailed("Destination already exists: " + destination.string());
}

void refuseExistingUnlessOverwriting(const std::filesystem::path& destination, bool overwrite) {
    if (!overwrite && host::fileExistsNoFollow(destination)) throw destinationExists(destination);
}

// Puts what `fill` writes at the temporary path into place at `destination`.
template <class Fill>
void writeReplacing(const std::filesystem::path& destination, bool overwrite, mode_t mode, Fill&& fill) {
    asWriteFailure([&] {
        // The order matters: the folder must exist before the temporary sibling can be made in it,
        // and the early refusal avoids filling a temporary that could never be placed.
        createDirectories(destination.parent_path());
        refuseExistingUnlessOverwriting(destination, overwrite);
        ReplacingFileWrite write(destination);
        // fill writes only to the temporary path; the destination is not touched until place.
        fill(write.temporaryPath());
        // The mode is set on the temporary file, so the file already has its final permissions
        // when it appears at the destination.
        host::setMode(write.temporaryPath(), mode);
        // place returns false when overwrite is off and it would replace something, e.g. a file
        // that appeared after the earlier check. That case gets the same writeFailed message.
        if (!write.place(overwrite)) throw destinationExists(destination);
    });
}

void copyItemReplacingExistingFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   bool overwrite, mode_t mode, const std::stop_token& stop = {}) {
    // The mode goes to the copy and is also set afterwards by writeReplacing; the stop token
    // reaches copyFileContents.
    writeReplacing(destination, overwrite, mode,
                   [&](const std::filesystem::path& temporary) { copyFileContents(source, temporary, mode, stop); });
}

void writeDataReplacingExistingFile(const std::string& data, const std::filesystem::path& destination,
                                    bool overwrite) {
    // The umask is read on every write, so a changed umask applies to the next export.
    const mode_t mode = exportedFileMode();
    writeReplacing(destination, overwrite, mode, [&](const std::filesystem::path& temporary) {
        host::writeFileAtomically(temporary, data, mode);
    });
}

// Decodes `source` and writes it with our 16-bit CAF or WAV writer.
void convertToPCMFile(const std::filesystem::path& source, const std::filesystem::path& output, bool caf,
                      const std::stop_token& stop) {
    // The reader decodes to floats whatever the source format. The writer keeps the source's
    // sample rate and channel count, so only the sample format and the container change.
    const AudioFloatReader reader(source);
    const AudioFloatDescriptor descriptor = reader.descriptor();
    std::unique_ptr<StreamingAudioWriting> writer;
    if (caf) {
        writer = std::make_unique<StreamingCAFWriter>(output, descriptor.sampleRate, descriptor.channelCount);
    } else {
        writer = std::make_unique<StreamingWAVWriter>(output, descriptor.sampleRate, descriptor.channelCount);
    }
    // Each chunk checks the stop token before it is appended, so cancellation lands between chunks
    // while the output is only partly written.
    reader.forEachChunk(AudioFloatReader::defaultChunkFrames,
                        [&](const AudioFloatBuffer& chunk, std::int64_t) {
                            host::throwIfStopRequested(stop);
                            writer->appendInterleavedFloat32(chunk.frames);
                        });
    const WAVAudioInfo info = writer->finalize();
    // A truncated result is refused with the source path in the message, rather than left as
    // output.
    if (info.isTruncated) {
        throw RecordingImportExportError::writeFailed("The audio is too long for a WAV file: " + source.string());
    }
}

// Audio goes out in the container its destination's extension names, when that is one
// we write and differs from the stored one; otherwise as the stored bytes.
void writeAudioArtifact(const std::filesystem::path& source, const std::filesystem::path& destination,
                        bool overwrite, const std::stop_token& stop) {
    // Examples: a stored "mic.wav" sent to "out.m4a" is transcoded to ALAC. Sent to "out.WAV" it
    // is copied, because extensions compare lower-cased. Sent to "out.mp3" or "out" it is copied
    // byte for byte under that name.
    const std::string from = lowercasedExtension(source);
    const std::string to = lowercasedExtension(destination);
    if (from == to || (to != "m4a" && to != "wav" && to != "caf")) {
        copyItemReplacingExistingFile(source, destination, overwrite, exportedFileMode(), stop);
        return;
    }
    // Refused before the conversion, so a long transcode is not spent on a destination that cannot
    // be replaced.
    refuseExistingUnlessOverwriting(destination, overwrite);
    ReplacingFileWrite write(destination);
    // Both conversions write only to the temporary path, so a throw here leaves the destination
    // path unwritten.
    if (to == "m4a") {
        SourceAudioTranscoder::transcodeToALAC(source, write.temporaryPath(), AudioFileManager::standard(),
                                               host::makeM4AEncoder, stop);
    } else {
        convertToPCMFile(source, write.temporaryPath(), to == "caf", stop);
    }
    // place's result is carried out of the lambda so that its refusal becomes the same
    // "Destination already exists" error as the early check.
    bool placed = false;
    asWriteFailure([&] {
        host::setMode(write.temporaryPath(), exportedFileMode());
        placed = write.place(overwrite);
    });
    if (!placed) throw destinationExists(destination);
}

// playbackMix counts as audio for export, although importTrackFileName rejects it for import.
bool isAudioChannel(RecordingArtifactChannel channel) {
    switch (channel) {
        case RecordingArtifactChannel::mic:
        case RecordingArtifactChannel::speaker:
        case RecordingArtifactChannel::micClean:
        case RecordingArtifactChannel::playbackMix: return true;
        default: return false;
    }
}

// Returns the record's stored relative path. Both transcript channels read the same JSON and
// differ only in how a readable export renders it. A record with no transcript or summary metadata
// gives nullopt.
std::optional<std::string> artifactRelativePath(RecordingArtifactChannel channel, const Recording& recording) {
    const RecordingArtifacts& artifacts = recording.artifacts;
    switch (channel) {
        case RecordingArtifactChannel::mic: return artifacts.micAudioPath;
        case RecordingArtifactChannel::speaker: return artifacts.speakerAudioPath;
        case RecordingArtifactChannel::micClean: return artifacts.micCleanAudioPath;
        case RecordingArtifactChannel::playbackMix: return artifacts.playbackMixAudioPath;
        case RecordingArtifactChannel::transcript:
        case RecordingArtifactChannel::transcriptSpeakers:
            if (artifacts.transcript) return artifacts.transcript->jsonPath;
            return std::nullopt;
        case RecordingArtifactChannel::summary:
            if (artifacts.summary) return artifacts.summary->jsonPath;
            return std::nullopt;
    }
    // Reached only for a channel value outside the listed cases.
    return std::nullopt;
}

std::string defaultExportFileName(const std::string& sessionID, RecordingArtifactChannel channel,
                                  const std::string& relativePath, bool readable) {
    // For example, a readable summary export is named "<id>-summary.txt", and a raw export of a
    // stored "x.json" is named "<id>-<raw>.json".
    const std::string stem = sessionID + "-" + std::string(enumRawValue(channel));
    if (readable) {
        if (isAudioChannel(channel)) return stem + ".m4a";
        return stem + ".txt";  // "-transcript", "-transcript-speakers", "-summary"
    }
    // extension() of "notes." is ".", whose size is 1, so no bare dot is appended.
    const std::string extension = std::filesystem::path(relativePath).extension().string();
    return extension.size() > 1 ? stem + extension : stem;
}

std::filesystem::path resolveDestinationURL(const std::filesystem::path& destinationURL,
                                            const std::string& defaultFileName) {
    const std::string& text = destinationURL.native();
    // The trailing "/" is read from the raw text before standardized strips it, because it is the
    // only sign that a missing path was meant as a folder.
    const bool markedAsFolder = !text.empty() && text.back() == '/';
    const std::filesystem::path destination = standardized(destinationURL);
    std::error_code error;
    // A failed status reads as "does not exist", so the path is treated as new.
    const std::filesystem::file_status status = std::filesystem::status(destination, error);
    // An existing folder receives the default name. An existing file is returned as it is, and the
    // overwrite rule of the later write then decides.
    if (std::filesystem::is_directory(status)) return destination / defaultFileName;
    if (std::filesystem::exists(status)) return destination;
    if (markedAsFolder) {
        // E.g. "exports/new/", when missing, is created and yields "exports/new/<default name>".
        createDirectories(destination);
        return destination / defaultFileName;
    }
    // Otherwise the path names a new file, and only its parent folders are made.
    createDirectories(destination.parent_path());
    return destination;
}

}  // namespace

RecordingImportResult RecordingImportExportService::importAudio(const std::filesystem::path& sourceURL,
                                                                RecordingArtifactChannel channel,
                                                                const std::optional<std::string>& title,
                                                                const std::optional<std::string>& sessionID,
                                                                host::Date now) {
    // The channel is checked first, so an unimportable channel fails whatever the source is.
    const std::optional<std::string> trackFileName = importTrackFileName(channel);
    if (!trackFileName) throw RecordingImportExportError::invalidChannel(std::string(enumRawValue(channel)));

    const std::filesystem::path source = standardized(sourceURL);
    std::error_code statusError;
    // status follows symlinks, so a link to a WAV file imports its target. A failed status reads
    // as not found.
    const std::filesystem::file_status status = std::filesystem::status(source, statusError);
    if (!std::filesystem::exists(status)) throw RecordingImportExportError::sourceNotFound(source.string());
    if (std::filesystem::is_directory(status)) throw RecordingImportExportError::sourceIsDirectory(source.string());

    const std::string extension = lowercasedExtension(source);
    // The extension check comes before the regular-file check, so "a.mp3" reports "mp3" even when
    // it is a device.
    if (extension != "wav") {
        throw RecordingImportExportError::unsupportedFormat(extension.empty() ? "missing extension" : extension);
    }
    // A FIFO or device named *.wav would block the probe for ever.
    if (!std::filesystem::is_regular_file(status)) {
        throw RecordingImportExportError::unsupportedFormat("not a regular file: " + source.string());
    }

    RecordingAudioProbeMetrics metrics;
    try {
        // Any probe failure, such as an unreadable header, becomes unsupportedFormat with the
        // probe's text.
        metrics = RecordingAudioProbe::inspectMetrics(source, probeBufferFrames);
    } catch (const std::exception& error) {
        throw RecordingImportExportError::unsupportedFormat(error.what());
    }
    // A header with no samples would become a "ready" recording of nothing.
    if (metrics.frameCount < 1) {
        throw RecordingImportExportError::unsupportedFormat("the file holds no audio samples: " + source.string());
    }

    // Nothing is in the library before this call; from here on, a failure must remove the session.
    // It stays processing and protected until the final update and endRecoveryProtection.
    const Recording created = store_.create(sessionID, RecordingStatus::processing, RecordingStorageLocation::local, now,
                                            RecordingStore::Protection::protect);
    const std::string& id = created.sessionID;

    try {
        const std::filesystem::path audioURL = store_.artifactURL(id, *trackFileName);
        // overwrite is true because the session folder is new. The copy gets 0600, like other
        // session files.
        copyItemReplacingExistingFile(source, audioURL, true, sessionFileMode);
        const std::filesystem::path waveformURL = store_.artifactURL(id, WaveformBucketsDocument::fileName);
        // The waveform is computed from the copy inside the session, not from the outside source.
        const WaveformArtifactWriterResult waveform = WaveformArtifactWriter::write(
            audioURL, waveformURL, WaveformBucketsDocument::fileName, waveformBucketDurationSeconds);

        const RecordingAudio audio{
            .relativePath = *trackFileName,
            .sampleRate = metrics.sampleRate,
            .channelCount = static_cast<int>(metrics.channelCount),
            .framesWritten = metrics.frameCount,
            .durationSeconds = metrics.durationSeconds,
            .errorMessage = std::nullopt,
        };
        const std::string note = "Imported audio: " + source.filename().string();
        // The status becomes ready only in this update, together with the audio facts, the
        // waveform and the track path.
        Recording saved = store_.update(id, now, [&](Recording& recording) {
            recording.status = RecordingStatus::ready;
            recording.title = title;
            recording.customTitle = title;
            // An imported file has no capture times, so start and stop are cleared; the duration
            // comes from the probe.
            recording.startedAt.reset();
            recording.stoppedAt.reset();
            recording.durationSeconds = metrics.durationSeconds;
            recording.audio = audio;
            recording.artifacts.waveform = RecordingWaveformArtifacts{
                .jsonPath = waveform.relativePath,
                .createdAt = now,
                .bucketCount = static_cast<int>(waveform.document.buckets.size()),
                .bucketDurationSeconds = waveform.document.bucketDurationSeconds,
            };
            recording.captureDiagnostics.notes.push_back(note);
            switch (channel) {
                case RecordingArtifactChannel::mic: recording.artifacts.micAudioPath = *trackFileName; break;
                case RecordingArtifactChannel::speaker: recording.artifacts.speakerAudioPath = *trackFileName; break;
                // Only micClean reaches default, since every other channel was rejected at the
                // top.
                default: recording.artifacts.micCleanAudioPath = *trackFileName; break;
            }
        });
        // Protection ends only once the session is ready; a throw here also goes to the rollback
        // below.
        store_.endRecoveryProtection(id);
        return RecordingImportResult{std::move(saved), channel, audioURL, waveformURL, metrics};
    } catch (...) {
        // Ends protection, then deletes the session. A failure in either step is only logged, and
        // the original exception is rethrown so the caller sees why the import failed.
        try {
            store_.endRecoveryProtection(id);
            store_.deleteSession(id);
        } catch (const std::exception& rollbackError) {
            logger().error(
                "Import rollback failed for session %{public}s: %{public}s. A partial session may remain in the library.",
                {id, rollbackError.what()});
        }
        throw;
    }
}

RecordingExportResult RecordingImportExportService::exportArtifact(const std::string& sessionID,
                                                                   RecordingArtifactChannel channel,
                                                                   const std::filesystem::path& destinationURL,
                                                                   bool overwrite, const std::stop_token& stop) {
    // Both public entry points share the private overload; readable selects text rendering and the
    // .m4a or .txt default names.
    return exportArtifact(sessionID, channel, destinationURL, overwrite, false, stop);
}

RecordingExportResult RecordingImportExportService::exportReadableArtifact(const std::string& sessionID,
                                                                           RecordingArtifactChannel channel,
                                                                           const std::filesystem::path& destinationURL,
                                                                           bool overwrite, const std::stop_token& stop) {
    return exportArtifact(sessionID, channel, destinationURL, overwrite, true, stop);
}

RecordingExportResult RecordingImportExportService::exportArtifact(const std::string& sessionID,
                                                                   RecordingArtifactChannel channel,
                                                                   const std::filesystem::path& destinationURL,
                                                                   bool overwrite, bool readable,
                                                                   const std::stop_token& stop) {
    // The guard lives for the whole call, so the session stays marked as exporting until the
    // result returns or an exception leaves.
    const SessionOperationGuard operation =
        store_.beginScopedSessionOperation(sessionID, RecordingStoreSessionOperation::exporting);
    const std::string rawChannel(enumRawValue(channel));

    const Recording recording = store_.load(sessionID);
    const std::optional<std::string> relativePath = artifactRelativePath(channel, recording);
    // An empty stored path is treated like an absent one.
    if (!relativePath || relativePath->empty()) {
        throw RecordingImportExportError::missingArtifact(recording.sessionID, rawChannel);
    }
    const std::filesystem::path sourceURL = store_.artifactURL(sessionID, *relativePath);
    const std::optional<host::FileStatus> sourceStatus = host::fileStatusNoFollow(sourceURL);
    // Anything but a regular file at the stored path counts as missing, as does a path with no
    // file.
    if (!sourceStatus || sourceStatus->type != host::FileType::regular) {
        throw RecordingImportExportError::missingArtifact(sessionID, rawChannel);
    }

    // The default name is used only when the destination turns out to be a folder.
    const std::filesystem::path outputURL =
        resolveDestinationURL(destinationURL, defaultExportFileName(sessionID, channel, *relativePath, readable));
    // The path comparison catches the same path spelled differently; isSameFile also catches
    // another name for the stored file, so an export does not replace its own source.
    if (standardized(sourceURL) == standardized(outputURL) || isSameFile(sourceURL, outputURL)) {
        throw RecordingImportExportError::destinationIsSource(outputURL.string());
    }

    // Raw exports and all audio exports take the file route; only readable transcripts and
    // summaries are decoded. A readable audio export to "x.wav" therefore converts to WAV, not
    // M4A.
    if (!readable || isAudioChannel(channel)) {
        if (isAudioChannel(channel)) {
            writeAudioArtifact(sourceURL, outputURL, overwrite, stop);
        } else {
            copyItemReplacingExistingFile(sourceURL, outputURL, overwrite, exportedFileMode(), stop);
        }
    } else {
        // The whole JSON is read into memory. Read and decode errors are not wrapped, so they
        // reach the caller as they were thrown.
        const std::string stored = host::readFileContents(sourceURL);
        std::string text;
        // transcriptSpeakers uses the same transcript decoding and only adds labels.
        if (channel == RecordingArtifactChannel::summary) {
            const auto document = KestovyJSON::makeDecoder().decode<RecordingSummaryDocument>(stored);
            text = RecordingTextExport::summaryText(document, recording);
        } else {
            const auto document = KestovyJSON::makeDecoder().decode<TranscriptDocument>(stored);
            text = RecordingTextExport::transcriptText(document, recording,
                                                       channel == RecordingArtifactChannel::transcriptSpeakers);
        }
        writeDataReplacingExistingFile(text, outputURL, overwrite);
    }

    // The size is read back from the placed file, not counted while writing.
    const std::int64_t bytesWritten = static_cast<std::int64_t>(host::fileSize(outputURL));
    return RecordingExportResult{sessionID, channel, sourceURL, outputURL, bytesWritten};
}

}  // namespace kestovy
