/*
 * Tests reading an information dictionary into a Bundle from the generated file in the build tree,
 * from the copy found through the running executable, from an in-memory map and from bad files.
 * Lookups return an optional string that is empty both for absent keys and for values that are not
 * text. Files that fail to load raise BundleError with the file name in its message.
 */
#include "Host/Bundle/Bundle.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

// Path formed at compile time from KESTOVY_BINARY_DIR; fromFile throws if the file is not there.
const char* const generatedInfo = KESTOVY_BINARY_DIR "/share/kestovy/Info.json";

TEST(Bundle, ReadsTheGeneratedInformationDictionary) {
    const host::Bundle bundle = host::Bundle::fromFile(generatedInfo);
    EXPECT_EQ(bundle.identifier(), "app.kestovy.Kestovy");
    EXPECT_EQ(bundle.string("CFBundleName"), "Kestovy");
    ASSERT_TRUE(bundle.shortVersion());
    EXPECT_FALSE(bundle.shortVersion()->empty());
    ASSERT_TRUE(bundle.buildVersion());
    EXPECT_FALSE(bundle.buildVersion()->empty());
    // Each of these keys must be present as text, whatever its value.
    for (const char* key : {"NSAudioCaptureUsageDescription", "KestovyKeychainMode",
                            "KestovyKeychainAccessGroup", "SUFeedURL", "SUPublicEDKey"}) {
        EXPECT_TRUE(bundle.string(key)) << key;
    }
    EXPECT_FALSE(bundle.string("NoSuchKey"));
}

TEST(Bundle, MainIsFoundFromTheExecutableAsInstalled) {
    // Test programs live in <build>/tests, a sibling of <build>/share like <prefix>/bin.
    EXPECT_EQ(std::filesystem::canonical(host::Bundle::mainInfoPath()),
              std::filesystem::canonical(generatedInfo));
    // Besides the path, the main bundle's loaded contents must equal a direct read of the same
    // file.
    EXPECT_EQ(host::Bundle::main().dictionary(), host::Bundle::fromFile(generatedInfo).dictionary());
}

TEST(Bundle, InMemoryDictionaryAnswersLookups) {
    const host::Bundle bundle({{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}});
    EXPECT_EQ(bundle.shortVersion(), "1.2.3");
    EXPECT_EQ(bundle.buildVersion(), "45");
    EXPECT_FALSE(bundle.identifier());
}

TEST(Bundle, SkipsNonTextValuesAndRejectsBadFiles) {
    TempDirectory dir;
    writeFile(dir / "mixed.json", R"({"CFBundleVersion": 7, "CFBundleIdentifier": "x.y"})");
    const host::Bundle mixed = host::Bundle::fromFile(dir / "mixed.json");
    // The numeric CFBundleVersion is skipped rather than converted, while the text identifier in
    // the same file still reads.
    EXPECT_FALSE(mixed.buildVersion());
    EXPECT_EQ(mixed.identifier(), "x.y");

    writeFile(dir / "broken.json", "{\"CFBundleVersion\": ");
    writeFile(dir / "array.json", "[]");
    // A truncated document, a top-level array and an absent file must each throw.
    for (const char* name : {"broken.json", "array.json", "missing.json"}) {
        try {
            host::Bundle::fromFile(dir / name);
            FAIL() << name;
        } catch (const host::BundleError& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
