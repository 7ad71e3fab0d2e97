/*
 * Writes a test archive, zip or pax-restricted tar, from a list of planned entries, in list order
 * and with each name passed to libarchive unchanged. Each entry gets a header built from its kind
 * and permissions; only regular files with content get a data block after it. The writer is closed
 * and freed at the end, and freed before the throw when the file cannot be opened.
 * `writeZipArchive` is the zip shorthand.
 */
#pragma once

// Builds zip archives for tests, hostile ones included. Test targets that include this
// link LibArchive::LibArchive.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestovy::test {

// `content` is a file's bytes for `file`, the target path for `symlink` and `hardlink`, and unused
// for `folder` and `fifo`.
struct ArchiveEntryPlan {
    enum class Kind { file, folder, symlink, hardlink, fifo };
    std::string name;
    std::string content;  // file contents, or the link target
    Kind kind = Kind::file;
    mode_t permissions = 0644;
};

enum class ArchiveFormat { zip, tar };

// Zip cannot hold hard links or FIFOs; tar (pax) can.
inline void writeArchive(const std::filesystem::path& path, const std::vector<ArchiveEntryPlan>& entries,
                         ArchiveFormat format) {
    archive* writer = archive_write_new();
    if (format == ArchiveFormat::zip) {
        archive_write_set_format_zip(writer);
    } else {
        archive_write_set_format_pax_restricted(writer);
    }
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("cannot create test archive");
    }
    for (const ArchiveEntryPlan& planned : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, planned.name.c_str());
        archive_entry_set_perm(entry, planned.permissions);
        switch (planned.kind) {
            case ArchiveEntryPlan::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, so it must be set before `archive_write_header`
                // for the data that follows to fit it.
                archive_entry_set_size(entry, static_cast<la_int64_t>(planned.content.size()));
                break;
            case ArchiveEntryPlan::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveEntryPlan::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, planned.content.c_str());
                break;
            case ArchiveEntryPlan::Kind::hardlink:
                // A hard link is typed as a regular file with a link target and no size, so no
                // data is written for it.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, planned.content.c_str());
                break;
            case ArchiveEntryPlan::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(writer, entry);
        // Empty files, folders, links and FIFOs are written as headers only.
        if (planned.kind == ArchiveEntryPlan::Kind::file && !planned.content.empty()) {
            archive_write_data(writer, planned.content.data(), planned.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

inline void writeZipArchive(const std::filesystem::path& path, const std::vector<ArchiveEntryPlan>& entries) {
    writeArchive(path, entries, ArchiveFormat::zip);
}

}  // namespace kestovy::test
