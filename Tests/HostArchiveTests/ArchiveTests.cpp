/*
 * Tests host::extractArchive by building small zip and tar archives (through the test writers, or
 * libarchive directly for deflated zero-filled entries), extracting each into a fresh
 * TempDirectory and checking what lands on disk. Well-formed archives must unpack with their
 * contents and without special mode bits. Hostile entries, links in the destination, unreadable
 * input and archives that pass an ArchiveLimits bound must all throw ArchiveError. The checks on
 * the destination afterwards tell whether the refusal came before anything was written, or at
 * least before a limit was passed on disk.
 */
#include "Host/Process/Archive.hpp"

#include "Support/ArchiveWriter.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

using Kind = kestovy::test::ArchiveEntryPlan::Kind;
using kestovy::test::ArchiveEntryPlan;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeZipArchive;

TEST(ExtractArchive, UnpacksFilesAndFoldersWithPlainModes) {
    TempDirectory temp;
    const auto zip = temp / "ok.zip";
    // weights.bin asks for 04755, a setuid mode, which the check at the end must see stripped;
    // "./config.json" must land as plain config.json.
    writeZipArchive(zip, {{"model/", "", Kind::folder, 0755},
                          {"model/weights.bin", "weights", Kind::file, 04755},
                          {"./config.json", "{}", Kind::file, 0600},
                          {"deep/nested/file.txt", "x", Kind::file, 0644}});
    const auto out = temp / "out";
    std::filesystem::create_directory(out);
    host::extractArchive(zip, out);
    EXPECT_EQ(readFile(out / "model/weights.bin"), "weights");
    EXPECT_EQ(readFile(out / "config.json"), "{}");
    EXPECT_EQ(readFile(out / "deep/nested/file.txt"), "x");
    struct stat info {};
    ASSERT_EQ(::stat((out / "model/weights.bin").c_str(), &info), 0);
    // 07000 masks the setuid, setgid and sticky bits together.
    EXPECT_EQ(info.st_mode & 07000, 0u) << "setuid must not survive";
}

