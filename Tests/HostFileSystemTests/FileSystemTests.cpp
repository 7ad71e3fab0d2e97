/*
 * Tests for the host file-system layer: atomic whole-file writes, reads that refuse links and
 * special files, private 0700 folders, removal without following links, path resolution beneath a
 * root, and small stat helpers. Scoped helpers set the umask, the file-size limit or the
 * descriptor limit for one scope and put back the old value on destruction, so a failing test
 * cannot leak the setting into later ones. Each test works in a fresh TempDirectory and checks
 * what is left on disk as well as the result: contents, modes from lstat, and the names
 * listDirectory reports.
 */
#include "Host/FileSystem/FileSystem.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // Lists with the code under test, which includes dotfiles, so a leftover hidden temp file
    // would show up in the comparisons.
    for (const auto& entry : host::listDirectory(folder)) names.push_back(entry.name);
    return names;
}

class ScopedUmask {
public:
    // umask installs the new mask and returns the old one, which the destructor puts back.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Lowers the soft file-size limit so a write fails part-way with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        // By default, exceeding RLIMIT_FSIZE delivers SIGXFSZ, which kills the process; with the
        // signal ignored, the write fails with EFBIG instead.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise
        // the soft limit back to its old value.
        lowered.rlim_cur = bytes;
        // Tests assert ok() first, so a refused setrlimit fails the test instead of silently
        // testing nothing.
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
    bool ok_ = false;
};

// Lowers the soft limit of open descriptors for one test.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t count) {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        rlimit lowered = previous_;
        // The soft limit alone, as with the file-size limit, so restoring it on destruction is
        // allowed.
        lowered.rlim_cur = count;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    bool ok_ = false;
};

// A chain of `depth` nested folders below `top`, built relative to each level so no
// path grows past PATH_MAX; a file waits at the bottom.
void makeDeepTree(const fs::path& top, int depth) {
    fs::create_directory(top);
    // The open descriptor of each level is the base for the next mkdirat and openat, so no full
    // path is ever built. At 3000 levels, the written-out path would be "d/" × 3000, 6000
    // characters.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0600);
    ::close(file);
    ::close(fd);
}

// --- atomic writes ---------------------------------------------------------

TEST(WriteFileAtomically, WritesNewAndReplacedContentsWithTheGivenModeWhateverTheUmask) {
    TempDirectory dir;
    const fs::path file = dir / "metadata.json";
    {
        // Under umask 0 the default mode gives 0600, so the default argument is 0600 rather than
        // something the mask narrows.
        ScopedUmask mask(0);
        host::writeFileAtomically(file, "first");
    }
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);

    {
        // A 077 mask would turn 0644 into 0600; reading back 0644 shows that the mode is set
        // explicitly after creation.
        ScopedUmask mask(077);
        // The length of 15 keeps the embedded NUL and the bytes after it; a plain C string would
        // stop at "second".
        host::writeFileAtomically(file, std::string("second\0with nul", 15), 0644);
    }
    EXPECT_EQ(readFile(file), std::string("second\0with nul", 15));
    EXPECT_EQ(modeOf(file), 0644u);

    host::writeFileAtomically(file, "");
    EXPECT_EQ(readFile(file), "");
    // After three writes only the target name exists, so each temp file was renamed into place,
    // including for the empty write.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"metadata.json"});
}

TEST(WriteFileAtomically, FailureMidwayKeepsTheOldFileAndLeavesNoTempFile) {
    TempDirectory dir;
    const fs::path file = dir / "metadata.json";
    writeFile(file, "old contents");

    try {
        // With a 4096-byte cap, the 64 KiB write fails part-way through the temp file, and the
        // error carries EFBIG and its strerror text.
        ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        host::writeFileAtomically(file, std::string(64 * 1024, 'x'));
        FAIL() << "a write beyond the file-size limit must fail";
    } catch (const host::FileSystemError& error) {
        EXPECT_EQ(error.errorNumber(), EFBIG);
        EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos)
            << error.what();
    }
    // The old file was never opened for writing, and the partial temp file was deleted.
    EXPECT_EQ(readFile(file), "old contents");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"metadata.json"});
}

