// The sliding-window session: one model load for every source, one recogniser and one
// engine per source, removal, clean-up and overlapping creations.
#include "SlidingWindowTestSupport.hpp"

#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace sonavera::test;

// An engine that does no recognition. It counts loadModels, reset and cleanup calls and can be
// told to throw from loading or from reset.
class FakeEngine final : public StreamingAsrManager {
public:
    explicit FakeEngine(std::string name, bool failLoading = false, bool failReset = false)
        : name_(std::move(name)), failLoading_(failLoading), failReset_(failReset) {}
    std::string displayName() const override { return name_; }
    void loadModels(std::stop_token) override {
        ++loads;
        if (failLoading_) throw std::runtime_error("engine models missing");
    }
    void appendAudio(const AudioPCMBuffer&) override {}
    void processBufferedAudio(std::stop_token) override {}
    std::string finish(std::stop_token) override { return {}; }
    void reset() override {
        ++resets;
        if (failReset_) throw std::runtime_error("reset failed");
    }
    void cleanup() override { ++cleanups; }
    void setPartialTranscriptCallback(StreamingTranscriptCallback) override {}
    std::string getPartialTranscript() const override { return {}; }

    // Atomic, since the tests read them while the session may call in from other threads.
    std::atomic<int> loads{0};
    std::atomic<int> resets{0};
    std::atomic<int> cleanups{0};

private:
    std::string name_;
    bool failLoading_;
    bool failReset_;
};

class SlidingWindowSessionTest : public SlidingWindowFixture {
protected:
    // Counts every call and throws while failLoads is above zero, using up one failure per call.
    // Otherwise it returns a copy of the scripted TDT models.
    SlidingWindowAsrSession::ModelLoader loader() {
        return [this](std::stop_token) {
            ++loads;
            if (failLoads > 0) {
                --failLoads;
                throw std::runtime_error("no models today");
            }
            return *models->tdt();
        };
    }
    std::vector<std::string> sessionLog() const { return capture.messages("SlidingWindowSession"); }
    // The factory hands back the test's own engine, so the test can inspect the object the session
    // keeps.
    static StreamingEngineRequest request(std::shared_ptr<FakeEngine> engine, const std::string& name) {
        return {name, [engine] { return engine; }};
    }

    std::atomic<int> loads{0};
    std::atomic<int> failLoads{0};
};

// Two sources share one model load. A second createStream for a source returns the existing
// recogniser with its original config and ignores the one passed.
TEST_F(SlidingWindowSessionTest, OneModelLoadServesEverySourceAndAnExistingStreamIsReturned) {
    SlidingWindowAsrSession session(loader());
    const auto microphone = session.createStream(AudioSource::microphone, fourSecondWindows());
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(loads, 1);
    ASSERT_TRUE(microphone && system);
    EXPECT_NE(microphone, system);
    EXPECT_EQ(microphone->source(), AudioSource::microphone);
    EXPECT_EQ(system->source(), AudioSource::system);

    const auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(again, microphone);
    EXPECT_EQ(again->config().chunkSeconds, 4.0);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    EXPECT_EQ(session.getStream(AudioSource::system), system);

    // An explicit loadModels after streams exist loads nothing more.
    session.loadModels();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(sessionLog(), (std::vector<std::string>{
                                "Created new SlidingWindowAsrSession",
                                "Loading ASR models for session...",
                                "ASR models loaded successfully",
                                "Creating new stream for source: microphone",
                                "Creating new stream for source: system",
                                "Stream already exists for source: microphone. Returning existing stream.",
                                "Models already loaded, skipping initialization",
                            }));

    // Both recognisers run on the one set.
    feed(*microphone, spelledAt(50, 10, {1}));
    // The recogniser built from the shared set decodes normally.
    EXPECT_EQ(microphone->finish(), "w1");
}

// One failing load: the first creation throws and registers nothing.
TEST_F(SlidingWindowSessionTest, FailedCreationsLeaveNothingBehind) {
    failLoads = 1;
    SlidingWindowAsrSession session(loader());
    EXPECT_THROW(session.createStream(AudioSource::microphone, fourSecondWindows()), std::runtime_error);
    EXPECT_TRUE(session.activeStreams().empty());
    // A configuration the recogniser refuses: the set loaded on the way stays.
    EXPECT_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig(0, 1, 1, 1, 1, 0.5)),
                 SlidingWindowAsrError);
    // The refused configuration still triggered the second load, so the following creation needs
    // none and the count stays 2.
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(session.getStream(AudioSource::microphone));
    EXPECT_TRUE(session.createStream(AudioSource::microphone, fourSecondWindows()));
    EXPECT_EQ(loads, 2);

    // An engine whose loadModels throws is not kept for its source.
    const auto broken = std::make_shared<FakeEngine>("Broken", true);
    EXPECT_THROW(session.createEngine(request(broken, "Broken"), AudioSource::system), std::runtime_error);
    EXPECT_FALSE(session.getEngine(AudioSource::system));
}

