// The store's listing: kept between calls and brought up to date from the kernel's
// notice of changes, so a listing of an unchanged library touches no folder.

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FolderChangeWatch.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

namespace kestovy {

namespace recordfile {

MetadataRead readMetadata(const host::FolderReader& root, const std::string& folderName) {
    MetadataRead result;
    std::string bytes;
    try {
        // Opened without following links, so neither a symlinked session folder
        // nor a symlinked record leads outside the library.
        bytes = root.readFile(std::filesystem::path(folderName) / metadataFileName, maximumRecordByteCount);
    } catch (const host::FileSystemError& error) {
        if (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR) {
            result.missing = true;
        } else {
            result.failure = error.what();
        }
        return result;
    }
    try {
        Recording recording = KestovyJSON::makeDecoder().decode<Recording>(bytes);
        // A record naming another session would send its writers into that
        // session's folder.
        if (recording.sessionID != folderName) {
            result.failure = "the record's sessionID \"" + recording.sessionID
                + "\" does not match its folder name \"" + folderName + "\"";
            return result;
        }
        result.recording = std::move(recording);
    } catch (const std::exception& error) {
        result.failure = error.what();
    }
    return result;
}

}  // namespace recordfile

using recordfile::metadataFileName;

namespace {

std::unique_ptr<RecordingListDiagnostic> folderDiagnostic(const std::string& name, const std::string& message) {
    // A folder name need not be UTF-8; the diagnostic must still encode.
    std::string shown = host::Text::repairedUTF8(name);
    return std::make_unique<RecordingListDiagnostic>(RecordingListDiagnostic{shown, shown, host::Text::repairedUTF8(message)});
}

// Nanoseconds since 1970 a second ago: file times are kept at a coarse tick, so a
// second write of the same size within the tick of the first could leave the identity
// unchanged.
std::int64_t settledBeforeNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           1'000'000'000;
}

}  // namespace

RecordingListResult RecordingStore::list() {
    std::lock_guard lock(mutex_);
    return listLocked();
}

RecordingListSnapshot RecordingStore::listSnapshot() {
    std::lock_guard lock(mutex_);
    const std::vector<std::shared_ptr<Recording>>& sessions = refreshedListingLocked();
    return {std::vector<std::shared_ptr<const Recording>>(sessions.begin(), sessions.end()), diagnosticsLocked()};
}

std::shared_ptr<const RecordingListSnapshot> RecordingStore::sharedListSnapshot() {
    std::lock_guard lock(mutex_);
    const std::vector<std::shared_ptr<Recording>>& sessions = refreshedListingLocked();
    if (!sharedSnapshot_) {
        sharedSnapshot_ = std::make_shared<const RecordingListSnapshot>(RecordingListSnapshot{
            std::vector<std::shared_ptr<const Recording>>(sessions.begin(), sessions.end()), diagnosticsLocked()});
    }
    return sharedSnapshot_;
}

std::size_t RecordingStore::sessionCount() {
    std::lock_guard lock(mutex_);
    return refreshedListingLocked().size();
}

RecordingListResult RecordingStore::listLocked() const {
    const std::vector<std::shared_ptr<Recording>>& sessions = refreshedListingLocked();
    RecordingListResult result;
    result.sessions.reserve(sessions.size());
    for (const std::shared_ptr<Recording>& recording : sessions) result.sessions.push_back(*recording);
    result.diagnostics = diagnosticsLocked();
    return result;
}

std::vector<RecordingListDiagnostic> RecordingStore::diagnosticsLocked() const {
    std::vector<RecordingListDiagnostic> diagnostics;
    for (const auto& [name, folder] : listedFolders_) {  // in folder-name order
        if (folder.diagnostic) diagnostics.push_back(*folder.diagnostic);
    }
    return diagnostics;
}

