/*
 * Checks how OfflineEmbeddingExtractor turns segmentation chunks into timed speaker embeddings.
 * Each test builds slot-activity weights with active(), wraps them as chunks, queues them and
 * closes the queue, then runs a fresh extractor from make() over 40 s of constant 0.25 audio. The
 * scripted models and the fixture's PLDA callback make results traceable: index 1 of each
 * embedding carries the sum of the weights it was given, and each rho row repeats that value 128
 * times. Tests change config, dropRows or a model script before calling run(), and read counters
 * and captured logs afterwards. Model call counters keep growing across runs within one test.
 */
#include "Sonavera/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavera/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "ScriptedOfflineModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

using Weights = std::vector<std::vector<float>>;

// Frames [first, last] active for the slot, in a window of `frames` frames and `slots` slots.
Weights active(std::int64_t frames, std::int64_t slots, std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> spans) {
    // A frames × slots grid of zeros. Each span then sets its slot to 1.0 from first to last
    // inclusive, so {1, 100, 349} marks 250 frames of slot 1. Every span index must lie inside the
    // grid.
    Weights weights(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(slots), 0.0f));
    for (const auto& [slot, first, last] : spans)
        for (auto f = first; f <= last; ++f) weights[static_cast<std::size_t>(f)][static_cast<std::size_t>(slot)] = 1.0f;
    return weights;
}

class OfflineEmbeddingExtraction : public ::testing::Test {
protected:
    // Builds a new extractor from the loaded FBANK and embedding models and the current config, so
    // config changes made earlier in a test apply to the next run(). The PLDA callback records
    // each batch size in pldaBatches and returns 128 copies of each embedding's value at index 1.
    OfflineEmbeddingExtractor make() {
        return OfflineEmbeddingExtractor::make(loaded.fbankModel, loaded.embeddingModel,
                                               [this](std::span<const std::vector<float>> embeddings, std::stop_token) {
                                                   pldaBatches.push_back(embeddings.size());
                                                   std::vector<std::vector<double>> rows;
                                                   // Yields size − dropRows rows, and none once
                                                   // dropRows reaches the size; comparing i + dropRows
                                                   // avoids an unsigned subtraction that could wrap
                                                   // around.
                                                   for (std::size_t i = 0; i + dropRows < embeddings.size(); ++i)
                                                       rows.emplace_back(128, double(embeddings[i][1]));
                                                   return rows;
                                               },
                                               config);
    }
    // Calling finish() after pushing every chunk lets the extractor see the end of input instead
    // of waiting for more. The default source is 640000 samples, 40 s at 16000 per second.
    std::vector<TimedEmbedding> run(std::vector<SegmentationChunk> chunks, std::size_t samples = 16000 * 40) {
        SegmentationChunkQueue queue;
        for (auto& chunk : chunks) queue.push(std::move(chunk));
        queue.finish();
        const ArrayAudioSampleSource source(std::vector<float>(samples, 0.25f));
        return make().extractEmbeddings(source, queue);
    }
    static SegmentationChunk chunk(std::int64_t index, double offset, double frameDuration, Weights weights) {
        return {index, offset, frameDuration, {}, FrameRows(weights)};
    }
    // Returns the first "Embedding timings" message from its "batches(" part on, or "no timings"
    // when no such message was logged.
    std::string embeddingSummary() const {
        for (const auto& m : capture.messages("OfflineEmbedding"))
            if (m.starts_with("Embedding timings")) return m.substr(m.find("batches("));
        return "no timings";
    }

    // Members are built top to bottom, so this order matters: the scripted models need the folder,
    // and loaded needs the models.
    kestovy::test::TempDirectory folder;
    test::ScriptedOfflineModels models{folder.path(), "offline-extraction"};
    OfflineDiarizerModels loaded = models.load();
    OfflineDiarizerConfig config;
    // Batch sizes seen by the PLDA callback, in call order.
    std::vector<std::size_t> pldaBatches;
    // Rows the PLDA callback leaves off each batch; a nonzero value exercises the row-count check.
    std::size_t dropRows = 0;
    AppLogger::Capture capture;
};

