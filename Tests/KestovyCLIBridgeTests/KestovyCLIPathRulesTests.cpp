// Where command-line paths may lead, over a small tree with links in it.

#include "KestovyCLIBridge/KestovyCLIPathRules.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;

// "ó" as one code point, and as "o" with a combining acute accent.
const std::string nfcName = "D\xC3\xB3wnloads";
// The two spellings differ byte for byte, and the cases below expect a folder named with nfdName
// to lie outside root(), so the rules match folders by their exact bytes and do not treat
// Unicode-equivalent names as the same.
const std::string nfdName = "Do\xCC\x81wnloads";

// Builds, under a temporary folder, a small library root named nfcName with files, folders and
// links, plus folders beside it, so that each refusal in the rules can be reached by one path.
class PathRulesTest : public ::testing::Test {
protected:
    // Folders are made before the files written into them, since writeFile of "sub/b.wav" or
    // "elsewhere/x.wav" needs its parent to exist; the links come last, though dangling.json
    // deliberately points at a path that is never created.
    PathRulesTest() {
        fs::create_directories(root() / "sub");
        // A folder with an audio extension passes the extension check, so it reaches the source
        // rule that demands a regular file.
        fs::create_directories(root() / "dir.wav");
        fs::create_directories(dir_ / "elsewhere");
        // A sibling whose name starts with root's full name: the expected "outside" refusals for
        // it show containment is checked by path components, since a plain string prefix test
        // would accept it.
        fs::create_directories(fs::path(dir_.path().string() + "/" + nfcName + "-other"));
        // "A.WAV" passes as a source and "T.JSON" as an output, so extensions are compared without
        // regard to case; "file" is a plain file used as the parent in "/file/x.wav".
        for (const char* file : {"a.wav", "A.WAV", "a.json", "sub/b.wav", "file"}) writeFile(root() / file, "x");
        writeFile(dir_ / "elsewhere/x.wav", "x");
        writeFile(fs::path(dir_.path().string() + "/" + nfcName + "-other/c.wav"), "x");
        // linkdir reaches the real file sub/b.wav, but only through a link, which the rules refuse
        // for sources, imports and outputs alike.
        fs::create_directory_symlink(root() / "sub", root() / "linkdir");
        fs::create_symlink(root() / "a.wav", root() / "link.wav");
        fs::create_symlink(root() / "a.json", root() / "link.json");
        // The link's target never exists, yet output still refuses it as a link, so the check
        // looks at the entry itself and not at what it points to.
        fs::create_symlink(dir_ / "nowhere", root() / "dangling.json");
        // A link outside root that points at root, used below as an allowed folder that is itself
        // a link.
        fs::create_directory_symlink(root(), dir_ / "DownloadsLink");
    }

    fs::path root() const { return dir_ / nfcName; }
    // Appends the text with no separator, so at("") is root itself and at("/newdir/") keeps its
    // final slash, which the directory cases depend on.
    std::string at(const std::string& relative) const { return root().string() + relative; }

    // Hands the same folders to both constructor arguments, so one fixture serves the source,
    // import and output checks.
    KestovyCLIPathRules rules(std::vector<fs::path> folders) const { return KestovyCLIPathRules(folders, folders); }
    KestovyCLIPathRules rules() const { return rules({root()}); }

    // "" when the call passes, the refusal's message, or "file system" for a
    // failure of the file system itself.
    static std::string outcome(const std::function<void()>& call) {
        // Any exception other than these two escapes and fails the test; a refusal of another case
        // still returns its message but marks the test failed through the EXPECT.
        try {
            call();
            return "";
        } catch (const KestovyCLIBridgeError& error) {
            EXPECT_EQ(error.errorCase(), KestovyCLIBridgeError::Case::invalidRequest);
            return error.what();
        } catch (const host::FileSystemError&) {
            return "file system";
        }
    }

    TempDirectory dir_;
};