const std::vector<std::shared_ptr<Recording>>& RecordingStore::refreshedListingLocked() const {
    // What the kernel noticed since the last listing.
    host::FolderChangeWatch::Changes noticed = changeWatch_->takeChanges();
    if (noticed.overflowed) rescanNeeded_ = true;
    for (host::FolderChangeWatch::Change& change : noticed.changes) {
        if (rootWatch_ && change.handle == *rootWatch_) {
            if (change.folderGone) {
                changeWatch_->unwatch(*rootWatch_);
                rootWatch_.reset();
                rescanNeeded_ = true;
            } else if (!change.name.empty()) {
                foldersToExamine_.insert(std::move(change.name));
            }
            continue;
        }
        const auto watched = watchedFolderNames_.find(change.handle);
        if (watched == watchedFolderNames_.end()) continue;
        if (change.folderGone) {
            // Removed or moved: the watch is dropped, and the name looked at afresh.
            changeWatch_->unwatch(change.handle);
            if (const auto folder = listedFolders_.find(watched->second); folder != listedFolders_.end()) {
                folder->second.watch.reset();
            }
            foldersToExamine_.insert(watched->second);
            watchedFolderNames_.erase(watched);
        } else if (change.name == metadataFileName) {
            foldersToExamine_.insert(watched->second);
        }
    }

    const std::int64_t settledBefore = settledBeforeNow();
    if (rescanNeeded_) {
        rescanLocked();
    } else if (!foldersToExamine_.empty() || !foldersExaminedAlways_.empty()) {
        std::set<std::string, std::less<>> names = std::move(foldersToExamine_);
        foldersToExamine_.clear();
        names.insert(foldersExaminedAlways_.begin(), foldersExaminedAlways_.end());
        const host::FolderReader reader(standardizedRoot_);
        for (const std::string& name : names) examineFolderLocked(reader, name, host::FileType::other, settledBefore);
        sortedSessionsCurrent_ = false;
    }

    if (!sortedSessionsCurrent_) {
        sortedSessions_.clear();
        sortedSessions_.reserve(listedFolders_.size());
        for (const auto& [name, folder] : listedFolders_) {
            if (folder.recording) sortedSessions_.push_back(folder.recording);
        }
        std::sort(sortedSessions_.begin(), sortedSessions_.end(),
                  [](const std::shared_ptr<Recording>& a, const std::shared_ptr<Recording>& b) {
                      if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
                      return a->sessionID > b->sessionID;
                  });
        sortedSessionsCurrent_ = true;
        sharedSnapshot_.reset();
    }
    // Records beyond the memory bound are held by this listing alone: the next one
    // reads them again.
    for (const std::string& name : foldersExaminedAlways_) {
        if (const auto folder = listedFolders_.find(name); folder != listedFolders_.end() && !folder->second.remembered) {
            folder->second.recording.reset();
        }
    }
    return sortedSessions_;
}

void RecordingStore::rescanLocked() const {
    host::createPrivateDirectory(standardizedRoot_);
    // Watched before it is read: whatever changes after the read is noticed.
    if (!rootWatch_) {
        rootWatch_ = changeWatch_->watch(standardizedRoot_);
        if (rootWatch_) {
            // A watch on a folder that was replaced would report for the old one.
            for (auto& [handle, name] : watchedFolderNames_) changeWatch_->unwatch(handle);
            watchedFolderNames_.clear();
            for (auto& [name, folder] : listedFolders_) folder.watch.reset();
        }
    }
    const std::vector<host::DirectoryEntry> entries = host::listDirectory(standardizedRoot_);
    foldersToExamine_.clear();
    const std::int64_t settledBefore = settledBeforeNow();
    const host::FolderReader reader(standardizedRoot_);
    std::set<std::string, std::less<>> present;
    for (const host::DirectoryEntry& entry : entries) {  // sorted by name
        examineFolderLocked(reader, entry.name, entry.type, settledBefore);
        present.insert(present.end(), entry.name);
    }
    for (auto folder = listedFolders_.begin(); folder != listedFolders_.end();) {
        const std::string name = folder->first;
        ++folder;
        if (!present.contains(name)) forgetFolderLocked(name);
    }
    // Without a watch on the library folder, entries made or removed go unnoticed:
    // every listing looks again.
    rescanNeeded_ = !rootWatch_;
    sortedSessionsCurrent_ = false;
}

