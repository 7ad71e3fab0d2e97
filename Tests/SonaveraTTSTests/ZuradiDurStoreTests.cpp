/*
 * Checks the compute-unit presets and ZuradiDurModelStore. A store loads all stage bundles plus
 * the vocabulary from a repository, or keeps nothing if one is absent. Once loaded, it does not
 * read the disk again, and after cleanup every accessor throws ZuradiDurError naming the item. The
 * Mandarin part builds a repository with pinyin tables from MandarinTestData. It checks that the
 * G2P pipeline needs a loaded repository, is built once and shared, takes a custom lexicon set
 * later, and is dropped by cleanup.
 */
#include "StageBundles.hpp"

#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurModelStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

using namespace sonavera;
using host::ml::ComputeUnits;
using kestovy::test::StageBundles;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

TEST(ZuradiDurComputeUnits, PresetsMapToTheSetOfTheSameName) {
    EXPECT_EQ(ZuradiDurComputeUnits::fromPreset(TtsComputeUnitPreset::defaultPreset), ZuradiDurComputeUnits::defaultUnits());
    EXPECT_EQ(ZuradiDurComputeUnits::fromPreset(TtsComputeUnitPreset::allAne), ZuradiDurComputeUnits::allAne());
    EXPECT_EQ(ZuradiDurComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu), ZuradiDurComputeUnits::cpuAndGpu());
    EXPECT_EQ(ZuradiDurComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly), ZuradiDurComputeUnits::cpuOnly());
    // Four sets compared pairwise, six pairs in all, so no two presets map to the same units.
    const ZuradiDurComputeUnits sets[] = {ZuradiDurComputeUnits::defaultUnits(), ZuradiDurComputeUnits::allAne(),
                                          ZuradiDurComputeUnits::cpuAndGpu(), ZuradiDurComputeUnits::cpuOnly()};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(sets[i], sets[j]) << i << " " << j;
    }
    // The default set uses different units for different stages.
    const ZuradiDurComputeUnits d = ZuradiDurComputeUnits::defaultUnits();
    EXPECT_EQ(d.vocoder, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(d.prosody, ComputeUnits::all);
    EXPECT_EQ(d.tail, ComputeUnits::all);
}

TEST(ZuradiDurModelStore, LoadsAllSevenOrNothing) {
    TempDirectory repo;
    StageBundles bundles(repo.path());
    writeFile(repo / "vocab.json", R"({"a": 1, "b": 2})");
    const std::filesystem::path noise = repo.path() / "KokoroNoise.mlmodelc";
    // Moving the noise bundle aside leaves exactly one bundle absent, and the error names that
    // bundle.
    std::filesystem::rename(noise, repo / "aside");

    ZuradiDurModelStore store(std::nullopt, ZuradiDurComputeUnits::defaultUnits(), ZuradiDurVariant::english);
    try {
        store.loadFromRepository(repo.path());
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_STREQ(error.what(), "ZuradiDur model 'KokoroNoise.mlmodelc' not loaded. Call initialize() first.");
    }
    // A failed load keeps nothing: no stages and no repository folder.
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THROW(store.model(ZuradiDurStage::albert), ZuradiDurError);
    EXPECT_FALSE(store.repoDirectory());

    std::filesystem::rename(repo / "aside", noise);
    store.loadFromRepository(repo.path());
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.vocabulary().map().size(), 2u);
    // loadedUnits reports the units each stage was loaded with under the default set, here
    // different for alignment and noise.
    EXPECT_EQ(store.loadedUnits(ZuradiDurStage::alignment), ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store.loadedUnits(ZuradiDurStage::noise), ComputeUnits::all);

    // A loaded store does not look at the disk again.
    std::filesystem::remove_all(repo.path() / "KokoroTail.mlmodelc");
    // The tail bundle is gone, but a loaded store returns without checking it.
    EXPECT_NO_THROW(store.loadFromRepository(repo.path()));

    // cleanup() also drops the vocabulary, which is loaded together with the stages.
    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    try {
        store.vocabulary();
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_STREQ(error.what(), "ZuradiDur model 'vocab.json' not loaded. Call initialize() first.");
    }
}

