/*
 * Drives StreamingEouAsrManager against ScriptedEouModels, whose plan maps each window index to
 * the token codes decoded in that window. Recogniser pairs the scripted models with a manager
 * built for the same chunk size and records every partial and end-of-utterance callback in order.
 * Each test appends audio, drains it with processBufferedAudio or finish, then checks counters,
 * pending samples, transcripts, timestamps, log lines and the inputs the scripted encoder
 * received. Together the tests cover windowing, cancellation, token timing, end-of-utterance
 * debounce, finish padding, cache carry-over and retry, raw token pieces, silence injection, debug
 * dumps and cleanup.
 */
#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "ScriptedEouModels.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using test::ScriptedEouModels;

// Builds a 16 kHz mono float buffer of `count` frames, all set to `value`. Capacity is at least 1,
// so a zero count still allocates a buffer while the frame length stays 0.
AudioPCMBuffer samples(std::size_t count, float value = 0.25f) {
    AudioPCMBuffer buffer(AudioFormat::monoFloat(16000), static_cast<std::uint32_t>(std::max<std::size_t>(count, 1)));
    buffer.setFrameLength(static_cast<std::uint32_t>(count));
    std::fill(buffer.floatChannelData(0), buffer.floatChannelData(0) + count, value);
    return buffer;
}

// Token 100 + window at `frame` of every window.
ScriptedEouModels::Plan tokenAt(int frame) {
    // The code list has frame + 1 entries and only index `frame` is non-zero. The tests show one
    // timestamp per window, so the leading zeros yield no token.
    return [frame](int window) {
        std::vector<int> codes(static_cast<std::size_t>(frame) + 1, 0);
        codes[static_cast<std::size_t>(frame)] = 100 + window;
        return codes;
    };
}

// The manager gets an empty configuration and, by default, a 1280 ms debounce with debug features
// off.
struct Recogniser {
    Recogniser(StreamingChunkSize size, ScriptedEouModels::Plan plan, std::int64_t debounce = 1280, bool debug = false)
        : models(size, std::move(plan)), manager({}, size, debounce, debug) {
        // Callbacks are installed in the constructor, so every window processed later is recorded.
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
        manager.setEouCallback([this](const std::string& text) { eous.push_back(text); });
    }
    void load() { manager.loadModels(models.folder()); }

    ScriptedEouModels models;
    StreamingEouAsrManager manager;
    std::vector<std::string> partials;
    std::vector<std::string> eous;
};

TEST(StreamingEouAsrManager, WindowsOverlapByTheShiftAndLeaveTheRestPending) {
    Recogniser r(StreamingChunkSize::ms160, tokenAt(1));
    // Shorter than a window: nothing to decode, even before loading.
    EXPECT_EQ(r.manager.process(samples(1000)), "");
    EXPECT_EQ(r.manager.pendingSampleCount(), 1000u);
    r.load();
    EXPECT_EQ(r.manager.pendingSampleCount(), 0u);  // loading empties the buffer

    // With 2560-sample windows and a 1280-sample shift, windows start at 0, 1280 and 2560. That
    // consumes 3 × 1280 samples and leaves 1280, which is too few for another window.
    r.manager.appendAudio(samples(5120));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.manager.processedChunks(), 3);
    EXPECT_EQ(r.manager.totalSamplesProcessed(), 3 * 1280);
    EXPECT_EQ(r.manager.pendingSampleCount(), 1280u);
    EXPECT_EQ(r.models.encoderCalls().size(), 3u);
    // Window w puts its token at frame 1 of its 2 new frames. At 40 ms a frame, that gives (2w +
    // 1) × 40 = 40, 120 and 200.
    EXPECT_EQ(r.manager.getTokenTimestampsMs(), (std::vector<std::int64_t>{40, 120, 200}));  // (w x 2 + 1) x 40
    EXPECT_EQ(r.manager.getPartialTranscript(), "t100 t101 t102");
    EXPECT_EQ(r.partials, (std::vector<std::string>{"t100", "t100 t101", "t100 t101 t102"}));

    // Audio appended while a window runs is picked up by the same drain.
    r.manager.appendAudio(samples(1280));
    // Pending goes to 2560 and window 4 runs. During that window 1280 more samples arrive, so
    // after the shift 2560 remain and window 5 runs, leaving 1280.
    r.models.duringNextEncoderRun([&] { r.manager.appendAudio(samples(1280)); });
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.manager.processedChunks(), 5);
    EXPECT_EQ(r.manager.pendingSampleCount(), 1280u);
}

