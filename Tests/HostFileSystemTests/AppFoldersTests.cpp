/*
 * Tests for where the app keeps its files. AppFolders and the host home-folder helpers are checked
 * against XDG variables, set through a ScopedEnvironment that gives each listed variable a value,
 * or removes it when given nullopt, for the test's scope. privateTemporaryDirectory is checked for
 * its location under the cache folder, its 0700 mode and its refusal of a symlink.
 * removeStaleTemporaryItems is checked for deleting old entries by age while never touching what a
 * link points to.
 */
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using kestovy::test::ScopedEnvironment;
using kestovy::test::TempDirectory;

TEST(AppFolders, FollowTheXdgVariablesAndFallBackToHomeForMissingOrRelativeOnes) {
    // An absolute XDG_DATA_HOME is used as given. A relative XDG_CONFIG_HOME is ignored, so config
    // falls back to $HOME/.config. The unset cache variable falls back to $HOME/.cache.
    ScopedEnvironment env({{"HOME", "/home/tester"},
                           {"XDG_DATA_HOME", "/data"},
                           {"XDG_CONFIG_HOME", "relative/config"},
                           {"XDG_CACHE_HOME", std::nullopt}});
    const host::AppFolders release;
    EXPECT_EQ(release.applicationSupport(), fs::path("/data/Kestovy"));
    EXPECT_EQ(release.recordings(), fs::path("/data/Kestovy/Recordings"));
    EXPECT_EQ(release.models(), fs::path("/data/Kestovy/Models"));
    EXPECT_EQ(release.dictionaries(), fs::path("/data/Kestovy/Dictionaries"));
    EXPECT_EQ(release.proofreading(), fs::path("/data/Kestovy/Proofreading"));
    EXPECT_EQ(release.cli(), fs::path("/data/Kestovy/CLI"));
    EXPECT_EQ(release.userDefaultsFile(), fs::path("/home/tester/.config/Kestovy/defaults.json"));
    // The Sonavera paths are static: the models go under the data folder as "Sonavera", and the
    // cache under the cache folder as lowercase "sonavera".
    EXPECT_EQ(host::AppFolders::sonaveraModels(), fs::path("/data/Sonavera/Models"));
    EXPECT_EQ(host::AppFolders::sonaveraCache(), fs::path("/home/tester/.cache/sonavera"));

    // Giving debugProductName swaps the product folder, so the CLI folder moves from Kestovy to
    // Kestovy-Debug.
    const host::AppFolders debug(host::AppFolders::debugProductName);
    EXPECT_EQ(debug.cli(), fs::path("/data/Kestovy-Debug/CLI"));
}

TEST(AppFolders, DefaultToTheHomeFolders) {
    // An empty XDG_DATA_HOME is treated the same as an unset one and falls back to
    // $HOME/.local/share.
    ScopedEnvironment env({{"HOME", "/home/tester"},
                           {"XDG_DATA_HOME", ""},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_EQ(host::dataHomeDirectory(), fs::path("/home/tester/.local/share"));
    EXPECT_EQ(host::configHomeDirectory(), fs::path("/home/tester/.config"));
    EXPECT_EQ(host::cacheHomeDirectory(), fs::path("/home/tester/.cache"));
    EXPECT_EQ(host::AppFolders().recordings(),
              fs::path("/home/tester/.local/share/Kestovy/Recordings"));
}

TEST(AppFolders, ARelativeHomeIsReplacedByThePasswordDatabase) {
    ScopedEnvironment env({{"HOME", "relative"}});
    const auto home = host::homeDirectory();
    // Only that some home is found and that it is absolute is checked; the exact path depends on
    // the machine.
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->is_absolute()) << *home;
}

// --- private temporary folder ----------------------------------------------

TEST(PrivateTemporaryDirectory, LivesInTheCacheFolderPrivateToTheUser) {
    TempDirectory cache;
    TempDirectory home;
    {
        // XDG_RUNTIME_DIR is set elsewhere on purpose: the folder still follows XDG_CACHE_HOME to
        // cache/kestovy/tmp.
        ScopedEnvironment env({{"XDG_CACHE_HOME", cache.path().string()}, {"XDG_RUNTIME_DIR", "/run/elsewhere"}});
        const fs::path folder = host::privateTemporaryDirectory();
        EXPECT_EQ(folder, cache / "kestovy" / "tmp");
        EXPECT_EQ(host::fileStatusNoFollow(folder)->permissions, 0700u);
        // An existing folder opened to others is closed again.
        ::chmod(folder.c_str(), 0755);
        // A second call on the existing, widened folder returns the same path and sets it back to
        // 0700.
        EXPECT_EQ(host::privateTemporaryDirectory(), folder);
        EXPECT_EQ(host::fileStatusNoFollow(folder)->permissions, 0700u);
    }
    // The first environment has been restored by now; with XDG_CACHE_HOME removed, the cache falls
    // back to $HOME/.cache.
    ScopedEnvironment env({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", home.path().string()}});
    EXPECT_EQ(host::privateTemporaryDirectory(), home / ".cache" / "kestovy" / "tmp");
}

TEST(PrivateTemporaryDirectory, ASymlinkInItsPlaceIsRefused) {
    TempDirectory cache;
    TempDirectory elsewhere;
    fs::create_directories(cache / "kestovy");
    fs::create_directory_symlink(elsewhere.path(), cache / "kestovy" / "tmp");
    ScopedEnvironment env({{"XDG_CACHE_HOME", cache.path().string()}});
    // A directory link at the tmp path is refused with FileSystemError rather than followed to its
    // target.
    EXPECT_THROW(host::privateTemporaryDirectory(), host::FileSystemError);
}

TEST(PrivateTemporaryDirectory, StaleItemsAreRemovedAndRecentOnesKept) {
    TempDirectory cache;
    TempDirectory outside;
    ScopedEnvironment env({{"XDG_CACHE_HOME", cache.path().string()}});
    const fs::path folder = host::privateTemporaryDirectory();
    kestovy::test::writeFile(outside / "keep", "outside");
    kestovy::test::writeFile(folder / "old.m4a", "old");
    fs::create_directories(folder / "oldJob" / "nested");
    kestovy::test::writeFile(folder / "oldJob" / "nested" / "part.wav", "old");
    fs::create_directory_symlink(outside.path(), folder / "oldLink");
    kestovy::test::writeFile(folder / "recent.m4a", "new");

    const auto now = std::chrono::system_clock::now();
    // file_time_type has its own clock, distinct from system_clock, so the old times are computed
    // on that clock, while `now` is what the removal is measured against.
    const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const char* name : {"old.m4a", "oldJob"}) fs::last_write_time(folder / name, twoDaysAgo);
    // A symlink's own time: lutimes-style, through the no-follow call.
    const timespec times[2] = {{::time(nullptr) - 172800, 0}, {::time(nullptr) - 172800, 0}};
    // 172800 seconds is 48 hours. AT_SYMLINK_NOFOLLOW ages the link itself; last_write_time would
    // follow it and age the outside folder instead.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "oldLink").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    // Three items are older than 24 hours: old.m4a, oldJob (its whole tree counts as one item) and
    // oldLink. Only recent.m4a remains.
    EXPECT_EQ(host::removeStaleTemporaryItems(std::chrono::hours(24), now), 3u);
    EXPECT_EQ(host::listDirectory(folder), (std::vector<host::DirectoryEntry>{{"recent.m4a", host::FileType::regular}}));
    // The link was removed as a link, so the folder it pointed to keeps its file.
    EXPECT_EQ(kestovy::test::readFile(outside / "keep"), "outside");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