TEST(WriteFileAtomically, RenameFailureOverAFolderRemovesTheTempFile) {
    TempDirectory dir;
    fs::create_directory(dir / "taken");
    writeFile(dir / "taken" / "inside", "kept");

    // A file cannot be renamed over a non-empty folder, so the rename fails; the folder and its
    // content survive, and the temp file is removed.
    EXPECT_THROW(host::writeFileAtomically(dir / "taken", "data"), host::FileSystemError);
    EXPECT_EQ(readFile(dir / "taken" / "inside"), "kept");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomically, MissingFolderFailsWithTheReasonInTheMessage) {
    TempDirectory dir;
    try {
        // Missing parent folders are not created. The error keeps errno ENOENT, and its message
        // names both the reason and the file.
        host::writeFileAtomically(dir / "missing" / "file.json", "data");
        FAIL() << "expected FileSystemError";
    } catch (const host::FileSystemError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        const std::string message = error.what();
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
        EXPECT_NE(message.find("file.json"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteFileAtomically, ReplacesASymlinkInsteadOfWritingThroughIt) {
    TempDirectory dir;
    writeFile(dir / "target", "target contents");
    fs::create_symlink(dir / "target", dir / "link");

    // The rename replaces the link entry itself: the link becomes a regular file and its old
    // target keeps its contents.
    host::writeFileAtomically(dir / "link", "new");
    EXPECT_EQ(readFile(dir / "target"), "target contents");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(readFile(dir / "link"), "new");
}

TEST(ReadFileContents, ReadsBytesAndReportsMissingFiles) {
    TempDirectory dir;
    const std::string bytes("a\0b\xff", 4);
    writeFile(dir / "f", bytes);
    // The bytes come back exactly, NUL and 0xff included; a missing path and a folder both throw.
    EXPECT_EQ(host::readFileContents(dir / "f"), bytes);
    EXPECT_THROW(host::readFileContents(dir / "none"), host::FileSystemError);
    EXPECT_THROW(host::readFileContents(dir.path()), host::FileSystemError);
}

// --- private folders -------------------------------------------------------

TEST(CreatePrivateDirectory, CreatesMissingParentsAndTightensAnExistingFolder) {
    TempDirectory dir;
    const fs::path leaf = dir / "a" / "b" / "c";
    {
        ScopedUmask mask(0);
        // Even under umask 0, the intermediate folders get 0700 along with the leaf.
        host::createPrivateDirectory(leaf);
    }
    EXPECT_EQ(modeOf(leaf), 0700u);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);

    ::chmod(leaf.c_str(), 0755);
    // An existing folder is tightened back to 0700, not just accepted.
    host::createPrivateDirectory(leaf);
    EXPECT_EQ(modeOf(leaf), 0700u);
}

TEST(CreatePrivateDirectory, SetsBackAFolderThatShutItsOwnerOut) {
    TempDirectory dir;
    fs::create_directories(dir / "library" / "s1");
    ::chmod((dir / "library" / "s1").c_str(), 0);
    ::chmod((dir / "library").c_str(), 0);
    // The outer folder must be reopened first: while it is mode 0, s1 cannot be reached, so the
    // order of these two calls matters.
    host::createPrivateDirectory(dir / "library");
    EXPECT_EQ(modeOf(dir / "library"), 0700u);
    host::createPrivateDirectoryBeneath(dir / "library", "s1");
    EXPECT_EQ(modeOf(dir / "library" / "s1"), 0700u);
}

TEST(CreatePrivateDirectory, RefusesASymlinkAndLeavesItsTargetAlone) {
    TempDirectory dir;
    fs::create_directory(dir / "real");
    ::chmod((dir / "real").c_str(), 0755);
    fs::create_directory_symlink(dir / "real", dir / "link");

    // The link is refused before any chmod, so the real folder keeps 0755.
    EXPECT_THROW(host::createPrivateDirectory(dir / "link"), host::FileSystemError);
    EXPECT_EQ(modeOf(dir / "real"), 0755u);
}

TEST(CreatePrivateDirectory, RefusesAFile) {
    TempDirectory dir;
    writeFile(dir / "file", "x");
    EXPECT_THROW(host::createPrivateDirectory(dir / "file"), host::FileSystemError);
}

TEST(CreatePrivateDirectory, RefusesAFolderOwnedByAnotherUser) {
    TempDirectory dir;
    const fs::path foreign = dir / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0755);
    // Only root can give a folder to another uid; otherwise the test fails with the reason instead
    // of passing without checking anything.
    if (::chown(foreign.c_str(), 65534, 65534) != 0) {
        GTEST_FAIL() << "this test needs to hand a folder to uid 65534 and must run as root: "
                     << std::strerror(errno);
    }
    try {
        host::createPrivateDirectory(foreign);
        FAIL() << "a foreign folder must be refused";
    } catch (const host::FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("owned by another user"), std::string::npos);
    }
    // The refusal changes nothing: the foreign folder keeps 0755.
    EXPECT_EQ(modeOf(foreign), 0755u);
}

