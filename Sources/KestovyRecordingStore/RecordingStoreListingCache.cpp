// The file's layout and what is trusted of it: LISTING-FORMAT.md beside this file.

#include "KestovyRecordingStore/RecordingStoreListingCache.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include <zlib.h>

namespace kestovy::listingcache {

namespace {

// The version is part of the magic: a file of any other version is not read at all.
constexpr std::string_view magic = "kestovy listing 2\n";
// No record is near this (a listing keeps only records it remembers, 64 MiB in all).
constexpr std::uint64_t maximumFileSize = std::uint64_t{1} << 30;
// Two lengths and the identity's five numbers: a count that could not fit is
// refused before anything is reserved for it.
constexpr std::size_t minimumEntrySize = 8 + 8 + 5 * 8;

// zlib's CRC-32, over every byte before it: a torn write or a flipped bit shows.
std::uint32_t checksum(std::string_view bytes) {
    uLong sum = ::crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        const auto run = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
        sum = ::crc32(sum, reinterpret_cast<const Bytef*>(bytes.data()), run);
        bytes.remove_prefix(run);
    }
    return static_cast<std::uint32_t>(sum);
}

class Writer {
public:
    template <class T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void putText(std::string_view text) {
        put(static_cast<std::uint64_t>(text.size()));
        out_.append(text);
    }
    void putRaw(std::string_view bytes) { out_.append(bytes); }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : left_(bytes) {}
    template <class T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (left_.size() < sizeof value) return false;
        std::memcpy(&value, left_.data(), sizeof value);
        left_.remove_prefix(sizeof value);
        return true;
    }
    bool getText(std::string_view& text) {
        std::uint64_t length = 0;
        if (!get(length) || length > left_.size()) return false;
        text = left_.substr(0, length);
        left_.remove_prefix(length);
        return true;
    }
    bool getRaw(std::size_t length, std::string_view& bytes) {
        if (length > left_.size()) return false;
        bytes = left_.substr(0, length);
        left_.remove_prefix(length);
        return true;
    }
    bool atEnd() const noexcept { return left_.empty(); }

private:
    std::string_view left_;
};

void putIdentity(Writer& out, const host::FileIdentity& identity) {
    out.put(identity.device);
    out.put(identity.inode);
    out.put(static_cast<std::uint64_t>(identity.size));
    out.put(identity.modifiedNanoseconds);
    out.put(identity.changedNanoseconds);
}

bool getIdentity(Reader& in, host::FileIdentity& identity) {
    std::uint64_t size = 0;
    const bool read = in.get(identity.device) && in.get(identity.inode) && in.get(size)
        && in.get(identity.modifiedNanoseconds) && in.get(identity.changedNanoseconds);
    identity.size = size;
    return read;
}

}  // namespace

LibraryIdentity libraryIdentity(const std::filesystem::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) throw host::FileSystemError("look at", folder, errno);
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<Listing> Listing::read(const std::filesystem::path& file, const LibraryIdentity& library) {
    Listing listing;
    {
        // Only a regular file of the user's own, never through a link nor a FIFO.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::nullopt;  // none kept yet
        struct stat status {};
        const bool usable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
            && status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) <= maximumFileSize;
        bool read = usable;
        if (usable) {
            // What the file holds by the end of the reads: one cut short or grown meanwhile
            // fails its checksum.
            // In huge pages: a large library's file is megabytes, and a fault for each
            // 4 KiB of fresh memory cost more than the read itself.
            listing.byteCount_ = static_cast<std::size_t>(status.st_size);
            listing.bytes_ = Bytes(static_cast<char*>(host::mapHugePageMemory(listing.byteCount_)),
                                   Unmap{listing.byteCount_});
            std::size_t at = 0;
            while (at < listing.byteCount_) {
                const ssize_t got = ::read(fd, listing.bytes_.get() + at, listing.byteCount_ - at);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                at += static_cast<std::size_t>(got);
            }
            read = at == listing.byteCount_;
        }
        ::close(fd);
        if (!read) return std::nullopt;
    }
    std::string_view whole(listing.bytes_.get(), listing.byteCount_);
    std::uint32_t sum = 0;
    if (whole.size() < sizeof sum) return std::nullopt;
    std::memcpy(&sum, whole.data() + whole.size() - sizeof sum, sizeof sum);
    whole.remove_suffix(sizeof sum);
    if (checksum(whole) != sum) return std::nullopt;

    Reader in(whole);
    std::string_view head;
    LibraryIdentity keptFor;
    std::uint64_t count = 0;
    if (!in.getRaw(magic.size(), head) || head != magic || !in.get(keptFor.device) || !in.get(keptFor.inode)
        || keptFor != library || !in.get(count) || count > whole.size() / minimumEntrySize) {
        return std::nullopt;
    }
    listing.entries_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry entry;
        if (!in.getText(entry.folderName) || !getIdentity(in, entry.identity) || !in.getText(entry.bytes)) {
            return std::nullopt;
        }
        if (!listing.entries_.empty() && !(listing.entries_.back().folderName < entry.folderName)) return std::nullopt;
        listing.entries_.push_back(entry);
    }
    if (!in.atEnd()) return std::nullopt;
    return listing;
}

const Entry* Listing::find(std::string_view folderName) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), folderName,
                                     [](const Entry& entry, std::string_view name) { return entry.folderName < name; });
    return at != entries_.end() && at->folderName == folderName ? &*at : nullptr;
}

void write(const std::filesystem::path& file, const LibraryIdentity& library, std::span<const Entry> entries) {
    Writer out;
    std::size_t size = magic.size() + 64;
    for (const Entry& entry : entries) size += entry.folderName.size() + entry.bytes.size() + 64;
    out.bytes().reserve(size);
    out.putRaw(magic);
    out.put(library.device);
    out.put(library.inode);
    out.put(static_cast<std::uint64_t>(entries.size()));
    for (const Entry& entry : entries) {
        out.putText(entry.folderName);
        putIdentity(out, entry.identity);
        out.putText(entry.bytes);
    }
    out.put(checksum(out.bytes()));
    host::createPrivateDirectory(file.parent_path());
    // Synced: after a power cut the file is the old one or the new one, never a mix
    // whose checksum happens to hold.
    host::writeFileAtomically(file, out.bytes());
}

}  // namespace kestovy::listingcache
