/*
 * Tests for the user-defaults stores. A parameterised contract runs the same typed get, set and
 * remove checks against both the in-memory and the file-backed store. File-only tests then cover
 * how FileUserDefaults saves JSON, what it does with unusable or linked files, failed writes,
 * concurrent setters and its default location. Each test builds its files inside a fresh
 * TempDirectory, so no case sees another's leftovers. Tests that count log lines create a
 * host::LogCapture just before the store, and tests that check persistence reread the file with a
 * second store.
 */
#include "Host/Defaults/FileUserDefaults.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/LogSink.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

// The behaviour every implementation shares, run against each of them.
class UserDefaultsContract : public testing::TestWithParam<bool> {
protected:
    // GetParam() true picks the file-backed store and false the in-memory one. The file sits two
    // folders below a fresh temp directory, so the first save must also create the config folder,
    // or the setter would throw as in the failed-write test.
    void SetUp() override {
        if (GetParam()) {
            defaults_ = std::make_unique<host::FileUserDefaults>(dir_ / "config" / "defaults.json");
        } else {
            defaults_ = std::make_unique<host::InMemoryUserDefaults>();
        }
    }
    host::UserDefaults& defaults() { return *defaults_; }

private:
    // Declared before defaults_, so it is built first and destroyed last: the store is gone before
    // its folder is deleted.
    TempDirectory dir_;
    std::unique_ptr<host::UserDefaults> defaults_;
};

// Each getter gives an empty result for a value stored under another type, with one exception: an
// integer also reads as a double (-42 gives -42.0), while a double such as 0.75 never reads as an
// integer.
TEST_P(UserDefaultsContract, TypedValuesReadBackOnlyAsTheirOwnType) {
    auto& d = defaults();
    d.setBool("KestovyCLIEnabled", true);
    d.setInteger("count", -42);
    d.setDouble("volume", 0.75);
    d.setString("settings.defaultRecordingSource", "systemAudioWithMicrophone");

    EXPECT_EQ(d.boolValue("KestovyCLIEnabled"), true);
    EXPECT_EQ(d.integerValue("count"), -42);
    EXPECT_EQ(d.doubleValue("volume"), 0.75);
    EXPECT_EQ(d.stringValue("settings.defaultRecordingSource"), "systemAudioWithMicrophone");

    EXPECT_EQ(d.doubleValue("count"), -42.0);  // an integer is also a number
    EXPECT_FALSE(d.integerValue("volume"));
    EXPECT_FALSE(d.boolValue("count"));
    EXPECT_FALSE(d.stringValue("KestovyCLIEnabled"));
    EXPECT_FALSE(d.integerValue("KestovyCLIEnabled"));
    EXPECT_FALSE(d.boolValue("missing"));
    EXPECT_FALSE(d.exists("missing"));
    EXPECT_TRUE(d.exists("count"));
}

// A setter of another type replaces the old entry outright. NaN and infinity are rejected with
// invalid_argument before anything is stored, so "bad" never comes to exist.
TEST_P(UserDefaultsContract, OverwriteRemoveAndRejectNonFiniteNumbers) {
    auto& d = defaults();
    d.setInteger("key", 1);
    d.setString("key", "now text");
    EXPECT_FALSE(d.integerValue("key"));
    EXPECT_EQ(d.stringValue("key"), "now text");

    d.remove("key");
    EXPECT_FALSE(d.exists("key"));
    d.remove("key");  // removing twice is fine

    EXPECT_THROW(d.setDouble("bad", std::nan("")), std::invalid_argument);
    EXPECT_THROW(d.setDouble("bad", INFINITY), std::invalid_argument);
    EXPECT_FALSE(d.exists("bad"));
}

