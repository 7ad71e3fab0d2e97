/*
 * Tests DownloadUtils::createDirectoryRobustly, which builds a folder path beneath a given root. A
 * file or link in the way below the root is renamed with a ".set-aside" suffix instead of being
 * deleted, and a warning goes to stderr. A target outside the root, or a root that cannot be
 * created, throws and changes nothing.
 */
#include "Sonavera/Shared/DownloadUtils.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using sonavera::DownloadUtils;
using kestovy::test::TempDirectory;

TEST(CreateDirectoryRobustly, MovesAsideWhatBlocksTheWayBeneathTheRootOnly) {
    TempDirectory temp;
    const fs::path root = temp / "Models";
    fs::create_directories(root);
    kestovy::test::writeFile(root / "a", "stale");
    // Stderr is captured so the move-aside warning can be checked; each CaptureStderr is paired
    // with a GetCapturedStderr.
    testing::internal::CaptureStderr();
    DownloadUtils::createDirectoryRobustly(root / "a" / "b" / "c", root);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_EQ(kestovy::test::readFile(root / "a.set-aside"), "stale");  // moved aside, never removed
    // The search starts at a closing bracket, so whatever the logger writes earlier on that line
    // does not affect the match.
    EXPECT_NE(text.find("] [WARN] [Sonavera.DownloadUtils] Moved " + (root / "a").string() +
                        ", which stood where the hub's layout has a folder, to " + (root / "a.set-aside").string() +
                        "\n"),
              std::string::npos) << text;

    // A link beneath the root gives way to a folder; it and what it pointed to are kept.
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    kestovy::test::writeFile(outside / "keep", "mine");
    fs::create_directory_symlink(outside, root / "link");
    testing::internal::CaptureStderr();
    DownloadUtils::createDirectoryRobustly(root / "link" / "x", root);
    // The text is discarded here; this call only ends the capture.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(host::fileStatusNoFollow(root / "link")->type, host::FileType::directory);
    EXPECT_EQ(fs::read_symlink(root / "link.set-aside"), outside);
    EXPECT_TRUE(fs::is_directory(root / "link" / "x"));
    EXPECT_EQ(kestovy::test::readFile(outside / "keep"), "mine");
    // The folder x was made in place of the link, not inside the folder the link pointed to.
    EXPECT_FALSE(fs::exists(outside / "x"));

    // Nothing at or above the root is ever removed.
    EXPECT_THROW(DownloadUtils::createDirectoryRobustly(outside / "y", root), host::FileSystemError);
    // A ".." that climbs out of the root is refused just like a plainly outside path.
    EXPECT_THROW(DownloadUtils::createDirectoryRobustly(root / ".." / "outside" / "y", root), host::FileSystemError);
    kestovy::test::writeFile(temp / "file", "not a folder");
    // When the root lies beneath a regular file, the standard library's own error comes through
    // and the file is left as it was.
    EXPECT_THROW(DownloadUtils::createDirectoryRobustly(temp / "file" / "Models" / "z", temp / "file" / "Models"),
                 fs::filesystem_error);
    EXPECT_EQ(kestovy::test::readFile(temp / "file"), "not a folder");
    EXPECT_FALSE(fs::exists(outside / "y"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