// --- reading without following ---------------------------------------------

TEST(ReadWithoutFollowing, RefusesLinksFIFOsAndOversizedFilesWithoutBlocking) {
    TempDirectory dir;
    fs::create_directories(dir / "root" / "session");
    writeFile(dir / "root" / "session" / "record.json", "{}");
    writeFile(dir / "secret", "secret");
    fs::create_symlink(dir / "secret", dir / "root" / "session" / "link.json");
    ASSERT_EQ(::mkfifo((dir / "root" / "session" / "fifo.json").c_str(), 0600), 0);
    fs::create_directory_symlink(dir / "root", dir / "linkedRoot");

    // expectedReason is a substring the error message must contain. The limit is inclusive: "{}"
    // is 2 bytes, so a limit of 2 reads it and a limit of 1 refuses it.
    struct Case {
        const char* name;
        fs::path root;
        std::uintmax_t limit;
        const char* expectedReason;  // nullptr: reads "{}"
    };
    const std::vector<Case> cases = {
        {"session/record.json", dir / "root", 2, nullptr},
        {"session/record.json", dir / "root", 1, "larger than the limit of 1 bytes"},
        {"session/link.json", dir / "root", host::unlimitedFileSize, "it is a symbolic link"},
        {"session/fifo.json", dir / "root", host::unlimitedFileSize, "it is not a regular file"},
        {"session/record.json", dir / "linkedRoot", host::unlimitedFileSize, "it is a symbolic link"},
        {"session/missing.json", dir / "root", host::unlimitedFileSize, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root / c.name);
        // Both readers give the same answer for the same file (the root aside).
        std::vector<std::function<std::string()>> reads = {
            [&] { return host::readFileBeneath(c.root, c.name, c.limit); }};
        // readRegularFile takes the joined path and runs only for the plain root; the linkedRoot
        // case is checked through readFileBeneath alone.
        if (c.root == dir / "root") reads.push_back([&] { return host::readRegularFile(c.root / c.name, c.limit); });
        for (const auto& read : reads) {
            if (c.expectedReason == nullptr) {
                EXPECT_EQ(read(), "{}");
                continue;
            }
            try {
                read();
                ADD_FAILURE() << "expected FileSystemError";
            } catch (const host::FileSystemError& error) {
                EXPECT_NE(std::string(error.what()).find(c.expectedReason), std::string::npos) << error.what();
            }
        }
    }
}

