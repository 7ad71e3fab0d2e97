// The multilingual recogniser end to end over small TorchScript model folders.

#include "NemotronMultilingualTorchModels.hpp"

#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using kestovy::test::ScopedEnvironment;
using kestovy::test::TempDirectory;
using Manager = StreamingNemotronMultilingualAsrManager;
using test::NemotronFolderOptions;

// Three chunks and a quarter: a language tag, words, a repeated level that collapses, a
// second tag, a frame that never ends (ten tokens) and a last word left for finish().
std::vector<float> recordingLevels() {
    // Each entry is one frame's level and 20 entries fill one chunk, so 65 entries are three whole
    // chunks (frames 0-59) plus a five-frame remainder that only finish() decodes; zero frames
    // decode to nothing.
    std::vector<float> levels(65, 0.0f);
    levels[1] = 0.5f;   // <en>
    levels[2] = 0.1f;   // hello
    levels[3] = 0.1f;   // the same token again: blank
    levels[5] = 0.2f;   // world
    levels[20] = 0.3f;  // foo
    levels[28] = 0.6f;  // <de>
    levels[39] = 0.4f;  // bar, the last frame of its chunk
    levels[50] = 0.9f;  // ten times hello
    levels[60] = 0.7f;  // again, in the remainder
    return levels;
}

// Levels map to ids: 0.5 gives 5, 0.1 gives 1, 0.2 gives 2, 0.3 gives 3, 0.6 gives 6, 0.4 gives 4,
// 0.9 gives ten 1s and 0.7 gives 7. That is 6 + 10 + 1 = 17 ids in frame order.
const std::vector<std::int64_t> recordingTokens{5, 1, 2, 3, 6, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7};
// The tag ids 5 and 6 add no words, so only the fifteen spoken tokens reach the text.
const std::string recordingText =
    "hello world foo bar hello hello hello hello hello hello hello hello hello hello again";

// Results of one run: the token snapshot taken after the last process() call, the text returned by
// finish(), the detected language and the running statistics.
struct Transcript {
    std::string text;
    std::vector<std::int64_t> tokens;
    std::optional<std::string> language;
    Manager::Statistics statistics;
};

// Each run gets a fresh manager so nothing carries between calls. The samples are fed in slices of
// `piece` samples, and every process() call is expected to return an empty string. When `piece` is
// at least the sample count, all the audio goes in one call.
Transcript transcribe(const fs::path& folder, const std::vector<float>& samples, std::size_t piece = 4000) {
    Manager manager;
    manager.loadModels(folder);
    Transcript run;
    // A callback that ignores its text is installed so partial reporting is active during every
    // run.
    manager.setPartialCallback([&](const std::string&) {});
    for (std::size_t start = 0; start < samples.size(); start += piece) {
        // The last slice is cut short by min; for example, 10000 samples in 4000-sample pieces go
        // in as 4000, 4000 and 2000.
        const auto end = std::min(samples.size(), start + piece);
        EXPECT_EQ(manager.process(std::span<const float>(samples.data() + start, end - start)), "");
        run.tokens = manager.snapshot().accumulatedTokenIds;
    }
    run.text = manager.finish();
    run.language = manager.detectedLanguage();
    run.statistics = manager.statistics();
    // After finish(), lastDecodeStats counts all 17 tokens of the stream, not just the tokens of
    // the remainder that finish() decoded.
    EXPECT_EQ(manager.lastDecodeStats().tokenCount, static_cast<std::int64_t>(recordingTokens.size()));
    return run;
}

// setModelStatesSupported is a class-wide switch, so both SetUp and TearDown turn it back on; the
// switch-off at the end of one test cannot leak into the next.
class NemotronMultilingualTorch : public ::testing::Test {
protected:
    void SetUp() override { Manager::setModelStatesSupported(true); }
    void TearDown() override { Manager::setModelStatesSupported(true); }
    TempDirectory dir;
};

