// The parallel chunk run over scripted networks in which each chunk says which chunk it
// is: its tokens come back in chunk order whatever the pool, and a failing chunk or a
// cancellation ends the run with every decode finished.

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/ML/MLError.hpp"
#include "ScriptedTdtModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::BackendPrediction;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using sonavera::AsrManager;
using sonavera::ChunkProcessor;

constexpr std::int64_t stride = 206080;  // with mel context
constexpr std::int64_t sixChunks = 1200000;

// Audio whose value names the stride it lies in (1, 2, ...), so sample 2,000 of a chunk's
// window, just past its one frame of left context, names the chunk.
class MarkedAudio final : public sonavera::AudioSampleSource {
public:
    // The read from `failingOffset` runs `beforeFailing`, then fails.
    explicit MarkedAudio(std::int64_t count, std::int64_t failingOffset = -1, std::function<void()> beforeFailing = {})
        : count_(count), failingOffset_(failingOffset), beforeFailing_(std::move(beforeFailing)) {}
    std::int64_t sampleCount() const override { return count_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (offset == failingOffset_) {
            if (beforeFailing_) beforeFailing_();
            throw std::runtime_error("unreadable chunk");
        }
        offset = std::max<std::int64_t>(offset, 0);
        for (std::int64_t i = 0; i < std::min(count, count_ - offset); ++i) {
            destination[i] = static_cast<float>((offset + i) / stride + 1);
        }
    }

private:
    std::int64_t count_;
    std::int64_t failingOffset_;
    std::function<void()> beforeFailing_;
};

// The front end passes the chunk's mark on to every encoder frame; the joint emits the
// mark once (while the last token fed is not the mark) and blanks after it.
class MarkingModels {
public:
    MarkingModels() {
        const auto dir = folder.path();
        kestovy::test::writeModelBundle(dir / "Pre.mlmodelc", "mark-pre",
                                        {{"audio_signal", {1, 240000}}, {"audio_length", {1}, "int32"}},
                                        {{"mel", {1, 4}}});
        kestovy::test::writeModelBundle(dir / "Enc.mlmodelc", "mark-enc", {{"mel", {1, 4}}, {"audio_length", {1}, "int32"}},
                                        {{"encoder", {1, 1024, 188}}, {"encoder_length", {1}, "int32"}});
        sonavera::AsrModels set;
        set.preprocessor = host::ml::Model::load(dir / "Pre.mlmodelc");
        set.encoder = host::ml::Model::load(dir / "Enc.mlmodelc");
        set.decoder = tdt.decoder;
        set.joint = tdt.joint;
        set.version = sonavera::AsrModelVersion::v3;
        models = std::make_shared<const sonavera::AsrModels>(std::move(set));
    }

    // Runs inside the encoder with the chunk's mark, on the thread decoding it.
    std::function<void(int mark)> onEncode = [](int) {};
    std::atomic<int> inside{0};
    std::atomic<int> encoded{0};

    kestovy::test::TempDirectory folder;
    sonavera::test::ScriptedTdtModels tdt{folder.path(),
                                          [](int mark, int label) {
                                              sonavera::test::JointAnswer answer;
                                              answer.token = label == mark ? 8192 : mark;
                                              return answer;
                                          },
                                          2, 1024};
    kestovy::test::ScriptedModelBackend pre{"mark-pre", [](BackendPrediction& p) {
                                                p.outputs[0] = MultiArray::make({1, 4}, MultiArrayDataType::float32);
                                                p.outputs[0]->setNumber(0, p.inputs[0]->number(2000));
                                            }};
    kestovy::test::ScriptedModelBackend enc{"mark-enc", [this](BackendPrediction& p) {
                                                ++inside;
                                                struct Leave {
                                                    std::atomic<int>& inside;
                                                    ~Leave() { --inside; }
                                                } leave{inside};
                                                const int mark = static_cast<int>(p.inputs[0]->number(0));
                                                onEncode(mark);
                                                ++encoded;
                                                auto frames = MultiArray::make({1, 1024, 188}, MultiArrayDataType::float32);
                                                for (int t = 0; t < 188; ++t) frames->setNumber(t, mark);
                                                p.outputs[0] = frames;
                                                p.outputs[1] = MultiArray::make({1}, MultiArrayDataType::int32);
                                                p.outputs[1]->setNumber(0, 188);
                                            }};
    std::shared_ptr<const sonavera::AsrModels> models;
};

sonavera::ASRConfig config(std::int64_t pool) { return sonavera::ASRConfig(16000, {}, 1024, pool, true, 480000, true, false); }

std::vector<std::int64_t> tokenIds(const sonavera::ASRResult& result) {
    std::vector<std::int64_t> ids;
    for (const auto& timing : result.tokenTimings.value_or(std::vector<sonavera::TokenTiming>{})) ids.push_back(timing.tokenId);
    return ids;
}

// Blocks each caller until `count` callers are inside at once, so they are known to run
// side by side; the last to arrive runs `whenAllIn` before any leaves. Bounded, so a run
// that never gets there fails instead of hanging.
class Gathering {
public:
    explicit Gathering(int count, std::function<void()> whenAllIn = {})
        : count_(count), whenAllIn_(std::move(whenAllIn)) {}
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == count_) {
            if (whenAllIn_) whenAllIn_();
            allIn_.notify_all();
        }
        return allIn_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
    }