TEST(StreamingEouAsrManager, AStopRequestEndsDecodingBeforeTheNextWindowAndKeepsItPending) {
    Recogniser r(StreamingChunkSize::ms160, tokenAt(1));
    r.load();
    r.manager.appendAudio(samples(5120));
    std::stop_source stop;
    // The stop arrives while window 0 is encoding. The drain lets that window finish, then throws
    // before starting the next one.
    r.models.duringNextEncoderRun([&] { stop.request_stop(); });
    EXPECT_THROW(r.manager.processBufferedAudio(stop.get_token()), host::CancellationError);
    EXPECT_EQ(r.manager.processedChunks(), 1);  // the window running when the stop came finished
    EXPECT_EQ(r.manager.pendingSampleCount(), 5120u - 1280u);
    // finish also honours the stopped token. The transcript still holds the finished window's
    // token.
    EXPECT_THROW(r.manager.finish(stop.get_token()), host::CancellationError);
    EXPECT_EQ(r.manager.getPartialTranscript(), "t100");
}

TEST(StreamingEouAsrManager, TokenTimesCountDecodedFramesOfEarlierWindows) {
    struct Case {
        StreamingChunkSize size;
        int window;
        int frame;
        std::int64_t milliseconds;
    };
    const Case cases[] = {
        {StreamingChunkSize::ms1280, 2, 3, (2 * 16 + 3) * 80},
        {StreamingChunkSize::ms160, 5, 1, (5 * 2 + 1) * 40},
        {StreamingChunkSize::ms320, 1, 2, (1 * 4 + 2) * 80},
    };
    for (const Case& c : cases) {
        // Only window c.window yields a token, at its last frame c.frame. The expected time is
        // (window × frames per shift + frame) × frame duration: 16 frames of 80 ms for ms1280, 2
        // of 40 ms for ms160, and 4 of 80 ms for ms320.
        Recogniser r(c.size, [&c](int window) {
            std::vector<int> codes(static_cast<std::size_t>(c.frame) + 1, 0);
            if (window == c.window) codes.back() = 42;
            return codes;
        });
        r.load();
        // One full chunk plus c.window shifts gives exactly c.window + 1 windows, which the next
        // check confirms.
        r.manager.appendAudio(samples(static_cast<std::size_t>(c.size.chunkSamples() + c.size.shiftSamples() * c.window)));
        r.manager.processBufferedAudio();
        EXPECT_EQ(r.manager.processedChunks(), c.window + 1);
        EXPECT_EQ(r.manager.getTokenTimestampsMs(), (std::vector<std::int64_t>{c.milliseconds})) << c.milliseconds;
    }
}

TEST(StreamingEouAsrManager, EndOfUtteranceIsConfirmedOnceAfterTheDebounce) {
    AppLogger::Capture capture;
    // Window 0 carries speech (token 7) and every later window returns only 1024, which these
    // tests treat as the end-of-utterance-only output.
    Recogniser r(StreamingChunkSize::ms1280, [](int window) {
        return window == 0 ? std::vector<int>{7} : std::vector<int>{1024};
    });
    r.load();
    r.manager.appendAudio(samples(20480 * 5));
    r.manager.processBufferedAudio();
    // Window 1 opens the candidate, window 2 confirms it 1,280 ms later; windows 3 and 4 add nothing.
    EXPECT_EQ(r.eous, (std::vector<std::string>{"t7"}));
    EXPECT_TRUE(r.manager.eouDetected());
    // The end-of-utterance callback passes the transcript at confirmation, "t7". The recorded time
    // 3 × 1280 equals (confirming chunk 2 + 1) × 1280 ms.
    EXPECT_EQ(r.manager.getEouTimestampsMs(), (std::vector<std::int64_t>{3 * 1280}));
    const auto messages = capture.messages("StreamingEOU");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "EOU confirmed at chunk 2 after 1280ms silence"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "EOU candidate at chunk 1, starting debounce timer"),
              messages.end());

    // reset clears the end-of-utterance state but keeps the callbacks. The scripted plan keeps
    // counting windows, so the next two drains read plan windows 5 and 6.
    r.manager.reset();
    EXPECT_FALSE(r.manager.eouDetected());
    EXPECT_TRUE(r.manager.getEouTimestampsMs().empty());
    r.manager.appendAudio(samples(20480 * 2));
    r.manager.processBufferedAudio();  // windows 5 and 6 of the plan: both end-of-utterance only
    EXPECT_EQ(r.eous.size(), 2u);
    // After the reset the chunk count restarts: the candidate is at chunk 0 and confirmation at
    // chunk 1, giving (1 + 1) × 1280 = 2560.
    EXPECT_EQ(r.manager.getEouTimestampsMs(), (std::vector<std::int64_t>{2560}));
}