// Every decoding variant, with or without prefetch and with either token-array setting, must give
// the same text and the language "en". This holds for both feeding patterns.
TEST_F(NemotronMultilingualTorch, EveryDecodePathPrefetchAndStateSettingGiveTheSameTokens) {
    struct Case {
        const char* name;
        NemotronFolderOptions options;
        std::vector<std::pair<const char*, const char*>> environment;
    };
    // The default options form the baseline. Each variant below copies a neighbour and changes
    // only the flags that name its decode path.
    NemotronFolderOptions legacy;
    NemotronFolderOptions merged;
    // The bare decoder and joint are dropped, so only the merged decoder_joint can decode.
    merged.decoder = merged.joint = false;
    merged.decoderJoint = true;
    // The argmax fusion replaces the merged model rather than sitting beside it.
    NemotronFolderOptions argmax = merged;
    argmax.decoderJoint = false;
    argmax.decoderJointArgmax = true;
    NemotronFolderOptions projected = merged;
    projected.decoderJoint = false;
    projected.decoderJointNoEncProj = true;
    NemotronFolderOptions projectedHalf = projected;
    projectedHalf.encoderProjHalf = true;
    // The batched joint is built over the default folder, with the argmax fusion as well.
    NemotronFolderOptions speculative;
    speculative.jointBatched = true;
    speculative.decoderJointArgmax = true;
    // Window size 4 instead of the default 8. Dropping the argmax fusion leaves only the bare
    // decoder and joint for draining a window.
    NemotronFolderOptions speculativeK4 = speculative;
    speculativeK4.batchedK = 4;
    speculativeK4.decoderJointArgmax = false;  // drains on the separate decoder and joint
    NemotronFolderOptions speculativeHalf = speculative;
    speculativeHalf.encoderProjHalf = true;
    speculativeHalf.decoderJointArgmax = false;
    speculativeHalf.decoderJointNoEncProj = true;
    // The stateful encoder is layered on the argmax variant, so one folder tests both.
    NemotronFolderOptions stateful = argmax;
    stateful.statefulEncoder = true;
    // Each environment pair is set only for its own case. The values are used exactly as written.
    const Case cases[] = {
        {"legacy", legacy, {}},
        {"merged", merged, {}},
        {"triple-fused", argmax, {}},
        {"projected", projected, {}},
        {"projected float16", projectedHalf, {}},
        {"speculative", speculative, {}},
        {"speculative K 4, legacy drain", speculativeK4, {}},
        {"speculative float16, projected drain", speculativeHalf, {}},
        {"speculative switched off", speculative, {{"SONAVERA_ENABLE_SMART_SPECULATIVE", "NO"}}},
        {"stateful encoder", stateful, {}},
        {"no prefetch", speculative, {{"SONAVERA_DISABLE_TRIPLE_STAGE", ""}}},
        {"fresh token arrays", legacy, {{"SONAVERA_DISABLE_TOKEN_PREALLOC", "0"}}},
    };
    const auto samples = test::nemotronAudio(recordingLevels());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ScopedEnvironment is declared inside the loop, so each case's variables are undone
        // before the next case sets its own.
        ScopedEnvironment environment;
        for (const auto& [key, value] : c.environment) environment.set(key, value);
        // Each case writes its own folder named after the case, so no two variants share model
        // files.
        const fs::path folder = dir / c.name;
        test::writeNemotronFolder(folder, c.options);
        // Two feeding patterns per folder: 4000-sample slices, and the whole recording in one
        // call.
        for (const std::size_t piece : {std::size_t{4000}, samples.size()}) {
            const Transcript run = transcribe(folder, samples, piece);
            EXPECT_EQ(run.text, recordingText);
            EXPECT_EQ(run.language, "en");
        }
    }
    // Without model states every encoder runs with explicit caches.
    Manager::setModelStatesSupported(false);
    // The argmax folder is written again under a new name and decoded with model states switched
    // off; TearDown switches them back on.
    test::writeNemotronFolder(dir / "stateless", argmax);
    EXPECT_EQ(transcribe(dir / "stateless", samples).text, recordingText);
}

