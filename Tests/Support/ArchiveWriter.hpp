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

struct ArchiveEntrySpec {
    enum class Kind { file, folder, symlink, hardlink, fifo };
    std::string name;
    std::string content;  // file contents, or the link target
    Kind kind = Kind::file;
    mode_t permissions = 0644;
};

enum class ArchiveFormat { zip, tar };

// Zip cannot hold hard links or FIFOs; tar (pax) can.
inline void writeArchive(const std::filesystem::path& path, const std::vector<ArchiveEntrySpec>& entries,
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
    for (const ArchiveEntrySpec& spec : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, spec.name.c_str());
        archive_entry_set_perm(entry, spec.permissions);
        switch (spec.kind) {
            case ArchiveEntrySpec::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(spec.content.size()));
                break;
            case ArchiveEntrySpec::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveEntrySpec::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, spec.content.c_str());
                break;
            case ArchiveEntrySpec::Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, spec.content.c_str());
                break;
            case ArchiveEntrySpec::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(writer, entry);
        if (spec.kind == ArchiveEntrySpec::Kind::file && !spec.content.empty()) {
            archive_write_data(writer, spec.content.data(), spec.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

inline void writeZipArchive(const std::filesystem::path& path, const std::vector<ArchiveEntrySpec>& entries) {
    writeArchive(path, entries, ArchiveFormat::zip);
}

}  // namespace kestovy::test