TEST(StreamingEouAsrManager, AWindowWithSpeechNeverStartsOrContinuesACandidate) {
    // Debounce 0 confirms at the candidate window itself, so only the first token-free
    // end-of-utterance window can confirm.
    Recogniser r(StreamingChunkSize::ms160, [](int window) {
        // Window 0 holds both a token and the end-of-utterance output. The speech means it must
        // not open a candidate.
        if (window == 0) return std::vector<int>{5, 1024};
        return std::vector<int>{1024};
    }, 0);
    r.load();
    // 2560 samples are a single ms160 window, so only window 0 runs here.
    r.manager.appendAudio(samples(2560));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.partials, (std::vector<std::string>{"t5"}));
    EXPECT_TRUE(r.eous.empty());
    EXPECT_FALSE(r.manager.eouDetected());
    // Window 1 is free of tokens. With a debounce of 0 it both opens and confirms the end of
    // utterance, passing the transcript "t5".
    r.manager.appendAudio(samples(1280));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.eous, (std::vector<std::string>{"t5"}));

    // A speech window between two end-of-utterance windows restarts the wait.
    Recogniser s(StreamingChunkSize::ms320, [](int window) {
        // Window 0 already opens a candidate. Had window 1's speech not reset it, window 4 (1280
        // ms after window 0) would have confirmed inside the first drain.
        return window == 1 ? std::vector<int>{9} : std::vector<int>{1024};
    });
    s.load();
    s.manager.appendAudio(samples(10080 + 5120 * 4));
    s.manager.processBufferedAudio();  // 5 windows of 320 ms: candidate at 2, confirmed at 6
    EXPECT_TRUE(s.eous.empty());
    s.manager.appendAudio(samples(5120));
    s.manager.processBufferedAudio();  // window 5: 960 ms since the candidate
    EXPECT_TRUE(s.eous.empty());
    s.manager.appendAudio(samples(5120));
    s.manager.processBufferedAudio();
    // Window 6 is 4 × 320 = 1280 ms after the candidate at window 2, so it confirms exactly once.
    EXPECT_EQ(s.eous.size(), 1u);
}

TEST(StreamingEouAsrManager, FinishPadsOneWindowReturnsTheTextAndClearsTheTokens) {
    Recogniser r(StreamingChunkSize::ms160, tokenAt(0));
    // With nothing pending, finish returns an empty string even before loading.
    EXPECT_EQ(r.manager.finish(), "");  // nothing pending, nothing loaded
    r.manager.appendAudio(samples(100));
    // With audio pending but no models loaded, finish throws.
    EXPECT_THROW(r.manager.finish(), ASRError);
    r.load();

    r.manager.appendAudio(samples(100, 0.5f));
    // The 100 samples are zero-padded to one full 2560-sample window before decoding.
    EXPECT_EQ(r.manager.finish(), "t100");
    const auto calls = r.models.encoderCalls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<float> window(2560, 0.0f);
    std::fill(window.begin(), window.begin() + 100, 0.5f);
    // A reference spectrogram over the same padded window must equal the encoder's mel input
    // exactly.
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto expected = mel.computeFlat(window, 0.0f);
    EXPECT_EQ(calls[0].mel, expected.mel);
    // 17 frames matches 2560 / 160 + 1 for the 160-sample hop.
    EXPECT_EQ(calls[0].audioLength, 17);
    EXPECT_TRUE(r.manager.getTokenTimestampsMs().empty());
    EXPECT_TRUE(r.manager.getRawTokenStrings().empty());
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_EQ(r.manager.pendingSampleCount(), 0u);
    // Counters carry on after finish: the next token's time follows the earlier windows.
    EXPECT_EQ(r.manager.processedChunks(), 1);
    // A second finish with nothing pending runs no encoder window.
    EXPECT_EQ(r.manager.finish(), "");
    EXPECT_EQ(r.models.encoderCalls().size(), 1u);

    // More than a window pending: one window is decoded and the rest dropped.
    r.manager.appendAudio(samples(4000));
    // Plan window 1 yields t101, which shows the window counter continued from the earlier finish.
    EXPECT_EQ(r.manager.finish(), "t101");
    EXPECT_EQ(r.models.encoderCalls().size(), 2u);
}