// A chunk that fails partway is rolled back completely. A retry of the same buffered chunk
// therefore fails the same way and leaves the same state.
TEST_F(NemotronMultilingualTorch, AFailingChunkLeavesNoTokensForItsRetryToRepeat) {
    test::writeNemotronFolder(dir / "m", {});
    Manager manager;
    manager.loadModels(dir / "m");
    std::vector<float> levels(20, 0.0f);
    levels[0] = 0.1f;
    levels[1] = 0.2f;
    // Frames 0 and 1 emit ids 1 and 2, so the stream holds {1, 2} before the failing chunk
    // arrives.
    manager.process(test::nemotronAudio(levels));
    // foo is emitted, then the joint fails on the next frame: the chunk takes foo back.
    levels.assign(20, 0.0f);
    levels[0] = 0.3f;
    levels[1] = 0.8f;
    const auto failing = test::nemotronAudio(levels);
    // On the second attempt no new audio is given, so process() retries only the chunk still
    // buffered. The rolled-back state must be identical after both attempts.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(manager.process(attempt == 0 ? failing : std::vector<float>{}), std::exception);
        const auto s = manager.snapshot();
        EXPECT_EQ(s.accumulatedTokenIds, (std::vector<std::int64_t>{1, 2}));
        EXPECT_EQ(s.lastToken, 2);
        // The whole failed chunk stays buffered, ready for the retry.
        EXPECT_EQ(s.bufferedSamples, static_cast<std::size_t>(test::nemotronChunkSamples));
    }
}

// Frames 0-19 form chunk one and frames 20-39 form chunk two. Frame 2 gives id 1 in chunk one, and
// frame 20 opens chunk two.
TEST_F(NemotronMultilingualTorch, AFailedPrefetchIsDroppedAndItsChunkStillCompletes) {
    test::writeNemotronFolder(dir / "m", {});
    Manager manager;
    manager.loadModels(dir / "m");
    std::vector<float> levels(40, 0.0f);
    levels[2] = 0.1f;
    levels[20] = 0.85f;  // the preprocessor refuses the second chunk
    // The capture collects log lines only while it is in scope, so only this process() call's
    // messages are counted.
    AppLogger::Capture capture;
    EXPECT_THROW(manager.process(test::nemotronAudio(levels)), std::exception);
    const auto s = manager.snapshot();
    // Chunk one still completes and keeps its token even though the prefetch of chunk two failed.
    // Chunk two stays buffered, and exactly one prefetch-failure line is logged.
    EXPECT_EQ(s.accumulatedTokenIds, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(s.processedChunks, 1);
    EXPECT_EQ(s.bufferedSamples, static_cast<std::size_t>(test::nemotronChunkSamples));
    const auto lines = capture.messages("NemotronMultilingualStreaming");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Prefetch of the next chunk failed: "); }),
              1);
}

// A folder whose only fused model expects projected frames, with no encoder projection, leaves no
// usable decode path. process() must then throw an ASRError with exactly this text.
TEST_F(NemotronMultilingualTorch, AProjectedDecoderWithoutProjectedFramesHasNoDecodePath) {
    NemotronFolderOptions options;
    options.decoder = options.joint = false;
    options.decoderJointNoEncProj = true;
    options.encoderProj = false;
    test::writeNemotronFolder(dir / "m", options);
    Manager manager;
    manager.loadModels(dir / "m");
    try {
        manager.process(test::nemotronAudio(std::vector<float>(20, 0.1f)));
        // Reaching this line means process() accepted the folder, which the test treats as a
        // failure.
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(),
                     "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
}

// The step buffer is sized from metadata, while the encoder returns frames twice as wide. Decoding
// must still give "foo" from the level 0.3 at frame 4.
TEST_F(NemotronMultilingualTorch, FramesWiderThanTheStepBuffersGoIntoArraysOfTheirOwn) {
    // The metadata promises 2 encoder channels; the encoder gives 4.
    NemotronFolderOptions options;
    options.decoder = options.joint = false;
    options.decoderJointArgmax = true;
    test::writeNemotronFolder(dir / "m", options);
    test::writeNemotronMetadata(dir / "m", {{"encoder_dim", 2}});
    Manager manager;
    manager.loadModels(dir / "m");
    // The test stops here if the step buffer was not sized from metadata, because the rest of the
    // test depends on that mismatch.
    ASSERT_EQ(manager.snapshot().encoderStepBuf->count(), 2);
    std::vector<float> levels(20, 0.0f);
    levels[4] = 0.3f;
    manager.process(test::nemotronAudio(levels));
    EXPECT_EQ(manager.finish(), "foo");
}

// Three chunks (frames 0-59) go in one call, and each chunk reports once through the callback.
// Frame 60 is left for later, so only 16 of the 17 ids are present.
TEST_F(NemotronMultilingualTorch, PartialTextAndTokensFollowEachChunk) {
    test::writeNemotronFolder(dir / "m", {});
    Manager manager;
    manager.loadModels(dir / "m");
    std::vector<std::string> partials;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const auto samples = test::nemotronAudio(recordingLevels());
    // Each partial is the whole stream's text so far. Chunk two adds "foo bar", and chunk three
    // adds the ten hellos from frame 50.
    manager.process(std::span<const float>(samples.data(), 3 * test::nemotronChunkSamples));
    EXPECT_EQ(manager.snapshot().accumulatedTokenIds,
              std::vector<std::int64_t>(recordingTokens.begin(), recordingTokens.begin() + 16));
    // A chunk of only a language tag still reports; the text is the whole stream's.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello world", "hello world foo bar",
                                                  "hello world foo bar hello hello hello hello hello hello hello hello "
                                                  "hello hello"}));
    // The polled transcript matches the last text the callback received.
    EXPECT_EQ(manager.getPartialTranscript(), partials.back());
    EXPECT_EQ(manager.snapshot().processedChunks, 3);
}