// Removing a source that has nothing writes no log line; the one line is the session's creation.
TEST_F(SlidingWindowSessionTest, RemovingForgetsWithoutStoppingAndStreamsAndEnginesAreIndependent) {
    SlidingWindowAsrSession session(loader());
    session.removeStream(AudioSource::system);
    session.removeEngine(AudioSource::system);
    EXPECT_EQ(sessionLog().size(), 1u);

    const auto stream = session.createStream(AudioSource::system, fourSecondWindows());
    const auto engine = std::make_shared<FakeEngine>("Parakeet EOU 120M (160ms)");
    EXPECT_EQ(session.createEngine(request(engine, "Parakeet EOU 120M (160ms)"), AudioSource::system), engine);
    EXPECT_EQ(engine->loads, 1);
    const auto other = std::make_shared<FakeEngine>("Nemotron 0.6B (560ms)");
    // A second engine request for the same source returns the first engine, and the new one is
    // never loaded.
    EXPECT_EQ(session.createEngine(request(other, "Nemotron 0.6B (560ms)"), AudioSource::system), engine);
    EXPECT_EQ(other->loads, 0);

    // Removing a stream leaves the engine of the same source in place.
    session.removeStream(AudioSource::system);
    EXPECT_FALSE(session.getStream(AudioSource::system));
    EXPECT_EQ(session.getEngine(AudioSource::system), engine);
    // The removed recogniser keeps working for its holder.
    feed(*stream, spelledAt(50, 10, {4}));
    EXPECT_EQ(stream->finish(), "w4");

    session.removeEngine(AudioSource::system);
    EXPECT_FALSE(session.getEngine(AudioSource::system));
    // Removing an engine neither resets it nor cleans it up.
    EXPECT_EQ(engine->resets, 0);
    const auto log = sessionLog();
    for (const char* line : {"Creating Parakeet EOU 120M (160ms) engine for source: system",
                             "Engine already exists for source: system. Returning existing engine.",
                             "Removed stream for source: system", "Removed engine for source: system"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

// Cleanup on an empty session writes only its start and end lines.
TEST_F(SlidingWindowSessionTest, CleanupCancelsStreamsResetsEnginesAndStartsOver) {
    {
        SlidingWindowAsrSession empty(loader());
        empty.cleanup();
        EXPECT_EQ(sessionLog(), (std::vector<std::string>{"Created new SlidingWindowAsrSession",
                                                          "Cleaning up SlidingWindowAsrSession...",
                                                          "SlidingWindowAsrSession cleanup complete"}));
    }
    SlidingWindowAsrSession session(loader());
    const auto stream = session.createStream(AudioSource::microphone, fourSecondWindows());
    const auto updates = stream->transcriptionUpdates();
    // This engine throws from reset; cleanup still goes on to clear everything.
    const auto engine = std::make_shared<FakeEngine>("Nemotron 0.6B (1120ms)", false, true);
    session.createEngine(request(engine, "Nemotron 0.6B (1120ms)"), AudioSource::system);
    session.cleanup();
    // Cleanup cancels each stream, which finishes its update stream. It resets each engine once,
    // never calls its cleanup, and empties both maps.
    EXPECT_TRUE(updates->isFinished());
    EXPECT_EQ(engine->resets, 1);
    EXPECT_EQ(engine->cleanups, 0);
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.getEngine(AudioSource::system));
    const auto log = sessionLog();
    for (const char* line : {"Cancelled stream for source: microphone", "Reset engine for source: system"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
    // Cleanup also drops the loaded models, so the next creation loads again.
    session.createStream(AudioSource::microphone, fourSecondWindows());
    EXPECT_EQ(loads, 2);
}

// The first load blocks inside the loader until released. A second creation for the same source
// and one for another source are started meanwhile.
TEST_F(SlidingWindowSessionTest, OverlappingCreationsShareOneLoadAndOneRecogniser) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    SlidingWindowAsrSession session([&](std::stop_token) {
        ++loads;
        // exchange lets only the first call block; any later load returns at once.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return *models->tdt();
    });
    auto one = std::async(std::launch::async,
                          [&] { return session.createStream(AudioSource::microphone, fourSecondWindows()); });
    entered.get_future().wait();
    auto two = std::async(std::launch::async,
                          [&] { return session.createStream(AudioSource::microphone, fourSecondWindows()); });
    auto other = std::async(std::launch::async,
                            [&] { return session.createStream(AudioSource::system, fourSecondWindows()); });
    release.set_value();
    const auto a = one.get();
    const auto b = two.get();
    const auto c = other.get();
    // Both microphone creations get one recogniser, the system source gets its own, and only one
    // load ever ran.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(session.activeStreams().size(), 2u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
