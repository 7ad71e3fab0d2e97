/*
 * Tests the TTS shared helpers. It checks the command-line and raw string forms of
 * TtsComputeUnitPreset and the message texts of TTSError and ZuradiDurError. It also checks
 * ZuradiDurVariant lookup and that TtsCacheDirectory::ensure creates its root under
 * XDG_CACHE_HOME.
 */
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurConstants.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(TtsComputeUnitPresetTest, CommandLineAndRawForms) {
    using P = TtsComputeUnitPreset;
    // Command-line parsing accepts both display names ("CPU", "Neural-Engine") and some identifier
    // forms ("cpuOnly"). It rejects "allAne", a leading space and the empty string.
    const std::pair<const char*, std::optional<P::Case>> cli[] = {
        {"CPU", P::cpuOnly},        {"Neural-Engine", P::allAne}, {"GPU", P::cpuAndGpu},  {"Default", P::defaultPreset},
        {"cpuAndGpu", P::cpuAndGpu}, {"cpuOnly", P::cpuOnly},      {"allAne", std::nullopt}, {" cpu", std::nullopt},
        {"all", std::nullopt},      {"neural", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& [text, expected] : cli) {
        const auto preset = P::fromCLIValue(text);
        EXPECT_EQ(preset.has_value(), expected.has_value()) << text;
        if (preset && expected) {
            EXPECT_EQ(preset->value(), *expected) << text;
        }
    }
    // Every preset must round-trip through both its command-line value and its raw value.
    for (const P preset : P::allCases()) {
        EXPECT_EQ(P::fromCLIValue(preset.cliValue()), preset);
        EXPECT_EQ(P::fromRawValue(preset.rawValue()), preset);
    }
    // Raw values form a separate set: "Default" is accepted on the command line but not as a raw
    // value.
    EXPECT_FALSE(P::fromRawValue("all-ane"));
    EXPECT_FALSE(P::fromRawValue("Default"));
    // The default preset has no single compute unit to report, while cpuOnly maps to
    // ComputeUnits::cpuOnly.
    EXPECT_FALSE(P(P::defaultPreset).uniformUnits());
    EXPECT_EQ(P(P::cpuOnly).uniformUnits(), host::ml::ComputeUnits::cpuOnly);
}

TEST(TtsErrorsTest, Texts) {
    EXPECT_STREQ(TTSError::modelNotFound("kokoro").what(), "Model kokoro not found");
    EXPECT_STREQ(TTSError::corruptedModel("kokoro").what(), "Model kokoro is corrupted");
    EXPECT_STREQ(TTSError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");

    // The 510-character limit is fixed in the message text, while the measured length is filled
    // in.
    EXPECT_STREQ(ZuradiDurError::phonemeSequenceTooLong(600).what(), "ZuradiDur phoneme sequence has 600 characters (max 510).");
    EXPECT_STREQ(ZuradiDurError::acousticFramesExceedCap(2113, 2000).what(),
                 "ZuradiDur PostAlbert produced T_a=2113 frames > MAX_FRAMES=2000. Chunk the input.");
    EXPECT_STREQ(ZuradiDurError::vocabMissing("/tmp/k/vocab.json").what(), "ZuradiDur vocab.json not found at /tmp/k/vocab.json.");
    EXPECT_STREQ(ZuradiDurError::modelNotLoaded("vocab.json").what(),
                 "ZuradiDur model 'vocab.json' not loaded. Call initialize() first.");
    EXPECT_STREQ(ZuradiDurError::predictionFailed("albert", std::runtime_error("boom")).what(),
                 "ZuradiDur stage 'albert' failed: boom");

    // Variant raw values match only exactly and in lower case.
    EXPECT_FALSE(ZuradiDurVariant::fromRawValue("Mandarin"));
    EXPECT_FALSE(ZuradiDurVariant::fromRawValue("zh"));
    EXPECT_EQ(ZuradiDurVariant::fromRawValue("mandarin")->defaultVoice(), "zf_001");
    EXPECT_TRUE(ZuradiDurVariant(ZuradiDurVariant::mandarin).useVoicesSubdir());
    EXPECT_EQ(ZuradiDurVariant(ZuradiDurVariant::english).repo(), Repo(Repo::zuradiDur));
}

TEST(TtsCacheDirectoryTest, CreatesTheRootUnderTheCacheHome) {
    kestovy::test::TempDirectory home;
    kestovy::test::ScopedEnvironment environment;
    // The test never creates the "cache" folder itself, so ensure must create the missing parents
    // as well as the sonavera folder.
    environment.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    const auto root = TtsCacheDirectory::ensure();
    EXPECT_EQ(root, home.path() / "cache" / "sonavera");
    EXPECT_TRUE(std::filesystem::is_directory(root));
    // A second call on an existing directory succeeds and returns the same path.
    EXPECT_EQ(TtsCacheDirectory::ensure(), root);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
