/*
 * Covers how the CLI finds things on disk: parsing build-channel names, placing the socket under a
 * per-channel support folder, choosing and vetting the application program, and reporting launch
 * failures. Folder lookups are injected through KestovyCLIStandardFolders, so paths can be checked
 * without a real home folder; one test instead sets XDG_DATA_HOME for the default lookup. Resolver
 * tests create real files with chosen modes in a temporary directory. Ownership, permission and
 * symlink checks therefore run against the actual file system.
 */
#include "KestovyCLICore/KestovyCLIAppBundleResolver.hpp"
#include "KestovyCLICore/KestovyCLIAppLauncher.hpp"
#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"
#include "KestovyCLICore/KestovyCLISocketLocator.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kestovy::cli {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;

// Parsing is exact and case-sensitive: capitalised, upper-case, empty and space-prefixed names are
// all refused. Release is the default channel.
TEST(KestovyCLIBuildChannel, RawValuesAreExact) {
    EXPECT_EQ(buildChannelFromRawValue("release"), KestovyCLIBuildChannel::release);
    EXPECT_EQ(buildChannelFromRawValue("debug"), KestovyCLIBuildChannel::debug);
    for (const char* raw : {"Release", "DEBUG", "", " release"}) {
        EXPECT_EQ(buildChannelFromRawValue(raw), std::nullopt) << raw;
    }
    EXPECT_EQ(rawValue(KestovyCLIBuildChannel::debug), "debug");
    EXPECT_EQ(kestovyCLIDefaultBuildChannel, KestovyCLIBuildChannel::release);
}

TEST(KestovyCLISocketLocator, SocketLivesInTheChannelsSupportFolder) {
    int temporaryAsked = 0;
    // The temporary-folder callback counts its calls, so the test can show it is consulted only
    // when no support folder exists.
    const KestovyCLIStandardFolders folders{fs::path("/home/u/.local/share"), [&] {
                                                ++temporaryAsked;
                                                return fs::path("/run/user/1/kestovy");
                                            }};
    // Each channel gets its own folder name, so the two channels never share a socket path:
    // release ends in Kestovy/CLI/kestovy.sock and debug in Kestovy-Debug/CLI/kestovy.sock.
    EXPECT_EQ(KestovyCLISocketLocator::socketURL(KestovyCLIBuildChannel::release, folders),
              "/home/u/.local/share/Kestovy/CLI/kestovy.sock");
    EXPECT_EQ(KestovyCLISocketLocator::socketURL(KestovyCLIBuildChannel::debug, folders),
              "/home/u/.local/share/Kestovy-Debug/CLI/kestovy.sock");
    EXPECT_EQ(temporaryAsked, 0);

    // With no support folder, the channel folder is placed under the temporary folder, giving
    // /run/user/1/kestovy/Kestovy for release.
    const KestovyCLIStandardFolders noSupport{std::nullopt, [] { return fs::path("/run/user/1/kestovy"); }};
    EXPECT_EQ(KestovyCLISocketLocator::supportDirectoryURL(KestovyCLIBuildChannel::release, noSupport),
              "/run/user/1/kestovy/Kestovy");
    EXPECT_EQ(KestovyCLISocketLocator::socketURL(KestovyCLIBuildChannel::release, noSupport),
              "/run/user/1/kestovy/Kestovy/CLI/kestovy.sock");
}

TEST(KestovyCLISocketLocator, CurrentFoldersFollowXDGDataHome) {
    test::TempDirectory home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // setenv changes the whole process, so the variable is cleared on the next line to give later
    // tests the default lookup again. EXPECT_EQ does not return early, so the unsetenv still runs
    // when the check fails.
    EXPECT_EQ(KestovyCLISocketLocator::socketURL(KestovyCLIBuildChannel::release), home / "Kestovy/CLI/kestovy.sock");
    ::unsetenv("XDG_DATA_HOME");
}

// Writes a real file with the given mode. The default body is a shell script that exits 0, so the
// file is a runnable program unless a test supplies another body.
fs::path makeProgram(const fs::path& path, mode_t mode, const std::string& body = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(path.parent_path());
    test::writeFile(path, body);
    ::chmod(path.c_str(), mode);
    return path;
}

// Candidates are the sibling of the client's own executable, then bin under the install prefix;
// the working folder is never one of them.
TEST(KestovyCLIAppBundleResolver, CandidatesNeverIncludeTheWorkingFolder) {
    KestovyCLIAppBundleResolver resolver{KestovyCLIBuildChannel::release, "kestovy-app", std::nullopt,
                                         "/opt/k/bin/kestovy", "/usr/local"};
    EXPECT_EQ(resolver.candidates(),
              (std::vector<std::string>{"/opt/k/bin/kestovy-app", "/usr/local/bin/kestovy-app"}));

    // An installed client finds its sibling once.
    resolver.executablePath = "/usr/local/bin/kestovy";
    // When the executable already lives in <prefix>/bin, both rules give the same path, and it is
    // listed only once.
    EXPECT_EQ(resolver.candidates(), std::vector<std::string>{"/usr/local/bin/kestovy-app"});

    // An explicit path is the only candidate; an empty one is ignored.
    resolver.explicitBundlePath = "/x/app";
    EXPECT_EQ(resolver.candidates(), std::vector<std::string>{"/x/app"});
    resolver.explicitBundlePath = "";
    EXPECT_EQ(resolver.candidates(), std::vector<std::string>{"/usr/local/bin/kestovy-app"});

    resolver.executablePath = std::nullopt;
    resolver.installPrefixPath = "";
    // With no executable path and an empty prefix there is nothing to try, so appBundlePath
    // returns nullopt instead of guessing.
    EXPECT_TRUE(resolver.candidates().empty());
    EXPECT_EQ(resolver.appBundlePath(), std::nullopt);
}