TEST(StreamingEouAsrManager, CachesCarryFromWindowToWindowAndAFailedWindowIsRetriedAsItWas) {
    Recogniser r(StreamingChunkSize::ms320, tokenAt(0));
    r.load();
    // The first 10080 samples fill one ms320 window and each further 5120 samples add one shift,
    // so this is two windows.
    r.manager.appendAudio(samples(10080 + 5120));
    r.manager.processBufferedAudio();
    r.manager.appendAudio(samples(5120));
    r.models.failNextEncoderRun();
    // The failure does not count the window and keeps its 10080 samples pending, so the retry
    // below re-runs the same window.
    EXPECT_THROW(r.manager.processBufferedAudio(), std::exception);
    EXPECT_EQ(r.manager.processedChunks(), 2);
    EXPECT_EQ(r.manager.pendingSampleCount(), 10080u);
    r.manager.processBufferedAudio();

    const auto calls = r.models.encoderCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Each cache input equals the count of earlier successful windows. The failed attempt
        // therefore left the carried caches unchanged.
        EXPECT_EQ(calls[i].preCache, static_cast<double>(i));
        EXPECT_EQ(calls[i].channel, static_cast<double>(i));
        EXPECT_EQ(calls[i].time, static_cast<double>(i));
        EXPECT_EQ(calls[i].channelLen, static_cast<double>(i));
    }
    EXPECT_EQ(calls[0].preCacheShape, (std::vector<std::int64_t>{1, 128, 9}));
    EXPECT_EQ(r.manager.getPartialTranscript(), "t100 t101 t102");

    r.manager.reset();
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    r.manager.appendAudio(samples(10080));
    r.manager.processBufferedAudio();
    // reset returns the carried caches to their starting value and restarts token timing at 0 ms.
    EXPECT_EQ(r.models.encoderCalls().back().channel, 0);
    EXPECT_EQ(r.manager.getTokenTimestampsMs(), (std::vector<std::int64_t>{0}));
}

TEST(StreamingEouAsrManager, RawPiecesNameUnknownIdsThatTheTranscriptSkips) {
    Recogniser r(StreamingChunkSize::ms160, [](int window) {
        // Code 777 has no vocabulary entry, while 12 does.
        return window == 0 ? std::vector<int>{777, 12} : std::vector<int>{};
    });
    r.load();
    r.manager.appendAudio(samples(2560));
    r.manager.processBufferedAudio();
    // The unknown id is named in the raw pieces but left out of the transcript. The known piece
    // loses its prefix in the transcript.
    EXPECT_EQ(r.manager.getRawTokenStrings(), (std::vector<std::string>{"<id:777>", "\xE2\x96\x81t12"}));
    EXPECT_EQ(r.manager.getPartialTranscript(), "t12");
    // Both codes, including the unknown one, are timed by their frame: frames 0 and 1 give 0 and
    // 40 ms.
    EXPECT_EQ(r.manager.getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 40}));
}

TEST(StreamingEouAsrManager, NamesLogsSilenceAndDebugFeatures) {
    AppLogger::Capture capture;
    Recogniser r(StreamingChunkSize::ms320, tokenAt(0));
    // The ms320 chunk is shown as 630 ms, which is 10080 samples at 16 kHz.
    EXPECT_EQ(r.manager.displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(capture.messages("StreamingEOU").front(), "Initialized with chunk size: 630ms, EOU debounce: 1280ms");

    // 0.5 s at 16 kHz is 8000 samples of silence.
    r.manager.injectSilence(0.5);
    EXPECT_EQ(r.manager.pendingSampleCount(), 8000u);
    for (const double bad : {std::nan(""), -1.0, 3600.5, std::numeric_limits<double>::infinity()}) {
        // NaN, negative, longer than 3600 s and infinite durations are each ignored with a
        // warning, so pending stays at 8000.
        r.manager.injectSilence(bad);
    }
    EXPECT_EQ(r.manager.pendingSampleCount(), 8000u);
    EXPECT_EQ(capture.messages("StreamingEOU").size(), 5u);  // the first line and four warnings

    Recogniser d(StreamingChunkSize::ms160, tokenAt(0), 1280, true);
    d.load();
    // 2560 + 1280 samples give two ms160 windows, and each dumps 128 mel bins × 17 frames.
    d.manager.appendAudio(samples(2560 + 1280));
    d.manager.processBufferedAudio();
    kestovy::test::TempDirectory dir;
    d.manager.saveDebugFeatures(dir / "features.json");
    const auto dumped = nlohmann::json::parse(kestovy::test::readFile(dir / "features.json"));
    EXPECT_EQ(dumped["count"], 2 * 128 * 17);
    EXPECT_EQ(dumped["mel_features"].size(), 2u * 128 * 17);
}

TEST(StreamingEouAsrManager, CleanupDropsTheModelsAndKeepsTheCallbacks) {
    Recogniser r(StreamingChunkSize::ms160, tokenAt(0));
    // reset on a manager that was never loaded must not throw.
    r.manager.reset();  // never loaded: makes caches, fails nothing
    r.load();
    r.manager.cleanup();
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    r.manager.appendAudio(samples(2560));
    // After cleanup the models are gone, so processing throws and keeps the audio pending.
    EXPECT_THROW(r.manager.processBufferedAudio(), ASRError);
    EXPECT_EQ(r.manager.pendingSampleCount(), 2560u);
    r.load();
    r.manager.appendAudio(samples(2560));
    r.manager.processBufferedAudio();
    // Loading empties the earlier 2560 pending samples. Only the new 2560 form one window, and the
    // callback installed at construction still fires.
    EXPECT_EQ(r.partials, (std::vector<std::string>{"t100"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
