/*
 * Tests the Magpie TTS manager's lifecycle against a fake model hub. Each test points the registry
 * at FakeHub, removes token variables, allows downloads and copies the shared test repository into
 * a temporary cache under magpie-tts. Tests then check that calls before initialize fail, and that
 * initialize loads, warms up and logs once. They also check that cleanup returns the manager to
 * its uninitialised state, that a warm-up failure is not fatal and that a load failure leaves it
 * unavailable.
 */
#include "MagpieTestRepository.hpp"

#include "FakeHub.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Magpie/MagpieTtsManager.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using magpie_test::predictionCount;

class MagpieManager : public testing::Test {
protected:
    void SetUp() override {
        // Routing REGISTRY_URL to the fake hub keeps every download inside the test.
        env.set("REGISTRY_URL", hub.base());
        // Clearing all three token variables ensures no credentials from the machine reach the
        // requests.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
        DownloadUtils::setEnforceOffline(false);
        // The copied repository makes the models local, so only files the test publishes on the
        // hub can be fetched.
        fs::copy(magpie_test::sharedRepository({}), cache.path() / "magpie-tts", fs::copy_options::recursive);
        // Prediction counters are shared by all test models, so they are reset before each test's
        // counts are read.
        magpie_test::resetPredictionCounts();
    }
    static std::vector<std::string> messages(const AppLogger::Capture& capture) {
        return capture.messages("MagpieTtsManager");
    }
    // With maxSteps 3, each synthesis produces 3 codes; topK 1 makes the choice of code
    // deterministic.
    static MagpieSynthesisOptions options() {
        MagpieSynthesisOptions o;
        o.topK = 1;
        o.maxSteps = 3;
        return o;
    }
    // Unlike the cache tests' helper, this one does not check the error code, only the message.
    static std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const MagpieError& error) {
            return error.what();
        }
        return "no error";
    }

    sonavera::test::FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory cache;
};

constexpr const char* notInitialized = "Magpie TTS manager has not been initialized. Call initialize() first.";

TEST_F(MagpieManager, InitializesOnceAndCleansUpToStartAgain) {
    MagpieTtsManager manager(cache.path(), host::ml::ComputeUnits::cpuOnly,
                             {MagpieLanguage::french, MagpieLanguage::english, MagpieLanguage::german});
    EXPECT_EQ(failureOf([&] { manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english); }),
              notInitialized);
    EXPECT_EQ(failureOf([&] { manager.prepareLanguage(MagpieLanguage::french); }), notInitialized);
    EXPECT_EQ(failureOf([&] { manager.warmup(); }), notInitialized);
    // Cleaning up an uninitialised manager does not throw.
    manager.cleanup();

    // The French and German tokenizer files come from the hub.
    for (const auto* file : {"french_chartokenizer_token2id.json", "german_phoneme_token2id.json",
                             "german_phoneme_phoneme_dict.json", "german_phoneme_heteronyms.json"}) {
        // The requested French and German languages need these tokenizer files; "{}" is enough
        // content for them to load.
        hub.addFile("Orlimar/magpie-tts-multilingual-357m-coreml", std::string("tokenizer/") + file, "{}");
    }
    {
        AppLogger::Capture capture;
        manager.initialize();
        EXPECT_TRUE(manager.isAvailable());
        const auto lines = messages(capture);
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines.front(), "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00d7 "
                                 "on M2 for the MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.");
        EXPECT_EQ(lines[1].rfind("Magpie warmup took ", 0), 0U);
        EXPECT_EQ(lines.back(), "Magpie TTS ready (languages: [\"de\", \"en\", \"fr\"])");
        // Warm-up runs the decoder step 16 times, once per warm-up frame.
        EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), 16);
    }
    {
        AppLogger::Capture capture;
        // A second initialize is a no-op: it logs nothing and runs no further predictions.
        manager.initialize();
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(predictionCount("decoder_step.mlmodelc"), 16);
    }
    // Any language is accepted, preferred or not.
    const auto result = manager.synthesize("Hi.", MagpieSpeaker::leo, MagpieLanguage::english, options());
    EXPECT_EQ(result.codeCount, 3);
    // Each code decodes to 1024 samples, so 3 codes give 3072 samples.
    EXPECT_EQ(result.samples.size(), 3U * 1024U);
    // Hindi token ids are accepted even though Hindi was not among the requested languages.
    const auto ids = manager.synthesize(MagpiePhonemeTokens{{10, 11}, MagpieLanguage::hindi}, MagpieSpeaker::leo,
                                        options());
    EXPECT_EQ(ids.codeCount, 3);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureOf([&] { manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english); }),
              notInitialized);
    magpie_test::resetPredictionCounts();
    // After cleanup, initialize loads and warms up again, which the single new text encoder
    // prediction shows.
    manager.initialize();
    EXPECT_EQ(predictionCount("text_encoder.mlmodelc"), 1);  // loaded and warmed up again
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(MagpieManager, AFailedWarmUpStillLeavesTheEngineReady) {
    // Without the tokenizer folder, warm-up fails, yet the manager is still reported available and
    // lists no languages.
    fs::remove_all(cache.path() / "magpie-tts" / "tokenizer");
    AppLogger::Capture capture;
    const auto manager = MagpieTtsManager::downloadAndCreate({}, cache.path());
    EXPECT_TRUE(manager->isAvailable());
    const auto lines = messages(capture);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Magpie warmup failed (non-fatal): ", 0) == 0;
    }));
    EXPECT_EQ(lines.back(), "Magpie TTS ready (languages: [])");
    // An explicit warm-up call surfaces the same failure as a MagpieError.
    EXPECT_THROW(manager->warmup(), MagpieError);
}

TEST_F(MagpieManager, AFailedLoadKeepsNothing) {
    // Removing coremldata.bin makes the decoder step load as corrupted, and the manager keeps
    // nothing, so later calls fail as not initialised.
    fs::remove_all(cache.path() / "magpie-tts" / "decoder_step.mlmodelc" / "coremldata.bin");
    MagpieTtsManager manager(cache.path(), host::ml::ComputeUnits::all, {});
    EXPECT_EQ(failureOf([&] { manager.initialize(); }).rfind("Magpie model appears corrupted: decoder_step.mlmodelc (", 0),
              0U);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureOf([&] { manager.prepareLanguage(MagpieLanguage::english); }), notInitialized);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
