// The pseudo-streaming wrapper over a fake recogniser that records what it was given.

#include "Host/Time/Clock.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Language = Qwen3AsrConfig::Language;

// Records each transcribe call's audio, language and token limit, and answers "text N", where N
// counts the calls so far, so tests can tell which call produced a transcript.
class FakeTranscriber final : public Qwen3AudioTranscriber {
public:
    struct Call {
        std::vector<float> audio;
        std::optional<Language> language;
        int maxNewTokens;
    };
    std::vector<Call> calls;
    bool fail = false;
    // Runs during the transcription, as a second caller would while the recogniser works.
    std::function<void()> during;

    std::string transcribe(const std::vector<float>& audio, std::optional<Language> language, int maxNewTokens) override {
        calls.push_back({audio, language, maxNewTokens});
        // The text is fixed before during runs, so a nested call made from during gets a higher
        // number than the outer call it interrupts.
        std::string text = "text " + std::to_string(calls.size());
        // exchange clears the hook before invoking it, so it fires once and a nested transcribe
        // does not run it again.
        if (during) std::exchange(during, nullptr)();
        // The failure is thrown after the call is recorded, so tests still see the audio that was
        // offered.
        if (fail) throw std::runtime_error("recogniser failed");
        return text;
    }
};

// Builds s seconds at 16000 samples per second, each sample equal to its index, so the first kept
// sample shows how many were dropped.
std::vector<float> seconds(double s) {
    std::vector<float> audio(static_cast<std::size_t>(s * 16000));
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    return audio;
}

// Eight 0.5 s pieces reach 2 s of new audio at pieces 4 and 8. The buffer is not cleared between
// updates, so the second call gets all 4 s, which is 64000 samples.
TEST(Qwen3StreamingTest, UpdatesComeAtEachChunkOfNewAudio) {
    auto fake = std::make_shared<FakeTranscriber>();
    host::VirtualClock clock(host::Date::fromSecondsSince1970(1000));
    Qwen3StreamingConfig config;
    config.language = Language::german;
    Qwen3StreamingManager manager(fake, config, clock);
    std::vector<double> updates;
    for (int piece = 1; piece <= 8; ++piece) {
        if (const auto result = manager.addAudio(seconds(0.5))) {
            EXPECT_FALSE(result->isFinal);
            EXPECT_EQ(result->transcript, "text " + std::to_string(updates.size() + 1));
            updates.push_back(result->audioDuration);
            EXPECT_EQ(piece % 4, 0) << piece;
        }
    }
    EXPECT_EQ(updates, (std::vector<double>{2.0, 4.0}));
    ASSERT_EQ(fake->calls.size(), 2U);
    EXPECT_EQ(fake->calls[1].audio.size(), 64000U);
    EXPECT_EQ(fake->calls[1].language, Language::german);
    EXPECT_EQ(fake->calls[1].maxNewTokens, 512);
    EXPECT_EQ(manager.currentTranscript(), "text 2");
    // The virtual clock never advances, so the last transcribe time is the start time.
    EXPECT_EQ(manager.lastTranscribeTime(), host::Date::fromSecondsSince1970(1000));
}

TEST(Qwen3StreamingTest, OnlyTheNewestAudioIsKept) {
    auto fake = std::make_shared<FakeTranscriber>();
    Qwen3StreamingManager manager(fake);
    // By default 30 s is kept. With 40 s in, 480000 samples (30 × 16000) are sent, starting at
    // sample 160000 (10 × 16000).
    const auto audio = seconds(40);
    const auto update = manager.addAudio(audio);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->audioDuration, 30.0);
    ASSERT_EQ(fake->calls[0].audio.size(), 480000U);
    EXPECT_EQ(fake->calls[0].audio.front(), audio[160000]);  // the oldest 160000 samples went

    // No limit, and settings that make no sense, count as 0: each update sees an empty buffer.
    for (const double limit : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        manager.reset();
        // Only the third field is varied, and every addAudio here returns an update.
        manager.configure({0.0, 0.0, limit, std::nullopt});
        const auto result = manager.addAudio(seconds(1));
        ASSERT_TRUE(result) << limit;
        EXPECT_TRUE(fake->calls.back().audio.empty()) << limit;
        EXPECT_EQ(result->audioDuration, 0.0);
    }
}

