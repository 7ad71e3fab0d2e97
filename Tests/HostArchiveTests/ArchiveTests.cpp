#include "Host/Process/Archive.hpp"

#include "Support/ArchiveWriter.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using Kind = kestovy::test::ArchiveEntryPlan::Kind;
using kestovy::test::ArchiveEntryPlan;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeZipArchive;

TEST(ExtractArchive, UnpacksFilesAndFoldersWithPlainModes) {
    TempDirectory temp;
    const auto zip = temp / "ok.zip";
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
    EXPECT_EQ(info.st_mode & 07000, 0u) << "setuid must not survive";
}

TEST(ExtractArchive, RefusesHostileArchivesBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::vector<ArchiveEntryPlan> entries;
        kestovy::test::ArchiveFormat format = kestovy::test::ArchiveFormat::zip;
    };
    constexpr auto tar = kestovy::test::ArchiveFormat::tar;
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
        const auto out = temp / "root" / "out";
        std::filesystem::create_directories(out);
        EXPECT_THROW(host::extractArchive(zip, out), host::ArchiveError);
        EXPECT_TRUE(std::filesystem::is_empty(out));
        EXPECT_FALSE(std::filesystem::exists(temp / "root" / "evil"));
        EXPECT_FALSE(std::filesystem::exists(temp / "evil"));
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/kestovy-evil"));
}

TEST(ExtractArchive, NeverWritesThroughALinkInTheDestination) {
    TempDirectory temp;
    const auto outside = temp / "outside";
    const auto out = temp / "out";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(out);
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
    EXPECT_THROW(host::extractArchive(junk, temp.path()), host::ArchiveError);
    EXPECT_THROW(host::extractArchive(temp / "missing.zip", temp.path()), host::ArchiveError);
}

}  // namespace
