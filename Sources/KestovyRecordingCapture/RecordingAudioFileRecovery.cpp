// The recovery service's handling of one track file.

#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"
#include "KestovyAudioIO/StreamingALACWriter.hpp"
#include "KestovyAudioIO/WAVFileRepairer.hpp"

#include <cerrno>
#include <cstdio>

namespace kestovy {

namespace {

// Frames per chunk when a level summary is measured from a recovered file.
constexpr std::int64_t levelSummaryFramesPerChunk = 16384;
// Buffer size and segment length in seconds for the writer that rebuilds an M4A from its recovery
// segments.
constexpr std::uint32_t rebuildBufferFrames = 16384;
constexpr double rebuildSegmentDurationSeconds = 300;

// Size of the path itself, not of a symlink's target. Returns nullopt when the path is absent or
// its status cannot be read.
std::optional<std::int64_t> audioFileByteCount(const std::filesystem::path& url) {
    try {
        if (const auto status = host::fileStatusNoFollow(url)) return static_cast<std::int64_t>(status->size);
    } catch (...) {
    }
    return std::nullopt;
}

struct MeasuredLevels {
    std::optional<RecordingAudioLevelSummary> summary;
    std::vector<std::string> warnings;
};

// Level measurement never fails a recovery: an error becomes one warning naming the track, and the
// summary is left empty.
MeasuredLevels makeRecoveredLevelSummary(const std::filesystem::path& url, const std::string& relativePath) {
    try {
        return {RecordingAudioLevelSummaryBuilder::makeSummary(url, audioFileByteCount(url), levelSummaryFramesPerChunk),
                {}};
    } catch (const std::exception& error) {
        return {std::nullopt,
                {"Audio level summary generation failed for " + relativePath + ": " + error.what()}};
    }
}

// Errors from both the existence check and the removal are swallowed, so cleanup never replaces
// the result of a recovery.
void removeIgnoringFailure(const std::filesystem::path& path) {
    try {
        if (host::fileExistsNoFollow(path)) host::removeItemNoFollow(path);
    } catch (...) {
    }
}

// The probe's figures, or nothing when the file does not open or holds no frames.
std::optional<RecordingAudioProbeDescriptor> probedWithFrames(const std::filesystem::path& url) {
    try {
        RecordingAudioProbeDescriptor descriptor = RecordingAudioProbe::inspectDescriptor(url);
        if (descriptor.frameCount > 0) return descriptor;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Copies the probe's rate, channels, bit depth and frame count, with false and 0 for the two
// trailing fields.
WAVAudioInfo infoOf(const RecordingAudioProbeDescriptor& descriptor) {
    return WAVAudioInfo{descriptor.sampleRate, descriptor.channelCount, descriptor.bitsPerSample,
                        descriptor.frameCount, false, 0};
}

// Lowers ASCII letters only, which is enough for extension matching: ".WAV" and ".wav" take the
// same path.
std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A file that is removed when the object goes away, unless kept.
class TemporaryFile {
public:
    // Removes the path on destruction unless keep() was called, so any early return or throw
    // before the final rename deletes a half-built file.
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!kept_) removeIgnoringFailure(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

}  // namespace

RecoveredAudioResult RecordingAudioRecoveryService::recoverAudioArtifact(const AudioArtifactCandidate& candidate,
                                                                         const std::filesystem::path& url) {
    // Runs each change at once and reports it done, so the optional overload never yields nullopt
    // and the dereference below holds.
    const FileChanges always = [](const std::function<void()>& change) {
        change();
        return true;
    };
    return *recoverAudioArtifact(candidate, url, always);
}

std::optional<RecoveredAudioResult> RecordingAudioRecoveryService::recoverAudioArtifact(
    const AudioArtifactCandidate& candidate, const std::filesystem::path& url, const FileChanges& changes) {
    // CAF is only probed and measured, with no change to disk; WAV is repaired in place; M4A may
    // be rebuilt. Any other extension throws unsupportedFormat.
    const std::string extension = lowercased(url.extension().string());
    if (extension == ".caf") return probeOnly(candidate.relativePath, url);
    if (extension == ".wav") return recoverWAVArtifact(candidate.relativePath, url, changes);
    if (extension == ".m4a") return recoverM4AArtifact(candidate.relativePath, url, changes);
    throw AudioIOError::unsupportedFormat("Unsupported interrupted recording audio format: " + candidate.relativePath);
}

RecoveredAudioResult RecordingAudioRecoveryService::probeOnly(const std::string& relativePath,
                                                              const std::filesystem::path& url) {
    const std::optional<RecordingAudioProbeDescriptor> descriptor = probedWithFrames(url);
    // A CAF that does not open or has 0 frames is unreadable, and no repair is attempted.
    if (!descriptor) throw AudioIOError::unreadable(url);
    MeasuredLevels levels = makeRecoveredLevelSummary(url, relativePath);
    return {infoOf(*descriptor), std::move(levels.summary), false, std::move(levels.warnings)};
}

std::optional<RecoveredAudioResult> RecordingAudioRecoveryService::recoverWAVArtifact(
    const std::string& relativePath, const std::filesystem::path& url, const FileChanges& changes) {
    WAVRepairResult repair;
    // A false answer from changes ends the recovery with nullopt before any warning or
    // measurement.
    if (!changes([&] { repair = WAVFileRepairer::repairIfNeeded(url); })) return std::nullopt;
    std::vector<std::string> warnings;
    if (repair.truncatedTrailingByteCount > 0) {
        warnings.push_back("Removed " + std::to_string(repair.truncatedTrailingByteCount)
                           + " trailing byte(s) from incomplete WAV frame: " + relativePath + ".");
    }
    // Levels are measured after the repair, on the file as it now stands.
    MeasuredLevels levels = makeRecoveredLevelSummary(url, relativePath);
    warnings.insert(warnings.end(), levels.warnings.begin(), levels.warnings.end());
    return RecoveredAudioResult{repair.info, std::move(levels.summary), repair.repaired, std::move(warnings)};
}

std::optional<RecoveredAudioResult> RecordingAudioRecoveryService::recoverM4AArtifact(
    const std::string& relativePath, const std::filesystem::path& url, const FileChanges& changes) {
    const std::filesystem::path recoveryFolder = StreamingALACRecoverySidecar::recoveryDirectory(url);
    // A readable M4A with frames is kept as it is; its sidecar folder is then removed through
    // changes.
    if (const auto descriptor = probedWithFrames(url)) {
        MeasuredLevels levels = makeRecoveredLevelSummary(url, relativePath);
        if (!changes([&] { removeIgnoringFailure(recoveryFolder); })) return std::nullopt;
        return RecoveredAudioResult{infoOf(*descriptor), std::move(levels.summary), false, std::move(levels.warnings)};
    }

    const std::vector<std::filesystem::path> segments = StreamingALACRecoverySidecar::segmentURLs(url);
    // With neither a readable file nor any segment there is nothing to rebuild from.
    if (segments.empty()) throw AudioIOError::unreadable(url);

    std::vector<std::string> warnings{"M4A was not readable after interruption; rebuilding from recovery sidecar: "
                                      + relativePath + "."};
    struct Accepted {
        std::filesystem::path url;
        WAVAudioInfo info;
    };
    std::vector<Accepted> accepted;
    // Segments are used in the order segmentURLs returns them, and that order becomes the order of
    // audio in the rebuilt file.
    for (const std::filesystem::path& segment : segments) {
        const std::string name = segment.filename().string();
        try {
            WAVRepairResult repair;
            if (!changes([&] { repair = WAVFileRepairer::repairIfNeeded(segment); })) return std::nullopt;
            // Empty segments are skipped before the format check, so a zero-frame segment never
            // sets the format the others must match.
            if (repair.info.frameCount < 1) {
                warnings.push_back("Skipped empty recovery segment: " + name + ".");
                continue;
            }
            // Every segment must match the first accepted one. The throw is caught below, so a
            // mismatching segment is skipped with a warning rather than ending the rebuild.
            if (!accepted.empty() && (repair.info.sampleRate != accepted.front().info.sampleRate
                                      || repair.info.channelCount != accepted.front().info.channelCount)) {
                throw AudioIOError::invalidFormat("Recovery segment format mismatch: " + name + ".");
            }
            accepted.push_back({segment, repair.info});
            if (repair.truncatedTrailingByteCount > 0) {
                warnings.push_back("Removed " + std::to_string(repair.truncatedTrailingByteCount)
                                   + " trailing byte(s) from recovery segment: " + name + ".");
            }
        } catch (const std::exception& error) {
            // Any failure, including a repair error, drops only that segment; a nullopt from
            // changes still leaves the whole function.
            warnings.push_back("Recovery segment failed for " + name + ": " + error.what());
        }
    }
    // If every segment was skipped or failed, there is nothing to write.
    if (accepted.empty()) throw AudioIOError::unreadable(url);

    const WAVAudioInfo& first = accepted.front().info;
    // Hidden and uniquely named, in the target's own folder, so the later rename stays within one
    // directory.
    TemporaryFile rebuilt(url.parent_path()
                          / ("." + url.filename().string() + ".recovered." + host::UUID::random().uuidString() + ".m4a"));
    WAVAudioInfo info;
    std::optional<RecordingAudioLevelSummary> levelSummary;
    {
        // Written as 16-bit ALAC at the first segment's rate and channel count; the enclosing
        // block closes the writer before the rename.
        StreamingALACWriter writer(rebuilt.path(), first.sampleRate, first.channelCount, 16, rebuildBufferFrames, false,
                                   rebuildSegmentDurationSeconds, fileManager_);
        for (const Accepted& segment : accepted) {
            const AudioFloatBuffer buffer = AudioFloatReader(segment.url).read();
            // A decoded mismatch throws out of the function, and TemporaryFile deletes the partial
            // rebuild.
            if (buffer.sampleRate != first.sampleRate || buffer.channelCount != first.channelCount) {
                throw AudioIOError::invalidFormat("Decoded recovery segment format mismatch: "
                                                  + segment.url.filename().string() + ".");
            }
            writer.appendInterleavedFloat32(buffer.frames);
        }
        info = writer.finalize();
        // Taken from the writer with the finished file's byte count, so the rebuilt file is not
        // read again.
        levelSummary = writer.levelSummary(audioFileByteCount(rebuilt.path()));
    }
    // One rename over the unreadable file: at every moment the audio is either in the
    // old file and the segments or in the rebuilt file.
    const bool moved = changes([&] {
        if (std::rename(rebuilt.path().c_str(), url.c_str()) != 0) {
            throw host::FileSystemError("move the rebuilt file into place at", url, errno);
        }
        // Kept only after the rename succeeds; a failed rename throws, and the destructor removes
        // the rebuilt file.
        rebuilt.keep();
        // The segments go only once their audio is in place under the original name.
        removeIgnoringFailure(recoveryFolder);
    });
    if (!moved) return std::nullopt;  // the rebuilt file goes with `rebuilt`
    // Reported as repaired, with the first warning saying the file was rebuilt from its sidecar.
    return RecoveredAudioResult{info, std::move(levelSummary), true, std::move(warnings)};
}

}  // namespace kestovy
