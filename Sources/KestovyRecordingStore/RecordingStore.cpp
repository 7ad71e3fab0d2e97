/*
 * Keeps the recordings library, a folder of session folders each holding one record file, and
 * guards every path it hands out. Session identifiers are checked to name one plain entry directly
 * in the library folder, and artifact paths are checked against symlinks from the library folder
 * down. Work on the disk runs under mutex_. Each create, write and delete first tells the listing,
 * so the next listing looks at that folder even if the kernel's notice is lost. Two sets of
 * reservations, recovery protection and active session operations, block deleting a session and
 * block the unreserved update paths. The kept listing is taken under the mutex and written without
 * it.
 */
#include "KestovyRecordingStore/RecordingStore.hpp"

#include "KestovyRecordingStore/RecordingListing.hpp"
#include "KestovyRecordingStore/RecordingStoreFolderWatches.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Time/LocalTime.hpp"
#include "Host/Time/TimeZone.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <exception>
#include <utility>

namespace kestovy {

using recordfile::MetadataRead;
using recordfile::metadataFileName;
using recordfile::readMetadata;

namespace {

// The operation name given in the error when a delete meets a session under recovery protection.
constexpr const char* recoveryProtectionOperation = "recording";

// Letters, digits, '.', '_' and '-' only; '/' and every other byte fail, so an identifier can hold
// no path separator.
bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
        || c == '_' || c == '-';
}

// Non-empty, only [A-Za-z0-9._-], no leading "." and no "..": such a name can only
// ever be one plain entry directly inside the library folder.
void validateSessionID(std::string_view id) {
    // For example "session-1" passes; ".x" fails on its first character, "a..b" fails the ".."
    // search, and "a/b" fails the character check.
    const bool valid = !id.empty() && id.front() != '.' && id.find("..") == std::string_view::npos
        && std::all_of(id.begin(), id.end(), isIdentifierCharacter);
    if (!valid) throw RecordingStoreError::invalidSessionID(std::string(id));
}

// Resolves "." and ".." by text alone and drops a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
    // Example: "lib/./a/../b/" normalizes to "lib/b/", which has no filename but has a relative
    // path, so its parent "lib/b" is kept; "/" has no relative path and stays "/".
    std::filesystem::path result = path.lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

// A textual prefix test on already standardized paths, so it never touches the disk.
bool isSameOrBeneath(const std::filesystem::path& candidate, const std::filesystem::path& base) {
    const std::string& text = candidate.native();
    std::string prefix = base.native();
    if (text == prefix) return true;
    // The added separator keeps a sibling from passing: with base "/lib", the prefix is "/lib/"
    // and "/lib2" fails the size test, while "/lib/x" passes; a base "/" already ends in '/' and
    // gets no second one.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The library folder every operation works in: a symlink given as the library folder
// (recordings kept on another disk) is followed here, once, and must lead to a folder
// of the user's; beneath it nothing is followed. A missing folder is made later.
std::filesystem::path resolvedRoot(const std::filesystem::path& given) {
    // Made absolute first, so a relative library path is taken from the current directory.
    const std::filesystem::path root = standardized(std::filesystem::absolute(given));
    const std::optional<host::FileStatus> status = host::fileStatusNoFollow(root);
    // Only a symlink standing at the library path itself is followed; a plain folder, or a path
    // that does not exist yet, is used as it is.
    if (!status || status->type != host::FileType::symlink) return root;
    std::error_code error;
    // canonical resolves the whole chain of links and fails when the target cannot be reached.
    const std::filesystem::path target = std::filesystem::canonical(root, error);
    if (error) {
        throw host::FileSystemError("use the recordings library", root,
                                    "it is a symbolic link whose folder cannot be reached (" + error.message() + ")");
    }
    // The canonical path holds no symlinks left, so a no-follow status reports what the target
    // itself is.
    const std::optional<host::FileStatus> targetStatus = host::fileStatusNoFollow(target);
    if (!targetStatus || targetStatus->type != host::FileType::directory) {
        throw host::FileSystemError("use the recordings library", root,
                                    "it is a symbolic link to " + target.string() + ", which is not a folder");
    }
    // The target must belong to the effective user of this process, not merely be readable by it.
    if (targetStatus->owner != ::geteuid()) {
        throw host::FileSystemError("use the recordings library", root,
                                    "it is a symbolic link to " + target.string() + ", which is owned by another user");
    }
    return target;
}

}  // namespace

// --- SessionOperationGuard ---------------------------------------------------

SessionOperationGuard::SessionOperationGuard(RecordingStore& store, std::string sessionID,
                                             RecordingStoreSessionOperation operation)
    : store_(&store), sessionID_(std::move(sessionID)), operation_(operation) {}

// Takes the other guard's store pointer and leaves it null, so only one of the two guards ends the
// operation.
SessionOperationGuard::SessionOperationGuard(SessionOperationGuard&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), sessionID_(std::move(other.sessionID_)),
      operation_(other.operation_) {}

// The operation this guard already held is ended before it takes the other's, so none is left
// reserved.
SessionOperationGuard& SessionOperationGuard::operator=(SessionOperationGuard&& other) noexcept {
    if (this != &other) {
        end();
        store_ = std::exchange(other.store_, nullptr);
        sessionID_ = std::move(other.sessionID_);
        operation_ = other.operation_;
    }
    return *this;
}

SessionOperationGuard::~SessionOperationGuard() { end(); }

// Exchanging the pointer for null makes end() run once: a later call, or the destructor after an
// explicit end(), returns at once.
void SessionOperationGuard::end() noexcept {
    RecordingStore* store = std::exchange(store_, nullptr);
    if (store == nullptr) return;
    try {
        store->endSessionOperation(sessionID_, operation_);
    } catch (...) {
        // The identifier was valid when the operation began, so ending cannot fail.
    }
}

// --- RecordingStore ------------------------------------------------------------

RecordingStore::RecordingStore(std::filesystem::path rootDirectory)
    : rootDirectory_(std::move(rootDirectory)), standardizedRoot_(resolvedRoot(rootDirectory_)),
      // The listing calls it from its own calls, which all run under mutex_.
      listing_(std::make_unique<RecordingListing>(standardizedRoot_,
                                                  [this]() KESTOVY_REQUIRES(mutex_) { return startFolderWatches(); })),
      noticeDescriptors_(listing_->noticeDescriptors()),
      folderWatches_(std::make_unique<FolderWatches>()) {}

// The change listener and the folder watches are stopped first; the listing is kept last.
RecordingStore::~RecordingStore() {
    setOutdatedListingHandler({});  // stops the thread that hears changes
    folderWatches_->stop();
    keepListingNow();
}

// The write is taken under mutex_ and written without it, since writing reads the record files the
// kept listing lacked.
void RecordingStore::keepListingNow() {
    try {
        std::optional<RecordingListing::KeptWrite> write;
        {
            const host::MutexLock lock(mutex_);
            write = listing_->keptWriteAtQuit();
        }
        // No entries means the file already holds what is listed or nothing qualifies, so nothing
        // is written; a failed write is dropped like any other error here.
        if (write && !write->entries.empty()) RecordingListing::write(*write);
    } catch (...) {
        // Only a copy of what the library holds: the next start reads what it lacks.
    }
}

void RecordingStore::keepListingIn(std::filesystem::path file) {
    const host::MutexLock lock(mutex_);
    listing_->keepIn(std::move(file));
}

std::filesystem::path RecordingStore::defaultListingFile() { return host::AppFolders().caches() / "Recordings.listing"; }

// An empty handler stops the listener, a non-empty one starts a listener only if none runs, so
// setting a second handler reuses the running thread.
void RecordingStore::setOutdatedListingHandler(std::function<void()> handler) {
    std::unique_ptr<ChangeListener> stopped;
    {
        const host::MutexLock lock(outdatedHandlerMutex_);
        outdatedHandler_ = std::move(handler);
        if (!outdatedHandler_) {
            stopped = std::move(changeListener_);
        } else if (!changeListener_) {
            changeListener_ = startChangeListener();
        }
    }
    stopped.reset();  // joined without the handler's mutex, which its thread may be waiting for
}

// The platform's recordings folder; only its error is reworded.
std::filesystem::path RecordingStore::defaultRootDirectory() {
    try {
        return host::AppFolders().recordings();
    } catch (const host::FileSystemError& error) {
        // Only reached without a data folder. A temporary folder standing in would be a
        // library that silently vanishes, so there is no library at all.
        throw host::FileSystemError("choose a folder for the recordings library", error.path(),
                                    std::string("no data folder is known: ") + error.reason());
    }
}

// A fixed POSIX locale keeps the date pattern's digits the same whatever the user's settings;
// eight characters of a random UUID follow, so two sessions made in the same second still differ.
std::string RecordingStore::makeSessionID(host::Date now, const host::UUID& uuid,
                                          const host::TimeZone& timeZone) {
    return host::formatDate(now, "yyyyMMdd-HHmmss", "en_US_POSIX", timeZone) + "-"
        + uuid.uuidString().substr(0, 8);
}

Recording RecordingStore::create(const std::optional<std::string>& id, RecordingStatus status,
                                 RecordingStorageLocation targetStorage, host::Date now, Protection protection) {
    // The identifier is checked before the lock is taken, so a bad one never touches the disk.
    const std::string identifier =
        id ? *id : makeSessionID(now, host::UUID::random(), host::TimeZone::current());
    validateSessionID(identifier);

    const host::MutexLock lock(mutex_);
    // The library folder may not exist yet; it is made before the session folder beneath it.
    host::createPrivateDirectory(standardizedRoot_);
    const std::filesystem::path folder = sessionDirectory(identifier);
    // A no-follow check, so a symlink already in the name's place counts as taken rather than
    // being followed.
    if (host::fileExistsNoFollow(folder)) throw RecordingStoreError::alreadyExists(identifier);
    // Told before the folder is made, so the kernel's notice of the new folder is known as the
    // store's own.
    listing_->willChange(identifier);
    host::createPrivateDirectoryBeneath(standardizedRoot_, identifier);

    Recording recording;
    recording.sessionID = identifier;
    recording.status = status;
    recording.createdAt = now;
    recording.updatedAt = now;
    recording.targetStorage = targetStorage;
    recording.currentStorage = RecordingStorageLocation::local;
    writeRecord(recording, identifier);
    // Protection is added only after the record was written; a failed write throws before it.
    if (protection == Protection::protect) recoveryProtectedSessionIDs_.insert(identifier);
    return recording;
}

Recording RecordingStore::load(std::string_view id) {
    validateSessionID(id);
    const host::MutexLock lock(mutex_);
    return loadRecord(id);
}

// Expects mutex_ held by the caller. sessionDirectory is called only for its check, which throws
// on a bad identifier.
Recording RecordingStore::loadRecord(std::string_view id) {
    const std::string identifier(id);
    sessionDirectory(identifier);
    MetadataRead read = readMetadata(host::FolderReader(standardizedRoot_), identifier);
    // A missing record and one that does not decode are told apart by their errors.
    if (read.missing) throw RecordingStoreError::notFound(identifier);
    if (!read.recording) throw RecordingStoreError::unreadableMetadata(identifier, read.failure);
    return std::move(*read.recording);
}

// The stored record takes the time given, not the caller's updatedAt; writeRecord checks the
// session identifier.
Recording RecordingStore::save(const Recording& recording, host::Date now) {
    Recording copy = recording;
    copy.updatedAt = now;
    const host::MutexLock lock(mutex_);
    writeRecord(copy, copy.sessionID);
    return copy;
}

// The change always answers true, so updateIf always returns a recording here; every failure comes
// as an exception.
Recording RecordingStore::update(std::string_view id, host::Date now, const Change& change) {
    return *updateIf(id, now, [&change](Recording& recording) {
        change(recording);
        return true;
    });
}

std::optional<Recording> RecordingStore::updateIf(std::string_view id, host::Date now, const ConditionalChange& change) {
    validateSessionID(id);
    const host::MutexLock lock(mutex_);
    return updateRecord(id, now, change);
}

// Reads the record as it is on disk, applies the change, and writes only when the change accepts;
// a declined change leaves the file untouched.
std::optional<Recording> RecordingStore::updateRecord(std::string_view id, host::Date now,
                                                      const ConditionalChange& change) {
    Recording recording = loadRecord(id);
    if (!change(recording)) return std::nullopt;
    // The change could rename the record's identifier; writing it would put a record into a folder
    // whose name differs from its identifier, so it is refused.
    if (recording.sessionID != id) {
        throw RecordingStoreError::writeFailed(
            std::string(id), "a change may not alter the session ID (to \"" + recording.sessionID + "\")");
    }
    recording.updatedAt = now;
    writeRecord(recording, recording.sessionID);
    return recording;
}

// Returns nothing both when the session is reserved and when the change declines; the caller
// cannot tell these apart.
std::optional<Recording> RecordingStore::updateIfUnreserved(std::string_view id, host::Date now,
                                                             const ConditionalChange& change) {
    validateSessionID(id);
    const host::MutexLock lock(mutex_);
    if (isReserved(id)) return std::nullopt;
    return updateRecord(id, now, change);
}

// The work runs while mutex_ is held, so no reservation made through this store can begin between
// the check and the work.
bool RecordingStore::ifUnreserved(std::string_view sessionID, const std::function<void()>& work) {
    validateSessionID(sessionID);
    const host::MutexLock lock(mutex_);
    if (isReserved(sessionID)) return false;
    work();
    return true;
}

// A session is reserved while under recovery protection or while any operation on it is active.
bool RecordingStore::isReserved(std::string_view sessionID) const {
    return recoveryProtectedSessionIDs_.contains(sessionID) || activeSessionOperations_.contains(sessionID);
}

// Expects mutex_ held. Checks both the record's own identifier and the folder name before anything
// is made.
void RecordingStore::writeRecord(const Recording& recording, const std::string& folderName) {
    validateSessionID(recording.sessionID);
    sessionDirectory(folderName);
    // A save into a library not made yet makes it.
    if (!host::fileExistsNoFollow(standardizedRoot_)) host::createPrivateDirectory(standardizedRoot_);
    // Refuses a symlink in the folder's place, so the record cannot be written
    // through one.
    host::createPrivateDirectoryBeneath(standardizedRoot_, folderName);

    std::string bytes;
    try {
        bytes = KestovyJSON::makeEncoder(true).encode(recording);
    } catch (const std::exception& error) {
        throw RecordingStoreError::writeFailed(recording.sessionID, error.what());
    }
    try {
        // Created 0600 before its first byte and renamed into place, so the former
        // record survives a failed write and no one else can ever read it. Copies of
        // the record that killed writes left behind go with it.
        listing_->willChange(folderName);
        // Told before the write, so the notice of the rename is known as the store's own.
        host::writeFileAtomicallyBeneath(standardizedRoot_, std::filesystem::path(folderName) / metadataFileName,
                                         bytes, 0600);
    } catch (const std::exception& error) {
        throw RecordingStoreError::writeFailed(recording.sessionID, error.what());
    }
}

// The identifier is checked by sessionDirectory before the lock; recovery protection is checked
// before active operations, so a session with both reports "recording".
void RecordingStore::deleteSession(std::string_view id) {
    const std::string identifier(id);
    const std::filesystem::path folder = sessionDirectory(identifier);

    const host::MutexLock lock(mutex_);
    if (recoveryProtectedSessionIDs_.contains(identifier)) {
        throw RecordingStoreError::operationAlreadyActive(identifier, recoveryProtectionOperation);
    }
    if (const auto active = activeSessionOperations_.find(identifier);
        active != activeSessionOperations_.end()) {
        throw RecordingStoreError::operationAlreadyActive(identifier,
                                                          std::string(enumRawValue(active->second)));
    }
    // A missing folder throws before the listing is told, so nothing is marked as changed.
    if (!host::fileExistsNoFollow(folder)) throw RecordingStoreError::notFound(identifier);
    listing_->willChange(identifier);
    host::removeItemBeneath(standardizedRoot_, identifier);
    // Both reservations are dropped after the removal succeeded; a failed removal throws first and
    // keeps them.
    recoveryProtectedSessionIDs_.erase(identifier);
    activeSessionOperations_.erase(identifier);
}

void RecordingStore::beginSessionOperation(std::string_view sessionID,
                                           RecordingStoreSessionOperation operation) {
    validateSessionID(sessionID);
    const host::MutexLock lock(mutex_);
    reserveSession(std::string(sessionID), operation);
}

// When the begin throws, no guard is made, so nothing is ended later.
SessionOperationGuard RecordingStore::beginScopedSessionOperation(std::string_view sessionID,
                                                                  RecordingStoreSessionOperation operation) {
    beginSessionOperation(sessionID, operation);
    return SessionOperationGuard(*this, std::string(sessionID), operation);
}

void RecordingStore::reserveSession(const std::string& sessionID,
                                                 RecordingStoreSessionOperation operation) {
    // An operation does not nest: a second begin on a reserved session throws with the operation
    // already held, whether it is the same kind or another.
    const auto [held, inserted] = activeSessionOperations_.try_emplace(sessionID, operation);
    if (!inserted) {
        throw RecordingStoreError::operationAlreadyActive(sessionID, std::string(enumRawValue(held->second)));
    }
}

void RecordingStore::endSessionOperation(std::string_view sessionID,
                                         RecordingStoreSessionOperation operation) {
    validateSessionID(sessionID);
    {
        const host::MutexLock lock(mutex_);
        const auto held = activeSessionOperations_.find(sessionID);
        // An end for an operation not held, or held as another kind, changes nothing and calls no
        // handler.
        if (held == activeSessionOperations_.end() || held->second != operation) return;
        activeSessionOperations_.erase(held);
    }
    // The handler runs after mutex_ is let go, under its own mutex, so it can call back into the
    // store.
    const host::MutexLock lock(operationEndedHandlerMutex_);
    if (!operationEndedHandler_) return;
    try {
        operationEndedHandler_(std::string(sessionID));
    } catch (...) {
        // The operation has ended all the same; whoever waited learns it at the next launch.
    }
}

void RecordingStore::setSessionOperationEndedHandler(std::function<void(const std::string&)> handler) {
    const host::MutexLock lock(operationEndedHandlerMutex_);
    operationEndedHandler_ = std::move(handler);
}

// Makes the resolved library folder but returns the path as given, which may be the symlink.
std::filesystem::path RecordingStore::recordingsDirectory() {
    const host::MutexLock lock(mutex_);
    host::createPrivateDirectory(standardizedRoot_);
    return rootDirectory_;
}

void RecordingStore::beginRecoveryProtection(std::string_view sessionID) {
    validateSessionID(sessionID);
    const host::MutexLock lock(mutex_);
    recoveryProtectedSessionIDs_.emplace(sessionID);
}

void RecordingStore::endRecoveryProtection(std::string_view sessionID) {
    validateSessionID(sessionID);
    const host::MutexLock lock(mutex_);
    if (const auto found = recoveryProtectedSessionIDs_.find(sessionID);
        found != recoveryProtectedSessionIDs_.end()) {
        recoveryProtectedSessionIDs_.erase(found);
    }
}

// checked() compares the records awaiting watch with their files first, so recovery acts on the
// records as they are on disk.
RecordingInterruptedSessionsResult RecordingStore::interruptedSessions() {
    const host::MutexLock lock(mutex_);
    // Only the unfinished records are copied out of the listing.
    RecordingInterruptedSessionsResult result;
    for (const std::shared_ptr<Recording>& recording : listing_->checked()) {
        if (!isInterruptedByProcessExit(recording->status)) continue;
        // Reserved interrupted sessions are reported only by identifier, not handed out for
        // recovery.
        if (isReserved(recording->sessionID)) {
            result.skippedProtectedSessionIDs.push_back(recording->sessionID);
        } else {
            result.sessions.push_back(*recording);
        }
    }
    result.diagnostics = listing_->diagnostics();
    return result;
}

std::size_t RecordingStore::removeStaleTemporaryFiles(std::string_view sessionID,
                                                      const std::vector<std::string>& entryNames) {
    validateSessionID(sessionID);
    // A write holds the lock from its temporary file to the rename, so whatever copy is
    // found under the lock is a killed write's.
    const host::MutexLock lock(mutex_);
    // A failure to sweep is reported as nothing removed, not as an error.
    try {
        return host::removeAtomicWriteLeftoversBeneath(
            standardizedRoot_, std::filesystem::path(std::string(sessionID)) / metadataFileName, entryNames);
    } catch (const host::FileSystemError&) {
        return 0;  // swept by the session's next write
    }
}

// A second check after validation: the joined path must be a child of the library folder, never
// the folder itself.
std::filesystem::path RecordingStore::sessionDirectory(std::string_view id) const {
    validateSessionID(id);
    std::filesystem::path candidate = standardized(standardizedRoot_ / std::string(id));
    if (candidate == standardizedRoot_ || !isSameOrBeneath(candidate, standardizedRoot_)) {
        throw RecordingStoreError::invalidSessionID(std::string(id));
    }
    return candidate;
}

std::filesystem::path RecordingStore::metadataURL(std::string_view id) const {
    return sessionDirectory(id) / metadataFileName;
}

std::filesystem::path RecordingStore::artifactURL(std::string_view sessionID,
                                                  std::string_view relativePath) const {
    // An empty or absolute path would name the session folder or leave it, so both are refused
    // before joining.
    if (relativePath.empty() || relativePath.front() == '/') {
        throw RecordingStoreError::invalidRelativePath(std::string(relativePath));
    }
    const std::filesystem::path base = sessionDirectory(sessionID);
    const std::filesystem::path candidate = standardized(base / std::string(relativePath));
    if (!isSameOrBeneath(candidate, base)) {
        throw RecordingStoreError::invalidRelativePath(std::string(relativePath));
    }
    // Symlinks are checked from the library folder down, the session folder
    // included: a stored path must never lead into another session or outside.
    try {
        // The session folder itself needs no resolving beyond a check that it is not a symlink.
        if (candidate == base) {
            const auto status = host::fileStatusNoFollow(base);
            if (status && status->type == host::FileType::symlink) {
                throw RecordingStoreError::invalidRelativePath(std::string(relativePath));
            }
            return candidate;
        }
        // Resolved from the library folder, so a symlink at any level, the session folder
        // included, is caught.
        return host::resolveBeneath(standardizedRoot_, candidate.lexically_relative(standardizedRoot_));
    } catch (const host::FileSystemError& error) {
        // An error carrying an errno is a disk failure and passes through; one without is the
        // path's fault and becomes an invalid path.
        if (error.errorNumber() != 0) throw;  // the disk failed, not the path
        throw RecordingStoreError::invalidRelativePath(std::string(relativePath));
    }
}

// The path is checked and resolved by artifactURL, then read again beneath the library folder, at
// most maximumSize bytes.
std::string RecordingStore::readArtifact(std::string_view sessionID, std::string_view relativePath,
                                         std::uintmax_t maximumSize) const {
    const std::filesystem::path location = artifactURL(sessionID, relativePath);
    return host::readFileBeneath(standardizedRoot_, location.lexically_relative(standardizedRoot_), maximumSize);
}

}  // namespace kestovy
