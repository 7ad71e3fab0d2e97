// A program outside this tree, built in a clean folder as the bundle format's description
// says, loads the first worked example's bundle with the TorchScript plugin found where
// the description puts it.
#include "Support/MarkdownBlocks.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

TEST(BundleFormatExample, AnOutsideProgramBuildsAsDocumentedAndRunsTheBundle) {
    const fs::path document = fs::path(KESTOVY_SOURCE_DIR) / "Sources/Sonavera/BUNDLE-FORMAT.md";
    const std::string script = kestovy::test::fencedBlock(document, "python", "torch.jit.script(EnergyVad())");
    const std::string program = kestovy::test::fencedBlock(document, "cpp", "int main(");
    const std::string build = kestovy::test::fencedBlock(document, "sh", "Sonavera.rsp");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(program.empty());
    ASSERT_FALSE(build.empty());

    kestovy::test::TempDirectory folder;
    kestovy::test::writeFile(folder / "make_vad_bundle.py", script);
    kestovy::test::writeFile(folder / "vad_check.cpp", program);
    kestovy::test::writeFile(folder / "build.sh", replacedAll(build, "/path/to/kestovy/build", KESTOVY_BINARY_DIR));
    const std::string command = "cd '" + folder.path().string() +
                                "' && /usr/bin/python3 make_vad_bundle.py && sh -e build.sh > output.txt 2> errors.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << kestovy::test::readFile(folder / "errors.txt");

    // A second of loud audio, then a second of silence: four 256 ms chunks each.
    EXPECT_EQ(kestovy::test::readFile(folder / "output.txt"),
              "chunk 0: 1.000\nchunk 1: 1.000\nchunk 2: 1.000\nchunk 3: 1.000\n"
              "chunk 4: 0.000\nchunk 5: 0.000\nchunk 6: 0.000\nchunk 7: 0.000\n");
}

}  // namespace
