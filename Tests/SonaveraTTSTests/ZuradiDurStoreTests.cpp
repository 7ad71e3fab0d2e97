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
    const ZuradiDurComputeUnits sets[] = {ZuradiDurComputeUnits::defaultUnits(), ZuradiDurComputeUnits::allAne(),
                                          ZuradiDurComputeUnits::cpuAndGpu(), ZuradiDurComputeUnits::cpuOnly()};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(sets[i], sets[j]) << i << " " << j;
    }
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
    std::filesystem::rename(noise, repo / "aside");

    ZuradiDurModelStore store(std::nullopt, ZuradiDurComputeUnits::defaultUnits(), ZuradiDurVariant::english);
    try {
        store.loadFromRepository(repo.path());
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_STREQ(error.what(), "ZuradiDur model 'KokoroNoise.mlmodelc' not loaded. Call initialize() first.");
    }
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THROW(store.model(ZuradiDurStage::albert), ZuradiDurError);
    EXPECT_FALSE(store.repoDirectory());

    std::filesystem::rename(repo / "aside", noise);
    store.loadFromRepository(repo.path());
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.vocabulary().map().size(), 2u);
    EXPECT_EQ(store.loadedUnits(ZuradiDurStage::alignment), ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store.loadedUnits(ZuradiDurStage::noise), ComputeUnits::all);

    // A loaded store does not look at the disk again.
    std::filesystem::remove_all(repo.path() / "KokoroTail.mlmodelc");
    EXPECT_NO_THROW(store.loadFromRepository(repo.path()));

    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    try {
        store.vocabulary();
        FAIL();
    } catch (const ZuradiDurError& error) {
        EXPECT_STREQ(error.what(), "ZuradiDur model 'vocab.json' not loaded. Call initialize() first.");
    }
}
