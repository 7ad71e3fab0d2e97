/*
 * Places a recording's proofreading job and revision JSON files inside the session's artifact
 * folder, with paths resolved by RecordingStore::artifactURL. Both are written pretty-encoded and
 * atomically with mode 0600. latestRevision lists the session folder, picks the most recently
 * modified revision file and decodes it. The transcript fingerprint hashes segment ids and texts
 * in document order.
 */
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"

#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Host/Crypto/Sha256.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace kestovy {

std::string ProofreadingArtifactStore::jobRelativePath(std::string_view jobID) {
    return "proofreading-jobs/" + std::string(jobID) + ".json";
}

std::string ProofreadingArtifactStore::revisionRelativePath(std::string_view revisionID) {
    return "transcript-proofread-" + std::string(revisionID) + ".json";
}

// durable picks a synced or unsynced atomic write. Only job writes create their parent folder.
std::filesystem::path ProofreadingArtifactStore::writeJob(const ProofreadingJobDocument& job, std::string_view sessionID,
                                                          RecordingStore& store, bool durable) {
    const std::filesystem::path url = store.artifactURL(sessionID, jobRelativePath(job.id));
    host::createPrivateDirectory(url.parent_path());
    host::writeFileAtomically(url, KestovyJSON::makeEncoder(true).encode(job), 0600,
                              durable ? host::WriteDurability::synced : host::WriteDurability::unsynced);
    return url;
}

std::filesystem::path ProofreadingArtifactStore::writeRevision(const ProofreadingRevisionDocument& revision,
                                                               std::string_view sessionID, RecordingStore& store) {
    const std::filesystem::path url = store.artifactURL(sessionID, revisionRelativePath(revision.revisionID));
    // No durability argument is passed, so writeFileAtomically's default applies.
    host::writeFileAtomically(url, KestovyJSON::makeEncoder(true).encode(revision), 0600);
    return url;
}

std::optional<ProofreadingRevisionDocument> ProofreadingArtifactStore::latestRevision(std::string_view sessionID,
                                                                                      RecordingStore& store) {
    // "." resolves to the session folder itself and refuses one that is a symlink.
    const std::filesystem::path folder = store.artifactURL(sessionID, ".");
    // Without following links, a symlinked session folder reports a type other than directory and
    // yields nullopt.
    const auto status = host::fileStatusNoFollow(folder);
    if (!status || status->type != host::FileType::directory) return std::nullopt;

    struct Candidate {
        std::string name;
        std::filesystem::file_time_type modified;
    };
    std::vector<Candidate> candidates;
    for (const host::DirectoryEntry& entry : host::listDirectory(folder)) {
        // rfind with position 0 tests only for the prefix, so names merely containing it elsewhere
        // are skipped.
        if (entry.type != host::FileType::regular || entry.name.empty() || entry.name.front() == '.') continue;
        if (entry.name.rfind("transcript-proofread-", 0) != 0) continue;
        if (std::filesystem::path(entry.name).extension() != ".json") continue;
        std::error_code error;
        auto modified = std::filesystem::last_write_time(folder / entry.name, error);
        // A file whose time cannot be read gets the minimum time and so sorts last.
        if (error) modified = std::filesystem::file_time_type::min();
        candidates.push_back({entry.name, modified});
    }
    if (candidates.empty()) return std::nullopt;
    // Sorts newest first. stable_sort leaves tied times in listing order, so the listing decides
    // which tied file is read.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    // The read is by name beneath the folder and capped at maximumDocumentByteCount; read and
    // decode errors propagate.
    const std::string text = host::readFileBeneath(folder, candidates.front().name, RecordingStore::maximumDocumentByteCount);
    return KestovyJSON::makeDecoder().decode<ProofreadingRevisionDocument>(text);
}

std::string ProofreadingTranscriptFingerprint::make(const TranscriptDocument& document) {
    host::Sha256 hasher;
    for (const TranscriptSegment& segment : document.segments) {
        hasher.update(segment.id);
        // The explicit length 1 is needed because "\0" as a C string has length 0. The NUL keeps
        // id "a" with text "bc" distinct from id "ab" with text "c".
        hasher.update(std::string_view("\0", 1));
        hasher.update(segment.text);
        hasher.update(std::string_view("\n", 1));
    }
    const auto digest = hasher.finalize();
    return host::hexString(digest);
}

}  // namespace kestovy