TEST_F(OfflineEmbeddingExtraction, ASlotSpanBecomesItsTimes) {
    // Slot 1 is active over frames 100–349 of window 6, which starts at 12 s. The start is 12 +
    // 100 × 0.016 = 13.6 s, and the end counts the last frame through: 12 + 350 × 0.016 = 17.6 s.
    const auto results = run({chunk(6, 12.0, 0.016, active(589, 3, {{1, 100, 349}}))});
    ASSERT_EQ(results.size(), 1u);
    const auto& e = results[0];
    EXPECT_EQ(e.chunkIndex, 6);
    EXPECT_EQ(e.speakerIndex, 1);
    EXPECT_EQ(e.startFrame, 100);
    EXPECT_EQ(e.endFrame, 349);
    EXPECT_NEAR(e.startTime, 13.6, 1e-9);
    EXPECT_NEAR(e.endTime, 17.6, 1e-9);
    EXPECT_EQ(e.frameWeights.size(), 589u);
    ASSERT_EQ(e.embedding256.size(), 256u);
    EXPECT_FLOAT_EQ(e.embedding256[0], 0.25f);   // the window's audio through FBANK
    EXPECT_FLOAT_EQ(e.embedding256[1], 250.0f);  // the weights given to the embedding network
    // The callback copies index 1, the 250 active frames, into all 128 rho values.
    EXPECT_EQ(e.rho128, std::vector<double>(128, 250.0));
}

TEST_F(OfflineEmbeddingExtraction, MasksUnderAFifthOfTheFramesAreEmptyAndOverlapFallsBackToTheFullMask) {
    config.embedding.minSegmentDurationSeconds = 2.0;  // 2 s / 0.016 s = 125 frames
    const auto results = run({
        // 117 frames are under the floor of 0.2 x 589 = 117.8; 118 are not (under 125, the full mask).
        chunk(0, 0, 0.016, active(589, 3, {{0, 0, 116}, {1, 200, 317}})),
        // Slot 1 keeps 78 frames clear of slot 2: empty. Slot 2 keeps 120 clear frames, over
        // the floor but under 125: its full mask is used.
        chunk(1, 2, 0.016, active(589, 3, {{1, 200, 317}, {2, 278, 437}})),
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].speakerIndex, 1);
    EXPECT_FLOAT_EQ(results[0].embedding256[1], 118.0f);
    EXPECT_EQ(results[1].speakerIndex, 2);
    EXPECT_EQ(results[1].startFrame, 278);
    EXPECT_FLOAT_EQ(results[1].embedding256[1], 160.0f);
    // The two masks are chunk 0 slot 1 and chunk 1 slot 2, with a mean of (118 + 160) / 2 = 139
    // frames, and both are fallbacks. The four empty masks are chunk 0 slots 0 and 2 and chunk 1
    // slots 0 and 1, counting the slots that have no frames at all.
    EXPECT_EQ(capture.messages("OfflineEmbedding")[1],
              "Embedding masks generated: 2 (meanActiveFrames=139.00, fallbackMasks=2, emptyMasks=4)");

    // With overlap kept, the clean mask is the mask itself.
    config.embedding.excludeOverlap = false;
    config.embedding.minSegmentDurationSeconds = 1.0;
    // With overlap kept, each slot's whole span counts: 118 and 160 frames, both over the
    // fifth-of-window floor, so both slots give embeddings.
    const auto kept = run({chunk(1, 2, 0.016, active(589, 3, {{1, 200, 317}, {2, 278, 437}}))});
    EXPECT_EQ(kept.size(), 2u);
}