TEST(FolderReader, ReadsAndRefusesExactlyAsReadFileBeneath) {
    TempDirectory dir;
    fs::create_directories(dir / "root" / "session");
    const std::string large(300000, 'x');  // more than any first read takes
    writeFile(dir / "root" / "session" / "record.json", "{}");
    writeFile(dir / "root" / "session" / "large.json", large);
    writeFile(dir / "root" / "session" / "empty.json", "");
    writeFile(dir / "secret", "secret");
    fs::create_symlink(dir / "secret", dir / "root" / "session" / "link.json");
    fs::create_directory_symlink(dir / "root" / "session", dir / "root" / "linkedSession");
    ASSERT_EQ(::mkfifo((dir / "root" / "session" / "fifo.json").c_str(), 0600), 0);
    fs::create_directory_symlink(dir / "root", dir / "linkedRoot");

    // Turns a read into one string, holding either the contents or the errno and message, so equal
    // strings mean identical results down to the error.
    const auto outcome = [](auto read) {
        try {
            return "read: " + read();
        } catch (const host::FileSystemError& error) {
            return "error " + std::to_string(error.errorNumber()) + ": " + error.what();
        }
    };
    for (const fs::path& root : {dir / "root", dir / "linkedRoot", dir / "missing"}) {
        // The reader is built outside outcome(), so constructing it over a linked or missing root
        // must not throw; those errors come from each read.
        const host::FolderReader reader(root);
        for (const char* name : {"session/record.json", "session/large.json", "session/empty.json",
                                 "session/link.json", "linkedSession/record.json", "session/fifo.json",
                                 "session/missing.json", "missing/record.json", "session/../session/record.json",
                                 "/etc/hostname", "", "session", "session//record.json", "./session/record.json",
                                 "session/./record.json", "session/record.json/", "..", "session/..", "."}) {
            // A limit of 1 refuses every non-empty file, while empty.json still reads, which tests
            // the limit check at its boundary.
            for (const std::uintmax_t limit : {host::unlimitedFileSize, std::uintmax_t{1}}) {
                SCOPED_TRACE(root / name);
                const std::string expected = outcome([&] { return host::readFileBeneath(root, name, limit); });
                EXPECT_EQ(outcome([&] { return reader.readFile(name, limit); }), expected);
                // The identity a read gives is the one a stat of the file gives.
                host::FileIdentity identity;
                EXPECT_EQ(outcome([&] { return reader.readFile(name, limit, identity); }), expected);
                EXPECT_EQ(outcome([&] { return reader.readFileAt(name, limit, identity); }), expected);
                // identity is compared only after a successful read, against a separate identity()
                // lookup of the same name.
                if (expected.starts_with("read: ")) {
                    EXPECT_EQ(std::optional(identity), reader.identity(name));
                }
            }
        }
    }
    EXPECT_EQ(host::FolderReader(dir / "root").readFile("session/large.json"), large);
    // Longer than a path written out on the stack: read the checked way, with the same answer.
    std::string deep;
    // Ten levels from 'a' to 'j', each 120 characters plus a slash, make 1210 characters; with
    // "record.json" the path is 1221 characters.
    for (char level = 'a'; level < 'k'; ++level) deep += std::string(120, level) + "/";
    fs::create_directories(dir / "root" / deep);
    deep += "record.json";
    writeFile(dir / "root" / deep, "deep");
    host::FileIdentity identity;
    EXPECT_EQ(host::FolderReader(dir / "root").readFileAt(deep, host::unlimitedFileSize, identity), "deep");
    EXPECT_EQ(std::optional(identity), host::FolderReader(dir / "root").identity(deep));
}

TEST(WriteFileAtomicallyBeneath, ReplacesTheFileAndSweepsWhatKilledWritesLeft) {
    TempDirectory dir;
    fs::create_directories(dir / "root" / "s1");
    // Leftover temp copies of metadata.json with suffixes like these two are swept; the oddly
    // named one and the other file's temp copy must remain.
    writeFile(dir / "root" / "s1" / ".metadata.json.tmp-0123456789abcdef", "stale copy");
    writeFile(dir / "root" / "s1" / ".metadata.json.tmp-fedcba9876543210", "stale copy");
    writeFile(dir / "root" / "s1" / ".metadata.json.tmp-notours", "kept");
    writeFile(dir / "root" / "s1" / ".waveform.json.tmp-0123456789abcdef", "another file's");

    host::writeFileAtomicallyBeneath(dir / "root", "s1/metadata.json", "new", 0600);
    EXPECT_EQ(readFile(dir / "root" / "s1" / "metadata.json"), "new");
    EXPECT_EQ(modeOf(dir / "root" / "s1" / "metadata.json"), 0600u);
    EXPECT_EQ(namesIn(dir / "root" / "s1"),
              (std::vector<std::string>{".metadata.json.tmp-notours", ".waveform.json.tmp-0123456789abcdef",
                                        "metadata.json"}));

    // Never through a symlink, at the root or beneath it.
    fs::create_directory_symlink(dir / "root" / "s1", dir / "root" / "linked");
    fs::create_directory_symlink(dir / "root", dir / "linkedRoot");
    // A link is refused whether it stands beneath the root or is the root itself, and the earlier
    // file is left as it was.
    EXPECT_THROW(host::writeFileAtomicallyBeneath(dir / "root", "linked/metadata.json", "x"), host::FileSystemError);
    EXPECT_THROW(host::writeFileAtomicallyBeneath(dir / "linkedRoot", "s1/metadata.json", "x"), host::FileSystemError);
    EXPECT_EQ(readFile(dir / "root" / "s1" / "metadata.json"), "new");
}

