// The sliding-window recogniser over scripted TDT models: its lifecycle, the window
// schedule of the presets, confirmation of windows, recovery after a failed window, the
// update streams and audio arriving from several threads.
#include "SlidingWindowTestSupport.hpp"

#include "Sonavera/Shared/ASRError.hpp"

#include <future>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::test;
using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

class SlidingWindowAsrManagerTest : public SlidingWindowFixture {};

TEST_F(SlidingWindowAsrManagerTest, StartsOnlyWithModelsAndOnlyOnce) {
    SlidingWindowAsrManager manager;
    EXPECT_EQ(manager.source(), AudioSource::microphone);
    EXPECT_EQ(manager.volatileTranscript(), "");
    EXPECT_EQ(manager.confirmedTranscript(), "");
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "Initialized SlidingWindowAsrManager with config: chunk=15.0s left=10.0s right=2.0s"});

    try {
        manager.startStreaming(AudioSource::system);
        ADD_FAILURE() << "started without models";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::notInitialized);
    }
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(manager.source(), AudioSource::microphone);

    manager.loadModels(models->tdt());
    manager.startStreaming(AudioSource::system);
    EXPECT_TRUE(logged("Starting sliding-window ASR engine for source: system..."));
    EXPECT_TRUE(logged("Sliding-window ASR engine started successfully"));
    EXPECT_EQ(manager.source(), AudioSource::system);
    try {
        manager.startStreaming(AudioSource::microphone);
        ADD_FAILURE() << "a second reader of the audio queue";
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::streamAlreadyExists);
    }
    EXPECT_EQ(manager.source(), AudioSource::system);
}

TEST_F(SlidingWindowAsrManagerTest, FinishWithoutAStreamReturnsTheEmptyTranscripts) {
    SlidingWindowAsrManager manager;
    manager.loadModels(models->tdt());
    EXPECT_EQ(manager.finish(), "");
    EXPECT_TRUE(logged("Final transcription: 0 characters"));
    manager.streamAudio(monoBuffer(spelled({5, 5})));  // after finish: dropped
    EXPECT_EQ(manager.finish(), "");
    EXPECT_TRUE(models->preprocessorCalls().empty());
}

TEST_F(SlidingWindowAsrManagerTest, FiveSecondsUnderTheDefaultPresetAreOneUnconfirmedFlushWindow) {
    auto manager = started(SlidingWindowAsrConfig::defaultConfig());
    const auto updates = manager->transcriptionUpdates();
    feed(*manager, spelledAt(62, 10, {7}) /* 79,360 samples */);
    feed(*manager, std::vector<float>(640, 0.0f));  // 80,000 in all
    EXPECT_EQ(manager->finish(), "w7");
    // Aligned to 63 frames for the preprocessor, then zero-extended to 15 s.
    EXPECT_EQ(models->preprocessorCalls(), (Calls{{240000, 80640}}));
    const auto update = updates->tryNext();
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->isConfirmed);
    EXPECT_EQ(update->text, "w7");
    EXPECT_EQ(update->tokenIds, (std::vector<std::int64_t>{7}));
    ASSERT_EQ(update->tokenTimings.size(), 1u);
    EXPECT_DOUBLE_EQ(update->tokenTimings[0].startTime, 0.8);
    EXPECT_FLOAT_EQ(update->confidence, 0.9f);
    EXPECT_FALSE(updates->tryNext());
    EXPECT_EQ(manager->volatileTranscript(), "w7");
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_TRUE(logged("VOLATILE (0.9): insufficient context (5.0s) - updated volatile 'w7'"));
    EXPECT_TRUE(loggedPrefix("Chunk 1: 'w7', time: "));
    EXPECT_TRUE(logged("Recognition task completed"));
    EXPECT_TRUE(logged("Final transcription: 2 characters"));
}

// A token on the last frame, which the audio fills only in part, ends with the audio,
// not with the frame that runs on into the window's zero padding.
TEST_F(SlidingWindowAsrManagerTest, ATokenOnThePartLastFrameEndsWithTheAudio) {
    auto manager = started(SlidingWindowAsrConfig::defaultConfig());
    const auto updates = manager->transcriptionUpdates();
    auto audio = spelledAt(62, 61, {7});
    audio.resize(79200);  // 4.95 s: 1,120 samples of frame 61
    feed(*manager, audio);
    manager->finish();
    const auto update = updates->tryNext();
    ASSERT_TRUE(update);
    // The last-chunk flush may name the frame's token more than once.
    ASSERT_FALSE(update->tokenTimings.empty());
    for (const auto& timing : update->tokenTimings) {
        EXPECT_DOUBLE_EQ(timing.startTime, 61 * 0.08);
        EXPECT_DOUBLE_EQ(timing.endTime, 4.95);
    }
}

