/*
 * Tests ModelFile's guarded file access and the JSON and name helpers next to it. readWhole and
 * openStream refuse anything but a regular file, report a missing file by errno, and check the
 * size against a byte limit before reading; range reads must be exact. parseModelJSON returns a
 * bool and a bounded reason instead of throwing. shortName trims long names at a UTF-8 character
 * boundary.
 */
#include "Sonavera/Shared/ModelFile.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::TempDirectory;

namespace {

namespace fs = std::filesystem;

TEST(ModelFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
    TempDirectory dir;
    kestovy::test::writeFile(dir / "real.json", "{}");
    kestovy::test::makeFIFO(dir / "fifo");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    fs::create_directories(dir / "folder");
    struct Case {
        const char* name;
        std::string reason;  // empty: an errno
        int errorNumber = 0;
    };
    // A symbolic link is refused even though it points at a regular file. Only the missing path is
    // reported through an errno.
    const Case cases[] = {
        {"fifo", "it is not a regular file"},
        {"link.json", "it is a symbolic link"},
        {"folder", "it is not a regular file"},
        {"missing", "", ENOENT},
    };
    for (const Case& c : cases) {
        // The read runs through callAgainstFifo, which returns whatever the call threw as an
        // exception_ptr, so each case can be rethrown and sorted.
        const std::exception_ptr error =
            kestovy::test::callAgainstFifo(dir / "fifo", [&] { (void)ModelFile::readWhole(dir / c.name, 1 << 20); });
        try {
            std::rethrow_exception(error);
        } catch (const host::FileSystemError& e) {
            if (c.errorNumber != 0) {
                EXPECT_EQ(e.errorNumber(), c.errorNumber) << c.name;
            } else {
                EXPECT_EQ(e.reason(), c.reason) << c.name;
            }
        } catch (...) {
            ADD_FAILURE() << c.name << ": " << kestovy::test::describe(error);
        }
    }
    // A FIFO is refused as a stream too.
    const auto stream = kestovy::test::callAgainstFifo(dir / "fifo", [&] { (void)ModelFile::openStream(dir / "fifo"); });
    EXPECT_NE(kestovy::test::describe(stream).find("not a regular file"), std::string::npos);
    // A limit of 2 admits this two-byte file, so a file exactly at the limit is accepted.
    EXPECT_EQ(ModelFile::readWhole(dir / "real.json", 2), "{}");
}

TEST(ModelFile, RefusesAHugeFileBeforeReadingIt) {
    TempDirectory dir;
    // A sparse 2 GiB file whose few real bytes are a JSON fragment, so it is large in size without
    // being large on disk.
    kestovy::test::makeSparseFile(dir / "huge.json", 2ull << 30, "{\"a\": 1");
    const std::uint64_t before = kestovy::test::bytesReadSoFar();
    try {
        (void)ModelFile::readWhole(dir / "huge.json", ModelFileLimits::textBytes);
        ADD_FAILURE() << "read";
    } catch (const host::FileSystemError& e) {
        // The limit in the message is ModelFileLimits::textBytes, 64 MiB.
        EXPECT_EQ(e.reason(), "it is larger than the limit of 67108864 bytes");
    }
    const ModelFile opened(dir / "huge.json");
    EXPECT_EQ(opened.size(), 2ull << 30);
    EXPECT_THROW((void)opened.floats(1 << 20), host::FileSystemError);
    // Opening, asking the size and the refused floats call together read less than 1 MiB, so the
    // refusal comes from the size alone.
    EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20);

    // Ranges read exactly; one past the end is an error, not a short read.
    char head[4] = {};
    opened.read(head, 4, 0);
    EXPECT_EQ(std::string(head, 4), "{\"a\"");
    kestovy::test::writeFile(dir / "short.bin", "abc");
    const ModelFile shortFile(dir / "short.bin");
    char buffer[8];
    // Asking for 4 bytes of a 3-byte file throws instead of returning 3.
    EXPECT_THROW(shortFile.read(buffer, 4, 0), host::FileSystemError);
}

TEST(ModelFile, JSONFailuresAreReasonsNotTheParsersExceptions) {
    struct Case {
        std::string text;
        bool parses;
        std::string mention;
    };
    const Case cases[] = {
        {R"({"a": [1, 2]})", true, ""},
        {"[1e999]", false, "out_of_range"},
        {"{\"a\": ", false, "parse error"},
        {std::string(100000, '[') + std::string(100000, ']'), false, "nesting deeper than 512 levels"},
        {"\"" + std::string(5'000'000, 'x') + "\x01\"", false, "parse error"},
    };
    // An empty mention is found at position 0, so the success row checks only the return value.
    for (const Case& c : cases) {
        nlohmann::json value;
        std::string why;
        EXPECT_EQ(parseModelJSON(c.text, value, why), c.parses) << c.text.substr(0, 20);
        EXPECT_NE(why.find(c.mention), std::string::npos) << why;
        // The reason stays within 204 bytes even when the input is megabytes long, as in the last
        // case.
        EXPECT_LE(why.size(), 204u);
    }
}

TEST(ModelFile, ShortNamesCutAtACharacterBoundary) {
    EXPECT_EQ(shortName("layer.0"), "layer.0");
    // A long name keeps its first 80 bytes followed by an ellipsis.
    std::string cut(80, 'n');
    cut += "…";
    EXPECT_EQ(shortName(std::string(5'000'000, 'n')), cut);
    // 79 ASCII bytes, then a two-byte character across the cut: it goes whole.
    std::string across(79, 'a');
    across += "é";
    across.append(10, 'b');
    std::string cutBefore(79, 'a');
    cutBefore += "…";
    // Cutting at byte 80 would split the two-byte é, so the cut moves back to byte 79.
    EXPECT_EQ(shortName(across), cutBefore);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
