/*
 * Feeds hostile vocabulary and metadata files to Tokenizer and NemotronStreamingConfig. Each load
 * must fail with a short message that names the problem, while reading under 1 MiB. A FIFO or
 * oversized file must surface as host::FileSystemError, and bad JSON content as ASRError. A 5 MB
 * member name must be quoted only by a short prefix.
 */
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using kestovy::test::TempDirectory;

// The vocabulary and the metadata of the streaming recognisers: hostile files fail at
// once, with the library's own errors and short texts.
TEST(StreamingFiles, HostileVocabulariesAndMetadataAreRefused) {
    TempDirectory dir;
    const fs::path file = dir / "input.json";
    // Used by the last check below, where the key is long enough to make quoting it in full
    // costly.
    const std::string hugeKey(5'000'000, 'k');
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string mention;
        bool fileError = false;  // host::FileSystemError, else ASRError
    };
    // The FIFO and the 2 GiB sparse file must be refused by the file system layer before parsing.
    // The out-of-range number and the 100000-deep nesting must be refused by the JSON reader.
    const Case cases[] = {
        {"fifo", [&] { kestovy::test::makeFIFO(file); }, "it is not a regular file", true},
        {"sparse", [&] { kestovy::test::makeSparseFile(file, 2ull << 30, "{\"1\": \"a\""); }, "larger than the limit",
         true},
        {"1e999", [&] { kestovy::test::writeFile(file, R"({"1": 1e999})"); }, "out_of_range"},
        {"deep", [&] { kestovy::test::writeFile(file, std::string(100000, '[') + std::string(100000, ']')); },
         "nesting deeper than"},
    };
    for (const Case& c : cases) {
        for (const bool metadata : {false, true}) {
            // Each case is rebuilt from scratch before each of the two loaders runs.
            fs::remove(file);
            c.make();
            const std::uint64_t before = kestovy::test::bytesReadSoFar();
            const std::exception_ptr error = kestovy::test::callAgainstFifo(file, [&] {
                if (metadata) {
                    (void)NemotronStreamingConfig(file);
                } else {
                    (void)Tokenizer(file);
                }
            });
            const std::string text = kestovy::test::describe(error);
            EXPECT_NE(text.find(c.mention), std::string::npos) << c.name << ": " << text;
            EXPECT_LT(text.size(), 600u) << c.name;
            // Reading less than 1 MiB shows the 2 GiB sparse file is refused without being read.
            EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20) << c.name;
            // Rethrowing lets the catch clauses check which exception type the loader raised.
            try {
                std::rethrow_exception(error);
            } catch (const ASRError&) {
                EXPECT_FALSE(c.fileError) << c.name;
            } catch (const host::FileSystemError&) {
                EXPECT_TRUE(c.fileError) << c.name;
            } catch (...) {
                ADD_FAILURE() << c.name << " threw another type: " << text;
            }
        }
    }

    // A member named by 5 MB is quoted by a short prefix.
    fs::remove(file);
    kestovy::test::writeFile(file, "{\"" + hugeKey + "\": 5}");
    try {
        Tokenizer tokenizer(file);
        ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
        // The key is cut to its first 80 characters plus an ellipsis, and the whole message stays
        // under 400 characters.
        EXPECT_NE(std::string(error.what()).find("Vocabulary entry \"" + std::string(80, 'k') + "…\" is not a string"),
                  std::string::npos);
        EXPECT_LT(std::string(error.what()).size(), 400u);
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