TEST(KestovyCLIAppBundleResolver, OnlyTrustedProgramsAreUsed) {
    test::TempDirectory dir;
    // Mode 0755, owned by the running user, is the baseline that passes every check.
    const fs::path good = makeProgram(dir / "good", 0755);
    EXPECT_EQ(untrustedApplicationReason(good), std::nullopt);

    const struct {
        fs::path path;
        std::string reason;
    } refused[] = {
        {makeProgram(dir / "group-writable", 0775), "writable by other users"},
        {makeProgram(dir / "world-writable", 0757), "writable by other users"},
        {makeProgram(dir / "not-executable", 0644), "not executable"},
        {dir.path(), "not a regular file"},
        {dir / "missing", "No such file or directory"},
        {"relative/kestovy-app", "the path is not absolute"},
    };
    // Each reason string is compared exactly. Group and world write bits give the same reason, and
    // a directory fails the regular-file test. A missing file reports the system error text, and a
    // relative path is refused on its form alone.
    for (const auto& c : refused) {
        EXPECT_EQ(untrustedApplicationReason(c.path), c.reason) << c.path;
    }

    const fs::path foreign = makeProgram(dir / "foreign", 0755);
    // Giving the file to another uid needs privilege, so ASSERT stops the test if chown fails
    // rather than reporting a misleading ownership result.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "the tests run as root";
    EXPECT_EQ(untrustedApplicationReason(foreign), "owned by another user");

    // A symlink is judged, and launched, by what it points to.
    fs::create_symlink(good, dir / "link");
    fs::path resolved;
    // The optional out-parameter receives the resolved target, the path a caller would actually
    // launch.
    EXPECT_EQ(untrustedApplicationReason(dir / "link", &resolved), std::nullopt);
    EXPECT_EQ(resolved, good);
    fs::create_symlink(dir / "world-writable", dir / "bad-link");
    // A link to a world-writable file is refused with the target's own reason, so a link cannot
    // make a refused program pass.
    EXPECT_EQ(untrustedApplicationReason(dir / "bad-link"), "writable by other users");
}

TEST(KestovyCLIAppBundleResolver, FindsTheFirstTrustedCandidate) {
    test::TempDirectory dir;
    // The sibling starts world-writable (0777), so the resolver must skip it and fall through to
    // the prefix copy.
    const fs::path beside = makeProgram(dir / "bin/kestovy-app", 0777);
    const fs::path installed = makeProgram(dir / "prefix/bin/kestovy-app", 0755);
    KestovyCLIAppBundleResolver resolver{KestovyCLIBuildChannel::release, "kestovy-app", std::nullopt,
                                         (dir / "bin/kestovy").string(), (dir / "prefix").string()};
    EXPECT_EQ(resolver.appBundlePath(), installed);  // the sibling is world-writable
    ::chmod(beside.c_str(), 0755);
    // Once the sibling is 0755 it wins, because candidates are tried in order and the first
    // trusted one is returned.
    EXPECT_EQ(resolver.appBundlePath(), beside);

    // A wrong explicit path is not silently replaced by another program.
    resolver.explicitBundlePath = (dir / "missing").string();
    EXPECT_EQ(resolver.appBundlePath(), std::nullopt);
}

TEST(OpenCommandKestovyCLIAppLauncher, ReportsMissingAndUnstartablePrograms) {
    test::TempDirectory dir;
    KestovyCLIAppBundleResolver resolver{KestovyCLIBuildChannel::release, "kestovy-app", (dir / "missing").string(),
                                         std::nullopt, ""};
    // With only a missing explicit path, launchApp reports missingApp rather than a launch
    // failure.
    EXPECT_EQ(OpenCommandKestovyCLIAppLauncher(KestovyCLIBuildChannel::release, resolver).launchApp(),
              KestovyCLIAppLauncherError::missingApp());

    // Executable bits on something that is not a program: never handed to a shell.
    const fs::path garbage = makeProgram(dir / "garbage", 0755, "not a program\n");
    resolver.explicitBundlePath = garbage.string();
    // The expected text is the system error for a file the kernel cannot execute. The launcher
    // reports that failure with the path instead of running the file some other way.
    EXPECT_EQ(OpenCommandKestovyCLIAppLauncher(KestovyCLIBuildChannel::release, resolver).launchApp(),
              KestovyCLIAppLauncherError::launchFailed("Could not start " + garbage.string() +
                                                       ": Exec format error"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::cli
