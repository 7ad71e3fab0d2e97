// The engine over TorchScript bundles: chunks joined with pauses, summed durations,
// chunk limits per language, the lifecycle and the character table.

#include "Supertonic3Bundles.hpp"

#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using test::codeOf;
using test::textOf;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder holding a fresh copy of the test repository under
// supertonic-3, which the manager is pointed at through temp.path(). Offline mode is switched on
// in SetUp and off in TearDown so the setting does not carry into other suites.
class Supertonic3ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        DownloadUtils::setEnforceOffline(true);
        test::writeSupertonic3Repository(temp.path() / "supertonic-3");
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // Every draw 0.5: each latent value is the same, whichever chunk draws it.
    std::unique_ptr<Supertonic3Manager> ready() const {
        auto manager = std::make_unique<Supertonic3Manager>(temp.path(), host::ml::ComputeUnits::cpuOnly);
        // With a constant uniform source, separate synthesize calls give identical samples for
        // identical chunks, so a multi-chunk result can be compared exactly against single-chunk
        // results joined with zeros.
        manager->setUniformSource([] { return 0.5f; });
        manager->initialize();
        return manager;
    }

    kestovy::test::TempDirectory temp;
};


// Concatenates the parts with `pause` zero samples between neighbours, never before the first or
// after the last. For example, {a, b} with pause 2 gives a, 0, 0, b.
std::vector<float> joined(std::initializer_list<const std::vector<float>*> parts, std::size_t pause) {
    std::vector<float> out;
    for (const auto* part : parts) {
        if (!out.empty()) out.insert(out.end(), pause, 0.0f);
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

}  // namespace

TEST_F(Supertonic3ManagerTest, JoinsChunksWithPausesAndSumsPredictedDurations) {
    const auto manager = ready();
    // Each chunk's duration grows with its text, so the three differ.
    const auto style = test::testStyle(0.5f, 0.01f);
    const auto one = manager->synthesize("One.", "en", style, 2, 1.0f);
    const auto two = manager->synthesize("Two two.", "en", style, 2, 1.0f);
    const auto three = manager->synthesize("Three three three.", "en", style, 2, 1.0f);
    ASSERT_NE(one.duration, two.duration);

    const auto all = manager->synthesize("One.\n\nTwo two.\n\nThree three three.", "en", style, 2, 1.0f);
    // The 13230 zeros match the default 0.3 s pause at the repository's 44100 Hz (0.3 × 44100).
    EXPECT_EQ(all.samples, joined({&one.samples, &two.samples, &three.samples}, 13230));
    // The duration is the sum of the chunk durations plus 0.3 s for each pause, so two pauses for
    // three chunks.
    EXPECT_FLOAT_EQ(all.duration, one.duration + (two.duration + 0.3f) + (three.duration + 0.3f));

    // A pause shorter than one sample inserts nothing, yet counts in the duration.
    for (const float silence : {0.00001f, 0.0f, -0.5f}) {
        // At 44100 Hz, 0.00001 s is 0.441 of a sample, and 0 and −0.5 are not positive. None of
        // the three inserts any samples, yet each is still added to the duration as given,
        // including the negative one.
        const auto tight = manager->synthesize("One.\n\nTwo two.", "en", style, 2, 1.0f, silence);
        EXPECT_EQ(tight.samples, joined({&one.samples, &two.samples}, 0)) << silence;
        EXPECT_FLOAT_EQ(tight.duration, one.duration + two.duration + silence) << silence;
    }
    // A single chunk is returned as it is.
    EXPECT_EQ(manager->synthesize("  One.  ", "en", style, 2, 1.0f).samples, one.samples);
}

TEST_F(Supertonic3ManagerTest, ChunkLimitFollowsTheLanguage) {
    const auto manager = ready();
    // 100 characters in two sentences: two chunks at 90, one at 110.
    std::string text(48, 'a');
    text += ". ";
    text.append(49, 'b');
    text += ".";
    const auto style = test::testStyle(1.0f);
    const struct {
        const char* language;
        float duration;
    } cases[] = {{"ko", 2.3f}, {"ja", 2.3f}, {"en", 1.0f}, {"de", 1.0f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(manager->synthesize(text, c.language, style, 1, 1.0f).duration, c.duration) << c.language;
    }
    // Upper-case codes chunk at 110 and then fail as unsupported.
    EXPECT_EQ(codeOf([&] { manager->synthesize(text, "KO", style, 1, 1.0f); }),
              Supertonic3Error::Code::unsupportedLanguage);
}

TEST_F(Supertonic3ManagerTest, PausesFollowTheConfiguredSampleRate) {
    // The config is rewritten before ready() so that initialize reads the 24000 Hz rate.
    std::ofstream(temp.path() / "supertonic-3/tts.json")
        << R"({"ae": {"sample_rate": 24000, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
    const auto manager = ready();
    const auto style = test::testStyle(1.0f);
    const auto one = manager->synthesize("One.", "en", style, 1, 1.0f);
    // A 1.0 s duration at 24000 Hz gives 24000 samples.
    EXPECT_EQ(one.samples.size(), 24000u);
    const auto two = manager->synthesize("One.\n\nOne.", "en", style, 1, 1.0f);
    // A 0.3 s pause at 24000 Hz is 7200 zeros.
    EXPECT_EQ(two.samples, joined({&one.samples, &one.samples}, 7200));
}

TEST_F(Supertonic3ManagerTest, Lifecycle) {
    Supertonic3Manager manager(temp.path(), host::ml::ComputeUnits::cpuOnly);
    const auto style = test::testStyle(1.0f);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(codeOf([&] { manager.synthesize("Hi", "en", style); }), Supertonic3Error::Code::notInitialized);

    // Logs are captured across two initialize calls. The second call loads nothing, so the
    // TextEncoder load and the ready line each appear once.
    AppLogger::Capture capture;
    manager.initialize();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const auto loads = capture.messages("Supertonic3ModelStore");
    EXPECT_EQ(std::count(loads.begin(), loads.end(), "Loaded TextEncoder.mlmodelc"), 1);
    EXPECT_EQ(capture.messages("Supertonic3Manager"), std::vector<std::string>{"Supertonic-3 ready (compute units: cpuOnly)"});

    // Text that is only whitespace fails as empty rather than producing audio.
    EXPECT_EQ(codeOf([&] { manager.synthesize(" \n\t", "en", style); }), Supertonic3Error::Code::emptyText);
    // A NaN silence between two chunks surfaces as inferenceFailed.
    EXPECT_EQ(codeOf([&] { manager.synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, std::nanf("")); }),
              Supertonic3Error::Code::inferenceFailed);
    EXPECT_EQ(manager.synthesize("Hi", "en", style, 1, 1.0f).samples.size(), 44100u);

    // A repeated cleanup is accepted. Afterwards synthesize fails as before initialization, and
    // initialize brings the manager back.
    manager.cleanup();
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(codeOf([&] { manager.synthesize("Hi", "en", style); }), Supertonic3Error::Code::notInitialized);
    manager.initialize();
    EXPECT_EQ(manager.synthesize("Hi", "en", style, 1, 1.0f).duration, 1.0f);
}

TEST_F(Supertonic3ManagerTest, UnreadableCharacterTableLeavesNoManager) {
    // The four tables are, in order, an object, an array with a non-integer, an array with a
    // string, and truncated JSON. Each must be rejected with the same code and message prefix.
    for (const char* contents : {"{\"a\": 1}", "[1, 2.5]", "[1, \"2\"]", "[1, 2"}) {
        std::ofstream(temp.path() / "supertonic-3/unicode_indexer.json") << contents;
        try {
            Supertonic3Manager::downloadAndCreate(temp.path(), host::ml::ComputeUnits::cpuOnly);
            ADD_FAILURE() << contents << " accepted";
        } catch (const Supertonic3Error& e) {
            EXPECT_EQ(e.code(), Supertonic3Error::Code::unicodeIndexerLoadFailed) << contents;
            EXPECT_TRUE(std::string(e.what()).starts_with("Supertonic3 unicode_indexer.json load failed: ")) << e.what();
        }
    }
    // The file still holds the truncated table, and initialize on an existing manager fails with
    // the same code and leaves it unavailable.
    Supertonic3Manager manager(temp.path(), host::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(codeOf([&] { manager.initialize(); }), Supertonic3Error::Code::unicodeIndexerLoadFailed);
    EXPECT_FALSE(manager.isAvailable());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
