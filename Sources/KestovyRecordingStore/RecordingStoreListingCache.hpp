#pragma once

// The file a large library's listing is kept in between runs (private to this module):
// each session folder's record file, its bytes as read and their identity, so that the
// next start reads one file instead of thousands. What it gives is a guess until the
// store has compared each identity with the file's own (RecordingStoreFolderWatches.cpp).

#include "Host/FileSystem/FileSystem.hpp"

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

struct Entry {
    std::string_view folderName;
    host::FileIdentity identity;  // taken before the bytes were read
    bool settled = false;         // the file was written over a second before it was read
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
    // The file mapped, not copied: a start reads all of it once.
    struct Mapping {
        void* address = nullptr;
        std::size_t size = 0;
        Mapping() = default;
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;
        ~Mapping();
    };
    std::unique_ptr<Mapping> mapping_;  // held apart: the entries view it
    std::vector<Entry> entries_;
};

// Replaces the file (its folder made private when missing) with `entries`, which must
// be in folder-name order. Throws host::FileSystemError.
void write(const std::filesystem::path& file, const LibraryIdentity& library, std::span<const Entry> entries);

}  // namespace kestovy::listingcache