// false becomes the instance named InMemory and true the one named File, so the name in a failure
// says which store broke the contract.
INSTANTIATE_TEST_SUITE_P(Implementations, UserDefaultsContract, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

// --- the file-backed store -------------------------------------------------

mode_t modeOf(const fs::path& path) {
    // lstat reports a link's own mode rather than its target's; the 07777 mask keeps the
    // permission and special bits and drops the file-type bits.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(FileUserDefaults, PersistsSortedJSONPrivatelyAndReadsItBack) {
    TempDirectory dir;
    const fs::path file = dir / "Kestovy" / "defaults.json";
    {
        // With the umask at 0, the 0600 file and 0700 folder checked below can only come from
        // modes the store sets itself.
        const mode_t previous = ::umask(0);
        host::FileUserDefaults d(file);
        d.setString("b", "日本語");
        d.setBool("a", false);
        d.setDouble("c", 2.0);
        ::umask(previous);
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    const std::string text = readFile(file);
    // "b" was set before "a", so finding "a" first shows that keys are written in sorted order.
    EXPECT_LT(text.find("\"a\""), text.find("\"b\"")) << text;
    // Both sides are parsed, so whitespace and layout don't matter, only keys, values and their
    // JSON kinds.
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(R"({"a":false,"b":"日本語","c":2.0})"));

    host::FileUserDefaults reread(file);
    EXPECT_EQ(reread.boolValue("a"), false);
    EXPECT_EQ(reread.stringValue("b"), "日本語");
    EXPECT_EQ(reread.doubleValue("c"), 2.0);
    EXPECT_FALSE(reread.integerValue("c"));  // 2.0 stays a double across the file
}

// What is in the way of a settings file, each read without blocking, without following
// a link and without reading more than the cap; what is unusable is kept aside with one
// log line before the store starts empty.
TEST(FileUserDefaults, AnUnusableFileIsKeptAsideAndTheStoreStartsEmpty) {
    // keptAside is false only for the empty file: an empty file loads as an empty store, with no
    // aside copy and no log line.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool keptAside;
    };
    // The value under "a" is nested 100,000 arrays deep; the test expects such a file to be
    // treated as unusable, like truncated JSON.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<Case> cases = {
        {"truncated JSON", [](const fs::path& f) { writeFile(f, "{\"a\": tru"); }, true},
        {"an array", [](const fs::path& f) { writeFile(f, "[1, 2]"); }, true},
        {"a string", [](const fs::path& f) { writeFile(f, "\"text\""); }, true},
        {"100,000 levels", [&](const fs::path& f) { writeFile(f, "{\"a\":" + deep + "}"); }, true},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
        {"512 MiB",
         [](const fs::path& f) {
             writeFile(f, "{}");
             // 512ull << 20 is 536,870,912 bytes, past the read cap named above, so the file is
             // kept aside even though it starts with a valid "{}".
             fs::resize_file(f, 512ull << 20);  // sparse: no disk spent
         },
         true},
        {"empty", [](const fs::path& f) { writeFile(f, ""); }, false},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, true},
    };
    // Each case gets its own folder, so aside copies from one case never count toward the next.
    for (const Case& c : cases) {
        TempDirectory dir;
        const fs::path file = dir / "defaults.json";
        c.make(file);
        // Created just before the store, so only the lines logged while loading are counted.
        host::LogCapture logs;
        host::FileUserDefaults d(file);
        EXPECT_FALSE(d.exists("a")) << c.name;
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            // rfind with position 0 is a starts-with test on the aside name
            // "defaults.json.corrupt-…".
            if (entry.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) aside.push_back(entry.path());
        }
        EXPECT_EQ(aside.size(), c.keptAside ? 1u : 0u) << c.name;
        EXPECT_EQ(logs.records().size(), c.keptAside ? 1u : 0u) << c.name;
        // Whatever stood at the path (a FIFO, a folder, bad JSON), the first save leaves a plain
        // file holding only the new entry.
        d.setInteger("b", 1);
        EXPECT_EQ(nlohmann::json::parse(readFile(file)), nlohmann::json::parse(R"({"b":1})")) << c.name;
    }
}

