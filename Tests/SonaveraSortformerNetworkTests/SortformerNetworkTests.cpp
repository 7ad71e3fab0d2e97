// The whole engine over a real TorchScript network run by the product backend.
#include "Sonavera/Diarizer/DiarizationDER.hpp"
#include "Sonavera/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "SonaveraStreamingDiarizerTests/SortformerTestModels.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/DiarizerReferenceModels.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::Timbre;

namespace {

// Writes a TorchScript Sortformer network before each test with the same default config the
// diarizers use, so the bundle matches their chunk sizes.
class SortformerNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { test::writeSortformerNetwork(bundle, config); }
    std::unique_ptr<SortformerDiarizer> loaded() {
        auto diarizer = std::make_unique<SortformerDiarizer>(config);
        diarizer->initialize(bundle);
        return diarizer;
    }
    // Gathers finalized segments from every speaker slot in the order speakers() yields them.
    static std::vector<DiarizerSegment> segments(DiarizerTimeline& timeline) {
        std::vector<DiarizerSegment> out;
        for (const auto& [slot, speaker] : timeline.speakers()) {
            const auto list = speaker->finalizedSegments();
            out.insert(out.end(), list.begin(), list.end());
        }
        return out;
    }
    // Hypothesis speakers are labelled by slot index, and DER is computed with the parameters 0.01
    // and 0.25.
    static DERResult der(DiarizerTimeline& timeline, const std::vector<DERSpeakerSegment>& reference) {
        std::vector<DERSpeakerSegment> hypothesis;
        for (const auto& s : segments(timeline)) {
            hypothesis.push_back({std::to_string(s.speakerIndex), s.startTime(), s.endTime()});
        }
        return DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
    }

    SortformerConfig config = SortformerConfig::defaultConfig();
    kestovy::test::TempDirectory folder;
    std::filesystem::path bundle = folder.path() / "Sortformer_v2.1.mlmodelc";
};

}  // namespace

// The same conversation, processed whole from a wave file and streamed in 1600-sample (0.1 s)
// pieces, must give equal predictions and segments.
TEST_F(SortformerNetworkTest, StreamedAndWholeRecordingsAgree) {
    const auto conversation = kestovy::test::generateConversation({Timbre::buzz120Hz, Timbre::bandNoise2to4kHz}, 60, 21);
    const auto file = folder.path() / "meeting.wav";
    kestovy::test::writeFloatWave(file, 16000, 1, static_cast<std::int64_t>(conversation.samples.size()),
                                  [&](std::int64_t i, int) { return conversation.samples[static_cast<std::size_t>(i)]; });

    auto whole = loaded();
    auto& wholeTimeline = *whole->processComplete(file, false, true, {});
    auto streamed = loaded();
    for (std::size_t at = 0; at < conversation.samples.size(); at += 1600) {
        streamed->process(std::span(conversation.samples).subspan(at, 1600), std::nullopt);
    }
    // Finalizing flushes the streamed session so its frame count can be compared with the whole
    // run.
    streamed->finalizeSession();
    auto& streamedTimeline = *streamed->timeline();

    EXPECT_EQ(wholeTimeline.numFinalizedFrames(), 745);
    EXPECT_EQ(streamedTimeline.numFinalizedFrames(), 745);
    EXPECT_EQ(streamedTimeline.finalizedPredictions(), wholeTimeline.finalizedPredictions());
    const auto a = segments(streamedTimeline), b = segments(wholeTimeline);
    EXPECT_EQ(a, b);
    EXPECT_GE(a.size(), 10u);
    const auto result = der(wholeTimeline, conversation.reference);
    EXPECT_LE(result.der, 0.05) << "confusion " << result.confusion << " miss " << result.miss << " false alarm "
                                << result.falseAlarm;
}

TEST_F(SortformerNetworkTest, ThreeTimbresTakeThreeSlots) {
    const auto conversation = kestovy::test::generateConversation(
        {Timbre::buzz120Hz, Timbre::bandNoise2to4kHz, Timbre::bandNoise5500to7500Hz}, 40, 8);
    auto diarizer = loaded();
    auto& timeline = *diarizer->processComplete(conversation.samples, std::nullopt, std::nullopt, true, {});
    std::set<int> slots;
    for (const auto& s : segments(timeline)) slots.insert(s.speakerIndex);
    EXPECT_EQ(slots, (std::set<int>{0, 1, 2}));
    EXPECT_LE(der(timeline, conversation.reference).der, 0.05);
}

