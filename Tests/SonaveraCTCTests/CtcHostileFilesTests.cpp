/*
 * Pairs each reader from the CTC side with each hostile input. The reader's file is rebuilt before
 * every call, and the byte counter is sampled around the call, so only that call's reads are
 * measured. The captured exception is described as text and then rethrown. Its type then picks the
 * expectations: ARPA errors, tokenizer errors, vocabulary errors, and file-system errors each have
 * their own, and any other type fails.
 */
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Support/HostileFiles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace sonavera;

// The CTC side's files (the ARPA model, the word-spotting tokenizer, the CTC vocabulary):
// a FIFO fails at once, bad numbers and huge files give each reader's own error.
TEST(CtcFiles, HostileFilesGiveTheReadersOwnErrors) {
    kestovy::test::TempDirectory dir;
    struct Reader {
        const char* name;
        fs::path file;
        std::function<void()> load;
    };
    const Reader readers[] = {
        {"arpa", dir / "lm.arpa", [&] { (void)ARPALanguageModel::load(dir / "lm.arpa"); }},
        {"bpe", dir / "tokenizer.json", [&] { (void)BpeTokenizer::load(dir.path()); }},
        {"ctc vocabulary", dir / "vocab.json", [&] { (void)CtcModels::loadVocabulary(dir.path()); }},
    };
    struct Input {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Input inputs[] = {
        {"fifo", [](const fs::path& f) { kestovy::test::makeFIFO(f); }},
        {"sparse", [](const fs::path& f) { kestovy::test::makeSparseFile(f, 2ull << 30, "{\"1\": \"a\""); }},
        {"1e999", [](const fs::path& f) { kestovy::test::writeFile(f, R"({"1": 1e999})"); }},
    };
    for (const Reader& reader : readers) {
        for (const Input& input : inputs) {
            const std::string what = std::string(reader.name) + " / " + input.name;
            // Removing the previous input first gives every pair a fresh file of the new kind.
            fs::remove(reader.file);
            input.make(reader.file);
            const std::uint64_t before = kestovy::test::bytesReadSoFar();
            const std::exception_ptr error = kestovy::test::callAgainstFifo(reader.file, reader.load);
            const std::string text = kestovy::test::describe(error);
            // The cap is 1 MiB, so even the 2 GiB sparse file must be refused after only a small
            // read.
            EXPECT_LT(kestovy::test::bytesReadSoFar() - before, 1u << 20) << what;
            try {
                std::rethrow_exception(error);
            } catch (const ARPAError& e) {
                // A file that does not begin as an ARPA file is refused by its first bytes.
                EXPECT_EQ(e.errorCase(), std::string(input.name) == "fifo" ? ARPAError::Case::cannotOpen
                                                                           : ARPAError::Case::notARPA)
                    << what << ": " << text;
                // The ARPA message must name the file it refused.
                EXPECT_NE(text.find(reader.file.string()), std::string::npos) << what << ": " << text;
            } catch (const BpeTokenizer::Error& e) {
                EXPECT_EQ(e.errorCase(), BpeTokenizer::Error::Case::invalidJSON) << what;
                // The tokenizer's error text must mention out_of_range.
                EXPECT_NE(text.find("out_of_range"), std::string::npos) << what << ": " << text;
            } catch (const AsrModelsError& e) {
                // The vocabulary reader reports every hostile input as loadingFailed.
                EXPECT_EQ(e.errorCase(), AsrModelsError::Case::loadingFailed) << what << ": " << text;
            } catch (const host::FileSystemError&) {
                // A file-system error is accepted for the FIFO or the sparse file, but not for the
                // small regular 1e999 file.
                EXPECT_NE(std::string(input.name), "1e999") << what << ": " << text;
            } catch (...) {
                ADD_FAILURE() << what << " threw another type: " << text;
            }
        }
    }
}

}  // namespace
