/*
 * Unpacks an archive into a destination folder in two passes over the same file. The first pass
 * reads only the headers. It refuses the whole archive before anything is written if there are too
 * many entries, a link or special file, an unsafe path, or announced sizes above the byte budget.
 * The second pass reopens the file and checks each entry again. It then resolves the entry's path
 * beneath the destination, replaces owner and permission data, and writes through the disk writer
 * while counting the bytes that really come out. Files written before a second-pass error stay on
 * disk.
 */
#include "Host/Process/Archive.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include "LazyLibraries/LazyArchive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace host {

// Without libarchive an archive cannot be unpacked; nothing else fails.
const lazy::LazyArchiveFunctions& lazy::LazyArchive() {
    // The lookup reports in `reason` why the library is missing, and that text goes into the
    // thrown message.
    std::string reason;
    if (const LazyArchiveFunctions* functions = findLazyArchive(reason)) return *functions;
    throw ArchiveError("Archives cannot be unpacked: " + reason + ".");
}

namespace {

// These deleters let unique_ptr free the reader and writer handles whenever an ArchiveError leaves
// a pass early.
struct ReadDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

// Quoted, and cut so that a hostile name cannot flood a message.
std::string entryName(std::string_view name) {
    // A 300-character name is shown as its first 200 characters followed by "...", inside quotes.
    constexpr std::size_t longest = 200;
    if (name.size() <= longest) return "\"" + std::string(name) + "\"";
    return "\"" + std::string(name.substr(0, longest)) + "...\"";
}

std::string libraryError(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
}

Reader openArchive(const std::filesystem::path& path) {
    Reader reader(archive_read_new());
    if (!reader) throw ArchiveError("The archive reader could not be created.");
    // All formats and compression filters are enabled, so the format is detected from the content
    // rather than from the file name.
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        throw ArchiveError("The archive could not be opened: " + libraryError(reader.get()));
    }
    return reader;
}

// A folder entry that names the destination itself ("." or "./"): nothing to write.
bool namesDestinationFolder(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw || archive_entry_filetype(entry) != AE_IFDIR) return false;
    const std::string_view name = raw;
    // An empty or absolute name never counts as the destination, and neither does a non-folder.
    // "./." and "././" do count, because all their components are empty or ".".
    if (name.empty() || name.front() == '/') return false;
    for (std::size_t start = 0; start < name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".") return false;
        start = end + 1;
    }
    return true;
}

// The most the archive at `path` may unpack to under `limits`.
std::uint64_t byteBudget(const std::filesystem::path& path, const ArchiveLimits& limits) {
    std::error_code error;
    // The archive is counted as at least 1 MiB (1 << 20 bytes). If its size cannot be read,
    // file_size yields the largest value, and the budget falls back to maximumByteCount. Example:
    // a 5 MiB archive with ratio 100 may unpack to 500 MiB, unless maximumByteCount is lower.
    const std::uint64_t size = std::max<std::uint64_t>(std::filesystem::file_size(path, error), 1 << 20);
    std::uint64_t expanded = 0;
    // An overflowing product is clamped to the largest value instead of wrapping to a small
    // budget.
    if (__builtin_mul_overflow(size, limits.maximumExpansionRatio, &expanded)) {
        expanded = std::numeric_limits<std::uint64_t>::max();
    }
    return std::min(limits.maximumByteCount, expanded);
}

ArchiveError tooLarge(std::uint64_t budget) {
    return ArchiveError("The archive unpacks to more than " + std::to_string(budget) + " bytes.");
}

// The entry's path as a relative path below the destination, or a refusal.
std::filesystem::path checkedPath(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw ? raw : "";
    if (name.empty()) throw ArchiveError("An archive entry has no name.");
    if (name.front() == '/' || name.find('\\') != std::string_view::npos) {
        throw ArchiveError("Archive entry " + entryName(name) + " has an absolute or unsafe path.");
    }
    std::filesystem::path relative;
    std::size_t start = 0;
    // The "<=" lets the last component be read when the name has no trailing "/". Empty and "."
    // components are dropped, so "a//./b/" becomes "a/b". Any ".." fails, even one that would stay
    // inside the destination.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (component == "..") throw ArchiveError("Archive entry " + entryName(name) + " leaves the destination folder.");
        if (!component.empty() && component != ".") relative /= std::string(component);
        start = end + 1;
    }
    if (relative.empty()) throw ArchiveError("Archive entry " + entryName(name) + " names the destination itself.");
    return relative;
}