TEST_F(SortformerNetworkTest, ModelOutputsByEitherNameAndWidth) {
    struct Case {
        test::SortformerBundleOptions options;
        std::string error;
    };
    // An empty error means the case must run and match the checked outputs; otherwise the named
    // error must be thrown.
    const std::vector<Case> cases = {
        {{.backend = "torchscript", .shortOutputNames = true}, ""},
        {{.backend = "torchscript", .float16Embeddings = true, .int64Lengths = true}, ""},
        {{.backend = "sortformer-signal", .withoutPredictions = true},
         "Inference failed: Missing speaker_preds or speaker_preds_out"},
    };
    auto scripted = test::makeSortformerBackend("sortformer-signal", config);
    for (const auto& c : cases) {
        // The pointer difference is the case index, so each case writes its own bundle, case0,
        // case1 and so on.
        const auto path = folder.path() / ("case" + std::to_string(&c - cases.data()) + ".mlmodelc");
        if (c.options.backend == "torchscript") {
            test::writeSortformerNetwork(path, config, c.options);
        } else {
            test::writeSortformerBundle(path, config, c.options);
        }
        auto models = SortformerModels::load(config, path);
        // 104 mel frames of 128 bins at -16.6, with the first 8 frames loud: at 8 mel frames a
        // model frame that is one loud model frame out of 13.
        std::vector<float> chunk(104 * 128, -16.6f);
        std::fill_n(chunk.begin(), 8 * 128, 0.0f);  // one loud model frame
        try {
            const auto out = models.runMainModel(chunk, 104, {}, 0, {}, 0);
            EXPECT_TRUE(c.error.empty()) << c.error;
            EXPECT_EQ(out.chunkLength, 13);
            // 14 embedding rows of 512, one more than the chunk length; row 0 holds the loud frame
            // and row 1 a quiet one.
            EXPECT_EQ(out.chunkEmbeddings.size(), 14u * 512);
            EXPECT_NEAR(out.chunkEmbeddings[5], 0.0f, 1e-3);
            EXPECT_NEAR(out.chunkEmbeddings[512 + 5], -16.6f, 1e-2);
            EXPECT_NEAR(out.predictions[0], 0.92f, 1e-6);  // loud in every band: slot 0
            EXPECT_NEAR(out.predictions[4], 0.02f, 1e-6);
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
    // Compute units depend only on whether CI is set: set, even empty, gives cpuAndNeuralEngine,
    // unset gives all.
    kestovy::test::ScopedEnvironment withCI{{"CI", ""}};
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, host::ml::ComputeUnits::cpuAndNeuralEngine);
    kestovy::test::ScopedEnvironment withoutCI{{"CI", std::nullopt}};
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, host::ml::ComputeUnits::all);
    EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

// Predictions decide who speaks, the embeddings become the kept cache and the length
// says how many of them are the chunk's: a network giving NaN or infinity in either, or
// a length past the embeddings it returned or at another rate than 8 mel frames a model
// frame, fails the chunk naming its bundle.
TEST_F(SortformerNetworkTest, BrokenOutputsFailNamingTheBundle) {
    struct Case {
        const char* edit;
        std::string error;  // after "Inference failed: Sortformer model <bundle> gives "
    };
    // Value counts in the expected messages follow from the config, so they track its sizes.
    const std::string predictions = std::to_string(test::predictionRows(config) * 4);
    const std::string embeddings = std::to_string(test::maxChunkFrames(config) * 512);
    // The first index is the flat position: preds[0, 3, 1] with rows of 4 is 13, embs[0, 2, 7]
    // with rows of 512 is 1031. Shifting the length by +2, -20 or -1 gives 15, -7 or 12 against
    // the expected 13.
    const std::vector<Case> cases = {
        {"preds[0, 3, 1] = float('nan')",
         "nan in speaker_preds_out (1 of " + predictions +
             " values are NaN or infinite, the first at index 13); expected finite numbers"},
        {"embs[0, 2, 7] = float('-inf')\nembs[0, 5, 0] = float('nan')",
         "-inf in chunk_pre_encoder_embs_out (2 of " + embeddings +
             " values are NaN or infinite, the first at index 1031); expected finite numbers"},
        {"lengths = lengths + 2",
         "15 frames in chunk_pre_encoder_lengths_out; expected 0 to 14 (the frames of chunk_pre_encoder_embs_out)"},
        {"lengths = lengths - 20",
         "-7 frames in chunk_pre_encoder_lengths_out; expected 0 to 14 (the frames of chunk_pre_encoder_embs_out)"},
        // A network at 4 mel frames a model frame would have its frames placed at twice
        // their time.
        {"lengths = lengths - 1",
         "12 frames for 104 mel frames in chunk_pre_encoder_lengths_out; expected 13 (one model frame per 8 mel "
         "frames)"},
    };
    for (const Case& c : cases) {
        const auto path = folder.path() / ("case" + std::to_string(&c - cases.data()) + ".mlmodelc");
        test::writeSortformerNetwork(path, config, {.outputEdit = c.edit});
        auto models = SortformerModels::load(config, path);
        try {
            models.runMainModel(std::vector<float>(104 * 128, -16.6f), 104, {}, 0, {}, 0);
            ADD_FAILURE() << c.edit << ": ran";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.what(), "Inference failed: Sortformer model " + path.string() + " gives " + c.error) << c.edit;
        }
    }
    // Through the engine: the chunk's error reaches the caller, nothing is kept from it.
    test::writeSortformerNetwork(bundle, config, {.outputEdit = "preds = preds * float('nan')"});
    auto diarizer = loaded();
    std::vector<float> audio(16000 * 3, 0.0f);
    EXPECT_THROW(diarizer->process(audio, std::nullopt), SortformerError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