// Each case pairs a raw argument with its outcome; the first passes despite leading spaces and a
// trailing newline, so the argument is trimmed before any check, and "/sub/../a.wav" passing while
// "/../elsewhere/x.wav" is refused shows ".." is folded before containment is judged.
TEST_F(PathRulesTest, SourceAudio) {
    const std::string outside = "Transcription source path must be inside an allowed CLI input directory.";
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"  " + at("/a.wav") + "\n", ""},
        {at("/sub/b.wav"), ""},
        {at("/A.WAV"), ""},
        {at("/sub/../a.wav"), ""},
        {"~/" + nfcName + "/a.wav", "Transcription source path must be absolute."},
        {nfcName + "/a.wav", "Transcription source path must be absolute."},
        {at("/a.json"), "Ephemeral transcription source must be a .wav file."},
        {at("/../elsewhere/x.wav"), outside},
        {dir_.path().string() + "/" + nfcName + "-other/c.wav", outside},
        {dir_.path().string() + "/" + nfdName + "/a.wav", outside},
        {at("/linkdir/b.wav"), "Transcription source path cannot pass through a symbolic link."},
        {at("/file/x.wav"), "Transcription source parent path must be a directory."},
        {at("/link.wav"), "Transcription source cannot be a symbolic link."},
        {at("/dir.wav"), "Transcription source must be a regular file."},
        {at("/none.wav"), "file system"},
    };
    const KestovyCLIPathRules pathRules = rules();
    for (const auto& c : cases) {
        // Streaming c.path names the failing case, since the loop otherwise gives every failure
        // the same location.
        EXPECT_EQ(outcome([&] { pathRules.validatedCLISourceAudioURL(c.path); }), c.expected) << c.path;
    }
    // The accepted path comes back with ".." folded: "/sub/../a.wav" becomes root/a.wav.
    EXPECT_EQ(pathRules.validatedCLISourceAudioURL(at("/sub/../a.wav")), root() / "a.wav");
    // The allowed folder itself may be a link; what lies under it passes.
    EXPECT_EQ(outcome([&] { rules({dir_ / "DownloadsLink"}).validatedCLISourceAudioURL((dir_ / "DownloadsLink/a.wav").string()); }),
              "");
    // With no allowed folders nothing can be inside one, so even a real .wav under root is
    // refused.
    EXPECT_EQ(outcome([&] { rules({}).validatedCLISourceAudioURL(at("/a.wav")); }), outside);
}

// The same checks as for sources run here with "Import source" in each message, and a .json file
// passes because no extension is demanded.
TEST_F(PathRulesTest, ImportSourceFollowsTheSourceRulesWithoutTheExtension) {
    const KestovyCLIPathRules pathRules = rules();
    EXPECT_EQ(outcome([&] { pathRules.validatedCLIImportSourceURL(at("/a.json")); }), "");
    EXPECT_EQ(outcome([&] { pathRules.validatedCLIImportSourceURL("a.wav"); }), "Import source path must be absolute.");
    EXPECT_EQ(outcome([&] { pathRules.validatedCLIImportSourceURL((dir_ / "elsewhere/x.wav").string()); }),
              "Import source path must be inside an allowed CLI input directory.");
    EXPECT_EQ(outcome([&] { pathRules.validatedCLIImportSourceURL(at("/linkdir/b.wav")); }),
              "Import source path cannot pass through a symbolic link.");
    EXPECT_EQ(outcome([&] { pathRules.validatedCLIImportSourceURL(at("/link.wav")); }),
              "Import source cannot be a symbolic link.");
}

