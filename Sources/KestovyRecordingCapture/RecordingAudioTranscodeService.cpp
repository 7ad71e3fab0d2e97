/*
 * Converts a session's CAF and WAV tracks to ALAC ".m4a" files and rewrites the record to point at
 * them. transcodeSessionAudioToALAC loads the record once and picks a destination for each
 * distinct uncompressed path that no other path claims. For each path it either copies the
 * microphone's ".m4a" for a pass-through cleaned track, adopts an ".m4a" left behind when the
 * source is gone, or encodes; every outcome is probed back into a ConvertedTrack keyed by
 * destination. One store update then repoints paths, moves level summaries and adds notes and
 * warnings, and the source files are deleted only after that update returns.
 */
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/ReplacingFileWrite.hpp"
#include "KestovyAudioIO/SourceAudioTranscoder.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <map>
#include <set>

namespace kestovy {

namespace {

// The static local is built on the first call, and every later call returns that same logger.
const host::Logger& logger() {
    static const host::Logger instance("Kestovy", "Transcode");
    return instance;
}

// Only ASCII letters are folded, so ".CAF" and ".Wav" compare equal to ".caf" and ".wav". The
// result keeps its leading dot and is empty when the path has no extension.
std::string lowercasedExtension(const std::string& relativePath) {
    std::string extension = std::filesystem::path(relativePath).extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

// mic.caf → mic.m4a, Takes/MIC.WAV → Takes/MIC.m4a; with a number, take.wav → take-2.m4a.
std::string destinationPath(const std::string& sourceRelativePath, int number = 1) {
    std::filesystem::path path(sourceRelativePath);
    if (number == 1) return path.replace_extension(".m4a").string();
    // Calling replace_extension with no argument strips the extension before the suffix is added,
    // so number 3 turns take.wav into take-3.m4a.
    return path.replace_extension().string() + "-" + std::to_string(number) + ".m4a";
}

// Every path the record names for audio: a destination that is one of them, or one an
// earlier track of the run took, would put two tracks into one file.
std::set<std::string> namedAudioPaths(const Recording& recording) {
    std::set<std::string> paths;
    const RecordingArtifacts& artifacts = recording.artifacts;
    // The playback mix is claimed here although it is not among the transcoded paths, so no
    // destination can land on it.
    for (const auto* path : {&artifacts.speakerAudioPath, &artifacts.micAudioPath, &artifacts.micCleanAudioPath,
                             &artifacts.playbackMixAudioPath, &recording.audio.relativePath}) {
        if (*path) paths.insert(**path);
    }
    return paths;
}

// Uses the same fields minus the playback mix and keeps only ".caf" and ".wav" paths in first-seen
// order. A path named by two fields, such as a primary audio equal to the mic path, is kept once
// and so encoded once.
std::vector<std::string> distinctTranscodableAudioPaths(const Recording& recording) {
    std::vector<std::string> paths;
    for (const auto* path : {&recording.artifacts.speakerAudioPath, &recording.artifacts.micAudioPath,
                             &recording.artifacts.micCleanAudioPath, &recording.audio.relativePath}) {
        if (!*path) continue;
        const std::string extension = lowercasedExtension(**path);
        if (extension != ".caf" && extension != ".wav") continue;
        // A linear search is enough because there are at most four candidates.
        if (std::find(paths.begin(), paths.end(), **path) == paths.end()) paths.push_back(**path);
    }
    return paths;
}

// A zero or negative rate yields 0 instead of dividing. For example, 96000 frames at 48000 Hz
// gives 2.0 seconds.
double durationOf(double sampleRate, std::int64_t frames) {
    return sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0;
}

// A converted track's figures, read back from its ".m4a" file.
struct ConvertedTrack {
    SourceAudioTranscodeResult result;
    std::optional<std::int64_t> byteCount;
};

// Reads the header figures and the on-disk size without following a symlink. When the file is
// missing, it throws a FileSystemError carrying ENOENT.
ConvertedTrack probeConverted(const std::filesystem::path& url) {
    const RecordingAudioProbeDescriptor probe = RecordingAudioProbe::inspectDescriptor(url);
    const std::optional<host::FileStatus> status = host::fileStatusNoFollow(url);
    if (!status) throw host::FileSystemError("examine", url, ENOENT);
    return {SourceAudioTranscodeResult{url, probe.sampleRate, probe.channelCount, probe.frameCount},
            static_cast<std::int64_t>(status->size)};
}

// A best-effort delete that swallows every exception, so a leftover file cannot turn a finished
// step into a failure.
void removeIgnoringFailure(const std::filesystem::path& path) {
    try {
        if (host::fileExistsNoFollow(path)) host::removeItemNoFollow(path);
    } catch (...) {
    }
}

// The largest duration among the level summaries of the three track paths.
std::optional<double> maximumKnownAudioDuration(const Recording& recording) {
    const RecordingArtifacts& artifacts = recording.artifacts;
    std::optional<double> longest;
    for (const auto* path : {&artifacts.speakerAudioPath, &artifacts.micAudioPath, &artifacts.micCleanAudioPath}) {
        if (!*path) continue;
        const auto summary = artifacts.audioLevelSummaries.find(**path);
        if (summary == artifacts.audioLevelSummaries.end()) continue;
        // value_or seeds the first hit with its own duration, so the max needs no sentinel.
        longest = std::max(longest.value_or(summary->second.durationSeconds), summary->second.durationSeconds);
    }
    return longest;
}

// Matches waveform-failure warnings that mention a repaired source path. The path may appear
// anywhere in the line.
bool isObsoleteMissingAudioWaveformWarning(const std::string& warning, const std::set<std::string>& repairedSources) {
    if (!warning.starts_with("Waveform generation failed")) return false;
    for (const std::string& source : repairedSources) {
        if (warning.find(source) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Recording RecordingAudioTranscodeService::transcodeSessionAudioToALAC(const std::string& sessionID, host::Date now) {
    // Every choice below is made from this snapshot. The update callback later applies the maps
    // built from it to the record it is given.
    const Recording loaded = store_.load(sessionID);

    // A source enters this map only after its destination was written or found and then probed
    // successfully.
    std::map<std::string, std::string> converted;  // source → destination
    std::set<std::string> repairedSources;
    std::map<std::string, ConvertedTrack> tracks;  // by destination
    std::vector<std::string> failureWarnings;
    // Counts the tracks satisfied by copying the mic's file, kept apart from encodes and repairs
    // for the notes.
    int reusedCount = 0;

    const auto accept = [&](const std::string& source, const std::string& destination, ConvertedTrack track) {
        converted[source] = destination;
        tracks[destination] = std::move(track);
    };

    // A pass-through cleaned track holds the raw microphone audio: copy the
    // microphone's ".m4a" file instead of encoding the same audio twice.
    const auto reusePassThroughMicClean = [&](const std::string& source,
                                              const std::string& destination) -> std::optional<ConvertedTrack> {
        const RecordingArtifacts& artifacts = loaded.artifacts;
        if (source != artifacts.micCleanAudioPath || !artifacts.micCleanProcessing
            || artifacts.micCleanProcessing->backend != MicCleanProcessingBackend::passThrough
            || !artifacts.micAudioPath) {
            return std::nullopt;
        }
        std::string micPath;
        // The mic comes before the cleaned track in the transcode order, so a mic converted in
        // this run is already in the map. Failing that, a mic already stored as ".m4a" is used as
        // is.
        if (const auto done = converted.find(*artifacts.micAudioPath); done != converted.end()) {
            micPath = done->second;
        } else if (lowercasedExtension(*artifacts.micAudioPath) == ".m4a") {
            micPath = *artifacts.micAudioPath;
        } else {
            return std::nullopt;
        }
        // A cleaned track whose destination is the mic's own file would copy onto itself, so it
        // goes through the normal branch instead.
        if (micPath == destination) return std::nullopt;
        const std::filesystem::path micURL = store_.artifactURL(sessionID, micPath);
        if (!host::fileExistsNoFollow(micURL)) return std::nullopt;
        const std::filesystem::path destinationURL = store_.artifactURL(sessionID, destination);
        // The copy goes to the writer's temporary path with owner-only permissions and is placed
        // over the destination only once it is complete.
        ReplacingFileWrite copy(destinationURL);
        copyFileContents(micURL, copy.temporaryPath(), 0600);
        copy.place(true);
        return probeConverted(destinationURL);
    };

    // Seeding with every path the record names keeps a new destination from overwriting a file the
    // record already uses.
    std::set<std::string> claimedDestinations = namedAudioPaths(loaded);
    for (const std::string& source : distinctTranscodableAudioPaths(loaded)) {
        // take.caf and take.wav both map to take.m4a: the later one gets take-2.m4a. The
        // choice depends only on the record, so a later run finds the same files again.
        std::string destination = destinationPath(source);
        // Example: speaker take.caf claims take.m4a, so mic take.wav finds it taken and tries
        // take-2.m4a. If the record already names take.m4a, take.caf itself moves to take-2.m4a.
        for (int number = 2; claimedDestinations.count(destination) != 0; ++number) {
            destination = destinationPath(source, number);
        }
        // The destination is claimed even if this track fails below, so numbering never depends on
        // earlier outcomes.
        claimedDestinations.insert(destination);
        // Set only just before encoding, so a failure in the reuse or repair branch deletes
        // nothing at the destination.
        std::optional<std::filesystem::path> partialOutput;
        try {
            if (std::optional<ConvertedTrack> reused = reusePassThroughMicClean(source, destination)) {
                accept(source, destination, std::move(*reused));
                ++reusedCount;
                continue;
            }
            const std::filesystem::path sourceURL = store_.artifactURL(sessionID, source);
            if (!host::fileExistsNoFollow(sourceURL)) {
                // The record may predate an earlier conversion whose save was lost.
                const std::filesystem::path destinationURL = store_.artifactURL(sessionID, destination);
                // When neither file exists, the track is skipped with no warning and no change to
                // the record.
                if (!host::fileExistsNoFollow(destinationURL)) continue;
                ConvertedTrack existing = probeConverted(destinationURL);
                logger().info("Repairing stale audio metadata path %{public}s -> %{public}s in session %{public}s",
                              {source, destination, sessionID});
                accept(source, destination, std::move(existing));
                repairedSources.insert(source);
                continue;
            }
            const std::filesystem::path destinationURL = store_.artifactURL(sessionID, destination);
            partialOutput = destinationURL;
            SourceAudioTranscoder::transcodeToALAC(sourceURL, destinationURL, fileManager_, makeEncoder_);
            accept(source, destination, probeConverted(destinationURL));
        } catch (const std::exception& error) {
            // Only the encoder's output is removed. The source file and its record entry stay as
            // they were.
            if (partialOutput) removeIgnoringFailure(*partialOutput);
            logger().error("ALAC transcode failed for %{public}s in session %{public}s: %{public}s. Keeping the "
                           "original audio file.",
                           {source, sessionID, error.what()});
            failureWarnings.push_back("Audio transcode to ALAC failed for " + source + "; kept the original audio file.");
        }
    }

    // Nothing was converted, reused or repaired. The record is written only to add failure
    // warnings, and is returned as loaded when there are none.
    if (converted.empty()) {
        if (failureWarnings.empty()) return loaded;
        return store_.update(sessionID, now, [&](Recording& stored) {
            auto& warnings = stored.captureDiagnostics.warnings;
            warnings.insert(warnings.end(), failureWarnings.begin(), failureWarnings.end());
        });
    }

    // Subtracting repairs and reuses from all accepted tracks leaves the real encodes. For
    // example, 4 converted with 1 repaired and 1 reused gives 2.
    const int transcodedCount =
        static_cast<int>(converted.size()) - static_cast<int>(repairedSources.size()) - reusedCount;
    std::optional<RecordingWaveformArtifacts> existingWaveform;
    // The waveform file is read only after a repair, so that a missing waveform entry can be
    // restored from it. Its bucket count and bucket duration are taken from the file, and its date
    // is now.
    if (!repairedSources.empty()) {
        try {
            const std::filesystem::path url = store_.artifactURL(sessionID, WaveformBucketsDocument::fileName);
            if (host::fileExistsNoFollow(url)) {
                const WaveformBucketsDocument document = WaveformBucketsDocument::read(url);
                existingWaveform = RecordingWaveformArtifacts{WaveformBucketsDocument::fileName, now,
                                                              static_cast<int>(document.buckets.size()),
                                                              document.bucketDurationSeconds};
            }
        } catch (const std::exception&) {
            // Treated as no waveform file.
        }
    }

    // All record changes go into this single update, so a throw here leaves the record and every
    // source file untouched.
    const Recording saved = store_.update(sessionID, now, [&](Recording& stored) {
        // Paths whose track failed or was skipped are not in the map and keep their old value.
        const auto repoint = [&](std::optional<std::string>& path) {
            if (!path) return;
            if (const auto found = converted.find(*path); found != converted.end()) path = found->second;
        };
        RecordingArtifacts& artifacts = stored.artifacts;
        repoint(artifacts.speakerAudioPath);
        repoint(artifacts.micAudioPath);
        repoint(artifacts.micCleanAudioPath);
        if (artifacts.micCleanProcessing) {
            RecordingMicCleanProcessingMetadata& job = *artifacts.micCleanProcessing;
            repoint(job.sourceMicAudioPath);
            repoint(job.sourceSpeakerAudioPath);
            repoint(job.outputAudioPath);
            if (job.outputAudioPath) {
                // The output path was repointed just above, so it is looked up by its destination
                // key in tracks.
                if (const auto track = tracks.find(*job.outputAudioPath); track != tracks.end()) {
                    job.processedDurationSeconds =
                        durationOf(track->second.result.sampleRate, track->second.result.frameCount);
                }
            }
        }
        // Kept before repointing, because the primary's new figures are found through its old
        // path.
        const std::optional<std::string> formerPrimary = stored.audio.relativePath;
        repoint(stored.audio.relativePath);

        // Each summary moves from the source key to the destination key, and its figures are
        // overwritten with the probed ones. The byte count becomes the ".m4a" size. A source
        // without a summary gets none.
        for (const auto& [source, destination] : converted) {
            const auto summary = artifacts.audioLevelSummaries.find(source);
            if (summary == artifacts.audioLevelSummaries.end()) continue;
            RecordingAudioLevelSummary moved = summary->second;
            artifacts.audioLevelSummaries.erase(summary);
            if (const auto track = tracks.find(destination); track != tracks.end()) {
                const SourceAudioTranscodeResult& result = track->second.result;
                moved.sampleRate = result.sampleRate;
                moved.channelCount = static_cast<int>(result.channelCount);
                moved.frameCount = result.frameCount;
                moved.durationSeconds = durationOf(result.sampleRate, result.frameCount);
                moved.audioFileByteCount = track->second.byteCount;
            }
            artifacts.audioLevelSummaries[destination] = std::move(moved);
        }

        if (formerPrimary) {
            if (const auto destination = converted.find(*formerPrimary); destination != converted.end()) {
                if (const auto track = tracks.find(destination->second); track != tracks.end()) {
                    const SourceAudioTranscodeResult& result = track->second.result;
                    stored.audio.sampleRate = result.sampleRate;
                    stored.audio.channelCount = static_cast<int>(result.channelCount);
                    stored.audio.framesWritten = result.frameCount;
                    stored.audio.durationSeconds = durationOf(result.sampleRate, result.frameCount);
                }
            }
        }

        RecordingCaptureDiagnostics& diagnostics = stored.captureDiagnostics;
        diagnostics.warnings.insert(diagnostics.warnings.end(), failureWarnings.begin(), failureWarnings.end());
        if (!repairedSources.empty()) {
            // The recording duration is recomputed from the three track summaries, which now carry
            // probed durations. It is left alone when none of them has a summary.
            if (const std::optional<double> longest = maximumKnownAudioDuration(stored)) stored.durationSeconds = longest;
            if (!artifacts.waveform && existingWaveform) artifacts.waveform = existingWaveform;
            // Stale waveform-failure warnings are dropped only when a waveform entry now exists.
            if (artifacts.waveform) {
                std::erase_if(diagnostics.warnings, [&](const std::string& warning) {
                    return isObsoleteMissingAudioWaveformWarning(warning, repairedSources);
                });
            }
            diagnostics.notes.emplace_back("Repaired audio metadata to existing ALAC/M4A file(s).");
        }
        if (transcodedCount > 0) {
            diagnostics.notes.push_back("Transcoded " + std::to_string(transcodedCount) + " audio file(s) to ALAC/M4A.");
        }
        if (reusedCount > 0) {
            diagnostics.notes.push_back("Reused " + std::to_string(reusedCount)
                                        + " pass-through mic-clean audio file(s) from microphone ALAC/M4A.");
        }
    });

    // This runs only after the update returned, so a failed update throws before any source is
    // deleted. A repaired source is already absent, and the outer try also catches artifactURL
    // throwing.
    for (const auto& [source, destination] : converted) {
        try {
            removeIgnoringFailure(store_.artifactURL(sessionID, source));
        } catch (...) {
        }
    }
    return saved;
}

}  // namespace kestovy
