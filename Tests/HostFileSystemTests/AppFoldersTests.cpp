#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using kestovy::test::ScopedEnvironment;
using kestovy::test::TempDirectory;

TEST(AppFolders, FollowTheXdgVariablesAndFallBackToHomeForMissingOrRelativeOnes) {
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
    EXPECT_EQ(host::AppFolders::sonaveraModels(), fs::path("/data/Sonavera/Models"));
    EXPECT_EQ(host::AppFolders::sonaveraCache(), fs::path("/home/tester/.cache/sonavera"));

    const host::AppFolders debug(host::AppFolders::debugProductName);
    EXPECT_EQ(debug.cli(), fs::path("/data/Kestovy-Debug/CLI"));
}

TEST(AppFolders, DefaultToTheHomeFolders) {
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
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->is_absolute()) << *home;
}

// --- private temporary folder ----------------------------------------------

TEST(PrivateTemporaryDirectory, UsesTheRuntimeFolderWhenItIsOurs) {
    TempDirectory runtime;  // mkdtemp: 0700 and ours
    ScopedEnvironment env({{"XDG_RUNTIME_DIR", runtime.path().string()}});
    const fs::path folder = host::createPrivateTemporaryDirectory();
    EXPECT_EQ(folder, runtime / "kestovy");
    const auto status = host::fileStatusNoFollow(folder);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->type, host::FileType::directory);
    EXPECT_EQ(status->permissions, 0700u);
}

TEST(PrivateTemporaryDirectory, FallsBackToAFreshFolderWhenTheRuntimeFolderIsNotUsable) {
    TempDirectory tmp;
    TempDirectory openRuntime;
    ::chmod(openRuntime.path().c_str(), 0755);
    TempDirectory hijackedRuntime;
    fs::create_directory_symlink(tmp.path(), hijackedRuntime / "kestovy");

    const std::vector<std::optional<std::string>> runtimes = {
        std::nullopt, "relative/run", openRuntime.path().string(),
        hijackedRuntime.path().string()};
    for (const auto& runtime : runtimes) {
        ScopedEnvironment env({{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmp.path().string()}});
        const fs::path folder = host::createPrivateTemporaryDirectory();
        EXPECT_EQ(folder.parent_path(), tmp.path()) << runtime.value_or("(unset)");
        EXPECT_EQ(folder.filename().string().rfind("kestovy-", 0), 0u) << folder;
        EXPECT_EQ(host::fileStatusNoFollow(folder)->permissions, 0700u);
    }
    // Two calls never share a folder in the shared temp area.
    ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}});
    EXPECT_NE(host::createPrivateTemporaryDirectory(), host::createPrivateTemporaryDirectory());
}

TEST(PrivateTemporaryDirectory, FailsWhenNoPrivateFolderCanBeMade) {
    TempDirectory tmp;
    ScopedEnvironment env(
        {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", (tmp / "missing").string()}});
    EXPECT_THROW(host::createPrivateTemporaryDirectory(), host::FileSystemError);
}

TEST(PrivateTemporaryDirectory, IsMadeOnceForTheProcess) {
    TempDirectory tmp;  // keeps the shared temp area clean when the mkdtemp fallback is taken
    ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}});
    const fs::path first = host::privateTemporaryDirectory();
    EXPECT_EQ(host::privateTemporaryDirectory(), first);
    EXPECT_EQ(host::fileStatusNoFollow(first)->permissions, 0700u);
}

}  // namespace
