/*
 * Runs the offline diarizer end to end on generated and spoken conversations and scores its output
 * against each conversation's reference segments. The fixture writes the networks once per suite
 * into a shared temporary folder. Each run loads fresh models from that folder, processes the
 * samples with a new manager, and turns the result segments into hypothesis segments for DER
 * scoring. Tests check the distinct speaker count and a DER ceiling. DER, and for the long case
 * timing figures, are recorded as test properties.
 */
#include "Sonavera/Diarizer/DiarizationDER.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Host/ML/Model.hpp"
#include "Support/DiarizerReferenceModels.hpp"
#include "Support/OfflineDiarizerTestNetworks.hpp"
#include "Support/SpokenConversation.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::Timbre;

namespace {

class OfflineEndToEnd : public ::testing::Test {
protected:
    // Pins inference to one thread for the whole suite. Errors while writing the networks are
    // stored rather than thrown, so SetUp can fail every test with the message.
    static void SetUpTestSuite() {
        host::ml::setInferenceThreadCount(1);
        folder = new kestovy::test::TempDirectory;
        try {
            kestovy::test::writeOfflineDiarizerNetworks(folder->path());
        } catch (const std::exception& error) {
            setUpError = error.what();
        }
    }
    // A failure to build the networks fails every test (it must not skip them).
    void SetUp() override { ASSERT_EQ(setUpError, ""); }
    // Resets the pointer after deleting so no later access sees a freed folder.
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    // Reads all four model bundles and the PLDA psi data from the shared folder on every call, so
    // it needs SetUpTestSuite to have written them.
    static OfflineDiarizerModels load() {
        OfflineDiarizerModels models;
        models.segmentationModel = host::ml::Model::load(folder->path() / "Segmentation.mlmodelc");
        models.fbankModel = host::ml::Model::load(folder->path() / "FBank.mlmodelc");
        models.embeddingModel = host::ml::Model::load(folder->path() / "Embedding.mlmodelc");
        models.pldaRhoModel = host::ml::Model::load(folder->path() / "PldaRho.mlmodelc");
        models.pldaPsi = OfflineDiarizerModels::loadPLDAPsi(folder->path());
        return models;
    }

    struct Outcome {
        DERResult der;
        std::size_t speakers;
        DiarizationResult result;
    };
    // The speaker count is the number of distinct speakerId values in the result, not the number
    // of segments: three segments labelled A, B, A count as 2.
    static Outcome diarize(const std::vector<float>& samples, const std::vector<DERSpeakerSegment>& reference,
                           OfflineDiarizerConfig config = {}) {
        OfflineDiarizerManager manager(config);
        manager.initialize(load());
        auto result = manager.process(samples);
        std::vector<DERSpeakerSegment> hypothesis;
        std::set<std::string> speakers;
        for (const auto& s : result.segments) {
            hypothesis.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
            speakers.insert(s.speakerId);
        }
        const auto der = DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
        RecordProperty("DER", std::to_string(der.der));
        return {der, speakers.size(), std::move(result)};
    }

    static kestovy::test::TempDirectory* folder;
    static std::string setUpError;
};

kestovy::test::TempDirectory* OfflineEndToEnd::folder = nullptr;
std::string OfflineEndToEnd::setUpError;

// Spells out the DER components so a failed ceiling check shows where the error came from.
std::string describe(const DERResult& der) {
    return "DER " + std::to_string(der.der) + " miss " + std::to_string(der.miss) + " fa " +
           std::to_string(der.falseAlarm) + " conf " + std::to_string(der.confusion);
}

TEST_F(OfflineEndToEnd, BuzzAgainstNoiseOverFiveMinutes) {
    // The length of 300 matches the divisor of the real-time factor recorded below.
    const auto conversation = kestovy::test::generateConversation({Timbre::buzz120Hz, Timbre::bandNoise2to4kHz}, 300, 7);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = diarize(conversation.samples, conversation.reference);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.speakers, 2u);
    EXPECT_LE(outcome.der.der, 0.05) << describe(outcome.der);
    // Dereferences timings without a check, so the manager's result must fill them in.
    const auto& timings = *outcome.result.timings;
    RecordProperty("realTimeFactor", std::to_string(seconds / 300));
    // Compares the segmentation and embedding seconds with the wall time left after clustering and
    // post-processing. A positive value means those two stages overlapped: with 4 and 3 seconds,
    // 10 total, and 1 each for clustering and post-processing, the result is 7 − 8 = −1, so no
    // overlap.
    RecordProperty("stageOverlapSeconds",
                   std::to_string(timings.segmentationSeconds + timings.embeddingExtractionSeconds -
                                  (seconds - timings.speakerClusteringSeconds - timings.postProcessingSeconds)));
}

TEST_F(OfflineEndToEnd, ThreeTimbres) {
    const auto conversation = kestovy::test::generateConversation(
        {Timbre::buzz120Hz, Timbre::bandNoise2to4kHz, Timbre::bandNoise5500to7500Hz}, 150, 11);
    const auto outcome = diarize(conversation.samples, conversation.reference);
    EXPECT_EQ(outcome.speakers, 3u);
    EXPECT_LE(outcome.der.der, 0.05) << describe(outcome.der);

    // Asked for two speakers, k-means merges two of the three.
    const auto shorter = kestovy::test::generateConversation(
        {Timbre::buzz120Hz, Timbre::bandNoise2to4kHz, Timbre::bandNoise5500to7500Hz}, 90, 13);
    // The fixed speaker count must override what clustering would find on its own for three
    // timbres.
    const auto forced = diarize(shorter.samples, shorter.reference, OfflineDiarizerConfig().withSpeakers(2));
    EXPECT_EQ(forced.speakers, 2u);
}

TEST_F(OfflineEndToEnd, TwoSpokenVoices) {
    // Asserts instead of skipping, so a missing espeak-ng fails this test.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/espeak-ng")) << "espeak-ng is not installed (scripts/install-deps installs it)";
    kestovy::test::TempDirectory scratch;
    const auto conversation = kestovy::test::converse(scratch.path(), 120);
    const auto outcome = diarize(conversation.samples, conversation.reference);
    EXPECT_EQ(outcome.speakers, 2u);
    // The ceiling here is looser than the 0.05 used for the generated timbres.
    EXPECT_LE(outcome.der.der, 0.15) << describe(outcome.der);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