// --- no-follow removal -----------------------------------------------------

TEST(RemoveItemNoFollow, RemovesATreeDeeperThanTheDescriptorLimit) {
    TempDirectory dir;
    makeDeepTree(dir / "deep", 3000);
    fs::create_directory(dir / "root");
    makeDeepTree(dir / "root" / "session", 300);
    // Set after both trees exist: with 64 descriptors, a removal that held one open per level
    // could not get through 3000 levels.
    ScopedDescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    host::removeItemNoFollow(dir / "deep");
    host::removeItemBeneath(dir / "root", "session");
    EXPECT_FALSE(host::fileExistsNoFollow(dir / "deep"));
    EXPECT_FALSE(host::fileExistsNoFollow(dir / "root" / "session"));
}

TEST(RemoveItemBeneath, NeverFollowsASymlinkedRoot) {
    TempDirectory dir;
    fs::create_directories(dir / "library" / "s1");
    fs::create_directory_symlink(dir / "library", dir / "link");
    // The symlinked root is refused, so s1 in the real folder survives.
    EXPECT_THROW(host::removeItemBeneath(dir / "link", "s1"), host::FileSystemError);
    EXPECT_TRUE(fs::exists(dir / "library" / "s1"));
}


TEST(RemoveItemNoFollow, RemovesATreeButNeverWhatItsSymlinksPointTo) {
    TempDirectory dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "deep");
    writeFile(outside / "deep" / "keep.txt", "keep");

    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub" / ".hidden");
    writeFile(tree / "sub" / ".hidden" / "f", "x");
    writeFile(tree / "top.txt", "x");
    fs::create_directory_symlink(outside, tree / "sub" / "dirlink");
    fs::create_symlink(outside / "deep" / "keep.txt", tree / "filelink");

    // The links inside the tree are removed as links; the outside folder and file they name
    // remain.
    host::removeItemNoFollow(tree);
    EXPECT_FALSE(host::fileExistsNoFollow(tree));
    EXPECT_EQ(readFile(outside / "deep" / "keep.txt"), "keep");
}