TEST(ExtractArchive, RefusesHostileArchivesBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::vector<ArchiveEntryPlan> entries;
        kestovy::test::ArchiveFormat format = kestovy::test::ArchiveFormat::zip;
    };
    constexpr auto tar = kestovy::test::ArchiveFormat::tar;
    // Each case puts a harmless ok.txt before the hostile entry, so an empty out folder proves the
    // whole archive was checked before the first entry was written; link and fifo kinds use tar.
    const Case cases[] = {
        {"parent", {{"ok.txt", "a"}, {"../evil", "x"}}},
        {"nestedParent", {{"ok.txt", "a"}, {"a/../../evil", "x"}}},
        {"absolute", {{"ok.txt", "a"}, {"/tmp/kestovy-evil", "x"}}},
        {"symlink", {{"ok.txt", "a"}, {"link", "/etc/passwd", Kind::symlink}}},
        {"tarSymlink", {{"ok.txt", "a"}, {"link", "../outside", Kind::symlink}}, tar},
        {"hardlink", {{"ok.txt", "a"}, {"hard", "ok.txt", Kind::hardlink}}, tar},
        {"fifo", {{"ok.txt", "a"}, {"pipe", "", Kind::fifo}}, tar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        const auto zip = temp / "bad.zip";
        kestovy::test::writeArchive(zip, c.entries, c.format);
        // Out sits two levels down so that both "../evil" and "a/../../evil" would resolve to
        // temp/root/evil, which the checks below look for, with temp/evil one level further out.
        const auto out = temp / "root" / "out";
        std::filesystem::create_directories(out);
        EXPECT_THROW(host::extractArchive(zip, out), host::ArchiveError);
        EXPECT_TRUE(std::filesystem::is_empty(out));
        EXPECT_FALSE(std::filesystem::exists(temp / "root" / "evil"));
        EXPECT_FALSE(std::filesystem::exists(temp / "evil"));
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/kestovy-evil"));
}

// What `tar -C dir -cf x.tar .` writes: the folder itself as "./", then "./name".
TEST(ExtractArchive, UnpacksATarWhoseEntriesStartWithDotSlash) {
    TempDirectory temp;
    const auto tar = temp / "dot.tar";
    // The "./" entry names the destination itself, and "././config.json" must reduce to
    // config.json.
    kestovy::test::writeArchive(tar,
                                {{"./", "", Kind::folder, 0755},
                                 {"./model/", "", Kind::folder, 0755},
                                 {"./model/weights.bin", "weights"},
                                 {"././config.json", "{}"}},
                                kestovy::test::ArchiveFormat::tar);
    const auto out = temp / "out";
    std::filesystem::create_directory(out);
    host::extractArchive(tar, out);
    EXPECT_EQ(readFile(out / "model/weights.bin"), "weights");
    EXPECT_EQ(readFile(out / "config.json"), "{}");
}

// A zip entry of `size` zero bytes, deflated, its size announced in the header or not
// (then only the data says how much comes out).
void writeZeroBomb(const std::filesystem::path& path, std::size_t size, bool announceSize, int copies = 1) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_zip_set_compression_deflate(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    // The data goes out in 1 MiB chunks of zeros, the last one trimmed by min: 32 << 20 bytes
    // takes 32 full writes.
    const std::string block(1 << 20, '\0');
    for (int copy = 0; copy < copies; ++copy) {
        archive_entry* entry = archive_entry_new();
        // Copies get distinct names (zeros0.bin, zeros1.bin, ...); the ratio check later reads
        // zeros0.bin.
        archive_entry_set_pathname(entry, ("zeros" + std::to_string(copy) + ".bin").c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        if (announceSize) archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        archive_write_header(writer, entry);
        for (std::size_t done = 0; done < size; done += block.size()) {
            archive_write_data(writer, block.data(), std::min(block.size(), size - done));
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

std::uintmax_t bytesBeneath(const std::filesystem::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Only regular files count, so folders and links add nothing to the total.
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// Limits scaled down so the cases stay small: what matters is that the refusal comes
// before the limit is passed on disk, whatever the headers claim.
TEST(ExtractArchive, RefusesArchivesThatUnpackBeyondTheLimits) {
    TempDirectory temp;
    host::ArchiveLimits limits;
    // 8 MiB in all and 50 entries, against which the cases below are sized.
    limits.maximumByteCount = 8 << 20;
    limits.maximumEntryCount = 50;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
        bool refusedBeforeWriting;
    };
    // Announced bomb: its header claims 32 MiB, over 8 MiB, so it can be refused before writing.
    // Unannounced: the same 32 MiB, known only while inflating, so a partial file may remain. Many
    // small parts: 4 × 3 MiB, each under the limit, with the total passing 8 MiB during the third
    // entry. Too many entries: 51 against 50.
    const Case cases[] = {
        {"announced bomb", [](const auto& p) { writeZeroBomb(p, 32 << 20, true); }, true},
        {"unannounced bomb", [](const auto& p) { writeZeroBomb(p, 32 << 20, false); }, false},
        {"many small parts", [](const auto& p) { writeZeroBomb(p, 3 << 20, false, 4); }, false},
        {"too many entries",
         [](const auto& p) {
             std::vector<ArchiveEntryPlan> entries;
             for (int i = 0; i < 51; ++i) entries.push_back({"f" + std::to_string(i), "x"});
             writeZipArchive(p, entries);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archivePath = temp / (std::string(c.name) + ".zip");
        c.write(archivePath);
        const auto out = temp / (std::string(c.name) + "-out");
        std::filesystem::create_directory(out);
        EXPECT_THROW(host::extractArchive(archivePath, out, limits), host::ArchiveError);
        // This holds for every case: whatever was written before the refusal stays within 8 MiB.
        EXPECT_LE(bytesBeneath(out), limits.maximumByteCount);
        if (c.refusedBeforeWriting) {
            EXPECT_TRUE(std::filesystem::is_empty(out));
        }
    }

    // The ratio to the archive's own size bounds it too: 32 MiB from a tiny zip.
    host::ArchiveLimits ratioOnly;
    // The other limits keep their defaults, so only the ratio can refuse here: 32 MiB of zeros
    // deflates to an archive far smaller than a quarter of that.
    ratioOnly.maximumExpansionRatio = 4;
    const auto bomb = temp / "ratio.zip";
    writeZeroBomb(bomb, 32 << 20, true);
    const auto out = temp / "ratio-out";
    std::filesystem::create_directory(out);
    EXPECT_THROW(host::extractArchive(bomb, out, ratioOnly), host::ArchiveError);
    // Within every limit, the same archive unpacks.
    host::extractArchive(bomb, out);
    EXPECT_EQ(std::filesystem::file_size(out / "zeros0.bin"), 32u << 20);
}

TEST(ExtractArchive, NeverWritesThroughALinkInTheDestination) {
    TempDirectory temp;
    const auto outside = temp / "outside";
    const auto out = temp / "out";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(out);
    // out/sub is a link to a folder outside, so the entry sub/file.txt would be written through
    // it; outside must stay empty.
    std::filesystem::create_directory_symlink(outside, out / "sub");
    const auto zip = temp / "through.zip";
    writeZipArchive(zip, {{"sub/file.txt", "x"}});
    EXPECT_THROW(host::extractArchive(zip, out), host::ArchiveError);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(ExtractArchive, ReportsAnUnreadableArchive) {
    TempDirectory temp;
    const auto junk = temp / "junk.zip";
    kestovy::test::writeFile(junk, "this is not an archive");
    // A file that is not an archive and a path that does not exist both surface as ArchiveError
    // rather than another exception type.
    EXPECT_THROW(host::extractArchive(junk, temp.path()), host::ArchiveError);
    EXPECT_THROW(host::extractArchive(temp / "missing.zip", temp.path()), host::ArchiveError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