// With the batched joint and the default window of 8, blank frames are counted by window rather
// than frame by frame.
TEST_F(NemotronMultilingualTorch, SpeculativeWindowsCountBlankRunsAndHits) {
    NemotronFolderOptions options;
    options.jointBatched = true;
    test::writeNemotronFolder(dir / "m", options);
    Manager manager;
    manager.loadModels(dir / "m");
    // 20 frames, nothing spoken: windows of 8, 8 and 4 frames, all blank.
    std::vector<float> levels(20, 0.0f);
    // 20 silent frames split into windows of 8, 8 and 4, and all three windows are blank.
    manager.process(test::nemotronAudio(levels));
    auto stats = manager.statistics();
    EXPECT_EQ(stats.specWindowsTotal, 3);
    EXPECT_EQ(stats.specWindowsAllBlank, 3);
    EXPECT_EQ(stats.specWindowsHitNonBlank, 0);
    const auto before = manager.snapshot();
    EXPECT_EQ(before.lastToken, test::nemotronBlank);

    // A hit at frame 11: blank window, hit window (restarting after frame 11), blank window.
    levels[11] = 0.2f;
    // Frames 0-7 form a blank window. The window from frame 8 hits at frame 11, then frames 12-19
    // form a new blank window. That adds 3 windows (6 in total), 2 of them blank (5 in total) and
    // 1 hit.
    manager.process(test::nemotronAudio(levels));
    stats = manager.statistics();
    EXPECT_EQ(stats.specWindowsTotal, 6);
    EXPECT_EQ(stats.specWindowsAllBlank, 5);
    EXPECT_EQ(stats.specWindowsHitNonBlank, 1);
    EXPECT_EQ(manager.snapshot().lastToken, 2);

    // A frame that never ends gives exactly ten tokens and decoding goes on.
    levels.assign(20, 0.0f);
    levels[3] = 0.9f;
    levels[4] = 0.3f;
    manager.process(test::nemotronAudio(levels));
    const auto tokens = manager.snapshot().accumulatedTokenIds;
    ASSERT_EQ(tokens.size(), 12u);
    // The first and last ids are excluded, so the count covers only the ten tokens from frame 3.
    EXPECT_EQ(std::count(tokens.begin() + 1, tokens.end() - 1, 1), 10);
    EXPECT_EQ(tokens.back(), 3);
}

// 1000 samples are less than one chunk, so process() decodes nothing. finish() pads the remainder
// to a single chunk.
TEST_F(NemotronMultilingualTorch, FinishPadsTheRemainderToOneChunkAndASecondFinishIsEmpty) {
    test::writeNemotronFolder(dir / "m", {});
    Manager manager;
    manager.loadModels(dir / "m");
    manager.setAppendTerminalPunctuation(true);
    std::vector<float> samples(1000, 0.1f);
    manager.process(samples);
    EXPECT_EQ(manager.snapshot().processedChunks, 0);
    // The 0.1 level decodes to hello, and terminal punctuation turns it into "Hello.".
    EXPECT_EQ(manager.finish(), "Hello.");
    EXPECT_EQ(manager.snapshot().processedChunks, 1);
    EXPECT_EQ(manager.lastDecodeStats().processedChunks, 1);
    // With nothing buffered, a second finish() decodes no chunk and reports zero tokens.
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(manager.lastDecodeStats().tokenCount, 0);
}