// With 2 s, the update fires at once, so finish has nothing new to send. With 0.5 s, no update
// ever fires, so finish returns the duration with an empty transcript. With 2.5 s then 0.5 s, the
// first piece updates and finish sends the whole 3 s, which is 48000 samples.
TEST(Qwen3StreamingTest, FinishTranscribesOnlyWhatIsNewAndStartsOver) {
    const struct {
        const char* name;
        std::vector<double> pieces;  // seconds added before finish()
        bool transcribes;
        const char* transcript;
        double duration;
    } cases[] = {
        {"right after an update", {2.0}, false, "text 1", 2.0},
        {"too little audio", {0.5}, false, "", 0.5},
        {"new audio after an update", {2.5, 0.5}, true, "text 2", 3.0},
        {"nothing at all", {}, false, "", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeTranscriber>();
        Qwen3StreamingManager manager(fake);
        for (const double piece : c.pieces) manager.addAudio(seconds(piece));
        const std::size_t before = fake->calls.size();
        const auto result = manager.finish();
        EXPECT_EQ(fake->calls.size() - before, c.transcribes ? 1U : 0U);
        if (c.transcribes) {
            EXPECT_EQ(fake->calls.back().audio.size(), static_cast<std::size_t>(c.duration * 16000));
        }
        EXPECT_TRUE(result.isFinal);
        EXPECT_EQ(result.transcript, c.transcript);
        EXPECT_EQ(result.audioDuration, c.duration);
        // finish clears the transcript and the buffer whether or not it transcribed.
        EXPECT_EQ(manager.currentTranscript(), "");
        EXPECT_EQ(manager.currentAudioDuration(), 0.0);
    }
}

// A throw from the recogniser leaves the buffer, the transcript and the count of new samples as
// they were.
TEST(Qwen3StreamingTest, AFailedTranscriptionKeepsTheStreamForTheNextTry) {
    auto fake = std::make_shared<FakeTranscriber>();
    Qwen3StreamingManager manager(fake);
    manager.addAudio(seconds(2));
    fake->fail = true;
    EXPECT_THROW(manager.addAudio(seconds(2)), std::runtime_error);
    EXPECT_EQ(manager.currentAudioDuration(), 4.0);
    EXPECT_EQ(manager.currentTranscript(), "text 1");
    EXPECT_THROW(manager.finish(), std::runtime_error);
    EXPECT_EQ(manager.currentAudioDuration(), 4.0);

    fake->fail = false;
    const auto retried = manager.addAudio({});  // the 2 s that failed still count as new
    ASSERT_TRUE(retried);
    EXPECT_EQ(fake->calls.back().audio.size(), 64000U);
    // Nothing was added since the retry, so finish makes no call and returns the retried
    // transcript.
    const auto final = manager.finish();
    EXPECT_EQ(final.transcript, retried->transcript);
    EXPECT_EQ(final.audioDuration, 4.0);
}

// During the outer call, an inner 1.5 s piece brings the buffer to 3.5 s. The outer call is "text
// 1" and the inner is "text 2"; the outer ends last, so its text stays.
TEST(Qwen3StreamingTest, CallsDuringATranscriptionGoAhead) {
    auto fake = std::make_shared<FakeTranscriber>();
    Qwen3StreamingManager manager(fake);
    // The counter still holds the first call's samples, so a call during the wait
    // transcribes too; the transcription that ends last sets the transcript.
    fake->during = [&] {
        const auto inner = manager.addAudio(seconds(1.5));
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->audioDuration, 3.5);
    };
    const auto update = manager.addAudio(seconds(2));
    ASSERT_TRUE(update);
    ASSERT_EQ(fake->calls.size(), 2U);
    EXPECT_EQ(fake->calls[0].audio.size(), 32000U);  // the buffer as the transcription began
    EXPECT_EQ(fake->calls[1].audio.size(), 56000U);
    EXPECT_EQ(update->audioDuration, 3.5);           // the buffer as it ended
    EXPECT_EQ(manager.currentTranscript(), "text 1");
    EXPECT_FALSE(manager.addAudio(seconds(1.5)));     // the samples from the wait do not count
    // The outer update reset the new-audio count, so 1.5 s + 0.5 s reaches the 2 s needed for an
    // update.
    EXPECT_TRUE(manager.addAudio(seconds(0.5)));

    // A reset during the wait empties the buffer; the transcript still arrives.
    fake->during = [&] { manager.reset(); };
    manager.addAudio(seconds(2));
    EXPECT_EQ(manager.currentAudioDuration(), 0.0);
    // The call during which reset runs is the fourth, so it leaves "text 4" on an emptied buffer.
    EXPECT_EQ(manager.currentTranscript(), "text 4");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