// In the cases, "/x/y/t.json" passes although x and y do not exist, so outputs may name folders
// still to be made; existing files such as a.wav pass too, and "/" is refused even where a folder
// is allowed.
TEST_F(PathRulesTest, Output) {
    // std::set keeps its members sorted, which is why the extension refusals list them
    // alphabetically, such as "caf, m4a, wav".
    const std::set<std::string> json{"json"};
    const std::set<std::string> audio{"caf", "m4a", "wav"};
    const std::string outside = "Output path must be inside an allowed CLI output directory.";
    const struct {
        std::string path;
        std::set<std::string> extensions;
        bool allowsDirectory;
        std::string expected;
    } cases[] = {
        {at("/x/y/t.json"), json, false, ""},
        {at("/T.JSON"), json, false, ""},
        {at("/a.wav"), audio, false, ""},
        {at("/a.json"), json, false, ""},
        {at(""), json, true, ""},
        {at("/newdir/"), json, true, ""},
        {at("/sub"), json, true, ""},
        {"/", json, true, "Output path cannot be the filesystem root."},
        {"rel/t.json", json, false, "Output path must be absolute."},
        {at(""), json, false, "Output path must be a file."},
        {at("/newdir/"), json, false, "Output path must be a file."},
        {at("/.hidden.json"), json, false, "Output file name is not allowed."},
        {at("/t.txt"), json, false, "Output file extension must be one of: json."},
        {at("/t.json"), audio, false, "Output file extension must be one of: caf, m4a, wav."},
        {at("/../t.json"), json, false, outside},
        {dir_.path().string() + "/" + nfdName + "/t.json", json, false, outside},
        {dir_.path().string() + "/" + nfcName + "-other/t.json", json, false, outside},
        {at("/linkdir/t.json"), json, false, "Output path cannot pass through a symbolic link."},
        {at("/linkdir"), json, true, "Output path cannot pass through a symbolic link."},
        {at("/file/t.json"), json, false, "Output parent path must be a directory."},
        {at("/link.json"), json, false, "Output file cannot be a symbolic link."},
        {at("/dangling.json"), json, false, "Output file cannot be a symbolic link."},
    };
    const KestovyCLIPathRules pathRules = rules();
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { pathRules.validatedCLIOutputURL(c.path, c.extensions, c.allowsDirectory); }),
                  c.expected)
            << c.path;
    }
    // As for sources, ".." is folded: "/x/../t.json" comes back as root/t.json.
    EXPECT_EQ(pathRules.validatedCLIOutputURL(at("/x/../t.json"), json, false), root() / "t.json");
    // A folder still to be made keeps its final "/", so the export creates a folder, not
    // a file of that name; an existing folder needs no mark.
    EXPECT_EQ(pathRules.validatedCLIOutputURL(at("/new/./"), json, true).string(), at("/new/"));
    // An existing folder comes back without its trailing slashes: "/sub//" becomes root/sub.
    EXPECT_EQ(pathRules.validatedCLIOutputURL(at("/sub//"), json, true), root() / "sub");
    EXPECT_EQ(pathRules.validatedCLIEphemeralOutputURL(std::nullopt), std::nullopt);
    // An argument that is empty after trimming means no output at all, the same as no argument.
    EXPECT_EQ(pathRules.validatedCLIEphemeralOutputURL(" \n"), std::nullopt);
    // at("") is root, a folder, and this variant refuses it, so it does not accept a folder as
    // output.
    EXPECT_EQ(outcome([&] { pathRules.validatedCLIEphemeralOutputURL(at("")); }), "Output path must be a file.");
}

// Traced: "/b/" gives "/b"; "/" is dropped; "/a/../b" folds to "/b", already present, so it is
// dropped; "/c/./" gives "/c"; the last "/b" is a repeat. Order of first appearance is kept.
TEST(PathRulesNormalization, KeepsTheFirstOfEachPathAndDropsTheRoot) {
    EXPECT_EQ(KestovyCLIPathRules::normalizedAllowedCLIDirectories({"/b/", "/", "/a/../b", "/c/./", "/b"}),
              (std::vector<fs::path>{"/b", "/c"}));
}

TEST(PathRulesDefaults, TheDownloadFolderComesFromTheUserDirectoriesFile) {
    TempDirectory dir;
    fs::create_directories(dir / "config");
    // The "$HOME" in the value stands for the HOME set below, and the comment line before it is
    // skipped.
    writeFile(dir / "config/user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/ダウンロード\"\n");
    const std::string home = dir.path().string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    EXPECT_EQ(KestovyCLIPathRules::defaultAllowedCLIDirectories(), std::vector<fs::path>{dir / "ダウンロード"});
    fs::remove(dir / "config/user-dirs.dirs");
    // Without the file, the default falls back to a "Downloads" folder under HOME.
    EXPECT_EQ(KestovyCLIPathRules::defaultAllowedCLIDirectories(), std::vector<fs::path>{dir / "Downloads"});
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