TEST_F(SlidingWindowAsrManagerTest, DefaultPresetCutsAStreamingWindowThenFlushesFromItsLeftContext) {
    auto manager = started(SlidingWindowAsrConfig::defaultConfig());
    const auto updates = manager->transcriptionUpdates();
    // 272,000 samples: one token at frame 150 (12.0 s).
    auto audio = spelledAt(212, 150, {40});
    audio.resize(272000, 0.0f);
    feed(*manager, audio, 16000);
    manager->finish();
    // [0, 272,000) whole (too long to align), then the flush's [80,000, 272,000): tokens
    // exist by then, so no alignment, only the extension to 15 s.
    EXPECT_EQ(models->preprocessorCalls(), (Calls{{272000, 272000}, {240000, 192000}}));
    const auto first = updates->tryNext();
    const auto flush = updates->tryNext();
    ASSERT_TRUE(first && flush);
    EXPECT_EQ(first->tokenIds, (std::vector<std::int64_t>{40}));
    EXPECT_DOUBLE_EQ(first->tokenTimings.at(0).startTime, 12.0);
    // The flush window starts half a frame into frame 62, so the token's frame is read as
    // two half-level frames 87 and 88 of the window: frames 149 and 150 of the stream.
    EXPECT_EQ(flush->tokenIds, (std::vector<std::int64_t>{20, 20}));
    ASSERT_EQ(flush->tokenTimings.size(), 2u);
    EXPECT_DOUBLE_EQ(flush->tokenTimings[0].startTime, 149 * 0.08);
    EXPECT_DOUBLE_EQ(flush->tokenTimings[1].startTime, 150 * 0.08);
    EXPECT_TRUE(flush->isConfirmed);  // 17 s received, confidence 0.9
    const auto schedule = manager->schedule();
    EXPECT_EQ(schedule.nextWindowCenterStart, 272000);
    EXPECT_EQ(schedule.bufferStartIndex, 112000);
    EXPECT_EQ(schedule.bufferStartIndex + schedule.bufferedSamples, 272000);
}

TEST_F(SlidingWindowAsrManagerTest, StreamingPresetWindowsAreThirteenThenFifteenSeconds) {
    auto manager = started(SlidingWindowAsrConfig::streaming());
    const auto updates = manager->transcriptionUpdates();
    // 384,000 samples with a two-frame token at frames 200-201, inside the second window.
    auto audio = spelledAt(300, 200, {40, 40});
    feed(*manager, audio, 3200);
    ASSERT_TRUE(updates->next());
    const auto second = updates->next();
    ASSERT_TRUE(second);
    // First window [0, 208,000), aligned; second [144,000, 384,000), exactly 15 s.
    EXPECT_EQ(models->preprocessorCalls(), (Calls{{240000, 208640}, {240000, 240000}}));
    // 144,000 samples is 112.5 frames: the window's frames 87-89 straddle stream frames.
    EXPECT_EQ(second->tokenIds, (std::vector<std::int64_t>{20, 40, 20}));
    ASSERT_EQ(second->tokenTimings.size(), 3u);
    EXPECT_DOUBLE_EQ(second->tokenTimings[0].startTime, 199 * 0.08);
    EXPECT_DOUBLE_EQ(second->tokenTimings[2].startTime, 201 * 0.08);
    EXPECT_EQ(second->tokens(), (std::vector<std::string>{" w20", " w40", " w20"}));
    manager->finish();
    // Centres at 0 and 176,000, then the flush of the last 32,000 samples; the buffer
    // keeps the 2 s of left context before the next centre.
    EXPECT_EQ(models->preprocessorCalls().size(), 3u);
    EXPECT_EQ(manager->schedule().nextWindowCenterStart, 384000);
    EXPECT_EQ(manager->schedule().bufferStartIndex, 352000);
}

