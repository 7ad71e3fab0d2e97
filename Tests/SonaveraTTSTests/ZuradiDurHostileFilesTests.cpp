/*
 * Checks that loading a vocabulary or voice pack from troublesome files fails quickly, with a
 * bounded message and little reading. The files are a FIFO, a 2 GiB sparse file, and JSON holding
 * a number too large for a double. Each case builds the file and runs the loader through
 * callAgainstFifo. It then requires the expected text in the message and a message under 500
 * characters. It also requires under 1 MiB read, and a ZuradiDurError, or a host::FileSystemError
 * for voice packs only.
 */
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurVocab.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::TempDirectory;

namespace {

namespace fs = std::filesystem;

// Hostile vocabularies and voice packs: each fails with the engine's own error, without
// waiting on a FIFO or reading a file it will refuse.
TEST(ZuradiDurFiles, HostileVocabulariesAndVoicePacksAreRefusedUnread) {
    TempDirectory dir;
    const fs::path file = dir / "input";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool voicePack;
        std::string mention;  // in what()
    };
    // 2ull << 30 is 2147483648 bytes. Read as fp32 that would be 536870912 elements, the count the
    // voice-pack message reports. 1e999 overflows a double, so the JSON error mentions
    // out_of_range.
    const Case cases[] = {
        {"fifo vocabulary", [&] { kestovy::test::makeFIFO(file); }, false,
         "is malformed: the file could not be read (it is not a regular file)"},
        {"sparse vocabulary", [&] { kestovy::test::makeSparseFile(file, 2ull << 30, "{\"a\": 1"); }, false,
         "larger than the limit"},
        {"1e999", [&] { kestovy::test::writeFile(file, R"({"a": 1e999})"); }, false, "out_of_range"},
        {"fifo voice pack", [&] { kestovy::test::makeFIFO(file); }, true, "it is not a regular file"},
        {"sparse voice pack", [&] { kestovy::test::makeSparseFile(file, 2ull << 30); }, true,
         "expected 130560 fp32 elements, got 536870912"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's file so make() starts from nothing. Removing an absent path
        // does not throw.
        fs::remove(file);
        c.make();
        const std::uint64_t before = kestovy::test::bytesReadSoFar();
        const std::exception_ptr error = kestovy::test::callAgainstFifo(file, [&] {
            if (c.voicePack) (void)ZuradiDurVoicePack::load(file);
            else (void)ZuradiDurVocab::load(file);
        });
        const std::string text = kestovy::test::describe(error);
        EXPECT_NE(text.find(c.mention), std::string::npos) << c.name << ": " << text;
        EXPECT_LT(text.size(), 500u) << c.name;
        // A read count under 1 << 20 bytes shows the loader refused the 2 GiB file rather than
        // reading it.
        EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20) << c.name;
        // Rethrows to check the exception type: ZuradiDurError passes, FileSystemError passes only
        // for voice packs, and anything else fails.
        try {
            std::rethrow_exception(error);
        } catch (const ZuradiDurError&) {
        } catch (const host::FileSystemError&) {
            EXPECT_TRUE(c.voicePack) << c.name;  // a pack that is no file at all
        } catch (...) {
            ADD_FAILURE() << c.name << " threw another type: " << text;
        }
    }
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
