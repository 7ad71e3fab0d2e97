/*
 * Checks StreamingModelVariant against a fixed table, in allCases order. For each variant it
 * checks the raw value, display name, engine family and repository folder, that parsing the raw
 * value round-trips, and that the variant carries exactly the chunk size of its family. Raw-value
 * parsing must be exact and case-sensitive. The second test checks that createManager builds the
 * concrete recogniser of the family with the variant's chunk size and either the given
 * configuration or a default-constructed one. A Nemotron recogniser built directly must keep its
 * own defaults.
 */
#include "Sonavera/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using Family = StreamingModelVariant::EngineFamily;

TEST(StreamingModelVariant, TableOfVariants) {
    struct Row {
        const char* raw;
        const char* name;
        Family family;
        const char* folder;
    };
    // Rows are compared to allCases by index, so their order must match allCases.
    const Row rows[] = {
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, "parakeet-eou-streaming/160ms"},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, "parakeet-eou-streaming/320ms"},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, "parakeet-eou-streaming/1280ms"},
        {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, "nemotron-streaming/2240ms"},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, "nemotron-streaming/1120ms"},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, "nemotron-streaming/560ms"},
    };
    const auto all = StreamingModelVariant::allCases();
    ASSERT_EQ(all.size(), std::size(rows));
    // Putting variants in an unordered_set needs a std::hash for them. Six distinct entries prove
    // no two cases compare equal.
    std::unordered_set<StreamingModelVariant> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const StreamingModelVariant variant(all[i]);
        const Row& row = rows[i];
        EXPECT_EQ(variant.rawValue(), row.raw);
        EXPECT_EQ(variant.displayName(), row.name);
        EXPECT_EQ(variant.engineFamily(), row.family);
        EXPECT_EQ(variant.repo().folderName(), row.folder);
        EXPECT_EQ(StreamingModelVariant::fromRawValue(row.raw), variant);
        // Exactly one chunk size, the one the family names.
        EXPECT_EQ(variant.eouChunkSize().has_value(), row.family == Family::parakeetEou);
        EXPECT_EQ(variant.nemotronChunkSize().has_value(), row.family == Family::nemotron);
        seen.insert(variant);
    }
    EXPECT_EQ(seen.size(), 6u);
    // Each family's three variants must map to three distinct chunk sizes.
    std::unordered_set<StreamingChunkSize> eouSizes;
    std::unordered_set<NemotronChunkSize> nemotronSizes;
    for (const auto c : StreamingModelVariant::allCases()) {
        if (const auto size = StreamingModelVariant(c).eouChunkSize()) eouSizes.insert(*size);
        if (const auto size = StreamingModelVariant(c).nemotronChunkSize()) nemotronSizes.insert(*size);
    }
    EXPECT_EQ(eouSizes.size(), 3u);
    EXPECT_EQ(nemotronSizes.size(), 3u);
    EXPECT_EQ(StreamingModelVariant(StreamingModelVariant::parakeetEou320ms).eouChunkSize(), StreamingChunkSize::ms320);
    EXPECT_EQ(StreamingModelVariant(StreamingModelVariant::nemotron560ms).nemotronChunkSize(), NemotronChunkSize::ms560);

    // A missing unit, a changed letter case, a bare family name and an empty string must all be
    // refused.
    for (const char* refused : {"parakeet-eou-160", "Parakeet-EOU-160ms", "nemotron", "", "nemotron-2240MS"}) {
        EXPECT_FALSE(StreamingModelVariant::fromRawValue(refused).has_value()) << refused;
    }
    // Family names parse separately from variant names, also case-sensitively.
    EXPECT_EQ(streamingEngineFamilyFromRawValue("parakeet-eou"), Family::parakeetEou);
    EXPECT_EQ(rawValue(Family::nemotron), "nemotron");
    EXPECT_FALSE(streamingEngineFamilyFromRawValue("Nemotron").has_value());
}

TEST(StreamingModelVariant, CreatesTheRecogniserOfItsFamilyWithTheConfigurationGiven) {
    host::ml::ModelConfiguration cpu;
    cpu.computeUnits = host::ml::ComputeUnits::cpuOnly;
    for (const auto c : StreamingModelVariant::allCases()) {
        const StreamingModelVariant variant(c);
        for (const bool given : {false, true}) {
            // Both the no-argument overload and the one taking a configuration are exercised for
            // every variant.
            const auto manager = given ? variant.createManager(cpu) : variant.createManager();
            ASSERT_NE(manager, nullptr);
            // A plain default configuration when none is given, the recogniser's own
            // default notwithstanding.
            const host::ml::ModelConfiguration expected = given ? cpu : host::ml::ModelConfiguration{};
            if (const auto eou = variant.eouChunkSize()) {
                // The cast must succeed, showing the factory builds the concrete type of the
                // family.
                const auto* recogniser = dynamic_cast<const StreamingEouAsrManager*>(manager.get());
                ASSERT_NE(recogniser, nullptr);
                EXPECT_EQ(recogniser->chunkSize(), *eou);
                // The factory leaves the debounce at 1280 ms and debug features off.
                EXPECT_EQ(recogniser->eouDebounceMs(), 1280);
                EXPECT_FALSE(recogniser->debugFeatures());
                EXPECT_EQ(recogniser->configuration().computeUnits, expected.computeUnits);
                EXPECT_EQ(recogniser->configuration().allowLowPrecisionAccumulationOnGPU,
                          expected.allowLowPrecisionAccumulationOnGPU);
            } else {
                const auto* recogniser = dynamic_cast<const StreamingNemotronAsrManager*>(manager.get());
                ASSERT_NE(recogniser, nullptr);
                // The requested size is compared as an optional, so a missing size would fail
                // here.
                EXPECT_EQ(recogniser->requestedChunkSize(), variant.nemotronChunkSize());
                EXPECT_EQ(recogniser->mlConfiguration().computeUnits, expected.computeUnits);
                EXPECT_EQ(recogniser->mlConfiguration().allowLowPrecisionAccumulationOnGPU,
                          expected.allowLowPrecisionAccumulationOnGPU);
            }
            // A freshly built recogniser starts with an empty transcript.
            EXPECT_EQ(manager->getPartialTranscript(), "");
        }
    }
    // Built directly without one, the Nemotron recogniser takes its own default.
    const StreamingNemotronAsrManager direct;
    // This default differs from a default-constructed configuration, which is why the factory case
    // above must not inherit it.
    EXPECT_EQ(direct.mlConfiguration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(direct.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    // With no chunk size given, the display name shows the 2240 ms variant.
    EXPECT_EQ(direct.displayName(), "Nemotron 0.6B (2240ms)");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