// Window A (confirmed), B (not confirmed), C (confirmed), observed one by one.
TEST_F(SlidingWindowAsrManagerTest, TheConfirmedTranscriptTrailsByOneConfirmedWindow) {
    models->setProbability([](int token) { return token >= 500 ? 0.3f : 0.9f; });
    auto manager = started(fourSecondWindows());
    const auto updates = manager->transcriptionUpdates();
    struct Step {
        std::vector<float> audio;
        bool confirmed;
        const char* text;
        const char* confirmedTranscript;
        const char* volatileTranscript;
    };
    const Step steps[] = {
        {spelledAt(50, 10, {1, 2}), true, "w1 w2", "", "w1 w2"},
        {spelledAt(50, 20, {501}), false, "w501", "", "w501"},
        {spelledAt(50, 20, {3}), true, "w3", "w501", "w3"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        feed(*manager, step.audio);
        const auto update = updates->next();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->isConfirmed, step.confirmed);
        EXPECT_EQ(update->text, step.text);
        EXPECT_EQ(manager->confirmedTranscript(), step.confirmedTranscript);
        EXPECT_EQ(manager->volatileTranscript(), step.volatileTranscript);
    }
    // Without boosting the final text comes from every token, A's included.
    EXPECT_EQ(manager->finish(), "w1 w2 w501 w3");
    EXPECT_TRUE(logged("CONFIRMED (0.9, 4.0s context): promoted to confirmed; new volatile 'w1 w2'"));
    EXPECT_TRUE(logged("VOLATILE (0.3): low confidence - updated volatile 'w501'"));
    EXPECT_TRUE(logged("CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile 'w3'"));
}

TEST_F(SlidingWindowAsrManagerTest, AFailedWindowIsSkippedAndTheNextDecodesFromAFreshState) {
    models->failPreprocessorCall(1);
    auto manager = started(fourSecondWindows());
    const auto updates = manager->transcriptionUpdates();
    // B's centre holds 501 (frame 60) and 502 (frame 90, inside C's left context).
    std::vector<float> audio = spelledAt(50, 10, {1});
    const auto b = spelledAt(50, 0, {});
    audio.insert(audio.end(), b.begin(), b.end());
    std::copy_n(spelled({501}).begin(), 1280, audio.begin() + 60 * 1280);
    std::copy_n(spelled({502}).begin(), 1280, audio.begin() + 90 * 1280);
    const auto c = spelledAt(50, 20, {3});
    audio.insert(audio.end(), c.begin(), c.end());
    feed(*manager, audio);
    EXPECT_EQ(manager->finish(), "w1 w502 w3");

    const auto a = updates->tryNext();
    const auto third = updates->tryNext();
    ASSERT_TRUE(a && third);
    EXPECT_EQ(a->text, "w1");
    // A fresh state decodes from the window's first frame: C's left context is heard.
    EXPECT_EQ(third->text, "w502 w3");
    EXPECT_FALSE(updates->tryNext());
    EXPECT_EQ(models->preprocessorCalls().size(), 3u);

    const auto lines = capture.lines();
    const auto has = [&](AppLogger::Level level, const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const AppLogger::CapturedLine& l) {
            return l.category == "SlidingWindowASR" && l.level == level && l.message.rfind(prefix, 0) == 0;
        });
    };
    EXPECT_TRUE(has(AppLogger::Level::error, "Model processing error: Model processing failed: "));
    EXPECT_TRUE(has(AppLogger::Level::warning, "Attempting error recovery for: modelProcessingFailed("));
    EXPECT_TRUE(has(AppLogger::Level::info, "Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(has(AppLogger::Level::info, "Successfully reset decoder state during error recovery"));
}

TEST_F(SlidingWindowAsrManagerTest, OnlyTheNewestUpdateStreamIsFedAndCancelFinishesIt) {
    auto manager = started(fourSecondWindows());
    const auto first = manager->transcriptionUpdates();
    auto dropped = manager->transcriptionUpdates();
    const auto newest = manager->transcriptionUpdates();
    dropped.reset();  // an older consumer going away does not unsubscribe the newest
    feed(*manager, spelledAt(50, 10, {1}));
    const auto update = newest->next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "w1");
    EXPECT_FALSE(first->tryNext());
    EXPECT_FALSE(first->isFinished());

    manager->cancel();
    EXPECT_TRUE(newest->isFinished());
    EXPECT_FALSE(first->isFinished());
    EXPECT_FALSE(newest->next());
    EXPECT_TRUE(logged("SlidingWindowAsrManager cancelled"));
    manager->streamAudio(monoBuffer(spelledAt(50, 10, {2})));  // the queue is finished
    EXPECT_EQ(manager->finish(), "w1");
    manager->cleanup();
    EXPECT_TRUE(logged("SlidingWindowAsrManager resources cleaned up"));
    EXPECT_THROW(SlidingWindowAsrManager(fourSecondWindows()).startStreaming(AudioSource::microphone), ASRError);
}

