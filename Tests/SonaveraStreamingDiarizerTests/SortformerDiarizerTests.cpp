/*
 * Tests the streaming Sortformer diarizer end to end against a scripted model backend. The cases
 * cover chunk scheduling from raw samples, finalizing, recovery after a model error,
 * whole-recording processing, resampling from another input rate, and speaker enrolment. The
 * fixture writes a model bundle in SetUp and loads it into a fresh diarizer on request. It also
 * keeps a backend whose hook records each run's chunk length and throws on a chosen run. Tests
 * compare the diarizer's updates, its timeline counts and the recorded chunk lengths. A last test
 * checks that the model loader refuses outputs of the wrong per-frame width.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "SortformerTestModels.hpp"
#include "Support/DiarizerReferenceModels.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

using namespace sonavera;
using kestovy::test::Timbre;

namespace {

// Values run from -0.3 up to just below 0.3 every 1/120 s; rate sets only the time step, so a
// different rate keeps the same pitch.
std::vector<float> tone(std::size_t samples, double rate = 16000) {
    // A 120 Hz sawtooth: the rule's slot 0.
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(0.3 * (2 * std::fmod(static_cast<double>(i) / rate * 120.0, 1.0) - 1));
    return out;
}

// Asks the generator for 0.1 s more than needed, then resizes to exactly samples, so the length is
// fixed whatever the generator returns.
std::vector<float> bandNoise(std::size_t samples, Timbre timbre) {
    auto conversation = kestovy::test::generateConversation({timbre}, static_cast<double>(samples) / 16000.0 + 0.1, 3);
    conversation.samples.resize(samples);
    return conversation.samples;
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeSortformerBundle(bundle, config, {.backend = "sortformer-signal"});
    }
    SortformerModels models() { return SortformerModels::load(config, bundle); }
    // Each call builds and initializes a new diarizer from the same bundle, so a test can hold two
    // independent sessions.
    std::unique_ptr<SortformerDiarizer> loaded(const DiarizerTimelineConfig& timeline =
                                                   DiarizerTimelineConfig::sortformerDefault()) {
        auto diarizer = std::make_unique<SortformerDiarizer>(config, timeline);
        diarizer->initialize(models());
        return diarizer;
    }

    SortformerConfig config = SortformerConfig::defaultConfig();
    kestovy::test::TempDirectory folder;
    std::filesystem::path bundle = folder.path() / "Sortformer_v2.1.mlmodelc";
    // The length passed to each successful model run, in order; a run that throws is not recorded.
    std::vector<int> chunkLengths;
    // Index of the run that throws; -1 means none. The check comes before push_back, so the same
    // run keeps failing until this is reset.
    int failAtRun = -1;
    // config is declared above this member, so it is already initialized when it is passed here;
    // the backend lives as long as the fixture.
    std::unique_ptr<kestovy::test::ScriptedModelBackend> backend =
        test::makeSortformerBackend("sortformer-signal", config, false, [this](int n, int, int) {
            if (static_cast<int>(chunkLengths.size()) == failAtRun) throw std::runtime_error("device lost");
            chunkLengths.push_back(n);
        });
};

}  // namespace

TEST_F(SortformerDiarizerTest, StreamsChunksOnceTheirFeaturesAreComplete) {
    // A diarizer without models refuses to process or finalize, but its frame rate and sample rate
    // come from the config alone.
    SortformerDiarizer idle(config);
    EXPECT_FALSE(idle.isAvailable());
    EXPECT_THROW(idle.process(), SortformerError);
    EXPECT_THROW(idle.finalizeSession(), SortformerError);
    // 12.5 Hz is one frame per 0.08 s.
    EXPECT_NEAR(*idle.modelFrameHz(), 12.5, 1e-4);
    EXPECT_EQ(idle.targetSampleRate(), 16000);

    auto diarizer = loaded();
    // 16880 samples complete the first chunk and each further 48 * 160 samples complete one more,
    // so this audio completes three chunks.
    const auto audio = tone(16880 + 48 * 160 * 2);
    // One sample short of the first chunk: nothing runs and the timeline stays empty.
    diarizer->addAudio(std::span(audio).first(16879));
    EXPECT_FALSE(diarizer->process());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    // The last sample completes the chunk: 6 frames are confirmed and the 7 look-ahead frames stay
    // tentative.
    const auto first = diarizer->process(std::span(audio).subspan(16879, 1), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    const auto next = diarizer->process(std::span(audio).subspan(16880), std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunkResult.startFrame, 6);
    EXPECT_EQ(next->chunkResult.finalizedFrameCount, 12);  // both chunks the new audio completed
    // The first chunk is 104 mel frames, 8 short of the full 112 because it has no left context;
    // later chunks are full.
    EXPECT_EQ(chunkLengths, (std::vector<int>{104, 112, 112}));
    ASSERT_EQ(next->tentativeSegments.size(), 1u);
    // The tone is the only voice, so speaker 0 holds the single tentative segment.
    EXPECT_EQ(next->tentativeSegments[0].speakerIndex, 0);

    // Finalizing flushes the pending audio once; a second call has nothing left and returns an
    // empty result.
    const auto last = diarizer->finalizeSession();
    ASSERT_TRUE(last);
    EXPECT_FALSE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline()->numFinalizedFrames());
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    const auto speaker = diarizer->timeline()->speakers().at(0);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    EXPECT_EQ(speaker->finalizedSegmentCount(), 1u);
}

TEST_F(SortformerDiarizerTest, FinalizeWithNothingPendingPromotesTheTentativeFrames) {
    auto diarizer = loaded();
    // Exactly one chunk: 6 confirmed and 7 tentative frames.
    diarizer->process(tone(16880), std::nullopt);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
    // The stream ends on a chunk boundary's look-ahead: the end padding completes no chunk.
    diarizer->finalizeSession();
    // The 6 confirmed frames plus the 7 promoted ones.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
}

TEST_F(SortformerDiarizerTest, AModelErrorFirstHandsCompletedChunksToTheTimeline) {
    auto diarizer = loaded();
    // failAtRun 2 makes the third run throw, and the audio holds enough for three chunks.
    failAtRun = 2;
    EXPECT_THROW(diarizer->process(tone(16880 + 2 * 48 * 160), std::nullopt), std::exception);
    // The two chunks that ran before the error are already on the timeline.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);
    failAtRun = -1;
    const auto update = diarizer->process();  // the failed chunk runs again
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 12);
    // Only three lengths: the failed run was never recorded, and the retry is the third recorded
    // run.
    EXPECT_EQ(chunkLengths.size(), 3u);
}

TEST_F(SortformerDiarizerTest, ProcessCompleteKeepsEnrolledSpeakersOnlyWhenNothingWasStreamed) {
    auto diarizer = loaded();
    std::vector<long long> reported;
    const auto audio = tone(16000 * 4);
    // The true argument finalizes at the end, so no tentative frames remain. The callback receives
    // samples done, total samples and chunks so far.
    auto& timeline = *diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                                               [&](long long done, long long total, long long chunks) {
                                                   EXPECT_LE(done, total);
                                                   EXPECT_EQ(total, static_cast<long long>(audio.size()));
                                                   reported.push_back(chunks);
                                               });
    EXPECT_EQ(&timeline, diarizer->timeline().get());
    ASSERT_FALSE(reported.empty());
    // Chunk counts arrive as 1, 2, 3, ..., one callback per chunk.
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], static_cast<long long>(i + 1));
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), timeline.numFinalizedFrames());

    // With no streamed audio pending, the next whole-recording run keeps the enrolled Ann at slot
    // 0 and gives her segments.
    ASSERT_TRUE(diarizer->enrollSpeaker(tone(16000 * 3), std::nullopt, "Ann", false));
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Ann");
    EXPECT_TRUE(diarizer->timeline()->speakers().at(0)->hasSegments());

    diarizer->addAudio(tone(8000));  // streamed audio still buffered: a fresh session
    // Because streamed audio is pending, this run starts a fresh session and drops the enrolled
    // name; false skips finalizing.
    diarizer->processComplete(audio, std::nullopt, std::nullopt, false, {});
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), std::nullopt);
    EXPECT_GT(diarizer->timeline()->numTentativeFrames(), 0);  // not finalized when not asked
}

TEST_F(SortformerDiarizerTest, DebugModePrintsOneSummaryLine) {
    config.debugMode = true;
    auto diarizer = loaded();
    testing::internal::CaptureStdout();
    diarizer->processComplete(tone(16000 * 2), std::nullopt, std::nullopt, true, {});
    const std::string out = testing::internal::GetCapturedStdout();
    // 25 frames is 2 s at 12.5 frames per second.
    EXPECT_EQ(out, "[DEBUG] Phase 2 complete: diarizerChunks=3, totalProbs=100, totalFrames=25\n");
}

TEST_F(SortformerDiarizerTest, AnotherRateKeepsOneResamplerForTheStream) {
    // 22.05 kHz speech with pauses in blocks of 256 samples (no whole number of output
    // samples each), against the whole recording converted at once.
    auto conversation = kestovy::test::generateConversation({Timbre::buzz120Hz, Timbre::bandNoise2to4kHz}, 12, 5);
    // source is the 22.05 kHz recording that both diarizers convert back to their own rate.
    const auto source = AudioConverter(22050.0).resample(conversation.samples, 16000);
    auto streamed = loaded();
    // A block of 256 samples at 22050 Hz is about 185.8 samples at 16 kHz, so the resampler must
    // carry the remainder from one block to the next.
    for (std::size_t at = 0; at < source.size(); at += 256) {
        streamed->process(std::span(source).subspan(at, std::min<std::size_t>(256, source.size() - at)), 22050.0);
    }
    streamed->finalizeSession();
    auto whole = loaded();
    whole->processComplete(source, 22050.0, false, true, {});
    EXPECT_EQ(streamed->timeline()->numFinalizedFrames(), whole->timeline()->numFinalizedFrames());
    const auto a = streamed->timeline()->finalizedPredictions();
    const auto b = whole->timeline()->finalizedPredictions();
    ASSERT_EQ(a.size(), b.size());
    std::size_t differing = 0;
    // Floats are compared exactly, and at most 1% of them may differ.
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_LE(differing, a.size() / 100);
}

TEST_F(SortformerDiarizerTest, Enrolment) {
    SortformerDiarizer idle(config);
    {
        AppLogger::Capture capture;
        // Empty audio is reported as no speech and returns null, even with no models loaded.
        EXPECT_EQ(idle.enrollSpeaker({}, std::nullopt, "Ann", false), nullptr);
        EXPECT_EQ(capture.messages("SortformerDiarizerPipeline"),
                  (std::vector<std::string>{"Failed to enroll speaker named 'Ann' because no speech detected"}));
    }
    // Non-empty audio on a diarizer without models throws instead.
    EXPECT_THROW(idle.enrollSpeaker(tone(100), std::nullopt, "Ann", false), SortformerError);

    auto diarizer = loaded();
    {
        AppLogger::Capture capture;
        // One second falls short of the 1.04 s minimum, which is 16640 samples at 16 kHz.
        EXPECT_EQ(diarizer->enrollSpeaker(tone(16000), std::nullopt, "Ann", false), nullptr);
        EXPECT_EQ(capture.messages("SortformerDiarizerPipeline").back(),
                  "Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at least "
                  "1.04 seconds of speech.");
    }
    // The short sample is gone: it does not count toward the stream.
    EXPECT_FALSE(diarizer->process(tone(1000), std::nullopt));

    const auto ann = diarizer->enrollSpeaker(tone(16000 * 3), std::nullopt, "Ann", false);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);
    // Enrolment fills the cache or FIFO but adds no segments and no processed frames.
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    const auto state = diarizer->state();
    EXPECT_GT(state.spkcacheLength + state.fifoLength, 0);

    // The same voice again resolves to Ann. Without the overwrite flag the call returns null and
    // keeps her name; with the flag it returns the same speaker, renamed Bob.
    EXPECT_EQ(diarizer->enrollSpeaker(tone(16000 * 3), std::nullopt, "Bob", false), nullptr);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Ann");
    EXPECT_EQ(diarizer->enrollSpeaker(tone(16000 * 3), std::nullopt, "Bob", true), ann);
    EXPECT_EQ(ann->name(), "Bob");

    {
        AppLogger::Capture capture;
        // A different timbre becomes a new speaker at index 1, and an empty name is accepted.
        const auto unnamed = diarizer->enrollSpeaker(bandNoise(16000 * 3, Timbre::bandNoise2to4kHz), std::nullopt,
                                                     std::nullopt, false);
        ASSERT_NE(unnamed, nullptr);
        EXPECT_EQ(unnamed->index(), 1);
        EXPECT_EQ(unnamed->name(), std::nullopt);
        EXPECT_TRUE(capture.messages("SortformerDiarizerPipeline").back().starts_with(
            "Enrolled speaker (no name) with 48000 samples (3.0s), spkcache="));
    }
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
    // A stream after enrolment starts at frame 0 with no left context.
    const auto update = diarizer->process(tone(16880), std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(chunkLengths.back(), 104);
}

// Predictions and embeddings are read flat, a fixed width per frame: a network of another
// width is refused, naming its bundle, rather than read with every frame shifted.
TEST(SortformerModels, RefusesOutputsOfAnotherWidth) {
    using host::ml::MultiArray;
    using host::ml::MultiArrayDataType;
    const SortformerConfig config = SortformerConfig::defaultConfig();
    // rows and frames are the helper's row count for predictions and its frame count for
    // embeddings; the cases vary only the last dimension.
    const std::int64_t rows = test::predictionRows(config), frames = test::maxChunkFrames(config);
    struct Case {
        const char* name;
        std::int64_t speakers, dims;
        std::string error;
    };
    const std::string preds = "[1, " + std::to_string(rows) + ", ";
    const std::string embs = "[1, " + std::to_string(frames) + ", ";
    // Each case changes one width: 2 speakers instead of 4, or 256 embedding values instead of
    // 512.
    for (const Case& c : {Case{"two speakers", 2, 512, "speaker predictions of shape " + preds + "2]; expected 4 per frame"},
                          Case{"narrow embeddings", 4, 256, "chunk embeddings of shape " + embs + "256]; expected 512 per frame"}}) {
        kestovy::test::TempDirectory folder;
        const auto bundle = folder / "Sortformer_v2.1.mlmodelc";
        kestovy::test::writeModelBundle(bundle, "sortformer-width",
                                        {{"chunk", {1, config.chunkMelFrames(), config.melFeatures}},
                                         {"chunk_lengths", {1}, "int32"},
                                         {"spkcache", {1, config.spkcacheLen, config.preEncoderDims}},
                                         {"spkcache_lengths", {1}, "int32"},
                                         {"fifo", {1, config.fifoLen, config.preEncoderDims}},
                                         {"fifo_lengths", {1}, "int32"}},
                                        {{"speaker_preds_out", {1, rows, c.speakers}},
                                         {"chunk_pre_encoder_lengths_out", {1}, "int32"},
                                         {"chunk_pre_encoder_embs_out", {1, frames, c.dims}}});
        // Uses the same backend name as the bundle, and fills outputs with the cases' wrong
        // widths.
        kestovy::test::ScriptedModelBackend backend("sortformer-width", [&c, rows, frames](host::ml::BackendPrediction& p) {
            p.outputs[0] = MultiArray::make({1, rows, c.speakers}, MultiArrayDataType::float32);
            p.outputs[1] = MultiArray::make({1}, MultiArrayDataType::int32);
            p.outputs[2] = MultiArray::make({1, frames, c.dims}, MultiArrayDataType::float32);
        });
        auto models = SortformerModels::load(config, bundle);
        try {
            // 104 frames of 128 zero features with an empty cache and FIFO; the run must fail on
            // the output check.
            models.runMainModel(std::vector<float>(104 * 128, 0.0f), 104, {}, 0, {}, 0);
            ADD_FAILURE() << c.name << ": ran";
        } catch (const SortformerError& error) {
            EXPECT_EQ(std::string(error.what()), "Inference failed: Sortformer model " + bundle.string() + " gives " + c.error)
                << c.name;
        }
    }
}
