#pragma once

// The file a large library's listing is kept in between runs (private to this module):
// each session folder's record file, its bytes as read and their identity, so that the
// next start reads one file instead of thousands. What it gives is a guess until the
// store has compared each identity with the file's own (RecordingListingWatches.cpp).

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Process/HugePageMemory.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::listingcache {

// The library folder the file was written for: a file kept for another folder (or one
// replaced since) gives nothing.
struct LibraryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const LibraryIdentity&, const LibraryIdentity&) = default;
};

// Throws host::FileSystemError when the folder cannot be looked at.
LibraryIdentity libraryIdentity(const std::filesystem::path& folder);

// Only settled records are kept (written over a second before they were read), so an
// entry whose identity still matches its file holds the file's bytes.
struct Entry {
    std::string_view folderName;
    host::FileIdentity identity;  // taken before the bytes were read
    std::string_view bytes;
};

// A kept listing as read back: entries in folder-name order, viewing the file's bytes.
class Listing {
public:
    // Nothing when the file is missing, unreadable, damaged, of another format or kept
    // for another library: the listing then reads every record.
    static std::optional<Listing> read(const std::filesystem::path& file, const LibraryIdentity& library);

    const Entry* find(std::string_view folderName) const;
    std::size_t size() const noexcept { return entries_.size(); }

private:
    // Read whole into memory (the checksum reads every byte anyway), never mapped: a file
    // cut short in place by another program cannot fault a view of it.
    struct Unmap {
        std::size_t bytes;
        void operator()(char* memory) const noexcept { host::unmapHugePageMemory(memory, bytes); }
    };
    using Bytes = std::unique_ptr<char, Unmap>;
    Bytes bytes_{nullptr, Unmap{0}};  // held apart: the entries view it
    std::size_t byteCount_ = 0;
    std::vector<Entry> entries_;
};

// Replaces the file (its folder made private when missing) with `entries`, which must
// be in folder-name order. Throws host::FileSystemError.
void write(const std::filesystem::path& file, const LibraryIdentity& library, std::span<const Entry> entries);

}  // namespace kestovy::listingcache