TEST_F(SlidingWindowAsrManagerTest, AudioFromSeveralThreadsAndFormatsIsAllTranscribed) {
    auto manager = started(SlidingWindowAsrConfig(1.0, 0.5, 0.0, 0.0, 0.0, 0.5));
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&manager] {
            const std::vector<float> tenth(1600, 0.0f);
            for (int i = 0; i < 10; ++i) manager->streamAudio(monoBuffer(tenth));
        });
    }
    for (auto& writer : writers) writer.join();
    // One second at 48 kHz in two interleaved channels, and a buffer without frames.
    AudioPCMBuffer stereo(AudioFormat{48000, 2, AudioFormat::CommonFormat::float32, true}, 48000);
    std::fill_n(stereo.floatData(), 96000, 0.0f);
    stereo.setFrameLength(48000);
    manager->streamAudio(std::move(stereo));
    manager->streamAudio(monoBuffer(std::vector<float>{}));
    manager->finish();
    // 64,000 samples from the writers make four windows; the converted second makes
    // the fifth (whole, or as the flush).
    EXPECT_EQ(models->preprocessorCalls().size(), 5u);
}

TEST_F(SlidingWindowAsrManagerTest, ResetStartsTheScheduleAndTranscriptsOver) {
    auto manager = started(fourSecondWindows());
    const auto updates = manager->transcriptionUpdates();
    feed(*manager, spelledAt(50, 10, {1}));
    ASSERT_TRUE(updates->next());
    EXPECT_EQ(manager->volatileTranscript(), "w1");
    manager->reset();
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->schedule().bufferedSamples, 0);
    EXPECT_TRUE(logged("SlidingWindowAsrManager reset for source: microphone"));
    // After the reset the next 4 s are window one again: from sample 0, aligned.
    feed(*manager, spelledAt(50, 30, {2}));
    const auto again = updates->next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "w2");
    EXPECT_DOUBLE_EQ(again->tokenTimings.at(0).startTime, 30 * 0.08);
    EXPECT_EQ(models->preprocessorCalls(), (Calls{{240000, 64000}, {240000, 64000}}));
    EXPECT_EQ(manager->finish(), "w2");
}

TEST_F(SlidingWindowAsrManagerTest, AResetDuringADecodedWindowKeepsItsTextButRestartsTheSchedule) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    models->setPreprocessorHook([&](int call) {
        if (call != 0) return;
        entered.set_value();
        released.wait();
    });
    auto manager = started(fourSecondWindows());
    const auto updates = manager->transcriptionUpdates();
    feed(*manager, spelledAt(50, 10, {1}));
    entered.get_future().wait();
    manager->reset();
    release.set_value();
    const auto late = updates->next();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->text, "w1");
    EXPECT_EQ(manager->volatileTranscript(), "w1");
    // The first 4 s after the reset are a window of their own, not skipped.
    feed(*manager, spelledAt(50, 30, {2}));
    EXPECT_EQ(manager->finish(), "w1 w2");
    EXPECT_EQ(models->preprocessorCalls().size(), 2u);
    EXPECT_EQ(manager->schedule().nextWindowCenterStart, 64000);
}

TEST_F(SlidingWindowAsrManagerTest, TheBufferHoldsTheNextWindowsContextAndOneIncomingBuffer) {
    auto manager = started(fourSecondWindows());
    feed(*manager, std::vector<float>(16000 * 40, 0.0f), 1600);
    manager->finish();
    const auto& config = manager->config();
    EXPECT_LE(manager->schedule().peakBufferedSamples,
              config.leftContextSamples() + config.chunkSamples() + config.rightContextSamples() + 1600);
    EXPECT_EQ(models->preprocessorCalls().size(), 10u);
}

TEST(SlidingWindowFramesTest, GlobalFrameOffsets) {
    const std::vector<std::int64_t> frames{0, 3};
    struct Case {
        std::int64_t start;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {{0, {0, 3}},       {1279, {0, 3}},  {-1279, {0, 3}},
                          {1280, {1, 4}},    {80000, {62, 65}}, {144000, {112, 115}}};
    for (const auto& c : cases) {
        EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, c.start), c.expected) << c.start;
    }
    EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 80000).empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
