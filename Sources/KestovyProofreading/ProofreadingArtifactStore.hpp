#pragma once

// Where a recording's proofreading files live: job files under "proofreading-jobs/"
// and revision files beside the transcript. Written atomically with owner-only
// access; read and made without following a symlink.

#include "KestovyProofreading/ProofreadingModels.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy {

class RecordingStore;
struct TranscriptDocument;

struct ProofreadingArtifactStore {
    ProofreadingArtifactStore() = delete;

    static std::string jobRelativePath(std::string_view jobID);            // "proofreading-jobs/<id>.json"
    static std::string revisionRelativePath(std::string_view revisionID);  // "transcript-proofread-<id>.json"

    // Makes "proofreading-jobs" (0700) when missing. Throws the store's, the file
    // system's or the encoder's error.
    static std::filesystem::path writeJob(const ProofreadingJobDocument& job, std::string_view sessionID,
                                          RecordingStore& store);
    // Creates no folder: fails when the session folder is missing.
    static std::filesystem::path writeRevision(const ProofreadingRevisionDocument& revision, std::string_view sessionID,
                                               RecordingStore& store);
    // The revision file modified last (regular files only: links, folders and hidden
    // entries are skipped), decoded; absent when there is none or no session folder.
    // A damaged newest file throws; older files are not tried.
    static std::optional<ProofreadingRevisionDocument> latestRevision(std::string_view sessionID, RecordingStore& store);
};

// SHA-256 over each segment's id, a NUL, its text and a line feed, in order: 64
// lower-case hex digits. Speakers, times and channels do not enter it.
struct ProofreadingTranscriptFingerprint {
    ProofreadingTranscriptFingerprint() = delete;
    static std::string make(const TranscriptDocument& document);
};

}  // namespace kestovy