private:
    int count_;
    std::function<void()> whenAllIn_;
    int arrived_ = 0;
    std::mutex mutex_;
    std::condition_variable allIn_;
};

TEST(ChunkRunTest, TokensAndProgressComeInChunkOrderWhateverThePool) {
    MarkingModels marking;
    const auto audio = std::make_shared<const MarkedAudio>(sixChunks);
    const std::vector<std::int64_t> expected{1, 2, 3, 4, 5, 6};
    std::vector<sonavera::TokenTiming> reference;
    for (const std::int64_t pool : {1, 2, 4, 16}) {
        SCOPED_TRACE(pool);
        // With fewer members than chunks, the first chunk finishes only after a later one
        // has finished (a later chunk than the pool's first round is under way).
        std::mutex mutex;
        std::condition_variable entered;
        int highest = 0;
        marking.onEncode = [&](int mark) {
            std::unique_lock lock(mutex);
            highest = std::max(highest, mark);
            entered.notify_all();
            if (mark == 1 && pool > 1 && pool < 6) {
                EXPECT_TRUE(entered.wait_for(lock, std::chrono::seconds(20), [&] { return highest > pool; }));
            }
        };
        AsrManager manager(config(pool), marking.models);
        std::vector<double> fractions;
        const auto caller = std::this_thread::get_id();
        bool onCaller = true;
        const auto result = ChunkProcessor(audio, sixChunks).process(
            manager, ChunkProcessor::Clock::now(),
            [&](double fraction) {
                onCaller = onCaller && std::this_thread::get_id() == caller;
                fractions.push_back(fraction);
            },
            std::nullopt);
        EXPECT_EQ(tokenIds(result), expected);
        EXPECT_TRUE(onCaller) << "progress is reported on the calling thread";
        ASSERT_EQ(fractions.size(), 5u);
        for (std::size_t i = 0; i < fractions.size(); ++i) {
            EXPECT_DOUBLE_EQ(fractions[i], double(std::int64_t(i) * stride + 238080) / sixChunks);
        }
        if (reference.empty()) reference = *result.tokenTimings;
        EXPECT_EQ(*result.tokenTimings, reference);
    }
}

TEST(ChunkRunTest, AFailingChunkEndsTheRunWithEveryDecodeFinished) {
    struct Case {
        const char* name;
        std::int64_t pool;
        bool failRead;  // else the encoder of the third chunk fails
    } cases[] = {{"encoder, pool 1", 1, false}, {"encoder, pool 4", 4, false}, {"read, pool 4", 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkingModels marking;
        // The first four chunks run side by side; the third one's read or encoder fails
        // once all four are under way.
        Gathering firstRound(4);
        const auto gather = [&] {
            if (c.pool == 4) {
                EXPECT_TRUE(firstRound.arriveAndWait());
            }
        };
        marking.onEncode = [&](int mark) {
            if (mark <= 4) gather();
            if (!c.failRead && mark == 3) throw std::runtime_error("encoder broke");
        };
        const auto audio = std::make_shared<const MarkedAudio>(sixChunks, c.failRead ? 2 * stride - 1280 : -1, gather);
        AsrManager manager(config(c.pool), marking.models);
        try {
            ChunkProcessor(audio, sixChunks).process(manager, ChunkProcessor::Clock::now(), {}, std::nullopt);
            ADD_FAILURE() << "the run succeeded";
        } catch (const host::ml::MLError& error) {
            EXPECT_FALSE(c.failRead);
            EXPECT_EQ(std::string(error.what()),
                      "Prediction failed: encoder broke (model bundle " + (marking.folder.path() / "Enc.mlmodelc").string() + ")");
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(c.failRead);
            EXPECT_STREQ(error.what(), "unreadable chunk");
        }
        EXPECT_EQ(marking.inside.load(), 0) << "a chunk was still decoding when the run failed";
        const int encoded = marking.encoded.load();
        // The same recogniser serves the next run, from a readable source, at once.
        marking.onEncode = [](int) {};
        const auto good = std::make_shared<const MarkedAudio>(sixChunks);
        EXPECT_EQ(tokenIds(ChunkProcessor(good, sixChunks).process(manager, ChunkProcessor::Clock::now(), {}, std::nullopt)),
                  (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(marking.encoded.load(), encoded + 6) << "nothing of the failed run ran on";
    }
}

TEST(ChunkRunTest, CancellingMidRunEndsItWithEveryDecodeFinished) {
    for (const std::int64_t pool : {1, 4}) {
        SCOPED_TRACE(pool);
        MarkingModels marking;
        std::stop_source stop;
        // The stop comes while the third chunk is in its encoder (with four members, while
        // the first four all are).
        Gathering firstRound(4, [&] { stop.request_stop(); });
        marking.onEncode = [&](int mark) {
            if (pool == 4 && mark <= 4) {
                EXPECT_TRUE(firstRound.arriveAndWait());
            }
            if (pool == 1 && mark == 3) stop.request_stop();
        };
        const auto audio = std::make_shared<const MarkedAudio>(sixChunks);
        AsrManager manager(config(pool), marking.models);
        EXPECT_THROW(ChunkProcessor(audio, sixChunks)
                         .process(manager, ChunkProcessor::Clock::now(), {}, std::nullopt, stop.get_token()),
                     host::CancellationError);
        EXPECT_EQ(marking.inside.load(), 0);
        EXPECT_EQ(marking.encoded.load(), pool == 1 ? 3 : 4) << "no chunk starts after the stop";
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