TEST(RemoveItemNoFollow, RemovesASymlinkItselfAndReportsAMissingPath) {
    TempDirectory dir;
    fs::create_directory(dir / "target");
    writeFile(dir / "target" / "f", "x");
    fs::create_directory_symlink(dir / "target", dir / "link");

    host::removeItemNoFollow(dir / "link");
    EXPECT_FALSE(host::fileExistsNoFollow(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "target" / "f"));

    try {
        // A second removal finds nothing and reports ENOENT instead of succeeding quietly.
        host::removeItemNoFollow(dir / "link");
        FAIL() << "expected FileSystemError";
    } catch (const host::FileSystemError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}

// --- resolving beneath a root ----------------------------------------------

TEST(ResolveBeneath, AcceptsPlainRelativePathsIncludingAMissingTail) {
    TempDirectory dir;
    fs::create_directories(dir / "session");
    writeFile(dir / "session" / "mic.caf", "x");

    // A missing tail resolves, and so does a path through a regular file, "mic.caf/below";
    // resolution does not demand that the parts exist or be folders.
    EXPECT_EQ(host::resolveBeneath(dir.path(), "session/mic.caf"), dir / "session/mic.caf");
    // "./" and repeated slashes are normalised away in the result.
    EXPECT_EQ(host::resolveBeneath(dir.path(), "./session//mic.caf"), dir / "session/mic.caf");
    EXPECT_EQ(host::resolveBeneath(dir.path(), "new/folder/file.json"),
              dir / "new/folder/file.json");
    EXPECT_EQ(host::resolveBeneath(dir.path(), "session/mic.caf/below"),
              dir / "session/mic.caf/below");
}

TEST(ResolveBeneath, RefusesEscapesAndSymlinks) {
    TempDirectory dir;
    fs::create_directories(dir / "session");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "session" / "linkdir");
    fs::create_symlink("/etc/passwd", dir / "session" / "linkfile");

    // Refused are: empty paths, absolute paths, any escape by "..", paths that resolve to the root
    // itself, embedded NULs, and a link at any component.
    const std::vector<std::string> refused = {
        "",
        "/etc/passwd",
        "../outside",
        "session/../../outside",
        "session/..",
        ".",
        "./",
        std::string("session/a\0b", 11),
        "session/linkdir/new.txt",
        "session/linkfile",
    };
    for (const std::string& relative : refused) {
        EXPECT_THROW(host::resolveBeneath(dir.path(), relative), host::FileSystemError)
            << "'" << relative << "'";
    }
}

// --- small helpers ---------------------------------------------------------

TEST(FileStatusHelpers, ReportTypeModeOwnerAndSizeWithoutFollowing) {
    TempDirectory dir;
    writeFile(dir / "file", "12345");
    fs::create_symlink(dir / "file", dir / "link");

    host::setMode(dir / "file", 0640);
    const auto status = host::fileStatusNoFollow(dir / "file");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->type, host::FileType::regular);
    EXPECT_EQ(status->permissions, 0640u);
    EXPECT_EQ(status->owner, ::geteuid());
    EXPECT_EQ(host::fileSize(dir / "file"), 5u);

    EXPECT_EQ(host::fileStatusNoFollow(dir / "link")->type, host::FileType::symlink);
    // fileSize does not follow links, so a link throws just like a missing path.
    EXPECT_THROW(host::fileSize(dir / "link"), host::FileSystemError);
    EXPECT_THROW(host::fileSize(dir / "none"), host::FileSystemError);
    EXPECT_FALSE(host::fileStatusNoFollow(dir / "none"));
    // A path through a regular file yields no status instead of an error.
    EXPECT_FALSE(host::fileStatusNoFollow(dir / "file" / "below"));

    fs::create_symlink(dir / "none", dir / "dangling");
    // A dangling link exists under the no-follow check, even though its target does not.
    EXPECT_TRUE(host::fileExistsNoFollow(dir / "dangling"));
    EXPECT_FALSE(host::fileExistsNoFollow(dir / "none"));
}

TEST(ListDirectory, ListsEveryEntryWithItsOwnTypeSortedByName) {
    TempDirectory dir;
    writeFile(dir / "b.txt", "");
    writeFile(dir / ".hidden", "");
    fs::create_directory(dir / "a");
    fs::create_directory_symlink(dir / "a", dir / "c");

    const std::vector<host::DirectoryEntry> expected = {
        {".hidden", host::FileType::regular},
        {"a", host::FileType::directory},
        {"b.txt", host::FileType::regular},
        {"c", host::FileType::symlink},
    };
    // Hidden entries are listed, and a link to a folder is typed symlink, not directory; the order
    // is by name.
    EXPECT_EQ(host::listDirectory(dir.path()), expected);
    EXPECT_THROW(host::listDirectory(dir / "b.txt"), host::FileSystemError);
}

TEST(ExecutableDirectory, IsTheFolderOfThisTestProgram) {
    // Both sides are canonicalised, so links or relative parts in either path don't affect the
    // comparison.
    EXPECT_EQ(fs::canonical(host::executableDirectory()),
              fs::canonical(fs::path(KESTOVY_BINARY_DIR) / "tests"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