void checkKind(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    // Hard links and symlinks are refused whatever they point at, and so are all types other than
    // regular files and folders.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
        throw ArchiveError("Archive entry " + entryName(name) + " is a link.");
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
        throw ArchiveError("Archive entry " + entryName(name) + " is not a regular file or folder.");
    }
}

}  // namespace

void extractArchive(const std::filesystem::path& archivePath, const std::filesystem::path& destination,
                    const ArchiveLimits& limits) {
    const std::uint64_t budget = byteBudget(archivePath, limits);
    // First pass: refuse the whole archive before writing anything.
    {
        Reader reader = openArchive(archivePath);
        archive_entry* entry = nullptr;
        int status = ARCHIVE_OK;
        std::uint64_t entries = 0;
        std::uint64_t announced = 0;
        while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
            if (++entries > limits.maximumEntryCount) {
                throw ArchiveError("The archive has more than " + std::to_string(limits.maximumEntryCount) +
                                   " entries.");
            }
            checkKind(entry);
            if (namesDestinationFolder(entry)) continue;
            checkedPath(entry);
            // Header sizes are only a first check; entries with no size pass here and are measured
            // while they are written.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                announced += static_cast<std::uint64_t>(archive_entry_size(entry));
                if (announced > budget) throw tooLarge(budget);
            }
        }
        // A read error also ends the loop, so without this check a damaged archive would pass the
        // first pass.
        if (status != ARCHIVE_EOF) throw ArchiveError("The archive could not be read: " + libraryError(reader.get()));
    }

    // The first reader was read to its end, so a fresh one is opened. Every check runs again, so
    // nothing that is written depends on the second reading matching the first.
    Reader reader = openArchive(archivePath);
    Writer writer(archive_write_disk_new());
    if (!writer) throw ArchiveError("The archive writer could not be created.");
    // No owner and no stored permissions beyond the plain bits; nothing written through a
    // symlink. Entry paths were checked above and are joined onto the destination here,
    // so the written paths are absolute by design.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    std::uint64_t written = 0;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        checkKind(entry);
        if (namesDestinationFolder(entry)) continue;
        const std::filesystem::path relative = checkedPath(entry);
        std::filesystem::path target;
        try {
            target = resolveBeneath(destination, relative);
        } catch (const FileSystemError&) {
            throw ArchiveError("Archive entry " + entryName(relative.string()) + " would be written through a link.");
        }
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
        archive_entry_set_pathname(entry, target.c_str());
        // Fixed modes replace the stored permissions, and owner ids and names are cleared, so no
        // setuid, setgid or sticky bit from the archive survives.
        archive_entry_set_perm(entry, folder ? 0755 : 0644);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        archive_entry_set_uname(entry, nullptr);
        archive_entry_set_gname(entry, nullptr);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            throw ArchiveError("Archive entry " + entryName(relative.string()) +
                               " could not be written: " + libraryError(writer.get()));
        }
        if (!folder) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            std::uint64_t entryEnd = 0;
            int readStatus = ARCHIVE_OK;
            while ((readStatus = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                // Sizes in headers may lie: count what really comes out, holes of sparse
                // entries included.
                entryEnd = std::max(entryEnd, static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size);
                // Negative offsets count as 0. The remaining budget is clamped so that it becomes
                // 0 instead of wrapping once written reaches the budget. Example: with budget 100
                // and written 70, a 40-byte block at offset 0 gives entryEnd 40 > 30, and the call
                // fails.
                if (entryEnd > budget - std::min(written, budget)) throw tooLarge(budget);
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    throw ArchiveError("Archive entry " + entryName(relative.string()) +
                                       " could not be written: " + libraryError(writer.get()));
                }
            }
            if (readStatus != ARCHIVE_EOF) {
                throw ArchiveError("Archive entry " + entryName(relative.string()) +
                                   " could not be read: " + libraryError(reader.get()));
            }
            // The entry's full extent, holes included, counts against the budget left for later
            // entries.
            written += entryEnd;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            throw ArchiveError("Archive entry " + entryName(relative.string()) +
                               " could not be finished: " + libraryError(writer.get()));
        }
    }
    if (status != ARCHIVE_EOF) throw ArchiveError("The archive could not be read: " + libraryError(reader.get()));
    // Closing the writer can still fail after every entry was written, and that failure fails the
    // call too.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw ArchiveError("The unpacked files could not be completed: " + libraryError(writer.get()));
    }
}

}  // namespace host