void RecordingStore::forgetFolderLocked(const std::string& name) const {
    const auto folder = listedFolders_.find(name);
    if (folder == listedFolders_.end()) return;
    if (folder->second.watch) {
        changeWatch_->unwatch(*folder->second.watch);
        watchedFolderNames_.erase(*folder->second.watch);
    }
    if (folder->second.remembered && folder->second.identity) rememberedBytes_ -= folder->second.identity->size;
    listedFolders_.erase(folder);
    foldersExaminedAlways_.erase(name);
}

// Brings one entry of the library folder up to date: a session folder gets its record
// or a diagnostic, anything else is no session.
void RecordingStore::examineFolderLocked(const host::FolderReader& reader, const std::string& name,
                                         host::FileType knownType, std::int64_t settledBefore) const {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
        forgetFolderLocked(name);
        return;
    }
    const std::filesystem::path path = standardizedRoot_ / name;
    host::FileType type = knownType;
    if (type == host::FileType::other) {
        // Unknown from the listing, or a name the kernel reported: ask, and let a
        // failure speak for this entry alone.
        try {
            const std::optional<host::FileStatus> status = host::fileStatusNoFollow(path);
            type = status ? status->type : host::FileType::other;
            if (!status) {
                forgetFolderLocked(name);
                return;
            }
        } catch (const std::exception& error) {
            forgetFolderLocked(name);
            ListedFolder& folder = listedFolders_[name];
            folder.diagnostic = folderDiagnostic(name, std::string("metadata.json is unreadable: ") + error.what());
            foldersExaminedAlways_.insert(name);
            return;
        }
    }
    if (type != host::FileType::directory) {
        forgetFolderLocked(name);
        return;
    }

    ListedFolder& folder = listedFolders_[name];
    if (!folder.watch && rootWatch_) {
        // Watched before the record is read: a write after the read is noticed.
        folder.watch = changeWatch_->watch(path);
        if (folder.watch) {
            if (const auto earlier = watchedFolderNames_.find(*folder.watch);
                earlier != watchedFolderNames_.end() && earlier->second != name) {
                // The same folder under a new name (moved): its former entry is gone.
                const std::string former = earlier->second;
                if (const auto formerFolder = listedFolders_.find(former); formerFolder != listedFolders_.end()) {
                    formerFolder->second.watch.reset();
                }
                foldersToExamine_.insert(former);
            }
            watchedFolderNames_[*folder.watch] = name;
        }
    }

    // Taken before the read: a write between the two leaves an identity that the next
    // look no longer matches, so that look reads the record again.
    const std::optional<host::FileIdentity> identity =
        reader.identity(std::filesystem::path(name) / metadataFileName);
    if (identity && folder.recording && folder.identity == identity && (folder.watch || folder.settled)) {
        return;  // unchanged
    }
    if (folder.remembered && folder.identity) rememberedBytes_ -= folder.identity->size;
    folder.recording.reset();
    folder.identity.reset();
    folder.diagnostic.reset();
    folder.remembered = false;
    folder.settled = false;

    recordfile::MetadataRead read = recordfile::readMetadata(reader, name);
    if (read.recording) {
        folder.recording = std::make_shared<Recording>(std::move(*read.recording));
        folder.identity = identity;
        folder.settled = identity && identity->modifiedNanoseconds < settledBefore;
        // Records are remembered up to a bound on their files' total size, so a library
        // of long recordings (per-second level profiles) does not keep hundreds of
        // megabytes; the rest are read at each listing.
        folder.remembered =
            identity && rememberedBytes_ + identity->size <= recordfile::maximumListedRecordBytes;
        if (folder.remembered) rememberedBytes_ += identity->size;
    } else if (read.missing) {
        folder.diagnostic = folderDiagnostic(name, "metadata.json is missing.");
    } else {
        folder.diagnostic = folderDiagnostic(name, "metadata.json is unreadable: " + read.failure);
    }
    // Without a watch, or beyond the bound: looked at again by every listing, as
    // before there were notices.
    if (!folder.watch || (folder.recording && !folder.remembered)) {
        foldersExaminedAlways_.insert(name);
    } else {
        foldersExaminedAlways_.erase(name);
    }
}

}  // namespace kestovy