// reset() returns the stream state to its starting values, but keeps the cumulative statistics and
// the last decode figures. cleanup() unloads, so process() then throws.
TEST_F(NemotronMultilingualTorch, ResetKeepsStatisticsAndStartsAFreshStream) {
    test::writeNemotronFolder(dir / "m", {});
    Manager manager;
    manager.loadModels(dir / "m");
    manager.process(test::nemotronAudio(recordingLevels()));
    // The cache length must grow past 1 first, so the reset check below shows an actual return to
    // 1.
    ASSERT_GT(manager.snapshot().cacheLen->number(0), 1);
    manager.finish();
    const auto stats = manager.statistics();
    const auto lastStats = manager.lastDecodeStats();
    manager.reset();
    const auto s = manager.snapshot();
    EXPECT_EQ(s.cacheLen->number(0), 1);
    EXPECT_EQ(s.lastToken, test::nemotronBlank);
    // Every h and c entry must be zero again, not just the first one.
    for (std::int64_t i = 0; i < s.hState->count(); ++i) EXPECT_EQ(s.hState->number(i), 0);
    for (std::int64_t i = 0; i < s.cState->count(); ++i) EXPECT_EQ(s.cState->number(i), 0);
    EXPECT_FALSE(s.melCache);
    EXPECT_EQ(s.processedChunks, 0);
    EXPECT_EQ(manager.statistics().chunkCount, stats.chunkCount);
    EXPECT_EQ(manager.lastDecodeStats().tokenCount, lastStats.tokenCount);
    EXPECT_FALSE(manager.detectedLanguage());
    manager.cleanup();
    EXPECT_THROW(manager.process(std::vector<float>(10)), ASRError);
}

// Language "de" maps to prompt id 2, and the forced prefix feeds its tag, id 6, to the decoder.
// That seeding also sets the detected language to "de".
TEST_F(NemotronMultilingualTorch, ForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
    test::writeNemotronFolder(dir / "m", {});
    Manager manager;
    manager.loadModels(dir / "m");
    manager.setLanguage("de");
    EXPECT_EQ(manager.promptId(), 2);
    manager.setForcedPrefix(true);
    auto s = manager.snapshot();
    EXPECT_EQ(s.lastToken, 6);
    EXPECT_EQ(s.hState->number(0), 6);
    EXPECT_EQ(manager.detectedLanguage(), "de");
    // A second seeding starts from the state the first produced.
    manager.setLanguage("de");
    // Each seeding adds 1 to the c state, so a second seeding on top of the first gives 2.
    EXPECT_EQ(manager.snapshot().cState->number(0), 2);
    manager.reset();
    // reset() clears the state and then seeds once from the zeroed state: the tag is the last
    // token again and c is back to 1.
    EXPECT_EQ(manager.snapshot().lastToken, 6);
    EXPECT_EQ(manager.snapshot().cState->number(0), 1);
}