#include "../SonaveraTests/TTS/MandarinTestData.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Support/ScopedEnvironment.hpp"

namespace {
namespace KESTOVY_UNITY_ID {

namespace {

// A Mandarin repository folder with everything on disk but what a test leaves out.
struct MandarinRepo {
    // repo is declared before bundles, so it is set before StageBundles writes into it.
    explicit MandarinRepo(const std::filesystem::path& models) : repo(models / "kokoro-82m-coreml/ANE-zh"), bundles(repo) {
        writeFile(repo / "vocab.json", R"({"a": 1})");
        std::filesystem::create_directories(repo / "voices");
        // 522240 zero bytes are a full voice pack of 510 * 256 floats.
        writeFile(repo / "voices/zf_001.bin", std::string(522240, '\0'));
        std::filesystem::create_directories(repo / "g2pw/g2pw.mlmodelc");
        std::filesystem::create_directories(repo / "g2p");
        // Two single-character records and one phrase record, the counts the load log reports
        // below.
        writeFile(repo / "g2p/pinyin_single.bin", sonavera::test::singlesRecord(0x4F60, {"nǐ"}) +
                                                      sonavera::test::singlesRecord(0x597D, {"hǎo"}));
        writeFile(repo / "g2p/pinyin_phrases.bin", sonavera::test::phrasesRecord("你好", {"nǐ", "hǎo"}));
    }
    std::filesystem::path repo;
    StageBundles bundles;
};

}  // namespace

TEST(ZuradiDurModelStore, MandarinPipelineIsBuiltOnceAndTakesTheLexicon) {
    TempDirectory temp;
    const MandarinRepo files(temp.path());
    DownloadUtils::setEnforceOffline(true);  // jieba tables and g2pW side files are missing
    // An English store never offers a Mandarin pipeline.
    ZuradiDurModelStore english(temp.path(), ZuradiDurComputeUnits::cpuOnly(), ZuradiDurVariant::english);
    EXPECT_THROW(english.mandarinG2PPipeline(), ZuradiDurError);

    ZuradiDurModelStore store(temp.path(), ZuradiDurComputeUnits::cpuOnly(), ZuradiDurVariant::mandarin);
    try {
        store.mandarinG2PPipeline();
        FAIL();
    } catch (const ZuradiDurError& error) {
        // Before loadIfNeeded() the store has no repository folder to build the pipeline from.
        EXPECT_STREQ(error.what(), "ZuradiDur model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");
    }
    // The store was given temp.path() as its models folder, so this finds MandarinRepo's ANE-zh
    // folder.
    store.loadIfNeeded();
    const AppLogger::Capture capture;
    const auto pipeline = store.mandarinG2PPipeline();
    // A second call returns the same object, so the pipeline and its log line come from one build.
    EXPECT_EQ(store.mandarinG2PPipeline(), pipeline);
    const auto lines = capture.messages("ZuradiDurModelStore");
    ASSERT_FALSE(lines.empty());
    // jieba=false and g2pw=off because their side files are absent and cannot be fetched offline.
    EXPECT_EQ(lines.back(), "Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)");
    EXPECT_FALSE(pipeline->phonemize("你好").empty());

    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("你好 ni3 hao3\n");
    // A lexicon set after the pipeline was built still reaches that same pipeline object.
    store.setMandarinCustomLexicon(lexicon);
    EXPECT_EQ(pipeline->customLexicon()->entries(), lexicon.entries());
    store.cleanup();
    DownloadUtils::setEnforceOffline(false);
    // cleanup() drops the pipeline too, so asking again throws until the store is reloaded.
    EXPECT_THROW(store.mandarinG2PPipeline(), ZuradiDurError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