// Walks recursively and matches ".corrupt-" anywhere in a name, so an aside copy made next to a
// link's target folder would also be found.
std::vector<fs::path> keptAside(const fs::path& folder) {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(entry.path());
    }
    return aside;
}

// A dotfile manager's link: the settings are its target's, and a change rewrites the
// target in its own folder, so the link stays a link.
TEST(FileUserDefaults, ALinkToARegularFileOfTheUserIsFollowedAndStaysALink) {
    TempDirectory dir;
    const fs::path dotfiles = dir / "dotfiles" / "kestovy";
    fs::create_directories(dotfiles);
    writeFile(dotfiles / "defaults.json", R"({"a":1})");
    fs::create_directories(dir / "config" / "Kestovy");
    fs::create_directory_symlink(dir / "dotfiles", dir / "linked-dotfiles");
    const fs::path file = dir / "config" / "Kestovy" / "defaults.json";
    // The link's target path itself goes through linked-dotfiles, a link to the real dotfiles
    // folder.
    fs::create_symlink(dir / "linked-dotfiles" / "kestovy" / "defaults.json", file);  // through a linked folder too

    host::LogCapture logs;
    host::FileUserDefaults d(file);
    EXPECT_EQ(d.integerValue("a"), 1);
    d.setInteger("b", 2);
    // The save rewrote the file the link points to in the dotfiles folder; the link itself was
    // neither replaced nor renamed.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(nlohmann::json::parse(readFile(dotfiles / "defaults.json")), nlohmann::json::parse(R"({"a":1,"b":2})"));
    EXPECT_TRUE(keptAside(dir.path()).empty());
    EXPECT_TRUE(logs.records().empty());

    host::FileUserDefaults reread(file);
    EXPECT_EQ(reread.integerValue("b"), 2);
}

// Any other link is refused with one line and left as it was: never renamed as
// corrupt, never replaced, nothing written through it.
TEST(FileUserDefaults, ALinkToAnythingElseIsLeftInPlaceAndNothingIsSaved) {
    // makeTarget creates whatever the link should name and returns that path; the link is then
    // made at dir/defaults.json.
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> makeTarget;  // what the link names
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path& dir) { return dir / "missing.json"; }},
        {"a folder",
         [](const fs::path& dir) {
             fs::create_directory(dir / "folder");
             return dir / "folder";
         }},
        {"a FIFO",
         [](const fs::path& dir) {
             EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             return dir / "fifo";
         }},
        {"a loop", [](const fs::path& dir) { return dir / "defaults.json"; }},
        {"another user's file",
         [](const fs::path& dir) -> fs::path {
             // Without root the test cannot chown, so the link points at a system file owned by
             // root; as root it writes a file and hands it to uid 65534.
             if (::geteuid() != 0) return "/etc/hostname";  // root's
             writeFile(dir / "theirs.json", R"({"a":1})");
             EXPECT_EQ(::chown((dir / "theirs.json").c_str(), 65534, 65534), 0);
             return dir / "theirs.json";
         }},
    };
    for (const Case& c : cases) {
        TempDirectory dir;
        const fs::path target = c.makeTarget(dir.path());
        const fs::path file = dir / "defaults.json";
        fs::create_symlink(target, file);
        std::error_code error;
        // Only a regular target has contents to compare; for the others "before" stays empty and
        // the later comparison is skipped.
        const std::string before = fs::is_regular_file(target, error) ? readFile(target) : "";

        host::LogCapture logs;
        host::FileUserDefaults d(file);
        EXPECT_FALSE(d.exists("a")) << c.name;
        EXPECT_EQ(logs.records().size(), 1u) << c.name;
        d.setInteger("b", 1);
        // The value lives in memory for this run even though nothing is written through the
        // refused link.
        EXPECT_EQ(d.integerValue("b"), 1) << c.name;  // kept for this run
        EXPECT_TRUE(fs::is_symlink(file)) << c.name;
        EXPECT_EQ(fs::read_symlink(file), target) << c.name;
        EXPECT_TRUE(keptAside(dir.path()).empty()) << c.name;
        if (!before.empty()) {
            EXPECT_EQ(readFile(target), before) << c.name;
        }
        // The dangling-link case must not create the file the link names.
        EXPECT_FALSE(fs::exists(dir / "missing.json")) << c.name;
    }
}