// Only one fused model is loaded, by precedence: argmax beats projected, and projected beats
// merged. The batched window K comes from the folder and is 8 when no batched joint is given.
TEST_F(NemotronMultilingualTorch, LoadingChoosesOneFusedDecoderAndReadsTheWindow) {
    struct Case {
        const char* name;
        NemotronFolderOptions options;
        bool argmax, projected, merged;
        std::int64_t k;
    };
    NemotronFolderOptions all;
    all.decoderJoint = all.decoderJointArgmax = all.decoderJointNoEncProj = true;
    NemotronFolderOptions lastTwo = all;
    lastTwo.decoderJointArgmax = false;
    NemotronFolderOptions window4;
    window4.jointBatched = true;
    window4.batchedK = 4;
    NemotronFolderOptions window8 = window4;
    window8.batchedK = 8;
    const Case cases[] = {{"all three", all, true, false, false, 8},
                          {"the last two", lastTwo, false, true, false, 8},
                          {"window 4", window4, false, false, false, 4},
                          {"window 8", window8, false, false, false, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeNemotronFolder(dir / c.name, c.options);
        Manager manager;
        manager.loadModels(dir / c.name);
        const auto s = manager.snapshot();
        EXPECT_EQ(s.decoderJointArgmax != nullptr, c.argmax);
        EXPECT_EQ(s.decoderJointNoEncProj != nullptr, c.projected);
        EXPECT_EQ(s.decoderJoint != nullptr, c.merged);
        EXPECT_TRUE(s.decoder && s.joint);  // the bare pair loads beside any fused model
        EXPECT_EQ(s.jointNoEncProjBatchedK, c.k);
        // Loading from a folder sizes the audio input to one chunk and stores the chunk's sample
        // count in the length buffer.
        EXPECT_EQ(s.audioInputBuf->shape(), (host::ml::Shape{1, test::nemotronChunkSamples}));
        EXPECT_EQ(s.audioLenBuf->number(0), test::nemotronChunkSamples);
    }
}

// On the first load the encoder package is compiled into encoder.mlmodelc beside it. The second
// load reuses that directory, so no compile line is logged.
TEST_F(NemotronMultilingualTorch, APackageIsPreparedOnceAndKeptBesideIt) {
    NemotronFolderOptions options;
    options.encoderPackage = true;
    test::writeNemotronFolder(dir / "m", options);
    // Each iteration has its own capture and manager, so the compile message is checked per load.
    for (int load = 0; load < 2; ++load) {
        AppLogger::Capture capture;
        Manager manager;
        manager.loadModels(dir / "m");
        const auto lines = capture.messages("NemotronMultilingualStreaming");
        const bool compiled =
            std::find(lines.begin(), lines.end(), "Compiling encoder.mlpackage to .mlmodelc (first run only)...") != lines.end();
        EXPECT_EQ(compiled, load == 0);
        EXPECT_TRUE(fs::is_directory(dir / "m" / "encoder.mlmodelc"));
        EXPECT_EQ(manager.snapshot().encoder->bundlePath(), dir / "m" / "encoder.mlmodelc");
    }
}

// A preloaded set shares the encoder and tokenizer objects between managers. Each manager still
// gets its own state arrays and option backings, so two streams decode independently.
TEST_F(NemotronMultilingualTorch, SharedSetsServeSeveralStreamsWithTheirOwnState) {
    NemotronFolderOptions options;
    options.jointBatched = true;
    options.batchedK = 4;
    options.encoderPackage = true;
    test::writeNemotronFolder(dir / "m", options);
    // The shared set comes from a single preloadShared call; both managers below load from it.
    const auto shared = Manager::preloadShared(dir / "m");
    EXPECT_FALSE(fs::exists(dir / "m" / "encoder.mlmodelc"));  // each preload prepares its own copy
    Manager first;
    Manager second;
    first.loadFromShared(shared);
    second.loadFromShared(shared);
    const auto a = first.snapshot();
    const auto b = second.snapshot();
    EXPECT_EQ(a.encoder, b.encoder);
    EXPECT_EQ(a.tokenizer, b.tokenizer);
    EXPECT_NE(a.hState, b.hState);
    EXPECT_NE(a.cacheChannel, b.cacheChannel);
    EXPECT_NE(a.cState, b.cState);
    ASSERT_FALSE(a.optionBackings.empty());
    for (const auto& backing : a.optionBackings)
        EXPECT_EQ(std::find(b.optionBackings.begin(), b.optionBackings.end(), backing), b.optionBackings.end());
    EXPECT_EQ(a.jointNoEncProjBatchedK, 4);
    // A manager loaded from a shared set has no audio input buffer, unlike one loaded from a
    // folder.
    EXPECT_FALSE(a.audioInputBuf);
    const auto samples = test::nemotronAudio(recordingLevels());
    first.process(samples);
    // The second manager gets only chunk one, so finish() gives the chunk-one words "hello world".
    // The first manager's full run must be unaffected by it.
    second.process(std::span<const float>(samples.data(), test::nemotronChunkSamples));
    EXPECT_EQ(first.finish(), recordingText);
    EXPECT_EQ(second.finish(), "hello world");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