TEST_F(OfflineEmbeddingExtraction, BatchesOfThirtyTwoWithReuseInsideEachBatchOnly) {
    // Masks are non-negative, so every cosine reaches 0 and any later mask in a batch reuses the
    // batch's first embedding.
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0);
    std::vector<SegmentationChunk> chunks;
    for (std::int64_t i = 0; i < 70; ++i)  // masks of different lengths: reused all the same at threshold 0
        chunks.push_back(chunk(i, 0.5 * double(i), 0.016, active(589 - i, 1, {{0, 0, 300}})));
    const auto results = run(std::move(chunks));
    ASSERT_EQ(results.size(), 70u);
    EXPECT_EQ(models.embeddingCalls(), 1 + 3);  // the warm-up, then one per FBANK batch of 32, 32 and 6
    EXPECT_EQ(models.fbankCalls(), 1 + 70);
    // PLDA still receives every embedding, reused or not, in the FBANK batch sizes. Of 70
    // embeddings, 67 are skipped and the 3 batch leaders are computed.
    EXPECT_EQ(pldaBatches, (std::vector<std::size_t>{32, 32, 6}));
    EXPECT_EQ(embeddingSummary(), "batches(fbank=3, plda=3), skipped=67/70");
    // Results keep chunk order despite batching and reuse.
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].chunkIndex, static_cast<std::int64_t>(i));

    // A threshold above every cosine computes each again.
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(1.01f);
    run({chunk(0, 0, 0.016, active(589, 1, {{0, 0, 300}})), chunk(1, 1, 0.016, active(589, 1, {{0, 0, 300}}))});
    // Counters carry over from the first run: 4 earlier calls, a fresh warm-up for the new
    // extractor, then both windows, as no cosine reaches 1.01.
    EXPECT_EQ(models.embeddingCalls(), 4 + 1 + 2);
}

TEST_F(OfflineEmbeddingExtraction, UnusableWindowsAreDroppedAndMissingTimingFilledIn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto shortRows = active(589, 2, {{1, 0, 588}});
    // Shortened rows keep only slot 0, whose values are 0. Row 0 alone keeps slot 1 active, a
    // single frame far under the floor, so chunk 4 gives no embedding.
    for (auto& row : shortRows) row.resize(1);  // rows after the first shorter: the rest reads as 0
    shortRows[0] = {0.0f, 1.0f};
    const auto results = run({
        chunk(0, 0, 0.016, {}),                                          // no frames
        chunk(1, 40.0, 0.016, active(589, 1, {{0, 0, 588}})),           // starts at the end of the audio
        chunk(2, nan, 0, active(589, 1, {{0, 0, 588}})),                // offset 10 x 2 s, frames 10 s / 589
        chunk(3, 1e300, 0.016, active(589, 1, {{0, 0, 588}})),          // far past the end: dropped, no overflow
        chunk(4, -5.0, 0.016, shortRows),
    });
    // A warm-up plus two windows reach FBANK, and only chunk 2's window yields an embedding.
    EXPECT_EQ(models.fbankCalls(), 1 + 2);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].chunkIndex, 2);
    // Without a usable offset or frame duration, timing comes from the chunk index: 20 s for index
    // 2, and 20 + 589 × (10 s / 589) = 30 s for the end.
    EXPECT_DOUBLE_EQ(results[0].startTime, 20.0);
    EXPECT_DOUBLE_EQ(results[0].endTime, 30.0);
}

TEST_F(OfflineEmbeddingExtraction, APLDAProjectionShortOfRowsFailsTheCall) {
    // Two slots of 201 frames each give two embeddings, but the callback returns one row, which
    // the call reports as a batch size mismatch.
    dropRows = 1;
    try {
        run({chunk(0, 0, 0.016, active(589, 3, {{0, 0, 200}, {1, 300, 500}}))});
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: PldaRho batch size mismatch (expected 2, got 1)");
    }
}

TEST_F(OfflineEmbeddingExtraction, ShortEmbeddingOutputsFailTheCall) {
    // The embedding output becomes 255 values instead of 256.
    models.embedding = [](host::ml::BackendPrediction& p) {
        p.outputs[0] = host::ml::MultiArray::make({1, 255}, host::ml::MultiArrayDataType::float32);
    };
    EXPECT_THROW(run({chunk(0, 0, 0.016, active(589, 1, {{0, 0, 300}}))}), OfflineDiarizationError);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