// Both loads run within the same second, so the second aside name has to differ from the first or
// the first corrupt copy would be lost.
TEST(FileUserDefaults, ASecondCorruptFileInTheSameSecondKeepsTheFirst) {
    TempDirectory dir;
    const fs::path file = dir / "defaults.json";
    writeFile(file, "first{");
    { host::FileUserDefaults d(file); }
    writeFile(file, "second{");
    { host::FileUserDefaults d(file); }
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // Skips the live name, so kept holds only the aside copies, sorted so that directory order
        // doesn't matter.
        if (entry.path().filename() != "defaults.json") kept.push_back(readFile(entry.path()));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"first{", "second{"}));
}

// Entries with no typed getter (an array, a null) still exist, value() gives them no value, and a
// later save writes them back unchanged. The large number is out of range for integerValue but
// still reads as a double.
TEST(FileUserDefaults, KeepsEntriesOfOtherKindsAndReadsLargeNumbers) {
    TempDirectory dir;
    const fs::path file = dir / "defaults.json";
    writeFile(file, R"({"list":[1,"x"],"nothing":null,"big":18446744073709551615,"n":5})");
    host::FileUserDefaults d(file);
    EXPECT_TRUE(d.exists("list"));
    EXPECT_FALSE(d.value("list"));
    EXPECT_TRUE(d.exists("nothing"));
    EXPECT_FALSE(d.integerValue("big"));
    EXPECT_EQ(d.doubleValue("big"), 18446744073709551615.0);
    EXPECT_EQ(d.integerValue("n"), 5);

    d.setBool("flag", true);
    const auto written = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(written["list"], nlohmann::json::parse(R"([1,"x"])"));
    EXPECT_TRUE(written.contains("nothing"));
}

TEST(FileUserDefaults, AFailedWriteIsReportedAndTheValueStaysInMemory) {
    TempDirectory dir;
    writeFile(dir / "occupied", "a file where the folder should be");
    // "occupied" is a regular file where the store's folder must go, so creating the folder fails
    // on the first save.
    host::FileUserDefaults d(dir / "occupied" / "defaults.json");
    EXPECT_THROW(d.setString("k", "v"), host::FileSystemError);
    // The setter throws only after updating memory, so the value is still readable, and the file
    // in the folder's place is left untouched.
    EXPECT_EQ(d.stringValue("k"), "v");
    EXPECT_EQ(readFile(dir / "occupied"), "a file where the folder should be");
}

// Four threads each set their own key 25 times, ending at 24; a fresh store reading 24 for all
// four keys shows that no save dropped another thread's change.
TEST(FileUserDefaults, ConcurrentChangesAllReachTheFile) {
    TempDirectory dir;
    const fs::path file = dir / "defaults.json";
    host::FileUserDefaults d(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 25; ++i) d.setInteger("thread" + std::to_string(t), i);
        });
    }
    for (auto& thread : threads) thread.join();

    host::FileUserDefaults reread(file);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(reread.integerValue("thread" + std::to_string(t)), 24) << t;
    }
}

TEST(FileUserDefaults, DefaultFileIsInTheConfigFolder) {
    TempDirectory dir;
    // getenv's pointer may be invalidated by setenv, so its text is copied into saved before
    // XDG_CONFIG_HOME is changed.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // The default constructor places the file at $XDG_CONFIG_HOME/Kestovy/defaults.json, and the
    // first save creates the Kestovy folder.
    host::FileUserDefaults d;
    EXPECT_EQ(d.file(), dir / "Kestovy" / "defaults.json");
    d.setBool("x", true);
    EXPECT_TRUE(fs::exists(dir / "Kestovy" / "defaults.json"));
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
