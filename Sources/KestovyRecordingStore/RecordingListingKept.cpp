// What goes into the kept listing's file and when (its format: LISTING-FORMAT.md). It is
// written anew only when it does not hold exactly what is listed: after a round of the
// watches pass, once every record taken from it has been checked, and at quit.

#include "KestovyRecordingStore/RecordingListing.hpp"

#include "KestovyRecordingStore/RecordingStoreListingCache.hpp"
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kestovy {

std::unique_ptr<listingcache::Listing> RecordingListing::readKept() const {
    try {
        std::optional<listingcache::Listing> kept =
            listingcache::Listing::read(*listingFile_, listingcache::libraryIdentity(root_));
        if (kept) return std::make_unique<listingcache::Listing>(std::move(*kept));
    } catch (const std::exception&) {
        // The listing reads every record, as without a kept one.
    }
    return nullptr;
}

std::optional<RecordingListing::KeptWrite> RecordingListing::keptWriteAtQuit() {
    // What changed since the kept listing was written goes into it now, so the next start
    // lists it as it is (and keeps nothing of a session deleted meanwhile).
    if (!listingFile_ || !keptListingConsulted_ || rescanNeeded_) return std::nullopt;
    refreshed();  // the changes noticed since the last listing: a few records read
    if (keptListingCurrent_) return std::nullopt;
    for (const auto& [name, folder] : listedFolders_) {
        if (folder.awaitingWatch) return std::nullopt;  // not checked yet: the next start checks again
    }
    return keptWrite(keptListing_ ? std::move(keptListing_) : readKept());
}

RecordingListing::KeptWrite RecordingListing::keptWriteAfterRound() { return keptWrite(std::move(keptListing_)); }

void RecordingListing::keptWriteFailed() { keptListingCurrent_ = false; }

RecordingListing::KeptWrite RecordingListing::keptWrite(std::unique_ptr<listingcache::Listing> kept) {
    KeptWrite write;
    write.kept = std::move(kept);
    if (!listingFile_ || keptListingCurrent_) return write;
    keptListingCurrent_ = true;  // until the listing changes, or the writing fails
    write.file = *listingFile_;
    write.root = root_;
    write.names.reserve(listedFolders_.size());
    write.entries.reserve(listedFolders_.size());
    for (const auto& [name, folder] : listedFolders_) {
        // Only records whose changes the kernel reports, read over a second after their
        // last write: the next start can trust them once their identity is the same.
        if (!folder.recording || !folder.watched() || folder.awaitingWatch || !folder.hasIdentity || !folder.settled) {
            continue;
        }
        listingcache::Entry entry{{}, folder.identityRead, {}};
        if (write.kept) {
            const listingcache::Entry* keptEntry = write.kept->find(name.view());
            if (keptEntry != nullptr && keptEntry->identity == folder.identityRead) entry.bytes = keptEntry->bytes;
        }
        write.names.push_back(name.string());
        write.entries.push_back(entry);
    }
    for (std::size_t i = 0; i < write.entries.size(); ++i) write.entries[i].folderName = write.names[i];
    return write;
}

bool RecordingListing::write(KeptWrite& write) {
    try {
        // The records the kept listing did not have as they are, read again: kept only
        // when the file read is the one listed.
        const host::FolderReader reader(write.root);
        std::vector<std::string> readBytes;
        std::vector<std::size_t> unread;
        for (std::size_t i = 0; i < write.entries.size(); ++i) {
            if (write.entries[i].bytes.empty()) unread.push_back(i);
        }
        readBytes.resize(unread.size());
        for (std::size_t i = 0; i < unread.size(); ++i) {
            listingcache::Entry& entry = write.entries[unread[i]];
            try {
                host::FileIdentity identity;
                const recordfile::RecordPath path(write.names[unread[i]]);
                std::string bytes = reader.readFileAt(path.view(), recordfile::maximumRecordByteCount, identity);
                if (identity == entry.identity) readBytes[i] = std::move(bytes);
            } catch (const host::FileSystemError&) {
                // Gone or changed since: left out, and read by the next start.
            }
            entry.bytes = readBytes[i];
        }
        std::erase_if(write.entries, [](const listingcache::Entry& entry) { return entry.bytes.empty(); });
        listingcache::write(write.file, listingcache::libraryIdentity(write.root), write.entries);
    } catch (const std::exception&) {
        return false;  // the next start reads every record, and tries again
    }
    return true;
}

}  // namespace kestovy
